#include "controllerlibrary.h"

#include "agentcallback.h"
#include "permissionrecord.h"
#include "qmtav.h"

namespace {

// An answer of call(), handed back to freeBuffer() exactly once, a null
// one included.
class Answer {
public:
    explicit Answer(char* text) : text_(text) {}
    ~Answer() { freeBuffer(text_); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    std::string text() const { return text_ ? text_ : ""; }

private:
    char* const text_;
};

}  // namespace

std::string ControllerLibrary::start()
{
    return command(StartService, "");
}

std::string ControllerLibrary::stop()
{
    return command(StopService, "");
}

std::string ControllerLibrary::addPermission(const std::string& ip)
{
    const std::string record = PermissionRecord(ip);
    return command(AddPermission, record.c_str());
}

void ControllerLibrary::registerCallback()
{
    setCallback(AgentCallback);
}

void ControllerLibrary::clearCallback()
{
    setCallback(nullptr);
}

std::string ControllerLibrary::command(Command code, const char* text)
{
    const Answer answer(call(code, text));
    // Texts that the library's threads pushed before this answer came are
    // still queued while the UI thread was held in the call: they go first.
    FlushAgentLog();
    return answer.text();
}
