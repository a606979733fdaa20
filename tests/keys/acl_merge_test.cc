// Two devices bring their lists into agreement.
#include <gtest/gtest.h>

#include "sync/crypto/rsa_key.h"
#include "sync/crypto/x509_certificate.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/util/util_helpers.h"
#include "tests/keys/acl_test_support.h"
#include "tests/keys/test_identities.h"
#include "tests/support/soft_assert.h"

namespace {

using acltest::Folder;

// One side asks the other for its summary, fetches what differs and sends
// back what only it holds or holds newer. Returns the results of the two
// ProcessEntries calls.
std::pair<bool, bool> Exchange(FolderACL& asking, FolderACL& answering) {
    BencodedList summary;
    answering.WriteEntryIds(summary);
    std::vector<ByteVector> request, send;
    asking.ProcessEntryIds(summary, &request, &send);
    BencodedList fetched;
    answering.WriteEntries(fetched, request);
    const bool first = asking.ProcessEntries(fetched, true, &send);
    BencodedList back;
    asking.WriteEntries(back, send);
    std::vector<ByteVector> none;
    const bool second = answering.ProcessEntries(back, true, &none);
    return {first, second};
}

class ACLMergeTest : public testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = new Folder(); }
    static void TearDownTestSuite() { delete folder_; }

    // Identity 0 created the folder and made identity 1 an owner; identity 2
    // reads, identity 3 reads and writes. Device B (identity 1) starts with
    // a copy of A's list.
    void SetUp() override {
        a_ = folder_->NewList();
        ASSERT_NE(a_, nullptr);
        a_->SetOwnerPeerId(PeerID::Generate());
        const X509SyncCertificate& root = *folder_->Root();
        authority1_ = folder_->AuthorityCertificate(1, 3001);
        const PeerID& peerA = a_->GetOwnerPeerId();
        a_->AddEntry(AccessACLEntry::Create(RenamedTestIdentity(1, "one"), root, peerA, 0));
        a_->AddEntry(AuthorityACLEntry::Create(authority1_, root, peerA, 0));
        a_->AddEntry(AccessACLEntry::Create(RenamedTestIdentity(2, "two"), root, peerA, 0));
        a_->AddEntry(AccessACLEntry::Create(RenamedTestIdentity(3, "three"), root, peerA, 0));
        a_->AddEntry(WriteACLEntry::Create(*SharedTestIdentity(3), root, peerA));
        b_ = a_->CopyWithRoot(folder_->Root());
        ASSERT_NE(b_, nullptr);
        b_->SetOwnerPeerId(PeerID::Generate());
        ASSERT_EQ(a_->GetHash(), b_->GetHash());
    }

    // The four kinds of change, two on each side.
    void Diverge() {
        const X509SyncCertificate& root = *folder_->Root();
        const ByteVector two = SharedTestIdentity(2)->GetId();
        const ByteVector three = SharedTestIdentity(3)->GetId();
        // A: a new write entry for identity 2, and identity 3's access revoked.
        ASSERT_NE(
            a_->AddEntry(WriteACLEntry::Create(*SharedTestIdentity(2), root, a_->GetOwnerPeerId())),
            nullptr);
        ASSERT_TRUE(a_->FindAccessEntry(three)->SetState(BaseACLEntry::kRevoked, root,
                                                         a_->GetOwnerPeerId(), 0));
        // B, signing with identity 1's authority: identity 3's write entry
        // revoked, identity 2 renamed.
        AuthorityACLEntry* own = b_->FindAuthorityEntry(SharedTestIdentity(1)->GetId());
        ASSERT_NE(own, nullptr);
        // As the device's key hands it out: with the identity's private key.
        own->GetCertificate()->SetPrivateKey(SharedTestIdentity(1)->GetAuthorityPrivateKey());
        ASSERT_TRUE(b_->RevokeWrite(*own, *b_->FindValidWriteEntry(three), 0));
        // Versions from two devices rank by time: the rename is the later.
        ASSERT_TRUE(b_->FindAccessEntry(two)->SetUserName(
            "renamed", *authority1_, b_->GetOwnerPeerId(), GetCachedWallSeconds() + 60));
        ASSERT_NE(a_->GetHash(), b_->GetHash());
    }

    void ExpectMerged(const FolderACL& acl) {
        const ByteVector two = SharedTestIdentity(2)->GetId();
        const ByteVector three = SharedTestIdentity(3)->GetId();
        EXPECT_NE(acl.FindValidWriteEntry(two), nullptr);
        EXPECT_TRUE(acl.IsAccessRevoked(three));
        EXPECT_EQ(acl.FindValidWriteEntry(three), nullptr);
        EXPECT_EQ(acl.FindAccessEntry(two)->GetIdentity()->GetUserName(), "renamed");
        EXPECT_TRUE(FolderACL::Load(
                        folder_->Root(),
                        [&] {
                            BencodedDict stored;
                            acl.Serialize(stored);
                            return stored;
                        }(),
                        nullptr) != nullptr);
    }

    static Folder* folder_;
    std::unique_ptr<FolderACL> a_, b_;
    std::shared_ptr<X509SyncCertificate> authority1_;
};
Folder* ACLMergeTest::folder_ = nullptr;

