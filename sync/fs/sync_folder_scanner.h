// The folder scanner service shared by all folders. Only its place in the
// core's services and its once-a-second entry exist so far.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>

struct RunContext;

class SyncFolderScanner {
public:
    explicit SyncFolderScanner(std::weak_ptr<RunContext> context) : context_(std::move(context)) {}
    SyncFolderScanner(const SyncFolderScanner&) = delete;
    SyncFolderScanner& operator=(const SyncFolderScanner&) = delete;

    void OnSecondsTick() {}

private:
    std::weak_ptr<RunContext> context_;
};
