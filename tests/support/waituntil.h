#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Looks at condition every millisecond, serving no event meanwhile, until it
// holds; false if it did not within `limit`. For a test that waits for
// another thread to reach a point while its own thread stays busy.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
