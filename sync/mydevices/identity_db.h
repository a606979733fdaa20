// The identities this device knows: a table keyed by identity id (ordered
// byte by byte), one record per id, each trusted or not. The device folder
// fills it from its identity files (trusted, then untrusted ones) and adds the
// device's own identity as trusted; access requests, the API and the folders
// look identities up. Trust only ever rises.
//
// Threads: core message thread; every operation expects the core lock and
// reports a soft assertion when it is not held.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sync/keys/user_identity.h"
#include "sync/mydevices/md_serializable.h"
#include "sync/util/byte_vector.h"

class IdentityDB {
public:
    // An identity record of the device folder. The device folder keeps
    // identity files itself: the record has no stored form of its own.
    class IdentityDbRecord : public MdSerializable {
    public:
        IdentityDbRecord(std::shared_ptr<UserIdentity> identity, bool trusted, MdDirtySink* sink)
            : MdSerializable(sink), identity_(std::move(identity)), trusted_(trusted) {}

        int FromDict(const BencodedDict& stored) override;
        int ToDict(BencodedDict& out) const override;
        MdRecordKind GetKind() const override { return MdRecordKind::Identities; }

        const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }
        bool IsTrusted() const { return trusted_; }
        // A change marks the record for saving.
        void SetTrusted(bool trusted);

    private:
        std::shared_ptr<UserIdentity> identity_;
        bool trusted_;
    };

    // sink: told when records change; null when no device folder listens.
    explicit IdentityDB(MdDirtySink* sink = nullptr) : sink_(sink) {}

    // A new id makes a record; a known one only gains trust (when `trusted`
    // is set), keeping the identity object first added.
    void AddIdentity(std::shared_ptr<UserIdentity> identity, bool trusted);
    // Empty when unknown, or untrusted while trusted_only is set.
    std::shared_ptr<UserIdentity> GetIdentity(const ByteVector& id, bool trusted_only) const;
    // The id as lenient Base32 text, for example GetUserId's.
    std::shared_ptr<UserIdentity> GetIdentityByText(const std::string& text,
                                                    bool trusted_only) const;
    const IdentityDbRecord* GetRecord(const ByteVector& id) const;
    size_t GetCount() const { return records_.size(); }
    // Every record in id order.
    template <class Visit>
    void ForEach(Visit visit) const {
        for (const auto& [id, record] : records_) visit(*record);
    }
    // Removes every record without marking anything for saving.
    void Clear();

private:
    // Byte by byte as unsigned values, a prefix first; written out because
    // gcc 12's optimiser misreads the vector comparison as an oversized memcmp.
    struct IdOrder {
        bool operator()(const ByteVector& a, const ByteVector& b) const {
            const size_t common = a.size() < b.size() ? a.size() : b.size();
            for (size_t i = 0; i < common; ++i)
                if (a[i] != b[i]) return a[i] < b[i];
            return a.size() < b.size();
        }
    };

    MdDirtySink* sink_;
    std::map<ByteVector, std::unique_ptr<IdentityDbRecord>, IdOrder> records_;
};
