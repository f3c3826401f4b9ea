#pragma once

#include <QString>

#include <exception>
#include <string>
#include <utility>

class QWidget;

// The message as the error box shows it: a full stop is added unless the
// message is empty or ends in a single-byte character not above '.'.
std::string WithFullStop(const std::string& gbkMessage);

// The text the error box shows for a message: WithFullStop, and a text too
// long for any box (a mebibyte pasted into an edit ends up in the message)
// cut to its first and last BoxTextEnds characters around an ellipsis, so
// that the box opens at once and still shows how the message begins and ends.
inline constexpr int BoxTextEnds = 2048;
QString ErrorBoxText(const std::string& gbkMessage);

// Shows the error box for an exception that escaped a handler.
void ShowException(std::exception_ptr error);
// The box shown when the program cannot start: names the error's class.
void ShowStartupFailure(std::exception_ptr error);

// Runs a handler; whatever it throws is shown and goes no further, since
// nothing may unwind through Qt's event code.
template <typename Handler>
void Guarded(Handler&& handler) noexcept
{
    try {
        std::forward<Handler>(handler)();
    } catch (...) {
        ShowException(std::current_exception());
    }
}
