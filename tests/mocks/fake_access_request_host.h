// An access-request host whose answers the test sets and which records what
// the requests ask of it: identities made known, saves, statistics events.
// Its listener list is its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/keys/access_request_host.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"

class FakeAccessRequestHost : public AccessRequestHost {
public:
    bool IsIdentityKnown(const ByteVector& identity_id) override {
        return known.count(identity_id) != 0;
    }
    // Makes IsIdentityKnown true for this id from now on. `added` keeps every call in order,
    // repeats included, while `known` holds an id once. The identity must not be null, as its id
    // is read.
    void AddKnownIdentity(std::shared_ptr<UserIdentity> identity) override {
        added.push_back(identity);
        known.insert(identity->GetId());
    }
    // The map is keyed by folder, so an id is found by walking it; an id that no entry has gives
    // null.
    BaseTransfer* FindFolderById(const ByteVector& folder_id) override {
        for (const auto& [folder, id] : folders)
            if (id == folder_id) return folder;
        return nullptr;
    }
    // The cast only matches the map's key type; the folder is not changed. One that is not listed
    // gets an empty id.
    ByteVector GetFolderId(const BaseTransfer* folder) override {
        auto found = folders.find(const_cast<BaseTransfer*>(folder));
        return found == folders.end() ? ByteVector() : found->second;
    }
    void RequestSave() override { ++saves; }
    CoreListenerList& GetListeners() override { return listeners; }
    void SendShareLinkApprovedEvent(const std::string& invite, bool approved) override {
        stats.emplace_back(invite, approved);
    }

    ACLIdSet known;
    std::vector<std::shared_ptr<UserIdentity>> added;
    // Plain pointers filled in by the test, which keeps the folders alive.
    std::map<BaseTransfer*, ByteVector> folders;
    int saves = 0;
    CoreListenerList listeners;
    std::vector<std::pair<std::string, bool>> stats;
};
