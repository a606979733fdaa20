// Reading back what the code under test logged: the process log keeps its
// recent lines in a ring, which these helpers search.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"

// The process log on standard error, with normal logging on.
inline void StartTestLog() {
    DebugOptions::Create();
    InitLogFile();
}

// The lines of the ring that hold the text.
inline int LogLineCount(const std::string& text) {
    struct Search {
        const std::string* text;
        int found = 0;
    } search{&text};
    LogForEachLine(
        [](void* context, char* line) {
            auto* s = static_cast<Search*>(context);
            if (line && std::string(line).find(*s->text) != std::string::npos) ++s->found;
            free(line);
            return true;
        },
        &search);
    return search.found;
}

// Some line of the ring holds the text.
inline bool LogHasLine(const std::string& text) {
    return LogLineCount(text) > 0;
}

// The lines of the ring not handed out by an earlier call (the first call:
// the whole ring).
inline std::vector<std::string> NewLogLines() {
    std::vector<std::string> lines;
    LogForEachNewLine(
        [](void* context, char* line) {
            if (line) static_cast<std::vector<std::string>*>(context)->emplace_back(line);
            free(line);
            return true;
        },
        &lines);
    return lines;
}

// The lines that hold the text.
inline int CountLines(const std::vector<std::string>& lines, const std::string& text) {
    int found = 0;
    for (const std::string& line : lines) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
}

// Lines of the categories reach the log ring while it lives.
class LogCategoryLines {
public:
    explicit LogCategoryLines(uint32_t categories) {
        StartTestLog();
        saved_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(saved_mask_ | categories);
    }
    ~LogCategoryLines() { DebugOptions::Get()->SetLogMask(saved_mask_); }
    LogCategoryLines(const LogCategoryLines&) = delete;
    LogCategoryLines& operator=(const LogCategoryLines&) = delete;

private:
    uint32_t saved_mask_ = 0;
};

// The controller's lines, those of each file and job too, reach the log
// ring while it lives.
class ControllerLines : public LogCategoryLines {
public:
    ControllerLines() : LogCategoryLines(LOG_FS | LOG_DETAIL3) {}
};
