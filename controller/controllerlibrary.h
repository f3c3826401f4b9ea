#pragma once

#include "qmtaventries.h"

#include <cstdint>
#include <functional>
#include <string>

// The controller library's entries behind named commands, for the window's
// handlers and the console program. Each command returns the library's
// answer as our own text (a null answer is the empty text), with the
// library's buffer handed back to it exactly once, also when something
// fails on the way. Before the answer is returned, flushTexts runs: it
// delivers the texts the library pushed while the command ran (the window
// appends them to the log, FlushAgentLog; the console program waits until
// they are printed), so that an answer shown at once lands after them.
class ControllerLibrary {
public:
    ControllerLibrary(const QmtavEntries& entries, QmtavCallback callback, std::function<void()> flushTexts);

    // Starts and stops the controller service.
    std::string start();
    std::string stop();
    // Sends the sample permission record for the controller at ip (GBK).
    // An ip that would change the record's shape raises
    // EPermissionRecordError before anything is sent.
    std::string addPermission(const std::string& ip);
    // Any command of the library, with its text argument (GBK; a NUL in it
    // ends it).
    std::string command(std::int32_t code, const std::string& text);

    // From now on the library's texts go to the callback given at
    // construction; after clearCallback() the library calls back no more.
    void registerCallback();
    void clearCallback();
    // Delivers the texts pushed so far (the flushTexts given).
    void flushTexts();

private:
    enum Command : std::int32_t { StartService = 0, StopService = 1, AddPermission = 11 };

    QmtavEntries entries_;
    QmtavCallback callback_;
    std::function<void()> flushTexts_;
};
