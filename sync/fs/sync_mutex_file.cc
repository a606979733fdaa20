/*
 * Writes and checks a small marker file that proves a path still leads to the folder it was set up
 * for. Init and Load derive the id, the marker's path and the bridge through SetUp, then write or
 * verify; later calls to Check repeat the verification at intervals. Until one of the two has run,
 * the operations return early and report success. Outcomes go through SetError, which keeps the
 * first error until a success clears it, so the order of the tests decides what is reported.
 * Public operations hold one recursive lock, which lets Write call Verify while holding it.
 */
#include "sync/fs/sync_mutex_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/fs/fs_bridge.h"
#include "sync/fs/handles/entry_location.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_io.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/folder_root.h"
#include "sync/util/files/path_queries.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/strfmt.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"

namespace {

const char kDefaultPrefsFolder[] = ".sync";

// Joins with '/', skipping empty parts and never doubling a separator.
void AppendPart(std::string* path, const std::string& part) {
    if (part.empty()) return;
    // "/data/photos", ".sync" and "ID" give "/data/photos/.sync/ID"; an empty middle part gives
    // "/data/photos/ID".
    if (!path->empty() && path->back() != '/') *path += '/';
    *path += part;
}

// The preferences folder stays inside the folder: a configured name that
// climbs out of it is not used.
std::string PrefsFolderName(const TransferSettings& settings) {
    std::string name = settings.Get<std::string>(TS_transfer_job_prefs_folder_name);
    // Walks the name part by part. In "a/../b" the parts are "a" at 0 and ".." at 2, so the
    // default is returned. The last part sets end to the size and start one past it, which ends
    // the loop.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        // The whole part must be "..": names such as "..." or "..x" are ordinary and pass.
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            return kDefaultPrefsFolder;
        }
        start = end + 1;
    }
    return name;
}

}  // namespace

SyncMutexFile::SyncMutexFile(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

// A folder number of 258 (0x0102) appends 02 01 and six zero bytes. Any change to this layout
// makes markers already on disk fail against newly made ids.
ByteVector SyncMutexFile::MakeId(const ByteVector& share_id, uint64_t folder_number) {
    ByteVector id = share_id;
    if (folder_number != 0) {
        for (int i = 0; i < 8; ++i) id.push_back(static_cast<uint8_t>(folder_number >> (8 * i)));
    }
    return id;
}

// Runs with the lock held by Init or Load, after either has set the id. The new handler is
// installed before the earlier error is cleared, so the clearing happens with that handler in
// place.
void SyncMutexFile::SetUp(const std::string& folder_path, std::weak_ptr<ErrorHandler> handler) {
    folder_path_ = folder_path;
    bridge_ = FSBridge::Create(folder_path);
    marker_path_.clear();
    AppendPart(&marker_path_, folder_path);
    AppendPart(&marker_path_, PrefsFolderName(*settings_));
    AppendPart(&marker_path_, "ID");
    SetErrorHandler(std::move(handler));
    ErSetError(5, SE_NO_ERROR, true, std::string());
}

// An id that is already present is kept, so a second Init does not change the folder's identity.
// Without write_now, initialized_ keeps its value and nothing touches the disk.
void SyncMutexFile::Init(const std::string& folder_path, const ByteVector& share_id,
                         uint64_t folder_number, bool force, std::weak_ptr<ErrorHandler> handler,
                         bool write_now) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Must precede the write: Write returns true without doing anything while this is false, and
    // initialized_ would then be set with no marker made.
    loaded_ = true;
    if (id_.empty()) id_ = MakeId(share_id, folder_number);
    SetUp(folder_path, std::move(handler));
    if (write_now) initialized_ = Write(force);
}

void SyncMutexFile::Load(const std::string& folder_path, const ByteVector& share_id,
                         uint64_t folder_number, const BencodedDict* state,
                         std::weak_ptr<ErrorHandler> handler) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    loaded_ = true;
    const bool saved_id = state && state->Find("mutex_id");
    id_ = saved_id ? state->GetByteVector("mutex_id") : MakeId(share_id, folder_number);
    SetUp(folder_path, std::move(handler));
    initialized_ = state && state->GetInt64("mutex_file_initialized") != 0;
    // A folder whose marker was once written is only verified, so a marker that has since vanished
    // is reported and not recreated. Otherwise the marker is written now; if that fails,
    // initialized_ stays false, and a later Load from that saved state tries again.
    if (initialized_) {
        Verify();
    } else if (Write(false)) {
        initialized_ = true;
    }
}

