#include "loginlimit.h"

#include <algorithm>

namespace web {

namespace {

// The longest refusal: doubling stops here.
constexpr std::int64_t LongestBlockMs = 24 * 60 * 60 * 1000;

}  // namespace

std::int64_t LoginLimit::blockedMs(const std::string& name, const std::string& address, std::int64_t nowMs)
{
    const std::lock_guard lock(mutex_);
    prune(nowMs);
    std::int64_t until = 0;
    if (const auto pair = pairs_.find({name, address}); pair != pairs_.end())
        until = pair->second.blockedUntil;
    if (const auto one = addresses_.find(address); one != addresses_.end())
        until = std::max(until, one->second.blockedUntil);
    return std::max<std::int64_t>(until - nowMs, 0);
}

// Counts a failure: the window's fifth (twentieth) and every later one
// refuses logins for twice as long as the refusal before. A window that has
// passed without a refusal under way begins again. True when a refusal
// begins (none was under way).
bool LoginLimit::add(Count& count, int limit, std::int64_t nowMs)
{
    const bool refusing = count.blockedUntil > nowMs;
    if (!refusing && (count.failures == 0 || nowMs - count.firstMs >= WindowMs))
        count = Count{0, nowMs, 0, 0};
    if (++count.failures < limit)
        return false;
    count.blockMs = count.blockMs == 0 ? FirstBlockMs : std::min(count.blockMs * 2, LongestBlockMs);
    count.blockedUntil = nowMs + count.blockMs;
    return !refusing;
}

bool LoginLimit::failed(const std::string& name, const std::string& address, std::int64_t nowMs)
{
    const std::lock_guard lock(mutex_);
    const bool pairBegins = add(pairs_[{name, address}], PairFailures, nowMs);
    const bool addressBegins = add(addresses_[address], AddressFailures, nowMs);
    return pairBegins || addressBegins;
}

void LoginLimit::succeeded(const std::string& name, const std::string& address)
{
    const std::lock_guard lock(mutex_);
    pairs_.erase({name, address});
}

// Forgets what no longer counts, at most once a minute, so that the maps
// hold only the last minutes' failures whatever names a guesser tries.
void LoginLimit::prune(std::int64_t nowMs)
{
    if (nowMs - prunedMs_ < 60 * 1000)
        return;
    prunedMs_ = nowMs;
    const auto stale = [&](const Count& c) { return nowMs - c.firstMs >= WindowMs && c.blockedUntil <= nowMs; };
    std::erase_if(pairs_, [&](const auto& entry) { return stale(entry.second); });
    std::erase_if(addresses_, [&](const auto& entry) { return stale(entry.second); });
}

}  // namespace web
