// The single-instance lock: an exclusive flock on a pid file holding the
// process id of the instance that owns it. The core's start locks its storage
// folder's "sync.pid" whatever "pid_file" says (StorageInstanceLock), so that
// two instances never share a storage folder; the upgrade from the former
// application locks that one's file through a second instance.
//
// The lock belongs to the open file description, not to the process: reading
// the pid file elsewhere in the process cannot drop it; it ends with the
// process, so a crashed instance never blocks the next start; the descriptor
// is close-on-exec so scripts started by the core never inherit the lock past
// our exit.
//
// Threads: one owner (the core start and shutdown); ReadPid from any thread.
#pragma once

#include <cstdint>
#include <string>

class PidFile {
public:
    // configured_path: the "pid_file" option; empty for the storage folder's.
    explicit PidFile(std::string configured_path = std::string(),
                     std::string app_name = "Vantrel Vudi");
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // The configured path, else "<storage folder>/sync.pid"; settled at the
    // first call. Empty while neither is known.
    const std::string& GetPath();

    // Takes the lock without waiting; true at once when already held. On
    // failure *error gets the reason ("Can't open pid file <path>. <errno
    // text>" or "Can't lock pid file. It seems ... is already running[ with
    // pid N]"), and *held_by_other tells whether another process holds it
    // (only then is the pid in the file a running instance).
    bool Lock(std::string* error, bool* held_by_other = nullptr);
    // Writes "<pid>\n" over the file's contents while it is open.
    bool Write();
    // Releases the lock and closes the file.
    void Close();
    bool IsLocked() const { return fd_ >= 0; }

    // The process id recorded in this pid file, read without taking the lock;
    // 0 when the file cannot be opened or holds no number.
    uint64_t TryLock();

    // The process id stored in the file (decimal, first 128 bytes); 0 when the
    // file cannot be opened or holds no number.
    static uint32_t ReadPid(const std::string& path);

private:
    std::string path_;
    std::string app_name_;
    int fd_ = -1;
};

// The lock of one storage folder: its "sync.pid" is always locked, so that a
// configured pid file elsewhere cannot let a second instance in; that file is
// locked and written too, for whoever reads it (a service manager), unless it
// is the folder's own file under another name.
class StorageInstanceLock {
public:
    StorageInstanceLock(const std::string& storage_folder, const std::string& configured_pid_file,
                        const std::string& app_name = "Vantrel Vudi");
    StorageInstanceLock(const StorageInstanceLock&) = delete;
    StorageInstanceLock& operator=(const StorageInstanceLock&) = delete;

    // Both locks or neither; the failure as PidFile::Lock gives it, for the
    // file that could not be locked.
    bool Lock(std::string* error, bool* held_by_other = nullptr);
    // Writes the process id into both files.
    bool Write();
    void Close();
    bool IsLocked() const { return folder_file_.IsLocked(); }
    // The process id recorded in the file the last Lock could not take.
    uint64_t TryLock();

private:
    PidFile folder_file_;
    PidFile configured_file_;
    bool has_configured_ = false;
    PidFile* refused_ = nullptr;
};