void SyncMutexFile::SetError(SYNC_ERROR code, const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // With "no folder" current, a later "marker deleted" is dropped; once a verification succeeds
    // and passes SE_NO_ERROR, the next failure is recorded again.
    if (code == SE_NO_ERROR || ErGetError() == SE_NO_ERROR) ErSetError(5, code, false, text);
}

bool SyncMutexFile::FolderPresent() {
    const SyncFileInfo info = SyncFileInfo::Create(folder_path_);
    if (info.GetError() != 0) {
        DebugLog(LOG_FS, "MUTEX[%s]: Unable to obtain file info for shared folder, error = %u",
                 folder_path_.c_str(), info.GetError());
    }
    // Only absence fails here. A query error on a folder that still exists is logged, and the
    // later steps on the marker decide.
    if (info.Exists()) return true;
    DebugLog(LOG_FS, "MUTEX[%s]: shared folder not found", folder_path_.c_str());
    SetError(SE_FS_NO_FOLDER, std::string());
    return false;
}

void SyncMutexFile::ReportAccessDenied(int error) {
    SetError(SE_SYNC_ID_ACCESS_DENIED, SyncErrorToSystemText(SE_SYNC_ID_ACCESS_DENIED, error));
}

bool SyncMutexFile::IsObjectStore() const {
    // Before SetUp there is no bridge and the answer is false. A cloud bridge that also acts as a
    // file system does keep a marker.
    return bridge_ && bridge_->IsCloud() && !bridge_->IsFileSystem();
}

bool SyncMutexFile::CheckObjectStore() {
    const SyncFileInfo info = SyncFileInfo::Create(folder_path_);
    if (info.GetError() == 0) {
        SetError(SE_NO_ERROR, std::string());
        return true;
    }
    // The path is there but cannot be queried, which is reported apart from a path that is gone.
    if (info.Exists()) {
        SetError(SE_FS_NOT_MOUNTED_FOLDER, Strfmt_String("failed to query folder path, error %u",
                                                         static_cast<uint32_t>(info.GetError())));
        return false;
    }
    DebugLog(LOG_FS, "MUTEX[%s]: mutex file not found", folder_path_.c_str());
    SetError(SE_FS_NO_FOLDER, std::string());
    return false;
}

bool SyncMutexFile::Write(bool force) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!loaded_) return true;
    if (IsObjectStore()) return CheckObjectStore();
    const char* name = folder_path_.c_str();
    if (!FolderPresent()) return false;
    const EntryLocation marker(marker_path_);
    // Taken before the open below, which may create the file; afterwards a marker made here could
    // not be told from an older one, and the cleanup on failure depends on that.
    const bool existed = marker.Exists();
    if (existed && !force && !Verify()) {
        SetError(SE_FS_INVALID_FOLDER_OWNERSHIP, std::string());
        return false;
    }
    std::shared_ptr<SyncHandle> file = CreateSyncHandle(marker_path_, kEntryFile);
    if (!file->Open(kOpenReadWriteCreate, false)) {
        const int error = file->GetLastError();
        DebugLog(LOG_FS, "MUTEX[%s]: unable to get write handle to mutex file, error %d", name,
                 error);
        ReportAccessDenied(error);
        return false;
    }
    int32_t error = 0;
    // Emptied first so that no tail of a longer marker survives: 20 bytes written over 28 would
    // leave the last 8 in place. An empty id leaves an empty file.
    bool written = file->SetSize(0, &error);
    if (written && !id_.empty()) {
        written = file->Write(id_.data(), static_cast<uint32_t>(id_.size())) == id_.size();
        if (!written) error = file->GetLastError();
    }
    file->Close();
    if (!written) {
        DebugLog(LOG_FS, "MUTEX[%s]: unable to write to mutex file, error %d", name, error);
        // A marker made here and left short would read as broken at every
        // later check, and a broken marker is never rewritten: with none,
        // the next set-up writes it afresh (a full disk freed, say).
        if (!existed) marker.Unlink();
        ReportAccessDenied(error);
        return false;
    }
    return true;
}

