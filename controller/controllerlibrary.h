#pragma once

#include <cstdint>
#include <string>

// The controller library's entries behind named commands, for the window's
// handlers. Each command returns the library's answer as our own text (a
// null answer is the empty text), with the library's buffer handed back to
// it exactly once, also when something fails on the way. Before the answer
// is returned, the texts the library pushed while the command ran are
// appended to the log (AttachAgentLog), in the order it pushed them, so that
// an answer logged at once lands after them.
class ControllerLibrary {
public:
    // Starts and stops the controller service.
    std::string start();
    std::string stop();
    // Sends the sample permission record for the controller at ip (GBK).
    // An ip that would change the record's shape raises
    // EPermissionRecordError before anything is sent.
    std::string addPermission(const std::string& ip);

    // From now on the library's texts go to the log through AgentCallback;
    // after clearCallback() the library calls back no more.
    void registerCallback();
    void clearCallback();

private:
    enum Command : std::int32_t { StartService = 0, StopService = 1, AddPermission = 11 };
    std::string command(Command code, const char* text);
};
