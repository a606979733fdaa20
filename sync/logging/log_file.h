// The process log: the sink that every logging call writes its line through.
// One instance per process (GetProcessLog). Safe for concurrent use: every
// line is written under the log's recursive mutex, so a line logged while the
// mutex is held (from inside the log itself) still goes through.
//
// This is the part the logger needs today: lines are stamped and written to
// the open file (standard error after InitLogFile) and, while nothing is open,
// to standard error so early lines are not lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

class LogClass {
public:
    LogClass() = default;
    ~LogClass();
    LogClass(const LogClass&) = delete;
    LogClass& operator=(const LogClass&) = delete;

    // Writes one line as "[<local time stamp>] <text>\n"; length -1 means
    // strlen(text).
    void Write(const char* text, int64_t length = -1);
    // Opens the log; the name "_" is standard error.
    bool Open(const char* folder, const char* name);
    // Whether a log file (standard error included) is open.
    bool IsOpen() const;
    void Close();

private:
    mutable std::recursive_mutex mutex_;
    FILE* file_ = nullptr;
};

LogClass& GetProcessLog();

// Opens the process log on standard error.
void InitLogFile();