bool SyncMutexFile::RootInPlace() {
    const EntryLocation marker(marker_path_);
    const std::shared_ptr<FolderRoot>& root = marker.GetRoot();
    // Compares only when the held root is the one for this very folder path; with no root, or a
    // root for another path, there is nothing to judge.
    if (!root || root->GetPath() != folder_path_ || root->IsAtItsPath()) return true;
    // Read at once, before logging can change errno. Zero means that the path was examined and
    // names another folder; otherwise it tells why the examination failed.
    const int error = errno;
    DebugLog(LOG_FS, "MUTEX[%s]: the path no longer names the folder in use, error %d",
             folder_path_.c_str(), error);
    SetError(SE_FS_NOT_MOUNTED_FOLDER,
             error == 0 ? Strfmt_String("\"%s\" is now another folder than the one in use: the "
                                        "folder was moved away or replaced",
                                        folder_path_.c_str())
                        : Strfmt_String("\"%s\" cannot be examined: %s", folder_path_.c_str(),
                                        strerror(error)));
    return false;
}

// The tests run from the outside in: folder, held root, marker, content. Since the first error
// stays, a vanished folder is reported as such and not as a deleted marker.
bool SyncMutexFile::Verify() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!loaded_) return true;
    if (IsObjectStore()) return CheckObjectStore();
    const char* name = folder_path_.c_str();
    if (!FolderPresent() || !RootInPlace()) return false;
    const SyncFileInfo marker = EntryLocation(marker_path_).ReadInfo();
    // A marker hidden by missing permissions is not taken for a deleted one: EACCES passes on to
    // the open below, whose failure is reported as access denied.
    if (!marker.Exists() && marker.GetError() != EACCES) {
        DebugLog(LOG_FS, "MUTEX[%s]: mutex file not found", name);
        SetError(SE_SYNC_ID_DELETED, SyncErrorToSystemText(SE_SYNC_ID_DELETED, marker.GetError()));
        return false;
    }
    std::shared_ptr<SyncHandle> file = CreateSyncHandle(marker_path_, kEntryFile);
    // Opened for writing too, although only read here, so a marker that has become read-only
    // counts as access denied.
    if (!file->Open(kOpenReadWrite, false)) {
        const int error = file->GetLastError();
        DebugLog(LOG_FS, "MUTEX[%s]: unable to get write handle to mutex file, error %d", name,
                 error);
        // Running out of file descriptors says nothing about the marker, so it gets its own code.
        if (!bridge_->IsCloud() && error == EMFILE) {
            SetError(SE_TOO_MANY_OPEN_FILES, std::string());
        } else {
            ReportAccessDenied(error);
        }
        return false;
    }
    ByteVector read(id_.size());
    size_t have = 0;
    int error = 0;
    // A read may return fewer bytes than asked. Zero bytes means end of file when the error is 0,
    // else a failure. With a 20-byte id and a 12-byte marker, have stops at 12 and the shortened
    // buffer differs from the id, so the marker is reported as corrupted.
    while (have < read.size()) {
        const uint32_t n =
            file->Read(read.data() + have, static_cast<uint32_t>(read.size() - have));
        if (n == 0) {
            error = file->GetLastError();
            break;
        }
        have += n;
    }
    file->Close();
    if (error != 0) {
        DebugLog(LOG_FS, "MUTEX[%s]: unable to read from mutex file, error %d", name, error);
        ReportAccessDenied(error);
        return false;
    }
    read.resize(have);
    if (read != id_) {
        DebugLog(LOG_FS, "MUTEX[%s]: share id mismatch, %O != %O", name, &id_, &read);
        SetError(SE_SYNC_ID_CORRUPTED, std::string());
        return false;
    }
    // Also clears an error left by IsDriveAvailable, which does not clear one itself.
    SetError(SE_NO_ERROR, std::string());
    return true;
}

