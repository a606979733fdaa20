// A folder's key: the secret it was added with, or a key handed out by the
// management server (a managed key). Folders bound to the user's identity are
// recognised by it: managed keys and invitation secrets.
//
// Threads: immutable once handed to a folder.
#pragma once

#include <memory>

#include "sync/core/peer_id.h"
#include "sync/core/sync_secret.h"
#include "sync/util/string_serializable.h"
#include "sync/util/strfmt.h"

class FolderKey : public StringSerializable {
public:
    FolderKey(std::shared_ptr<SyncSecret> secret, bool managed)
        : secret_(std::move(secret)), managed_(managed) {}

    // 1 for managed keys, else 0.
    int32_t IsManaged() const { return managed_ ? 1 : 0; }
    // The secret is an invitation (never for a managed key).
    bool IsInvitation() const {
        return !managed_ && secret_ && secret_->GetAccessType() == ACCESS_INVITATION;
    }
    // "%04X:%04X": the last two bytes of the key id, then the short tag of
    // the peer id this device uses in the folder (0 when it has none). Names
    // the folder in log lines without giving anything of the key away.
    std::string ToTString() const override {
        unsigned folder = 0;
        if (secret_ && secret_->GetShareId().size() >= 2) {
            const ByteVector& id = secret_->GetShareId();
            folder = static_cast<unsigned>(id[id.size() - 2] << 8 | id[id.size() - 1]);
        }
        unsigned peer = has_peer_id_ ? peer_id_.GetShortId() : 0;
        return Strfmt_String("%04X:%04X", folder, peer);
    }

    // The folder id as bytes in a string; empty without a usable secret.
    std::string GetKeyId() const {
        if (!secret_) return std::string();
        const ByteVector& id = secret_->GetShareId();
        return std::string(reinterpret_cast<const char*>(id.data()), id.size());
    }

    bool CanWrite() const { return !managed_ && secret_ && secret_->IsReadWrite(); }
    const std::shared_ptr<SyncSecret>& GetSecret() const { return secret_; }

    // The peer id this device takes part under in the folder; set only for
    // the second folder of a share on one device, so the two tell apart.
    bool HasPeerId() const { return has_peer_id_; }
    const PeerID& GetPeerId() const { return peer_id_; }
    void SetPeerId(const PeerID& id) {
        peer_id_ = id;
        has_peer_id_ = true;
    }

private:
    std::shared_ptr<SyncSecret> secret_;
    bool managed_ = false;
    bool has_peer_id_ = false;
    PeerID peer_id_;
};
