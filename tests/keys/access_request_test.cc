/*
 * Exercises access requests from creation through decision, removal, saving and loading, against a
 * fake host that records saves, statistics and added identities. A request works out its own grant
 * when it is made; the list then decides whether to hold it, tells the listeners and asks the host
 * to save. The probe is registered with the host, so its event strings show the order of
 * notifications. Tests clear those events after their setup and compare save counts with a
 * baseline, so only the step under test is measured.
 */
#include "sync/keys/access_request.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/core_listener_list.h"
#include "sync/core/sync_core_listener.h"
#include "sync/keys/access_request_host.h"
#include "sync/keys/access_request_list.h"
#include "sync/keys/folder_acl.h"
#include "sync/keys/user_identity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/keys/test_identities.h"
#include "tests/mocks/fake_access_request_host.h"

namespace {

// Folders are only compared and looked up by id here, never used.
BaseTransfer* FolderAt(int* slot) {
    // The address of an int serves as a distinct, non-null folder pointer. It must never be
    // dereferenced, since no BaseTransfer lives there.
    return reinterpret_cast<BaseTransfer*>(slot);
}

class Probe : public SyncCoreListener {
public:
    void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override {
        events.push_back("new " + request->GetInvite());
    }
    void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) override {
        events.push_back("deleted " + request->GetInvite());
    }
    void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override {
        // The granted level is part of the text, so "changed one 3" proves that the level was
        // already set when the listener was called.
        events.push_back("changed " + request->GetInvite() + " " +
                         std::to_string(request->GetGrantedPermissions()));
    }
    std::vector<std::string> events;
};

class AccessRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.listeners.Add(CoreListenerEntry(&probe, "probe"));
        // The explicit length of 19 leaves out the terminating zero. Saving writes this id in
        // place of the pointer, and loading maps it back.
        host.folders[FolderAt(&a)] = ByteVector("folder-a-id-0123456", 19);
        host.folders[FolderAt(&b)] = ByteVector("folder-b-id-0123456", 19);
    }

    // level is the permission asked for; ask is the invitation's approval setting, where 0 grants
    // at once, 1 grants only identities the host knows, and 2 or more waits for the user.
    std::shared_ptr<AccessRequest> Make(int* folder, int identity, int32_t level, int32_t ask,
                                        const std::string& invite) {
        return std::make_shared<AccessRequest>(host, FolderAt(folder), SharedTestIdentity(identity),
                                               level, ask, SockAddr::FromIPv4(0x0A000001, 4000),
                                               invite);
    }

    FakeAccessRequestHost host;
    Probe probe;
    int a = 0, b = 0;
};

TEST_F(AccessRequestTest, WhetherANewRequestIsGrantedAtOnceFollowsTheInvitation) {
    // Only identity 1 is known, so with ask 1 it gets level 3 at once while identity 0 stays at 0,
    // which means undecided.
    host.known.insert(SharedTestIdentity(1)->GetId());
    struct Case {
        const char* label;
        int identity;
        int32_t ask;
        int32_t granted;
    } cases[] = {
        {"no approval asked", 0, 0, 3},
        {"approval for unknown identities, known one", 1, 1, 3},
        {"approval for unknown identities, unknown one", 0, 1, 0},
        {"approval always, known one", 1, 2, 0},
        {"approval always, unknown one", 0, 7, 0},
    };
    // The cached clock is pinned so the request time can be compared exactly. RefreshCachedClocks
    // puts the real time back for the tests that follow.
    SetCachedWallSeconds(1700000000);
    for (const Case& c : cases) {
        auto request = Make(&a, c.identity, 3, c.ask, "inv");
        EXPECT_EQ(request->GetGrantedPermissions(), c.granted) << c.label;
        EXPECT_EQ(request->GetRequestedPermissions(), 3) << c.label;
        EXPECT_EQ(request->GetRequestTime(), 1700000000) << c.label;
        EXPECT_TRUE(request->IsNewRequest()) << c.label;
    }
    RefreshCachedClocks();
    // Being made decides nothing in the database, the statistics or the list.
    EXPECT_TRUE(host.added.empty());
    EXPECT_TRUE(host.stats.empty());
    EXPECT_TRUE(probe.events.empty());
}

