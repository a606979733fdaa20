// Soft assertions in tests. The shared test main makes every soft assertion
// that fails while a test runs, on any thread, fail that test at the
// assertion's file and line. A test that provokes one on purpose says so with
// an ExpectSoftAssert around the code that provokes it.
#pragma once

#include <string>

// While it lives, failed soft assertions from files whose path ends with
// `path_suffix` (from any file when it is empty) are expected: they are counted
// instead of failing the test. Counts those from every thread. When it ends and
// none fired, the test fails at the place the guard was made. Guards nest; the
// innermost one that matches counts an assertion. With `when` false the guard
// does nothing (for the rows of a table that expect none).
class ExpectSoftAssert {
public:
    // The place defaults to the caller's (std::source_location is missing from
    // clang 14 with this standard library).
    explicit ExpectSoftAssert(std::string path_suffix, bool when = true,
                              const char* file = __builtin_FILE(), int line = __builtin_LINE());
    ~ExpectSoftAssert();
    ExpectSoftAssert(const ExpectSoftAssert&) = delete;
    ExpectSoftAssert& operator=(const ExpectSoftAssert&) = delete;

    // The expected soft assertions that failed so far.
    int count() const;
    // The line of the last one counted, 0 before the first.
    int last_line() const;

private:
    friend struct SoftAssertRecorder;
    bool Matches(const char* path) const;

    std::string path_suffix_;
    const char* file_;
    int line_;
    bool active_;
    int count_ = 0;
    int last_line_ = 0;
};

// Fails the running test once for every soft assertion that failed outside an
// ExpectSoftAssert since the last report, at the assertion's file and line.
// The shared main calls it when each test ends.
void ReportUnexpectedSoftAsserts();
