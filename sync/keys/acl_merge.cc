// Bringing two devices' access lists into agreement: summaries of entry ids
// and hashes, the entries that differ, and the newer version of each id kept
// once it checks back to the root.
#include <algorithm>

#include "sync/keys/acl_text.h"
#include "sync/keys/folder_acl.h"
#include "sync/logging/pnlog.h"

namespace {

using acl_text::Obj;

void AddOnce(std::vector<ByteVector>* ids, const ByteVector& id) {
    if (ids != nullptr && std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
}

}  // namespace

void FolderACL::WriteEntryIds(BencodedList& out) const {
    for (const auto& [id, entry] : set_.entries()) {
        BencodedDict* element = out.AppendDict();
        element->SetByteVector("id", id);
        element->SetByteVector("hash", entry->GetHash());
    }
}

void FolderACL::ProcessEntryIds(const BencodedList& summary, std::vector<ByteVector>* request,
                                std::vector<ByteVector>* send) const {
    ACLIdSet peerIds;
    for (size_t i = 0; i < summary.GetCount(); ++i) {
        const BencEntity* element = summary.GetAt(i);
        // Only dictionaries are summary elements; anything else is skipped.
        if (element == nullptr || !element->IsDict()) continue;
        const BencodedDict& dict = *element->AsDict();
        const ByteVector id = dict.GetByteVector("id");
        const ByteVector hash = dict.GetByteVector("hash");
        peerIds.insert(id);
        const BaseACLEntry* local = FindEntry(id);
        if (local == nullptr || local->GetHash() != hash) AddOnce(request, id);
    }
    for (const auto& [id, entry] : set_.entries()) {
        if (peerIds.count(id) == 0) AddOnce(send, id);
    }
}

void FolderACL::WriteEntries(BencodedList& out, const std::vector<ByteVector>& ids) const {
    for (const ByteVector& id : ids) {
        const BaseACLEntry* entry = FindEntry(id);
        if (entry == nullptr) return;
        entry->Serialize(*out.AppendDict(), true);
    }
}

bool FolderACL::ProcessEntries(const BencodedList& received, bool side_flag,
                               std::vector<ByteVector>* send) {
    // Each element stands alone: one that makes no entry (say of a kind a
    // newer peer knows) is dropped with its log line, and the rest of the
    // batch still brings the lists together.
    std::vector<std::shared_ptr<BaseACLEntry>> built;
    for (size_t i = 0; i < received.GetCount(); ++i) {
        const BencEntity* element = received.GetAt(i);
        if (element == nullptr || !element->IsDict()) continue;
        std::unique_ptr<BaseACLEntry> entry = BuildEntry(*element->AsDict(), true);
        if (entry) built.emplace_back(std::move(entry));
    }

    std::vector<std::shared_ptr<BaseACLEntry>> candidates;
    for (std::shared_ptr<BaseACLEntry>& remote : built) {
        remote->SetLogName(logName_);
        DebugLog(LOG_ACL, "ACL[%s]: ProcessEntries - processing remote entry:", logName_.c_str());
        remote->Dump();
        const ByteVector id = remote->GetId();
        const BaseACLEntry* local = FindEntry(id);
        if (local != nullptr) {
            if (local->GetType() != remote->GetType()) {
                DebugLog(LOG_ACL,
                         "ACL[%s]: ProcessEntries - existing local entry has different type: %d, "
                         "rejecting remote",
                         logName_.c_str(), local->GetType());
                continue;
            }
            if (local->IsNewerThan(*remote)) {
                SOFT_ASSERT(side_flag);
                DebugLog(LOG_ACL,
                         "ACL[%s]: ProcessEntries - got older entry, will send newer version to "
                         "remote",
                         logName_.c_str());
                AddOnce(send, id);
                continue;
            }
            if (local->GetType() != BaseACLEntry::kAccess &&
                local->GetState() == BaseACLEntry::kRevoked) {
                DebugLog(LOG_ACL,
                         "ACL[%s]: ProcessEntries - local entry of type %d is already revoked, "
                         "rejecting remote",
                         logName_.c_str(), local->GetType());
                continue;
            }
        }
        // Of two versions of one id in a batch the later one stands.
        std::erase_if(candidates,
                      [&](const std::shared_ptr<BaseACLEntry>& c) { return c->GetId() == id; });
        candidates.push_back(remote);
    }

    // Trial on a copy that shares the entries: what would fail there is
    // never placed.
    ACLEntrySet trial = set_;
    for (const auto& candidate : candidates) trial.entries()[candidate->GetId()] = candidate;
    std::vector<std::shared_ptr<BaseACLEntry>> failed;
    bool result = trial.Verify(&failed);

    ACLIdSet changedUsers;
    bool placed = false;
    for (const auto& candidate : candidates) {
        if (std::find(failed.begin(), failed.end(), candidate) != failed.end()) {
            DebugLog(LOG_ACL,
                     "ACL[%s]: ProcessEntries - failed to verify signature of remote entry %O",
                     logName_.c_str(), Obj(candidate->GetId()));
            continue;
        }
        Place(candidate);
        changedUsers.insert(candidate->GetUserId());
        placed = true;
    }
    if (placed) {
        std::vector<std::shared_ptr<BaseACLEntry>> removed;
        if (!set_.Verify(&removed)) result = false;
        for (const auto& entry : removed) {
            changedUsers.insert(entry->GetUserId());
            Release(*entry);
        }
        UpdateHash();
    }
    if (!changedUsers.empty() && listener_ != nullptr) listener_->OnACLUsersChanged(changedUsers);
    DumpEntries();
    return result;
}
