/*
 * Turns scan records into bencoded dictionaries and back, and reports a shared scan's end when its
 * state is destroyed. What Serialize writes depends on the status, so a record read back by Load
 * may have been saved without duration and totals.
 */
#include "sync/fs/scan_history.h"

#include "sync/util/benc_entity.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

void ScanHistoryRecord::Reset() {
    *this = ScanHistoryRecord();
    // Drawn after the assignment, which would overwrite it.
    GetRandomBytes(&id, sizeof id);
}

void ScanHistoryRecord::Load(const BencodedDict& dict) {
    root = dict.GetText("root");
    user = dict.GetIntAsBool("user");
    periodic = dict.GetIntAsBool("periodic");
    status = dict.GetInt("status");
    start_time = dict.GetInt64("start_time");
    duration = dict.GetInt64("duration");
    files = dict.GetInt64("files");
    folders = dict.GetInt64("folders");
    streams = dict.GetInt64("streams");
    size = dict.GetInt64("size");
    size_indexed = dict.GetInt64("size_indexed");
    id = static_cast<uint32_t>(dict.GetInt64("id"));
    // A record saved in mid-scan comes back as interrupted, and Serialize then leaves out its
    // duration and totals.
    if (status == kRunning) status = kInterrupted;
}

void ScanHistoryRecord::Serialize(BencodedDict* dict) const {
    dict->SetInt64("id", id);
    dict->SetString("root", root.data(), root.size());
    dict->SetInt("user", user ? 1 : 0);
    dict->SetInt("status", status);
    dict->SetInt("periodic", periodic ? 1 : 0);
    dict->SetInt64("start_time", start_time);
    switch (status) {
        case kNone:
        case kInterrupted:
            return;
        case kRunning:
        case kRunningBehind:
            // A scan under way has no final duration yet, so the time elapsed so far is written.
            dict->SetInt64("duration", GetCachedSteadySeconds() - start_steady);
            break;
        default:
            dict->SetInt64("duration", duration);
            break;
    }
    dict->SetInt64("files", files);
    dict->SetInt64("folders", folders);
    dict->SetInt64("streams", streams);
    dict->SetInt64("size", size);
    dict->SetInt64("size_indexed", size_indexed);
}

SharedScanState::~SharedScanState() {
    // The members are still alive here, but the callback must not keep the reference.
    if (on_finished_) on_finished_(*this);
}
