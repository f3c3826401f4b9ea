#pragma once

#include <cstdio>
#include <string>

// Checks for the tests without Qt: a failed one prints where and what, and
// the test program ends with a failure status (checkFailures()).
inline int& checkFailures()
{
    static int failures = 0;
    return failures;
}

inline bool checkThat(bool ok, const char* what, const char* file, int line, const std::string& detail = {})
{
    if (!ok) {
        std::printf("FAIL %s:%d: %s%s%s\n", file, line, what, detail.empty() ? "" : "\n    ", detail.c_str());
        std::fflush(stdout);
        ++checkFailures();
    }
    return ok;
}

#define CHECK(condition) checkThat(bool(condition), #condition, __FILE__, __LINE__)
// CHECK_EQ(a, b) for values that convert to std::string: shows both.
#define CHECK_EQ(actual, expected)                                                                               \
    [&] {                                                                                                        \
        const std::string a_ = (actual), e_ = (expected);                                                       \
        return checkThat(a_ == e_, #actual " == " #expected, __FILE__, __LINE__,                                \
                         "actual:   " + a_ + "\n    expected: " + e_);                                           \
    }()
