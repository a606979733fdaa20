#include "sync/logging/log_file.h"

#include <cstring>
#include <string>

#include "sync/util/timestamp.h"

LogClass::~LogClass() { Close(); }

void LogClass::Write(const char* text, int64_t length) {
    if (text == nullptr) return;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    std::string stamp = Timestamp::Now().ToLocalString();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    FILE* out = file_ ? file_ : stderr;
    // One buffered write per line keeps lines of different threads whole even
    // on an unbuffered stream.
    std::string line;
    line.reserve(stamp.size() + n + 4);
    line += '[';
    line += stamp;
    line += "] ";
    line.append(text, n);
    line += '\n';
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}

bool LogClass::Open(const char* /*folder*/, const char* name) {
    if (name == nullptr || strcmp(name, "_") != 0) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (file_ && file_ != stderr) fclose(file_);
    file_ = stderr;
    return true;
}

bool LogClass::IsOpen() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return file_ != nullptr;
}

void LogClass::Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (file_ && file_ != stderr) fclose(file_);
    file_ = nullptr;
}

LogClass& GetProcessLog() {
    // Never destroyed: threads may still log while the process exits.
    static LogClass* log = new LogClass();
    return *log;
}

void InitLogFile() { GetProcessLog().Open("", "_"); }
