/*
 * Keeps one exit code and message for the whole process behind a mutex, so that both are replaced
 * together.
 */
#include "sync/util/exit_status.h"

#include <mutex>

const char kMainWindowName[] = "MY_SYNC";

namespace {

struct ExitRecord {
    std::mutex mutex;
    int32_t code = 0;
    std::string message;
};

ExitRecord& Record() {
    // Built on first use, so callers do not depend on the initialisation order of other statics.
    static ExitRecord record;
    return record;
}

}  // namespace

void ExitStatus::Set(int32_t code, const std::string& message) {
    ExitRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.mutex);
    record.code = code;
    record.message = message;
}

void ExitStatus::SetFailure(int32_t code, const std::string& message) {
    ExitRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.mutex);
    // Tested and written under one lock, so of two failures racing each other the first is kept.
    if (record.code != 0) return;
    record.code = code;
    record.message = message;
}

int32_t ExitStatus::GetCode() {
    ExitRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.mutex);
    return record.code;
}

std::string ExitStatus::GetMessage() {
    ExitRecord& record = Record();
    std::lock_guard<std::mutex> hold(record.mutex);
    return record.message;
}
