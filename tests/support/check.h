#pragma once

#include <cstdio>
#include <exception>
#include <initializer_list>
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

// Runs the tests in their order, each said PASS or FAIL by name (an
// exception that escapes one fails it), then the count of failed checks;
// returns the program's exit status.
struct NamedTest {
    const char* name;
    void (*run)();
};
inline int runTests(std::initializer_list<NamedTest> tests)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (const NamedTest& test : tests) {
        const int before = checkFailures();
        try {
            test.run();
        } catch (const std::exception& e) {
            std::printf("FAIL %s: %s\n", test.name, e.what());
            ++checkFailures();
        }
        std::printf("%s %s\n", checkFailures() == before ? "PASS" : "FAIL", test.name);
    }
    std::printf("%d failure(s)\n", checkFailures());
    return checkFailures() == 0 ? 0 : 1;
}
