// Collects the process log's lines written while it lives, with every log
// category switched on (port mapping writes debug lines), and puts the log
// mask back when it goes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"

namespace net_test {

class LogLines {
public:
    LogLines() {
        DebugOptions::Create();
        old_mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetDebugLogging(true);
        Collect();
        lines_.clear();
    }
    ~LogLines() {
        DebugOptions* options = DebugOptions::Get();
        if (old_mask_ == DebugOptions::kDefaultLogMask) {
            options->SetDebugLogging(false);
        } else if (old_mask_ == DebugOptions::kAllLogBits) {
            options->SetDebugLogging(true);
        } else {
            options->SetLogMask(old_mask_);
        }
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Every line since the start, oldest first.
    const std::vector<std::string>& Lines() {
        Collect();
        return lines_;
    }
    int Count(const std::string& part) {
        int count = 0;
        for (const std::string& line : Lines())
            if (line.find(part) != std::string::npos) ++count;
        return count;
    }
    std::string Joined() {
        std::string all;
        for (const std::string& line : Lines()) all += line + "\n";
        return all;
    }

private:
    void Collect() {
        LogForEachNewLine(
            [](void* context, char* line) {
                if (line != nullptr)
                    static_cast<std::vector<std::string>*>(context)->push_back(line);
                free(line);
                return true;
            },
            &lines_);
    }

    uint32_t old_mask_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace net_test
