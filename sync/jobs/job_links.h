// Opening a job link: the receiving share-files job of the link, made
// through the core that holds every transfer.
//
// Threads: any; the core lock is taken for the core's part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/settings/sync_error.h"
#include "sync/util/byte_vector.h"

class FolderKey;
class TransferJob;

// What opening a link needs of the core. The null form holds nothing and
// makes no job.
class JobLinkHost {
public:
    virtual ~JobLinkHost() = default;
    // Whether any transfer (folder or job) has a key of this folder id.
    virtual bool HasTransferOfFolder(const ByteVector& folder_id) = 0;
    // Makes and registers the job; null with the reason in *error.
    virtual TransferJob* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                           const std::string& path, SYNC_ERROR* error) = 0;
};

class NullJobLinkHost final : public JobLinkHost {
public:
    bool HasTransferOfFolder(const ByteVector&) override { return false; }
    TransferJob* CreateTransferJob(int32_t, std::shared_ptr<FolderKey>, const std::string&,
                                   SYNC_ERROR* error) override {
        if (error != nullptr) *error = SE_UNKNOWN_ERROR;
        return nullptr;
    }
};

// The receiving share-files job of `link_text` in a new directory inside
// `download_folder`; null with *error set: the link's own code for a link
// that does not parse, 800 for one whose secret makes no key, 200 when the
// folder is already here, or the core's code. The job's name and expiration
// come from the link.
TransferJob* CreateJobFromLink(JobLinkHost& host, const std::string& link_text,
                               const std::string& download_folder, int32_t* error);
