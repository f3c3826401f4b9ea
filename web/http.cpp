/*
 * Looks up request fields and passes text from a stream's producer to the server's side. add()
 * appends to waiting_, take() moves that out and counts it in inFlight_, and written() counts it
 * off again, so the bound covers both. The stream's mutex guards all of this, and state_ never
 * moves back: once it leaves Open, nothing more is queued.
 */
#include "http.h"
#include "streamlink.h"

namespace web {

namespace {

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

const std::string* findHeader(const Headers& headers, std::string_view name)
{
    for (const auto& [n, value] : headers)
        if (equalNoCase(n, name))
            return &value;
    return nullptr;
}

std::string Request::header(std::string_view name) const
{
    const std::string* value = findHeader(headers, name);
    return value ? *value : std::string();
}

std::string Request::path() const
{
    return target.substr(0, target.find('?'));
}

std::string Request::query() const
{
    const std::size_t mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

bool EventStream::push(std::string text)
{
    return add(std::move(text));
}

bool EventStream::add(std::string text)
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Open)
        return false;
    // With a bound of 100, 40 waiting and 50 in flight, 10 more bytes fit but 11 end the stream
    // and drop what is waiting.
    if (waiting_.size() + inFlight_ + text.size() > bound_) {
        state_ = State::Ended;
        waiting_.clear();
        if (wake_)
            wake_();
        return false;
    }
    // One wake is enough for a filling queue: later pushes go out with the same take(), which
    // empties it.
    const bool wasEmpty = waiting_.empty();
    waiting_ += text;
    if (wasEmpty && !waiting_.empty() && wake_)
        wake_();
    return true;
}

void EventStream::close()
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Open)
        return;
    state_ = State::Closing;
    if (wake_)
        wake_();
}

bool EventStream::closed() const
{
    std::lock_guard lock(mutex_);
    return state_ != State::Open;
}

bool StreamLink::attach(EventStream& stream, std::size_t bound, std::function<void()> wake)
{
    std::lock_guard lock(stream.mutex_);
    // A stream that is already Closing still attaches, so text pushed before close() can be sent.
    if (stream.state_ == EventStream::State::Ended)
        return false;
    stream.bound_ = bound;
    stream.wake_ = std::move(wake);
    return true;
}

StreamLink::Taken StreamLink::take(EventStream& stream)
{
    std::lock_guard lock(stream.mutex_);
    Taken taken;
    taken.ended = stream.state_ == EventStream::State::Ended;
    if (taken.ended)
        return taken;
    taken.text = std::move(stream.waiting_);
    // A moved-from string has no promised content, and add() relies on an empty queue to know when
    // to wake.
    stream.waiting_.clear();
    stream.inFlight_ += taken.text.size();
    // In Closing add() refuses new text, so what was just taken is the last.
    taken.finished = stream.state_ == EventStream::State::Closing;
    return taken;
}

void StreamLink::written(EventStream& stream, std::size_t bytes)
{
    std::lock_guard lock(stream.mutex_);
    // The minimum keeps the unsigned count from wrapping below zero.
    stream.inFlight_ -= std::min(bytes, stream.inFlight_);
}

bool StreamLink::comment(EventStream& stream)
{
    return stream.add(": keep-alive\n\n");
}

void StreamLink::end(EventStream& stream)
{
    std::lock_guard lock(stream.mutex_);
    stream.state_ = EventStream::State::Ended;
    stream.waiting_.clear();
    stream.wake_ = nullptr;
}

}  // namespace web