TEST_F(AccessRequestTest, AnEqualRequestReturnsTheHeldOneSilently) {
    AccessRequestList list(host);
    auto first = list.Add(Make(&a, 0, 3, 2, "inv"));
    EXPECT_EQ(probe.events, (std::vector<std::string>{"new inv"}));
    EXPECT_EQ(host.saves, 1);
    // Decides the held request with level 1, a refusal, straight through the listeners. This path
    // doesn't save, which is why the count is still 1 further down.
    host.listeners.NotifyAccessRequest(first, 1);
    probe.events.clear();

    // The same identity through the same invitation, asked without approval:
    // the earlier refusal holds.
    auto again = list.Add(Make(&a, 0, 3, 0, "inv"));
    // The new object, which would have been granted 3 at once, is thrown away. If it replaced the
    // held one, asking again would undo a refusal.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->GetGrantedPermissions(), 1);
    EXPECT_TRUE(probe.events.empty());
    EXPECT_EQ(host.saves, 1);

    // Another invitation, identity or folder is another request.
    list.Add(Make(&a, 0, 3, 2, "other"));
    list.Add(Make(&a, 1, 3, 2, "inv"));
    list.Add(Make(&b, 0, 3, 2, "inv"));
    EXPECT_EQ(list.GetRequests().size(), 4u);
    // Four are held but only three wait, because the first was already decided with level 1. Each
    // of the three additions saved once, taking the count from 1 to 4.
    EXPECT_EQ(list.CountPending(), 3u);
    EXPECT_EQ(host.saves, 4);
}

TEST_F(AccessRequestTest, TheUsersDecisionReachesEveryMatchingRequestAndTheListeners) {
    AccessRequestList list(host);
    list.Add(Make(&a, 0, 3, 2, "one"));
    list.Add(Make(&a, 0, 3, 2, "two"));
    list.Add(Make(&b, 0, 3, 2, "three"));
    list.Add(Make(&a, 1, 3, 2, "four"));
    probe.events.clear();
    const int saves = host.saves;

    // Matching is by folder and identity, not by invitation, so "one" and "two" both change.
    // "three" is for another folder and "four" is from another identity, and these are the two
    // still pending.
    list.UpdateRequest(FolderAt(&a), SharedTestIdentity(0)->GetId(), 3);
    EXPECT_EQ(probe.events, (std::vector<std::string>{"changed one 3", "changed two 3"}));
    EXPECT_EQ(host.stats,
              (std::vector<std::pair<std::string, bool>>{{"one", true}, {"two", true}}));
    // The host is handed the identity once for each granted request, so the same identity arrives
    // twice here.
    ASSERT_EQ(host.added.size(), 2u);
    EXPECT_EQ(host.added[0]->GetId(), SharedTestIdentity(0)->GetId());
    // One save covers the whole update, however many requests it changed.
    EXPECT_EQ(host.saves, saves + 1);
    EXPECT_EQ(list.CountPending(), 2u);

    // A refusal is counted, but leaves the identity unknown.
    list.UpdateRequest(FolderAt(&a), SharedTestIdentity(1)->GetId(), 1);
    EXPECT_EQ(host.stats.back(), (std::pair<std::string, bool>{"four", false}));
    EXPECT_FALSE(host.IsIdentityKnown(SharedTestIdentity(1)->GetId()));

    // Nothing matches: still saved.
    probe.events.clear();
    list.UpdateRequest(FolderAt(&b), SharedTestIdentity(3)->GetId(), 3);
    EXPECT_TRUE(probe.events.empty());
    // Three UpdateRequest calls make three saves, including the one that matched nothing.
    EXPECT_EQ(host.saves, saves + 3);
}

TEST_F(AccessRequestTest, ARemovedFolderKeepsItsDecidedRequestsWithoutAFolder) {
    AccessRequestList list(host);
    list.Add(Make(&a, 0, 3, 2, "waiting-1"));
    list.Add(Make(&a, 1, 3, 0, "granted"));
    list.Add(Make(&b, 0, 3, 2, "other-folder"));
    list.Add(Make(&a, 2, 3, 2, "waiting-2"));
    probe.events.clear();

    // Undecided requests for the folder are dropped and announced one by one in list order. The
    // granted one stays as a record but loses its folder pointer, which would otherwise outlive
    // the folder.
    list.RemoveForFolder(FolderAt(&a));
    EXPECT_EQ(probe.events, (std::vector<std::string>{"deleted waiting-1", "deleted waiting-2"}));
    ASSERT_EQ(list.GetRequests().size(), 2u);
    EXPECT_EQ(list.GetRequests()[0]->GetInvite(), "granted");
    EXPECT_EQ(list.GetRequests()[0]->GetFolder(), nullptr);
    EXPECT_EQ(list.GetRequests()[1]->GetFolder(), FolderAt(&b));

    BencodedDict kept;
    ASSERT_TRUE(list.GetRequests()[0]->Save(kept));
    // With no folder the key is left out entirely, not written as an empty id.
    EXPECT_EQ(kept.Find("folder"), nullptr);
    EXPECT_EQ(kept.GetInt("granted_permissions"), 3);
}

