/*
 * Two maps follow the rows: message number to row, and row to done or not; settle() drops the done
 * rows at the front.
 */
#include "outbox.h"

namespace bridge {

void Outbox::published(std::int64_t id, int mid)
{
    byMessage_[mid] = id;
    rows_[id] = false;
    cursor_ = id;
}

void Outbox::passed(std::int64_t id)
{
    rows_[id] = true;
    cursor_ = id;
    settle();
}

void Outbox::acknowledged(int mid)
{
    const auto found = byMessage_.find(mid);
    if (found == byMessage_.end())
        return;
    rows_[found->second] = true;
    byMessage_.erase(found);
    settle();
}

void Outbox::restart()
{
    byMessage_.clear();
    rows_.clear();
    cursor_ = delivered_;
}

void Outbox::settle()
{
    // With 5 and 6 out, acknowledging 6 moves nothing; acknowledging 5 then takes delivered_ to 6.
    while (!rows_.empty() && rows_.begin()->second) {
        delivered_ = rows_.begin()->first;
        rows_.erase(rows_.begin());
    }
}

}  // namespace bridge