bool SyncMutexFile::Check(bool force) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (!loaded_) return true;
        const int64_t now = GetCachedSteadySeconds();
        // With an interval of 60 and a last check at 100, a call at 160 still answers from the
        // current error and one at 161 verifies.
        if (!force && now - last_check_ <= settings_->Get<int>(TS_mutex_file_check_interval)) {
            return ErGetError() == SE_NO_ERROR;
        }
        // Set before the verification and even when forced, so another thread calling meanwhile
        // gets the current error instead of starting a second pass. The lock is released in
        // between; Verify takes it again.
        last_check_ = now;
    }
    return Verify();
}

bool SyncMutexFile::IsDriveAvailable() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!loaded_ || !bridge_ || bridge_->IsCloud()) return true;
    std::string directory = marker_path_;
    const size_t slash = directory.find_last_of('/');
    // Cuts the marker's own name: "/data/photos/.sync/ID" becomes "/data/photos/.sync", so the
    // test file lands on the same drive as the marker.
    directory.erase(slash == std::string::npos ? 0 : slash);
    const std::string test_path =
        directory + '/' +
        Strfmt_String("drive_test_%Lu_%u", static_cast<uint64_t>(GetCachedWallSeconds()),
                      static_cast<uint32_t>(Mt19937Next()));
    std::shared_ptr<SyncHandle> file = CreateSyncHandle(test_path, kEntryFile);
    // Names the first step that failed and stays null when all four succeed; it picks the log text
    // and the cleanup below.
    const char* step = nullptr;
    uint32_t random = static_cast<uint32_t>(Mt19937Next());
    int32_t error = 0;
    if (!file->Open(kOpenNew, false)) {
        step = "create";
    } else if (file->Write(&random, sizeof random) != sizeof random) {
        step = "write";
    } else if (!file->Flush(&error)) {
        step = "flush";
    } else {
        // Closed before the deletion, so the test file is not removed while this handle still has
        // it open.
        file->Close();
        if (!file->Delete(false, &error)) step = "delete";
    }
    if (!step) return true;
    error = file->GetLastError();
    file->Close();
    const char* name = folder_path_.c_str();
    const char* test = test_path.c_str();
    if (strcmp(step, "create") == 0) {
        DebugLog(LOG_FS,
                 "MUTEX[%s]: looks like drive was removed, unable to create test file \"%s\" - %d",
                 name, test, error);
    } else if (strcmp(step, "write") == 0) {
        DebugLog(
            LOG_FS,
            "MUTEX[%s]: looks like drive was removed, unable to write to test file \"%s\" - %d",
            name, test, error);
    } else if (strcmp(step, "flush") == 0) {
        DebugLog(LOG_FS,
                 "MUTEX[%s]: looks like drive was removed, unable to flush test file buffers "
                 "\"%s\" - %d",
                 name, test, error);
    } else {
        DebugLog(LOG_FS,
                 "MUTEX[%s]: looks like drive was removed, unable to delete test file \"%s\" - %d",
                 name, test, error);
    }
    // After a failed write or flush the test file may remain, so it is removed. A failed create
    // left nothing of ours, and a failed delete has already been tried.
    if (strcmp(step, "create") != 0 && strcmp(step, "delete") != 0) file->Delete(false, nullptr);
    SetError(SE_FS_NO_FOLDER, std::string());
    return false;
}

// Only the file goes: the id, the path and both flags stay as they were.
void SyncMutexFile::Delete() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!loaded_) return;
    // Through the folder's root when one holds the marker: a link in its
    // place or above it is never followed.
    const EntryLocation marker(marker_path_);
    marker.SetPermissions(kAccessReadWrite);
    marker.Unlink();
}

void SyncMutexFile::Save(SyncSerializer* out) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!loaded_) return;
    // Load looks up these same two names. Saving the id itself lets a later Load compare against
    // what was written, even if the share id or folder number passed then differs.
    out->AppendString("mutex_file_initialized").AppendInt(initialized_ ? 1 : 0);
    out->AppendString("mutex_id").AppendByteVector(id_);
}

bool SyncMutexFile::IsLoaded() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return loaded_;
}

bool SyncMutexFile::IsInitialized() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return initialized_;
}

ByteVector SyncMutexFile::GetId() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return id_;
}

std::string SyncMutexFile::GetMarkerPath() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return marker_path_;
}
