#include "servicesession.h"

#include <utility>

ServiceSession::ServiceSession(ControllerLibrary& library, Answer answer)
    : library_(library), answer_(std::move(answer))
{
    library_.registerCallback();
    try {
        running_ = true;
        answer_(library_.start());
    } catch (...) {
        // No destructor runs for a constructor that throws: the first
        // error is the one to tell.
        try {
            stop();
        } catch (...) {
        }
        throw;
    }
}

ServiceSession::~ServiceSession()
{
    try {
        stop();
    } catch (...) {
        // The run already ends in an error of its own, or is over: an
        // answer that cannot be taken now is not worth a second one.
    }
}

void ServiceSession::stop()
{
    if (!running_)
        return;
    running_ = false;
    // The callback is cleared and the texts delivered however the answer
    // is taken.
    struct Clear {
        ControllerLibrary& library;
        ~Clear()
        {
            library.clearCallback();
            library.flushTexts();
        }
    } clear{library_};
    answer_(library_.stop());
}