TEST_F(AccessRequestTest, AnInvitationThatRanOutDropsOnlyItsUndecidedRequests) {
    AccessRequestList list(host);
    list.Add(Make(&a, 0, 3, 2, "inv"));
    list.Add(Make(&a, 1, 3, 0, "inv"));
    list.Add(Make(&b, 2, 3, 2, "inv"));
    list.Add(Make(&a, 3, 3, 2, "another"));
    probe.events.clear();

    // The folder plays no part here: identity 0 in one folder and identity 2 in the other are both
    // dropped. Identity 1 was granted at once and stays, as does the request through "another".
    list.RemoveUndecidedForInvite("inv");
    EXPECT_EQ(probe.events, (std::vector<std::string>{"deleted inv", "deleted inv"}));
    ASSERT_EQ(list.GetRequests().size(), 2u);
    EXPECT_TRUE(list.GetRequests()[0]->IsGranted());
    EXPECT_EQ(list.GetRequests()[1]->GetInvite(), "another");
}

// Anyone holding a link can make identities at will: the requests waiting
// for the user through one invitation are bounded, and a decision makes room.
TEST_F(AccessRequestTest, AnInvitationHoldsOnlySoManyWaitingRequests) {
    // The second argument is the bound on waiting requests per invitation, kept at 2 so that two
    // additions fill it.
    AccessRequestList list(host, 2);
    ASSERT_NE(list.Add(Make(&a, 0, 3, 2, "inv")), nullptr);
    ASSERT_NE(list.Add(Make(&a, 1, 3, 2, "inv")), nullptr);
    probe.events.clear();
    const int saves = host.saves;

    // A null result means the request was not held. Callers have to check for it, as nothing is
    // announced or saved either.
    EXPECT_EQ(list.Add(Make(&a, 2, 3, 2, "inv")), nullptr);
    EXPECT_EQ(list.Add(Make(&b, 2, 3, 2, "inv")), nullptr) << "the bound is the invitation's";
    EXPECT_EQ(list.GetRequests().size(), 2u);
    EXPECT_TRUE(probe.events.empty());
    EXPECT_EQ(host.saves, saves);

    // The same request again is still the held one; a request granted at
    // once, or one through another invitation, waits for nobody.
    EXPECT_EQ(list.Add(Make(&a, 1, 3, 2, "inv")), list.GetRequests()[1]);
    EXPECT_NE(list.Add(Make(&a, 3, 3, 0, "inv")), nullptr);
    EXPECT_NE(list.Add(Make(&a, 2, 3, 2, "other")), nullptr);

    // Level 1 is a refusal, and it frees a place just as a grant would, because only undecided
    // requests count against the bound.
    host.listeners.NotifyAccessRequest(list.GetRequests()[0], 1);
    EXPECT_NE(list.Add(Make(&b, 2, 3, 2, "inv")), nullptr);
    // Waiting now are identity 1 and identity 2 through "inv" and identity 2 through "other". The
    // refused request and the one granted at once are held but not counted.
    EXPECT_EQ(list.CountPending(), 3u);
}

// The list writes only its own key and value, so the caller must open and close the surrounding
// dictionary for the bytes to parse.
BencodedDict SavedState(const AccessRequestList& list) {
    SyncSerializer out;
    out.AppendToken(SyncSerializer::DictBegin);
    list.Save(out);
    out.AppendToken(SyncSerializer::DictEnd);
    ByteVector bytes;
    out.CopyTo(&bytes);
    return BencodedDict(bytes);
}