TEST_F(ACLMergeTest, DivergedListsAgreeWhicheverSideAsks) {
    for (bool aAsks : {true, false}) {
        SCOPED_TRACE(aAsks);
        SetUp();
        Diverge();
        acltest::CountingListener listener;
        a_->SetListener(&listener);
        auto [first, second] = aAsks ? Exchange(*a_, *b_) : Exchange(*b_, *a_);
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        EXPECT_EQ(a_->GetHash(), b_->GetHash());
        EXPECT_EQ(a_->GetCount(), b_->GetCount());
        ExpectMerged(*a_);
        ExpectMerged(*b_);
        EXPECT_GE(listener.usersCalls, 1);
        a_->SetListener(nullptr);
        // Agreed lists have nothing to exchange.
        BencodedList summary;
        b_->WriteEntryIds(summary);
        std::vector<ByteVector> request, send;
        a_->ProcessEntryIds(summary, &request, &send);
        EXPECT_TRUE(request.empty());
        EXPECT_TRUE(send.empty());
    }
}

TEST_F(ACLMergeTest, SummariesAskForWhatDiffersAndOfferWhatOnlyThisSideHolds) {
    Diverge();
    BencodedList summary;
    b_->WriteEntryIds(summary);
    // Not dictionaries: skipped.
    summary.AppendInt(7);
    std::vector<ByteVector> request, send;
    a_->ProcessEntryIds(summary, &request, &send);
    // B's changed write and access entries; A's new write entry only A holds,
    // A's revoked access of identity 3 differs too.
    EXPECT_EQ(request.size(), 3u);
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(a_->FindEntry(send[0])->GetType(), BaseACLEntry::kWrite);
    // Answers stop at the first id the list does not hold.
    std::vector<ByteVector> asked{request[0], ByteVector(5, 9), request[1]};
    BencodedList answer;
    b_->WriteEntries(answer, asked);
    EXPECT_EQ(answer.GetCount(), 1u);
    EXPECT_EQ(answer.GetAt(0)->AsDict()->Find("hash"), nullptr);
}

// Each element of a peer's batch stands alone: one that makes no entry (a
// kind a newer peer knows, a damaged form) is dropped, and the list ends as
// the rest of the batch alone would leave it.
TEST_F(ACLMergeTest, AnOddElementOfABatchDropsOnlyItself) {
    Diverge();
    BencodedList summary;
    a_->WriteEntryIds(summary);
    std::vector<ByteVector> request, send;
    b_->ProcessEntryIds(summary, &request, &send);
    BencodedList fetched;
    a_->WriteEntries(fetched, request);
    ASSERT_GE(fetched.GetCount(), 2u);
    std::unique_ptr<FolderACL> expected = b_->CopyWithRoot(folder_->Root());
    std::vector<ByteVector> expectedBack;
    ASSERT_TRUE(expected->ProcessEntries(fetched, true, &expectedBack));
    ASSERT_NE(expected->GetHash(), b_->GetHash());

    const struct {
        const char* name;
        void (*spoil)(BencodedDict& element);
    } cases[] = {
        {"no main part", [](BencodedDict& e) { e.Erase("main"); }},
        {"unknown type", [](BencodedDict& e) { acltest::Put(*e.GetDict("main"), "type", 9); }},
        {"otime 0", [](BencodedDict& e) { acltest::Put(*e.GetDict("main"), "otime", 0); }},
        {"no signature", [](BencodedDict& e) { e.Erase("signature"); }},
        {"nameless identity", [](BencodedDict& e) { e.GetDict("main")->Erase("name"); }},
    };
    // A's revoked access entry of identity 3 is among what B asks for.
    size_t access = 0;
    while (access < fetched.GetCount() &&
           fetched.GetDictAt(access)->GetDict("main")->GetInt("type") != BaseACLEntry::kAccess)
        ++access;
    ASSERT_LT(access, fetched.GetCount());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The odd element is a spoiled copy of a good one, first in the batch.
        BencEntity odd = *fetched.GetAt(access);
        c.spoil(*odd.AsDict());
        BencodedList batch, rest = fetched;
        batch.Append(odd);
        for (size_t i = 0; i < rest.GetCount(); ++i) batch.Append(*rest.GetAt(i));
        std::unique_ptr<FolderACL> local = b_->CopyWithRoot(folder_->Root());
        std::vector<ByteVector> back;
        EXPECT_TRUE(local->ProcessEntries(batch, true, &back));
        EXPECT_EQ(local->GetHash(), expected->GetHash());
        EXPECT_EQ(local->GetCount(), expected->GetCount());
        EXPECT_EQ(back, expectedBack);
    }
    // Elements that are not dictionaries are passed over the same way.
    BencodedList batch = fetched;
    batch.AppendInt(1);
    batch.AppendText("entry");
    std::vector<ByteVector> back;
    EXPECT_TRUE(b_->ProcessEntries(batch, true, &back));
    EXPECT_EQ(b_->GetHash(), expected->GetHash());
}

