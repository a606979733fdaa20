// A mix-in for the parts of a folder that raise folder errors: each reports
// under its own scope (the folder databases 4, the folder's marker file 5) to
// the folder state's ErrorHandler. A report of a nonzero code adds a critical
// error; a report of 0 removes every error of that scope.
//
// Threads: ErSetError and ErGetError may be called from any thread; the
// handler is always called on its core's message thread (at once when the
// caller is that thread or holds the core lock, else posted there). The
// handler is held weakly, so a report that outlives its folder does nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sync/folder_status/transfer_error.h"
#include "sync/settings/sync_error.h"

namespace error_reporter_internal {
// Checks the scope (a soft assertion) and hands the report to the core
// message thread.
void Post(std::weak_ptr<ErrorHandler> handler, ErrorScope scope, SYNC_ERROR code, std::string text);
}  // namespace error_reporter_internal

template <ErrorScope Scope>
class ErrorReporter {
public:
    ErrorReporter() = default;
    virtual ~ErrorReporter() = default;
    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;

    // Owners override it to report their current state at once.
    virtual void SetErrorHandler(std::weak_ptr<ErrorHandler> handler) {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        handler_ = std::move(handler);
    }

    // Reports code under scope. For the reporter's own scope a repeat of the
    // current code is dropped unless forced; a report for another scope is
    // always passed on and changes nothing stored here.
    void ErSetError(ErrorScope scope, SYNC_ERROR code, bool force, const std::string& text) {
        if (scope == scope_) {
            const SYNC_ERROR previous = code_.exchange(code);
            if (!force && previous == code) return;
        }
        error_reporter_internal::Post(GetErrorHandler(), scope, code, text);
    }

    // The current code of the reporter's own scope.
    SYNC_ERROR ErGetError() const { return code_.load(); }

protected:
    std::weak_ptr<ErrorHandler> GetErrorHandler() const {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        return handler_;
    }

private:
    const ErrorScope scope_ = Scope;
    std::atomic<SYNC_ERROR> code_{SE_NO_ERROR};
    mutable std::mutex handler_mutex_;
    std::weak_ptr<ErrorHandler> handler_;
};
