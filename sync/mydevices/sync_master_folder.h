// The device folder: the service folder shared by all devices of one user,
// holding their list and the identity database. Its contents arrive with the
// device folder's own layer; the core reads its readiness and its database.
//
// Threads: under the core lock.
#pragma once

#include <memory>
#include <set>

#include "sync/mydevices/identity_db.h"
#include "sync/mydevices/md_serializable.h"
#include "sync/transfer/service_folder.h"

class SyncMasterFolder : public ServiceFolder, public MdDirtySink {
public:
    static constexpr int32_t kFolderType = 1;

    // Without a context (as the core's identity tests attach one) the folder
    // has only its records.
    explicit SyncMasterFolder(std::shared_ptr<RunContext> context = nullptr)
        : ServiceFolder(std::move(context)) {
        SetFolderType(kFolderType);
    }
    SyncMasterFolder(const SyncMasterFolder&) = delete;
    SyncMasterFolder& operator=(const SyncMasterFolder&) = delete;

    // Set once the folder has loaded what it needs after being attached.
    bool IsReady() const { return ready_; }
    void SetReady(bool ready) { ready_ = ready; }
    // Called once the core's stored state is loaded, so that the folder can
    // take up its records; the records arrive with the folder's own layer.
    void Init() { initialized_ = true; }
    bool IsInitialized() const { return initialized_; }
    IdentityDB& GetIdentityDB() { return identity_db_; }

    // Record kinds whose records changed since they were last written.
    void OnRecordKindDirty(MdRecordKind kind) override { dirty_kinds_.insert(kind); }
    bool IsRecordKindDirty(MdRecordKind kind) const { return dirty_kinds_.count(kind) != 0; }

private:
    bool ready_ = false;
    bool initialized_ = false;
    std::set<MdRecordKind> dirty_kinds_;
    IdentityDB identity_db_{this};
};