// A forged entry (changed after signing) from a peer is dropped and the
// result is false; the rest of the batch is applied.
TEST_F(ACLMergeTest, AForgedEntryIsDroppedAndReported) {
    const ByteVector three = SharedTestIdentity(3)->GetId();
    std::unique_ptr<BaseACLEntry> revived = acltest::Tampered(
        *a_->FindAccessEntry(three),
        [](BencodedDict& main) { acltest::Put(main, "time", main.GetInt64("time") + 100); });
    ASSERT_NE(revived, nullptr);
    BencodedList batch;
    revived->Serialize(*batch.AppendDict(), true);
    std::unique_ptr<WriteACLEntry> good =
        WriteACLEntry::Create(*SharedTestIdentity(2), *folder_->Root(), PeerID::Generate());
    good->Serialize(*batch.AppendDict(), true);
    const ByteVector localHash = b_->FindAccessEntry(three)->GetHash();
    std::vector<ByteVector> send;
    EXPECT_FALSE(b_->ProcessEntries(batch, true, &send));
    EXPECT_EQ(b_->FindAccessEntry(three)->GetHash(), localHash);
    EXPECT_NE(b_->FindEntry(good->GetId()), nullptr);
}

TEST_F(ACLMergeTest, OlderVersionsAreAnsweredWithTheNewerOne) {
    const ByteVector two = SharedTestIdentity(2)->GetId();
    const X509SyncCertificate& root = *folder_->Root();
    AccessACLEntry* entry = a_->FindAccessEntry(two);
    BencodedList v1, v3;
    entry->Serialize(*v1.AppendDict(), true);
    ASSERT_TRUE(entry->SetState(BaseACLEntry::kRevoked, root, a_->GetOwnerPeerId(), 0));
    std::unique_ptr<FolderACL> local = a_->CopyWithRoot(folder_->Root());
    ASSERT_TRUE(entry->SetState(BaseACLEntry::kValid, root, a_->GetOwnerPeerId(), 0));
    entry->Serialize(*v3.AppendDict(), true);

    // Older than the local one: rejected, the local id goes on the send list
    // (and with the side flag false that is also a soft assertion).
    std::vector<ByteVector> send;
    {
        ExpectSoftAssert older("sync/keys/acl_merge.cc");
        EXPECT_TRUE(local->ProcessEntries(v1, false, &send));
    }
    ASSERT_EQ(send, std::vector<ByteVector>{two});
    EXPECT_TRUE(local->IsAccessRevoked(two));
    // Two versions in one batch: the older one queues the local entry, the
    // newer one replaces it; the send list still names what the list holds.
    BencodedList both = v1;
    both.Append(*v3.GetAt(0));
    send.clear();
    acltest::CountingListener listener;
    local->SetListener(&listener);
    EXPECT_TRUE(local->ProcessEntries(both, true, &send));
    EXPECT_TRUE(local->HasValidAccess(two));
    EXPECT_EQ(listener.lastUsers, ACLIdSet{two});
    BencodedList answer;
    local->WriteEntries(answer, send);
    ASSERT_EQ(answer.GetCount(), 1u);
    EXPECT_EQ(answer.GetAt(0)->AsDict()->GetDict("main")->GetInt("state"), BaseACLEntry::kValid);
    local->SetListener(nullptr);
}

TEST_F(ACLMergeTest, RevokedWriteAndAuthorityEntriesAreNeverRevivedByPeers) {
    const ByteVector three = SharedTestIdentity(3)->GetId();
    BencodedList valid;
    a_->FindValidWriteEntry(three)->Serialize(*valid.AppendDict(), true);
    AuthorityACLEntry* own = b_->FindAuthorityEntry(SharedTestIdentity(1)->GetId());
    own->GetCertificate()->SetPrivateKey(SharedTestIdentity(1)->GetAuthorityPrivateKey());
    WriteACLEntry* write = b_->FindValidWriteEntry(three);
    ASSERT_TRUE(b_->RevokeWrite(*own, *write, 0));
    const ByteVector hash = b_->GetHash();
    // A's version is older (same owner, smaller otime): sent back.
    std::vector<ByteVector> send;
    EXPECT_TRUE(b_->ProcessEntries(valid, true, &send));
    EXPECT_EQ(b_->GetHash(), hash);
    // Re-signed by another device later still does not revive it.
    std::unique_ptr<BaseACLEntry> newer = a_->FindValidWriteEntry(three)->Clone();
    newer->SetListener(nullptr);
    ASSERT_TRUE(
        newer->SetState(BaseACLEntry::kRevoked, *folder_->Root(), PeerID::Generate(), 9999999999) &&
        newer->SetState(BaseACLEntry::kValid, *folder_->Root(), PeerID::Generate(), 9999999999));
    BencodedList later;
    newer->Serialize(*later.AppendDict(), true);
    EXPECT_TRUE(b_->ProcessEntries(later, true, &send));
    EXPECT_EQ(b_->GetHash(), hash);
    EXPECT_EQ(b_->FindValidWriteEntry(three), nullptr);
}

}  // namespace
