// What the local API's REST handlers read and change of the core, as one
// narrow interface: the program's manager fills it; the null form answers
// that the core has not loaded, so every version-2 route gives its loading
// reply.
//
// Threads: core message thread, core lock held.
#pragma once

class ApiCore {
public:
    virtual ~ApiCore() = default;
    // The saved state, with its folders, is loaded.
    virtual bool IsStateLoaded() const = 0;
};

class NullApiCore : public ApiCore {
public:
    bool IsStateLoaded() const override { return false; }
};
