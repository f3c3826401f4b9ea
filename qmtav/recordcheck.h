#pragma once

#include <string>
#include <string_view>

// What the simulated controller makes of an add-permission record (command
// 11): ten GBK fields joined by '|'. The answer is the GBK text that call()
// returns; a record that is accepted also names the controller and the card
// it goes to, for the service's own report.
struct RecordCheck {
    bool accepted = false;
    std::string answer;
    std::string controller;
    std::string card;
};

RecordCheck CheckPermissionRecord(std::string_view record);
