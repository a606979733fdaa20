// The version-1 command table of the local API ("/api?method=..."), as the
// request dispatch reaches it. The command table fills it; the null form
// knows no command, so every method name gets result code 1.
//
// Threads: Dispatch and GetErrorMessage on the core message thread, core
// lock and network lock held; ChangesState on any thread.
#pragma once

#include <string>

#include "sync/util/benc_entity.h"

class SyncApiCommands {
public:
    virtual ~SyncApiCommands() = default;
    // Result code 0 with the command's JSON text in `reply`, or an error
    // code.
    virtual int Dispatch(const std::string& name, BencodedDict& params, std::string* reply) = 0;
    // The message of an error code for the command `name`.
    virtual std::string GetErrorMessage(int code, const std::string& name) const = 0;
    // Whether the command may change anything (so that it needs the web UI
    // session's token); false for a name the table does not know, which
    // runs nothing.
    virtual bool ChangesState(const std::string& name) const = 0;
    // Ends what the commands started and still runs (a speed test) before
    // the core's services go. Core lock and network lock held.
    virtual void StopCommands() = 0;
};

class NullSyncApiCommands : public SyncApiCommands {
public:
    int Dispatch(const std::string& name, BencodedDict& params, std::string* reply) override;
    std::string GetErrorMessage(int code, const std::string& name) const override;
    bool ChangesState(const std::string& name) const override {
        (void)name;
        return false;
    }
    // Nothing runs.
    void StopCommands() override {}
};