TEST_F(AccessRequestTest, TheListComesBackFromTheCoreStateAsItWasSaved) {
    AccessRequestList list(host);
    SetCachedWallSeconds(int64_t{5000000000});  // beyond 32 bits
    auto granted = list.Add(Make(&a, 0, 4, 0, "inv-a"));
    // Clearing the flag gives the first record a value unlike that of a fresh request, so a load
    // that ignored the stored flag would be noticed.
    granted->ClearNewRequest();
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    list.Add(std::make_shared<AccessRequest>(host, FolderAt(&b), SharedTestIdentity(1), 2, 2,
                                             SockAddr::FromIPv6(v6, 443), "inv-b"));
    RefreshCachedClocks();

    BencodedDict state = SavedState(list);
    const BencodedList* stored = state.GetList("access_requests");
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->GetCount(), 2u);
    const BencodedDict* first = stored->GetDictAt(0);
    EXPECT_EQ(first->GetInt64("req_time"), 5000000000);
    EXPECT_EQ(first->GetByteVector("folder"), host.folders[FolderAt(&a)]);
    // The address is stored as network-order bytes followed by the port: 4000 is 0x0FA0, hence the
    // last two bytes 0f a0. The length is passed because the literal contains zero bytes.
    EXPECT_EQ(first->GetByteVector("addr"), ByteVector("\x0a\x00\x00\x01\x0f\xa0", 6));
    EXPECT_EQ(first->GetInt("new_request"), 0);
    // 16 address bytes and 2 port bytes make 18, so the stored length tells the two address
    // families apart.
    EXPECT_EQ(stored->GetDictAt(1)->GetByteVector("addr").size(), 18u);

    // The second list shares the host, so stored folder ids resolve to the same pointers and
    // IsSameRequest can match.
    AccessRequestList loaded(host);
    probe.events.clear();
    loaded.Load(state);
    EXPECT_TRUE(probe.events.empty());  // loading tells nobody
    ASSERT_EQ(loaded.GetRequests().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const AccessRequest& before = *list.GetRequests()[i];
        const AccessRequest& after = *loaded.GetRequests()[i];
        EXPECT_TRUE(after.IsSameRequest(before)) << i;
        EXPECT_EQ(after.GetRequestedPermissions(), before.GetRequestedPermissions()) << i;
        EXPECT_EQ(after.GetGrantedPermissions(), before.GetGrantedPermissions()) << i;
        EXPECT_EQ(after.GetRequestTime(), before.GetRequestTime()) << i;
        EXPECT_EQ(after.GetAddress(), before.GetAddress()) << i;
        EXPECT_EQ(after.IsNewRequest(), before.IsNewRequest()) << i;
        EXPECT_EQ(after.GetIdentity()->GetUserName(), before.GetIdentity()->GetUserName()) << i;
    }
    // Saved again, the same bytes.
    EXPECT_EQ(SavedState(loaded).SerializeToString(), state.SerializeToString());
}

TEST_F(AccessRequestTest, StoredRecordsWithoutAUsableIdentityAreDropped) {
    AccessRequestList source(host);
    source.Add(Make(&a, 0, 3, 2, "good"));
    BencodedDict state = SavedState(source);
    BencodedList* stored = state.GetList("access_requests");
    BencodedDict without_identity;
    without_identity.SetInt("requested_permissions", 3);
    without_identity.SetText("invite", "no identity");
    stored->Append(without_identity);
    BencodedDict broken_identity;
    // Starts from the valid record, so the missing public keys are the only reason for it to be
    // dropped.
    broken_identity.CopyFrom(*stored->GetDictAt(0));
    broken_identity.GetDict("identity")->Erase("public_keys");
    stored->Append(broken_identity);
    stored->AppendText("not a dictionary");
    BencodedDict gone_folder;
    gone_folder.CopyFrom(*stored->GetDictAt(0));
    gone_folder.Erase("folder");
    // Has the usual 19 bytes but belongs to no folder of the host, so the lookup fails and not the
    // format.
    gone_folder.SetString("folder", "unknown-folder-id..", 19);
    gone_folder.Erase("invite");
    gone_folder.SetText("invite", "folder gone");
    stored->Append(gone_folder);

    AccessRequestList loaded(host);
    loaded.Load(state);
    // Of five stored items two survive. A bad item is skipped without ending the load, since
    // "folder gone" comes after all three bad ones, and an unknown folder only leaves the pointer
    // null.
    ASSERT_EQ(loaded.GetRequests().size(), 2u);
    EXPECT_EQ(loaded.GetRequests()[0]->GetInvite(), "good");
    EXPECT_EQ(loaded.GetRequests()[0]->GetFolder(), FolderAt(&a));
    EXPECT_EQ(loaded.GetRequests()[1]->GetInvite(), "folder gone");
    EXPECT_EQ(loaded.GetRequests()[1]->GetFolder(), nullptr);
}

}  // namespace
