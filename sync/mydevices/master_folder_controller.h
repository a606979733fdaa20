// The owner of the device folder shared by all devices of one user. Only the
// entries the core's tick and shutdown call exist so far.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <memory>

struct RunContext;

class MasterFolderController {
public:
    explicit MasterFolderController(std::weak_ptr<RunContext> context)
        : context_(std::move(context)) {}
    MasterFolderController(const MasterFolderController&) = delete;
    MasterFolderController& operator=(const MasterFolderController&) = delete;

    void SecondsTick() {}
    void Shutdown() {}
    void ReleaseFolders() {}

private:
    std::weak_ptr<RunContext> context_;
};
