#include "controllerlibrary.h"

#include "permissionrecord.h"

#include <utility>

namespace {

// An answer of call(), handed back to freeBuffer() exactly once, a null
// one included.
class Answer {
public:
    Answer(QmtavEntries::FreeBuffer freeBuffer, char* text) : freeBuffer_(freeBuffer), text_(text) {}
    ~Answer() { freeBuffer_(text_); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    std::string text() const { return text_ ? text_ : ""; }

private:
    const QmtavEntries::FreeBuffer freeBuffer_;
    char* const text_;
};

}  // namespace

ControllerLibrary::ControllerLibrary(const QmtavEntries& entries, QmtavCallback callback,
                                     std::function<void()> flushTexts)
    : entries_(entries), callback_(callback), flushTexts_(std::move(flushTexts))
{
}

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
    return command(AddPermission, PermissionRecord(ip));
}

void ControllerLibrary::registerCallback()
{
    entries_.setCallback(callback_);
}

void ControllerLibrary::clearCallback()
{
    entries_.setCallback(nullptr);
}

void ControllerLibrary::flushTexts()
{
    if (flushTexts_)
        flushTexts_();
}

std::string ControllerLibrary::command(std::int32_t code, const std::string& text)
{
    const Answer answer(entries_.freeBuffer, entries_.call(code, text.c_str()));
    // Texts that the library's threads pushed before this answer came are
    // still on their way while the caller was held in the call: they go
    // first.
    flushTexts();
    return answer.text();
}
