// What the local API's REST handlers read and change of the core, as one
// narrow interface: the program's manager fills it; the null form answers
// that the core has not loaded, so every version-2 route gives its loading
// reply, and finds no folder.
//
// Threads: core message thread, core lock held.
#pragma once

#include "sync/core/core_folders.h"

class ApiCore {
public:
    virtual ~ApiCore() = default;
    // The saved state, with its folders, is loaded.
    virtual bool IsStateLoaded() const = 0;
    // The core's folder operations.
    virtual CoreFolders& folders() = 0;
};

class NullApiCore : public ApiCore {
public:
    bool IsStateLoaded() const override { return false; }
    CoreFolders& folders() override { return folders_; }

private:
    NullCoreFolders folders_;
};
