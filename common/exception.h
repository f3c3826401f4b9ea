#pragma once

#include <exception>
#include <string>
#include <utility>

// The program's errors. The message is GBK text, as every text the program
// shows; className() names the error in the start-up failure box.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual const char* className() const noexcept { return "Exception"; }

private:
    std::string message_;
};

#define DECLARE_EXCEPTION(Name, Base)                                          \
    class Name : public Base {                                                 \
    public:                                                                    \
        using Base::Base;                                                      \
        const char* className() const noexcept override { return #Name; }     \
    }
