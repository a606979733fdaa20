// Opportunistic locks. A reader of a file (the torrent reader, the piece
// reader of a file job, the locked-files recheck, a transfer's file storage)
// takes one before it opens the file and keeps it while the file is open, so
// that another program's access could break the lock and make the reader let
// go. This platform offers no such lock: every lock is granted at once, never
// asks for extra handle locking and is never broken.
//
// Callers' protocol: make the lock with OppLock::Create; when GetResult is not
// 0, do not open the file (log the reason with "%u"); when NeedsHandleLocking
// answers true, call SyncHandle::EnableLocking on the handle; then open it.
// When the listener hears the break notice it closes its handle.
//
// Threads: a lock is a plain value after Create; safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The owner of a lock, told when another program wants the file.
class OppLockListener {
public:
    virtual ~OppLockListener() = default;
    virtual void OnOppLockBroken() = 0;
};

class OppLock {
public:
    // The lock for the file; the listener may be null.
    static std::shared_ptr<OppLock> Create(const std::string& path, OppLockListener* listener);

    virtual ~OppLock() = default;
    OppLock(const OppLock&) = delete;
    OppLock& operator=(const OppLock&) = delete;

    virtual void Release() {}
    // 0 when the lock was obtained, else the reason it was not.
    virtual uint32_t GetResult() const { return result_; }
    virtual bool NeedsHandleLocking() const { return false; }

    const std::string& GetPath() const { return path_; }

protected:
    explicit OppLock(const std::string& path) : path_(path) {}

    std::string path_;
    uint32_t result_ = 0;
};

// The lock of this platform: granted, never broken.
class StubOppLock : public OppLock {
public:
    explicit StubOppLock(const std::string& path) : OppLock(path) {}
};
