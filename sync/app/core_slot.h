// Where the program's front end finds the core it runs: the manager places
// itself here once it is made and takes itself away at the end of its
// shutdown, so a reader never meets a manager that is half gone. Read and
// changed under the core lock.
#pragma once

class SyncManager;

class CoreSlot {
public:
    // Under the core lock: the running manager, or null.
    SyncManager* Get() const { return manager_; }
    void Set(SyncManager* manager) { manager_ = manager; }

private:
    SyncManager* manager_ = nullptr;
};
