// Reading back what the code under test logged: the process log keeps its
// recent lines in a ring, which these helpers search.
#pragma once

#include <cstdlib>
#include <string>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"

// The process log on standard error, with normal logging on.
inline void StartTestLog() {
    DebugOptions::Create();
    InitLogFile();
}

// Some line of the ring holds the text.
inline bool LogHasLine(const std::string& text) {
    struct Search {
        const std::string* text;
        bool found = false;
    } search{&text};
    LogForEachLine(
        [](void* context, char* line) {
            auto* s = static_cast<Search*>(context);
            if (line && std::string(line).find(*s->text) != std::string::npos) s->found = true;
            free(line);
            return true;
        },
        &search);
    return search.found;
}
