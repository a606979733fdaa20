/*
 * Runs a PolicyApplier against an in-memory host and checks which host calls, stored state and
 * history records come from management policies given as JSON. Each test builds policy text,
 * parses it with a helper and hands it to the applier, which calls back into the fake host; the
 * test then reads the fake's public fields. Behaviour is steered beforehand through the same
 * fields, such as refused paths, held look-ups or a settings error. The fake's state persists
 * between applications within one test, so tests that send several policies clear the recorded
 * calls or history between steps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/core/agent_tags.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/management/history_reporter.h"
#include "sync/management/policy_applier.h"
#include "sync/management/speed_scheduler.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "sync/util/path_macros.h"

namespace {

// The parser yields a list of values, and the first one is copied out because the parse result
// dies with this function. Malformed text fails the calling test and gives an empty dictionary.
// Text that parses to something other than a dictionary also gives an empty one, but without a
// failure.
BencodedDict Json(const std::string& text) {
    BencJson parsed(text.data(), text.size());
    BencodedDict out;
    if (parsed.Succeeded() && parsed.GetResult().GetCount() > 0) {
        if (const BencodedDict* dict = parsed.GetResult().GetAt(0)->AsDict()) out.CopyFrom(*dict);
    }
    EXPECT_TRUE(parsed.Succeeded()) << text;
    return out;
}

// Folders in the fake are keyed by this id, so tests can compute the expected key from a secret. A
// secret and its read-only form give the same id, which the changed-secret test relies on.
std::string KeyId(const std::string& secret) {
    return UnmanagedFolderKey(secret).GetIdHex();
}

// The core as a policy sees it: folders by key id, every call recorded.
class FakePolicyHost : public PolicyHost {
public:
    bool HasSettingsFileError() override { return settings_error; }
    SpeedScheduler* GetScheduler() override { return &scheduler; }
    void RequestSave() override { ++saves; }
    void ApplyStorages(const BencodedList&) override { ++storages; }
    bool IsManagedSelectiveSync() override { return false; }
    // Hands out the shared object itself, so what the applier sets or resets is visible to the
    // test through the same field.
    std::shared_ptr<TransferSettings> GetDefaultFolderSettings() override { return defaults; }
    // Keeps the received dictionary as JSON text so a test can compare exactly which names were
    // passed on. The return value is the test's switch for whether a global setting changed, which
    // leads to status 4 and a network re-evaluation.
    bool ApplyGlobalSettings(const BencodedDict& settings) override {
        globals = BencEntity::ToJsonString(settings);
        return global_changes;
    }
    void SetLogMask(uint32_t mask) override { log_mask = static_cast<int64_t>(mask); }
    void ResumeUserPauseIfNotAllowed() override { ++pause_checks; }
    void ReevaluateNetwork() override { ++network_checks; }
    // Returns copies in key id order, since the map is sorted. The applier can therefore remove
    // folders while it walks this list without disturbing the iteration.
    std::vector<PolicyTransfer> ListTransfers() override {
        std::vector<PolicyTransfer> out;
        for (const auto& [id, transfer] : folders) out.push_back(transfer);
        return out;
    }
    // Copies the folder out and leaves the output untouched when the key is unknown.
    bool FindFolder(const std::string& key_id, PolicyTransfer* found) override {
        auto it = folders.find(key_id);
        if (it == folders.end()) return false;
        *found = it->second;
        return true;
    }
    // The call text tells apart removal with files and removal without them. It is recorded before
    // the erase, so an attempt on an unknown key shows up too, though it returns false.
    bool RemoveTransfer(const std::string& key_id, bool, bool delete_files) override {
        calls.push_back((delete_files ? "remove+files " : "remove ") + key_id);
        return folders.erase(key_id) != 0;
    }
    // Succeeds once for a job of kind 1. An unknown key, another kind or an already expired job
    // returns false and records no call. The entry stays in the folder map, so an expired job
    // still counts as present on the device.
    bool ExpireTransferJob(const std::string& key_id) override {
        auto it = folders.find(key_id);
        if (it == folders.end() || it->second.kind != 1 || expired.count(key_id) != 0) return false;
        calls.push_back("expire " + key_id);
        expired.insert(key_id);
        return true;
    }
    void CleanupExpiredTransfers() override { ++cleanups; }
    void RecordJob(const std::string& id, const std::string& key_id) override {
        recorded[id] = key_id;
    }
    void ForgetJob(const std::string& id) override { recorded.erase(id); }
    // The attempt is recorded before the refusal check, so a refused path appears among the calls
    // as well. The output key is written on success alone. The start id is not stored here; it
    // arrives through the preferences call.
    int32_t AddFolder(const PolicyFolderRequest& request, std::string* key_id) override {
        calls.push_back("add " + request.path);
        if (refuse_paths.count(request.path) != 0) return 105;
        PolicyTransfer transfer;
        transfer.key_id = KeyId(request.secret);
        transfer.secret = request.secret;
        transfer.path = request.path;
        transfer.name = request.name;
        folders[transfer.key_id] = transfer;
        *key_id = transfer.key_id;
        return 0;
    }
    // A refused path returns its own code, 106, distinct from the 105 of a refused add, and the
    // stored path stays as it was.
    int32_t RelocateFolder(const std::string& key_id, const std::string& path) override {
        calls.push_back("move " + path);
        if (refuse_paths.count(path) != 0) return 106;
        folders[key_id].path = path;
        return 0;
    }
    // The start id stored here is what later look-ups of the folder report, which lets a following
    // policy compare its own start id with it. Preferences may be null, in which case just the
    // start id is kept.
    void ApplyFolderPreferences(const std::string& key_id, const BencodedDict* prefs, bool,
                                int64_t start_id, const std::string&) override {
        folders[key_id].start_id = start_id;
        if (prefs != nullptr) applied_prefs[key_id] = BencEntity::ToJsonString(*prefs);
    }
    std::string ErrorText(int32_t code) override { return "error " + std::to_string(code); }
    // The current tags are replaced only when the whole list loads, so a bad list leaves the
    // earlier tags in force.
    bool ApplyTags(const BencodedList& list) override {
        auto [ok, parsed] = AgentTags::Load(list);
        if (ok) tags = parsed;
        return ok;
    }
    std::vector<std::pair<std::string, std::string>> GetTags() override {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [name, tag] : tags) out.emplace_back(name, tag.value);
        return out;
    }
    void ReportHistory(const std::shared_ptr<HistoryEvent>& event) override {
        history.push_back(event);
    }
    // Reports a conflict when the policy asks for a port and the test has marked the port busy.
    // With the flag set, a policy without a real port still passes.
    bool CheckBindPort(bool asked) override { return asked && bind_port_busy; }
    void SendShareError(const std::string& id, int32_t code, const std::string& text) override {
        share_errors.push_back(id + " " + std::to_string(code) + " " + text);
    }

    bool ScanFolderPath(const std::string& key_id, const std::string& path) override {
        calls.push_back("scan " + key_id + " " + path);
        return true;
    }
    // Knows a single job, named "job"; other ids are recorded too but answered with false, so a
    // test can see both the call and its failure.
    bool CompleteTransferJob(const std::string& id) override {
        calls.push_back("complete " + id);
        return id == "job";
    }

    // Names the test marks as failing fail; the others resolve to 10.0.0.N
    // for the N-th name, at once or when the test releases them.
    bool ResolveHosts(const std::vector<std::string>& hosts, ResolveDone done) override {
        lookups.push_back(hosts);
        // One failing name fails the whole list. The loop still goes on, so a failing name uses up
        // its number: for "x", "bad", "y" the last would be 10.0.0.3. The addresses are dropped in
        // that case and the callback gets an empty list.
        int32_t error = 0;
        std::vector<SockAddr> found;
        for (const std::string& host : hosts) {
            if (failing.count(host) != 0) error = 111;
            const std::string text = "10.0.0." + std::to_string(found.size() + 1) + ":4000";
            found.push_back(SockAddr::Parse(text.c_str()));
        }
        // Captures by value, because a held answer runs after this function and its arguments are
        // gone.
        auto answer = [done, error, found] {
            done(error, error != 0 ? std::vector<SockAddr>() : found);
        };
        if (hold_lookups)
            held.push_back(answer);
        else
            answer();
        return true;
    }
    ConnectivityChange InstallConnectivity(const std::vector<SockAddr>& trackers,
                                           const std::vector<SockAddr>& relays,
                                           const std::vector<SockAddr>& push) override {
        // Lists are compared by their lengths, not by their addresses. After sizes 2, 1, 0 are
        // installed, other names with the same counts report no change, while three empty lists
        // remove what is installed or report no change when nothing is.
        std::vector<size_t> sizes = {trackers.size(), relays.size(), push.size()};
        // Counts each call, including those that change nothing, so zero proves that the applier
        // has not tried to install yet.
        ++installs;
        if (sizes == std::vector<size_t>{0, 0, 0}) {
            if (installed.empty()) return kUnchanged;
            installed.clear();
            return kRemoved;
        }
        if (sizes == installed) return kUnchanged;
        installed = sizes;
        return kInstalled;
    }

    std::vector<std::vector<std::string>> lookups;
    std::set<std::string> failing;
    bool hold_lookups = false;
    // Answers kept back while look-ups are on hold, in the order of the requests; a test runs them
    // by index to choose when each look-up finishes.
    std::vector<std::function<void()>> held;
    std::vector<size_t> installed;
    int installs = 0;
    bool settings_error = false;
    // The settings have two levels: a root with the definitions and a child on top. Values set by
    // a policy land in the child, so a test can tell a local value from an inherited one and see a
    // reset remove it.
    std::shared_ptr<TransferSettings> defaults = [] {
        auto root = std::make_shared<TransferSettings>();
        TransferSettings::InitDefinitions(root);
        return std::make_shared<TransferSettings>(root);
    }();
    std::string globals;
    bool global_changes = false;
    // Wider than the 32-bit mask so that -1 can mean that no mask was set; no real mask can have
    // that value.
    int64_t log_mask = -1;
    int pause_checks = 0;
    int network_checks = 0;
    bool bind_port_busy = false;
    int saves = 0;
    int storages = 0;
    SpeedScheduler scheduler;
    std::map<std::string, PolicyTransfer> folders;
    std::set<std::string> refuse_paths;
    std::vector<std::string> calls;
    std::map<std::string, std::string> applied_prefs;
    AgentTags tags;
    std::vector<std::shared_ptr<HistoryEvent>> history;
    std::vector<std::string> share_errors;
    std::set<std::string> expired;
    int cleanups = 0;
    std::map<std::string, std::string> recorded;
};

class PolicyTest : public testing::Test {
protected:
    // Some tests call this again for each table row to get a fresh host, applier and secrets. The
    // order list is not cleared here, so a test that repeats the setup cannot use it to judge a
    // single row.
    void SetUp() override {
        host_ = std::make_shared<FakePolicyHost>();
        applier_ = std::make_shared<PolicyApplier>(host_);
        // Stands in for the code that runs job entries: it notes the entry's id and reports
        // success. Sync folders do not come through here; they show up as add or move calls on the
        // host.
        applier_->SetJobEntryHandler(
            [this](const std::string& type, const BencodedDict& entry, const BencodedDict*) {
                order_.push_back(entry.GetText("id"));
                (void)type;
                return static_cast<uint32_t>(PolicyApplier::kApplied);
            });
        for (std::string& secret : secrets_) secret = SyncSecret::GenerateA();
    }
    // The last "Apply policy" record's status.
    int32_t ReportedStatus() {
        // Non-fatal checks are used because a fatal googletest assertion needs a void function.
        // The early return then protects the access to the last record, and -1 stands for a
        // missing record or status.
        EXPECT_FALSE(host_->history.empty());
        if (host_->history.empty()) return -1;
        const HistoryEvent& event = *host_->history.back();
        EXPECT_EQ(event.message, "Apply policy");
        EXPECT_EQ(event.type, 3);
        return event.data.GetInt("status", -1);
    }
    // Takes an index into the generated secrets, not a secret. The entry carries no type, which
    // makes it a sync folder. The path is inserted unescaped, so it must not contain quotes or
    // backslashes.
    std::string SyncEntry(const std::string& id, int secret, const std::string& path) {
        return R"({"id":")" + id + R"(","secret":")" + secrets_[secret] + R"(","path":")" + path +
               R"("})";
    }

    std::shared_ptr<FakePolicyHost> host_;
    std::shared_ptr<PolicyApplier> applier_;
    std::vector<std::string> order_;
    std::string secrets_[4];
};

TEST_F(PolicyTest, TheSectionsGiveOneCombinedStatusAndOneRecord) {
    struct Case {
        const char* policy;
        int32_t status;
        // The return value, separate from the status: both 0, where nothing was applied, and 2,
        // where sections were applied, count as success, while 1 and 3 in this table are failures.
        bool success;
    } const cases[] = {
        {R"({"id":5})", 0, true},
        {R"({"id":5,"schedule":[]})", 2, true},
        {R"({"id":5,"schedule":[{"day":0,"start":3,"end":3},{"day":1,"start":4,"end":2}]})", 1,
         false},
        {R"({"id":5,"schedule":[{"day":0,"start":0,"end":24,"down_limit":-1,"up_limit":-1}]})", 1,
         false},
        {R"({"id":5,"schedule":[{"day":0,"start":1,"end":2,"down_limit":10,"up_limit":3}]})", 2,
         true},
        // A bind port of 0 asks for no check; a real one that is not the
        // port in force fails the policy.
        {R"({"id":5,"advanced_settings":{"bind_port":0}})", 2, true},
        {R"({"id":5,"advanced_settings":{"bind_port":45000}})", 3, false},
        {R"({"id":5,"tags":[{"name":"site","value":"berlin"}]})", 2, true},
        {R"({"id":5,"tags":[{"value":"berlin"}]})", 1, false},
        {R"({"id":5,"folders":{"items":[{"id":"a","secret":"nonsense"}]}})", 0, true},
        // Sections of the wrong kind count as missing.
        {R"({"id":5,"schedule":{},"folders":[],"tags":"x","advanced_settings":[]})", 0, true},
    };
    for (const Case& c : cases) {
        SetUp();
        // Set for every row, so the rows with a port of 0 or none also prove that the check is not
        // asked for.
        host_->bind_port_busy = true;
        // Starts from a known earlier id, so a failed policy 5 must leave 4 in place and a
        // successful one must move it to 5.
        applier_->SetAppliedPolicyId(4);
        const bool taken = applier_->ApplyPolicy(Json(c.policy));
        EXPECT_EQ(taken, c.success) << c.policy;
        EXPECT_EQ(ReportedStatus(), c.status) << c.policy;
        ASSERT_EQ(host_->history.size(), 1u) << c.policy;
        // The default passed here is the opposite of the expected value, so a record without the
        // field fails the check instead of matching by accident.
        EXPECT_EQ(host_->history[0]->data.GetBool("success", !c.success), c.success) << c.policy;
        EXPECT_EQ(host_->history[0]->data.GetInt64("policy_id", 0), 5) << c.policy;
        EXPECT_EQ(applier_->GetAppliedPolicyId(), c.success ? 5 : 4) << c.policy;
    }
}

TEST_F(PolicyTest, AnUnchangedScheduleWithLimitsAppliesAgain) {
    const char* policy =
        R"({"id":1,"schedule":[{"day":2,"start":8,"end":9,"down_limit":10,"up_limit":3}]})";
    EXPECT_TRUE(applier_->ApplyPolicy(Json(policy)));
    EXPECT_TRUE(applier_->ApplyPolicy(Json(policy)));
    EXPECT_EQ(ReportedStatus(), 2);
    EXPECT_TRUE(host_->scheduler.IsEnabled());
    EXPECT_EQ(host_->scheduler.GetCell(2, 8).down, 10);
    // Both applications must ask for a save, so an identical schedule is not skipped on the second
    // pass.
    EXPECT_GE(host_->saves, 2);
}

TEST_F(PolicyTest, NothingIsAppliedWhileTheSettingsCannotBeSaved) {
    host_->settings_error = true;
    // An empty schedule would normally turn out as status 2, so the false result here comes from
    // the settings error alone. The applier stops before it touches the scheduler or writes a
    // history record.
    EXPECT_FALSE(applier_->ApplyPolicy(Json(R"({"id":9,"schedule":[]})")));
    EXPECT_TRUE(host_->history.empty());
    EXPECT_FALSE(host_->scheduler.IsEnabled());
}

TEST_F(PolicyTest, EntriesApplyInReverseThenTheWorkflowTransfersInOrder) {
    const std::string policy =
        R"({"id":2,"folders":{"items":[)" + SyncEntry("A", 0, "/tmp/a") +
        R"(,{"id":"B","type":"transfer","secret":")" + secrets_[1] +
        R"("},{"id":"C","type":"workflowTransfer","secret":")" + secrets_[2] + R"("},)" +
        SyncEntry("D", 3, "/tmp/d") + R"(,{"id":"E","type":"workflowTransfer","secret":")" +
        secrets_[2] + R"("},{"id":"F","type":"other","secret":")" + secrets_[1] + R"("}]}})";
    EXPECT_TRUE(applier_->ApplyPolicy(Json(policy)));
    // Walking A to F backwards, F has an unknown type and is passed over, E and C are put off, D
    // is added, B goes to the handler and A is added. The postponed C and E then run in policy
    // order. Host calls and handler calls are kept in separate lists, so their interleaving is not
    // checked.
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"add /tmp/d", "add /tmp/a"}));
    EXPECT_EQ(order_, (std::vector<std::string>{"B", "C", "E"}));
    EXPECT_EQ(applier_->FindJob("A"), KeyId(secrets_[0]));
    EXPECT_EQ(applier_->FindJob("D"), KeyId(secrets_[3]));
}

TEST_F(PolicyTest, WithoutAJobHandlerJobEntriesFail) {
    // A second applier on the same host, without the handler that the fixture installs. Its record
    // lands in the shared history, which is why the fixture's status helper still works.
    PolicyApplier plain(host_);
    const std::string policy = R"({"id":3,"folders":{"items":[{"id":"B","type":"script",)"
                               R"("secret":")" +
                               secrets_[1] + R"("}]}})";
    EXPECT_FALSE(plain.ApplyPolicy(Json(policy)));
    EXPECT_EQ(ReportedStatus(), 1);
}

// A folder the policy names without a path goes under the folders location
// of the applier's core, not the process's.
TEST_F(PolicyTest, AFolderWithoutAPathGoesUnderItsCoresFoldersLocation) {
    // The process-wide setting outlives this test, so it is saved here and put back before the
    // checks. The process and the core get different paths to show which one is used: "/srv/core"
    // and the name "Docs" give "/srv/core/Docs".
    const std::string saved = ProcessGeneralSettings()->folders_storage_path.Copy();
    ProcessGeneralSettings()->folders_storage_path.Set("/srv/process");
    auto general = std::make_shared<GeneralSettings>();
    general->folders_storage_path.Set("/srv/core");
    PolicyApplier applier(host_, nullptr, general);
    const bool applied = applier.ApplyPolicy(Json(R"({"id":7,"folders":{"items":[{"id":"a",)"
                                                  R"("secret":")" +
                                                  secrets_[0] + R"(","name":"Docs"}]}})"));
    ProcessGeneralSettings()->folders_storage_path.Set(saved);
    EXPECT_TRUE(applied);
    EXPECT_EQ(host_->calls, std::vector<std::string>{"add /srv/core/Docs"});
}

TEST_F(PolicyTest, FoldersAreReusedMovedRecreatedAndRemovedByDifference) {
    // The second argument is the "extra_folders" value, which decides what happens to folders that
    // the items no longer name.
    const auto policy = [](const std::string& items, const std::string& extra) {
        return Json(R"({"id":7,"folders":{"items":[)" + items + R"(],"extra_folders":")" + extra +
                    R"("}})");
    };
    ASSERT_TRUE(applier_->ApplyPolicy(
        policy(SyncEntry("a", 0, "/tmp/a") + "," + SyncEntry("b", 1, "/tmp/b"), "")));
    // The client's jobs map knows each entry's folder.
    EXPECT_EQ(host_->recorded, (std::map<std::string, std::string>{{"a", KeyId(secrets_[0])},
                                                                   {"b", KeyId(secrets_[1])}}));
    host_->calls.clear();
    // Sent again: nothing is added or moved.
    ASSERT_TRUE(applier_->ApplyPolicy(
        policy(SyncEntry("a", 0, "/tmp/a") + "," + SyncEntry("b", 1, "/tmp/b"), "")));
    // The key and path of each entry match what the host already has, so both folders are reused.
    EXPECT_TRUE(host_->calls.empty());
    // A changed path moves the folder.
    ASSERT_TRUE(applier_->ApplyPolicy(
        policy(SyncEntry("a", 0, "/tmp/a2") + "," + SyncEntry("b", 1, "/tmp/b"), "")));
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"move /tmp/a2"}));
    host_->calls.clear();
    // A larger start id recreates it with its files deleted.
    ASSERT_TRUE(
        applier_->ApplyPolicy(policy(R"({"id":"a","startId":3,"secret":")" + secrets_[0] +
                                         R"(","path":"/tmp/a2"},)" + SyncEntry("b", 1, "/tmp/b"),
                                     "")));
    EXPECT_EQ(host_->calls,
              (std::vector<std::string>{"remove+files " + KeyId(secrets_[0]), "add /tmp/a2"}));
    // The id reaches the fake through the preferences call after the add, so it shows that the
    // recreated folder was also configured.
    EXPECT_EQ(host_->folders[KeyId(secrets_[0])].start_id, 3);
    host_->calls.clear();
    // "keep" leaves a folder the policy dropped.
    ASSERT_TRUE(applier_->ApplyPolicy(policy(SyncEntry("b", 1, "/tmp/b"), "keep")));
    EXPECT_TRUE(host_->calls.empty());
    // Any other value removes it and keeps its files; "remove_from_disk"
    // deletes them.
    ASSERT_TRUE(applier_->ApplyPolicy(policy(SyncEntry("b", 1, "/tmp/b"), "")));
    // Folder "a" was already absent from the previous policy and survived through "keep". It is
    // removed now because the difference is taken against the folders the host has, not against
    // the last policy's items.
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"remove " + KeyId(secrets_[0])}));
    host_->calls.clear();
    ASSERT_TRUE(applier_->ApplyPolicy(policy("", "remove_from_disk")));
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"remove+files " + KeyId(secrets_[1])}));
    EXPECT_TRUE(host_->folders.empty());
    // Removing a folder must also drop its job mapping, otherwise a later policy could look up an
    // entry whose folder is gone.
    EXPECT_TRUE(host_->recorded.empty());
}

TEST_F(PolicyTest, DroppedTransferJobsExpireWhileExpiredOnesAreKeptElseGo) {
    struct Case {
        // The number of expired transfers to keep, set in the folder defaults. At 0 a dropped job
        // is removed like a folder; at 5 it is expired and the clean-up runs.
        int keep;
        const char* extra;
        std::vector<std::string> calls;  // "F" the dropped folder, "J" the job
        int cleanups;
    } const cases[] = {
        {0, "", {"remove F", "remove J"}, 0},
        {5, "", {"remove F", "expire J"}, 1},
        // Already expired: nothing more, and the clean-up still runs.
        {5, "again", {"remove F"}, 1},
        {5, "keep", {}, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        host_->defaults->Set<int>(TS_keep_expired_transfer_num, c.keep);
        // The folders are put straight into the host, without any policy having added them; they
        // are still treated as dropped when the items are empty.
        PolicyTransfer folder;
        folder.key_id = "F";
        PolicyTransfer job;
        job.key_id = "J";
        job.kind = 1;
        host_->folders["F"] = folder;
        host_->folders["J"] = job;
        // "again" is a marker for this table, not a policy value. It is sent as an empty string,
        // and the job is marked expired beforehand so that the host refuses to expire it twice.
        const std::string extra = c.extra == std::string("again") ? "" : c.extra;
        if (c.extra == std::string("again")) host_->expired.insert("J");
        ASSERT_TRUE(applier_->ApplyPolicy(
            Json(R"({"id":3,"folders":{"items":[],"extra_folders":")" + extra + R"("}})")))
            << c.keep << c.extra;
        EXPECT_EQ(host_->calls, c.calls) << c.keep << c.extra;
        EXPECT_EQ(host_->cleanups, c.cleanups) << c.keep << c.extra;
        // An expired job stays on the device.
        EXPECT_EQ(host_->folders.count("J"), c.keep > 0 ? 1u : 0u) << c.keep << c.extra;
    }
}

TEST_F(PolicyTest, AChangedSecretReplacesTheFolderAndKeepsItsFiles) {
    auto secret = SyncSecret::Create(secrets_[0]);
    ASSERT_TRUE(secret);
    const std::string read_only = secret->GetReadOnlySecretText();
    ASSERT_FALSE(read_only.empty());
    // The case depends on this: both secrets lead to the same folder, so the applier finds an
    // existing one whose secret differs from the policy's. With different ids it would be an
    // unrelated folder.
    ASSERT_EQ(KeyId(read_only), KeyId(secrets_[0]));
    ASSERT_TRUE(applier_->ApplyPolicy(Json(R"({"id":1,"folders":{"items":[{"id":"a","secret":")" +
                                           read_only + R"(","path":"/tmp/a"}]}})")));
    host_->calls.clear();
    ASSERT_TRUE(applier_->ApplyPolicy(
        Json(R"({"id":2,"folders":{"items":[)" + SyncEntry("a", 0, "/tmp/a") + "]}}")));
    // The read-only folder is removed without its files and added again at the same path with the
    // full secret, so the data on disk stays for the new folder.
    EXPECT_EQ(host_->calls,
              (std::vector<std::string>{"remove " + KeyId(secrets_[0]), "add /tmp/a"}));
    EXPECT_EQ(host_->folders[KeyId(secrets_[0])].secret, secrets_[0]);
}

TEST_F(PolicyTest, AFolderAlreadyThereIsFoundByItsKeyAfterARestart) {
    PolicyTransfer existing;
    existing.key_id = KeyId(secrets_[0]);
    existing.secret = secrets_[0];
    existing.path = "/tmp/a";
    // The folder exists but the new applier has no job for it, as after a restart. Matching it by
    // key must restore the job mapping without adding or moving anything.
    host_->folders[existing.key_id] = existing;
    ASSERT_TRUE(applier_->ApplyPolicy(
        Json(R"({"id":1,"folders":{"items":[)" + SyncEntry("a", 0, "/tmp/a") + "]}}")));
    EXPECT_TRUE(host_->calls.empty());
    EXPECT_EQ(applier_->FindJob("a"), existing.key_id);
}

TEST_F(PolicyTest, BadEntriesGetTheirErrorsAndTheRestApplies) {
    // The macro sources are process-wide, so the test restores them at its end. It uses non-fatal
    // checks after changing them so that a failed check cannot skip the restore.
    const PathMacroSources saved = GetPathMacroSources();
    PathMacroSources sources = saved;
    // An empty storage location leaves its macro undefined, which makes the "macro" entry fail
    // while "%HOME%" in the "good" entry still expands.
    sources.folders_storage = [] { return std::string(); };
    SetPathMacroSources(sources);
    host_->refuse_paths.insert("/tmp/refused");
    const std::string policy =
        R"({"id":4,"folders":{"items":[)" + SyncEntry("macro", 0, "%FOLDERS_STORAGE%/x") + "," +
        SyncEntry("empty", 1, "") + "," + SyncEntry("refused", 2, "/tmp/refused") +
        R"(,{"id":"nokey","secret":"AAAA"},7,)" + SyncEntry("good", 3, "%HOME%/good") + "]}}";
    EXPECT_FALSE(applier_->ApplyPolicy(Json(policy)));
    EXPECT_EQ(ReportedStatus(), 3);
    // Checked before the look-ups below, because indexing the map with a missing key would add an
    // empty folder and change the count.
    EXPECT_EQ(host_->folders.size(), 1u);
    EXPECT_EQ(host_->folders[KeyId(secrets_[3])].path,
              ExpandPathMacros("%HOME%/good", PathMacroMap()));
    EXPECT_EQ(host_->folders[KeyId(secrets_[3])].path.find('%'), std::string::npos);
    // The order follows from entries being applied last to first: "refused" comes before "macro".
    // The entry without a usable secret, the bare number and the one with an empty path send no
    // share error. The text after 105 is empty, hence the trailing space.
    EXPECT_EQ(host_->share_errors,
              (std::vector<std::string>{
                  "refused 105 ",
                  "macro 100 Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%"}));
    // The refused folder's record: type 8, its code and text.
    bool found = false;
    for (const auto& event : host_->history) {
        if (event->type != 8) continue;
        found = true;
        EXPECT_EQ(event->code, 105);
        EXPECT_EQ(event->message, "Failed to add folder: error 105");
    }
    EXPECT_TRUE(found);
    SetPathMacroSources(saved);
}

TEST_F(PolicyTest, AnInvalidSecretNeverReachesTheLog) {
    // Capture starts before the policy is applied and must be ended by the matching call below, or
    // later stderr output would stay hidden.
    testing::internal::CaptureStderr();
    const std::string secret = "BADSECRETTEXT0123456789";
    applier_->ApplyPolicy(
        Json(R"({"id":4,"folders":{"items":[{"id":"x","secret":")" + secret + R"("}]}})"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(PolicyTest, AdvancedSettingsSetAndResetTheFolderDefaultsAndPassTheRestOn) {
    // The name is taken from the settings definitions, so the policy text uses the same spelling
    // as the code that reads it.
    const std::string name = host_->defaults->GetName(TS_allow_pause_from_ui);
    ASSERT_FALSE(name.empty());
    // A per-folder value is taken; the global names (and a real bind port)
    // go on; "bind_port" 0 does not.
    ASSERT_TRUE(applier_->ApplyPolicy(
        Json(R"({"id":1,"advanced_settings":{")" + name +
             R"(":false,"max_ul_rate":12,"bind_port":"0","logger_mask":255}})")));
    EXPECT_TRUE(host_->defaults->HasLocalValue(TS_allow_pause_from_ui));
    EXPECT_FALSE(host_->defaults->Get<bool>(TS_allow_pause_from_ui));
    // An exact comparison: it fails if the per-folder name or the zero port leaks into the global
    // settings. The port is given as the text "0" here, so a numeric string must be read as zero
    // too. Keys come out in sorted order.
    EXPECT_EQ(host_->globals, R"({"logger_mask":255,"max_ul_rate":12})");
    EXPECT_EQ(host_->log_mask, 255);
    EXPECT_EQ(host_->pause_checks, 1);
    EXPECT_EQ(ReportedStatus(), 2);
    EXPECT_EQ(host_->network_checks, 0);

    // A value of the wrong kind is skipped and the section still applies;
    // a changed global setting asks for the network to be re-evaluated.
    host_->global_changes = true;
    ASSERT_TRUE(applier_->ApplyPolicy(
        Json(R"({"id":2,"advanced_settings":{")" + name + R"(":[1,2],"bind_port":5000}})")));
    EXPECT_EQ(host_->globals, R"({"bind_port":5000})");
    // The change of a global setting raises the status from 2 to 4. The busy flag is off in this
    // test, so asking for port 5000 does not fail the policy.
    EXPECT_EQ(ReportedStatus(), 4);
    EXPECT_EQ(host_->network_checks, 1);

    // An empty section resets the folder defaults.
    host_->global_changes = false;
    ASSERT_TRUE(applier_->ApplyPolicy(Json(R"({"id":3,"advanced_settings":{}})")));
    EXPECT_FALSE(host_->defaults->HasLocalValue(TS_allow_pause_from_ui));
    // The host is called even with nothing to pass on; the empty dictionary replaces the text left
    // from the previous policy.
    EXPECT_EQ(host_->globals, "{}");
    EXPECT_EQ(ReportedStatus(), 2);
}

TEST_F(PolicyTest, ServerEventsCompleteJobsAndRescanFolderPaths) {
    ASSERT_TRUE(applier_->ApplyPolicy(
        Json(R"({"id":1,"folders":{"items":[)" + SyncEntry("a", 0, "/tmp/a") + "]}}")));
    host_->calls.clear();
    const std::string key = KeyId(secrets_[0]);
    struct Case {
        const char* event;
        // The expected return value. For a completed transfer it follows the host's answer, so id
        // "a" is passed on and still gives false; an unknown folder id or event never reaches the
        // host.
        bool known;
        const char* call;
    } const cases[] = {
        {R"({"event":"scanTransferPath","id":"a","path":"sub/x"})", true, "scan {key} sub/x"},
        {R"({"event":"scanTransferPath","id":"a"})", true, "scan {key} "},
        {R"({"event":"scanTransferPath","id":"nosuch","path":"x"})", false, ""},
        {R"({"event":"transfer_completed","id":"job"})", true, "complete job"},
        {R"({"event":"transfer_completed","id":"a"})", false, "complete a"},
        {R"({"event":"somethingElse","id":"a"})", false, ""},
        {R"({"id":"a"})", false, ""},
    };
    for (const Case& c : cases) {
        host_->calls.clear();
        EXPECT_EQ(applier_->ProcessEvent(Json(c.event)), c.known) << c.event;
        std::string call = c.call;
        // Keys are generated for each run, so the table holds a placeholder; 5 is its length.
        if (const size_t at = call.find("{key}"); at != std::string::npos) call.replace(at, 5, key);
        EXPECT_EQ(host_->calls.empty() ? std::string() : host_->calls[0], call) << c.event;
    }
}

TEST_F(PolicyTest, ConnectivityListsAreInstalledOnlyOnceEveryNameResolved) {
    PolicyApplier::ClientView view;
    // The starting values differ from what an empty section sets, "" and 0, so a callback that was
    // never called can be told from one called with a default.
    std::string events_server = "unset";
    int64_t ping = -1;
    int64_t applied = -1;
    view.state_name = [] { return std::string("CONNECTED"); };
    view.server_address = [] { return std::string("mgmt.example:8444"); };
    view.set_events_server = [&](const std::string& url) { events_server = url; };
    view.set_ping_interval = [&](int64_t seconds) { ping = seconds; };
    view.set_applied_id = [&](int64_t id) { applied = id; };
    applier_->SetClientView(view);

    // Two lists: the report waits for both look-ups.
    host_->hold_lookups = true;
    // The result is false because the look-ups are still open, not because the policy failed.
    // Success is reported later, from the callback of the last look-up.
    ASSERT_FALSE(applier_->ApplyPolicy(Json(
        R"({"id":3,"connectivity_settings":{"trackers":"{MANAGEMENT_HOST}:3000;t2:1",)"
        R"("relays":"r1:2","events_servers":"http://{MANAGEMENT_HOST}/ev","ping_interval":20}})")));
    // One look-up per list that is present; the missing push proxies start none. The macro takes
    // the host part of the server address and drops its port, so "mgmt.example:8444" with ":3000"
    // gives "mgmt.example:3000". The events server and ping interval do not wait for the look-ups.
    ASSERT_EQ(host_->lookups.size(), 2u);
    EXPECT_EQ(host_->lookups[0], (std::vector<std::string>{"mgmt.example:3000", "t2:1"}));
    EXPECT_EQ(host_->lookups[1], (std::vector<std::string>{"r1:2"}));
    EXPECT_EQ(events_server, "http://mgmt.example/ev");
    EXPECT_EQ(ping, 20);
    EXPECT_TRUE(host_->history.empty());
    // The first answer alone must neither install nor report, or a partial set of addresses would
    // be put in force.
    host_->held[0]();
    EXPECT_EQ(host_->installs, 0);
    EXPECT_TRUE(host_->history.empty());
    host_->held[1]();
    EXPECT_EQ(host_->installed, (std::vector<size_t>{2, 1, 0}));
    ASSERT_EQ(host_->history.size(), 1u);
    EXPECT_EQ(ReportedStatus(), 4);
    EXPECT_EQ(applied, 3);

    // The same lists again install nothing new.
    host_->hold_lookups = false;
    host_->history.clear();
    // The names differ from the first policy, but the counts are again 2, 1 and 0, which the fake
    // treats as the same lists. The look-ups answer at once, so the report exists when the call
    // returns.
    applier_->ApplyPolicy(
        Json(R"({"id":4,"connectivity_settings":{"trackers":"a:1;b:1","relays":"c:1"}})"));
    EXPECT_EQ(ReportedStatus(), 2);
    EXPECT_EQ(applied, 4);

    // One failing look-up changes nothing, and the report still comes once.
    host_->history.clear();
    host_->failing.insert("bad:1");
    applier_->ApplyPolicy(Json(
        R"({"id":5,"connectivity_settings":{"trackers":"a:1","relays":"bad:1","push_proxies":"p:1"}})"));
    EXPECT_EQ(host_->installed, (std::vector<size_t>{2, 1, 0}));
    // Three look-ups answer and one fails, yet there must be a single record. Its status is 0,
    // since the earlier addresses stay installed.
    ASSERT_EQ(host_->history.size(), 1u);
    EXPECT_EQ(ReportedStatus(), 0);

    // No lists: the installed ones go, reported at once; events go back to
    // the management connection and the ping interval to its default.
    host_->history.clear();
    // With no names to resolve nothing is left open, so the call returns true directly. Removing
    // the installed lists counts as a network change, which gives status 4.
    EXPECT_TRUE(applier_->ApplyPolicy(Json(R"({"id":6,"connectivity_settings":{}})")));
    EXPECT_TRUE(host_->installed.empty());
    EXPECT_EQ(ReportedStatus(), 4);
    EXPECT_EQ(events_server, "");
    EXPECT_EQ(ping, 0);
}

TEST_F(PolicyTest, SharedPreferencesAreResolvedUntilTheFirstMissingName) {
    BencodedDict policy = Json(R"({"folders":{"preferences":{"fast":{"priority":9}},
        "items":[{"id":"a","preferences":"fast"},{"id":"b","preferences":{"priority":1}},
                 {"id":"c","preferences":"slow"},{"id":"d","preferences":"fast"},
                 {"id":"e"}]}})");
    // Works on the dictionary in place. The name in "a" becomes a copy of its shared preferences,
    // the inline dictionary in "b" is left alone, and the unknown "slow" in "c" ends the pass.
    // That is why "d" keeps the text "fast" although that name exists.
    applier_->ResolveSharedPreferences(policy);
    const BencodedList* items = policy.GetDict("folders")->GetList("items");
    EXPECT_EQ(items->GetDictAt(0)->GetDict("preferences")->GetInt("priority"), 9);
    EXPECT_EQ(items->GetDictAt(1)->GetDict("preferences")->GetInt("priority"), 1);
    EXPECT_EQ(items->GetDictAt(2)->GetText("preferences"), "slow");
    EXPECT_EQ(items->GetDictAt(3)->GetText("preferences"), "fast");
    EXPECT_EQ(items->GetDictAt(4)->Find("preferences"), nullptr);
}

TEST_F(PolicyTest, TheTagEnvironmentFollowsTheTagsAfterEveryApplication) {
    applier_->ApplyPolicy(
        Json(R"({"id":1,"tags":[{"name":"site","value":"berlin"},{"name":"a","value":"b"}]})"));
    // Each tag name gets the prefix "TAG_", and the pairs come out sorted by name, not in the
    // order of the policy.
    EXPECT_EQ(applier_->GetTagEnvironment(), (std::vector<std::pair<std::string, std::string>>{
                                                 {"TAG_a", "b"}, {"TAG_site", "berlin"}}));
    // The tags are emptied behind the applier's back. The second policy has no tags section, so an
    // empty environment proves that it is rebuilt from the host after each application.
    host_->tags = AgentTags();
    applier_->ApplyPolicy(Json(R"({"id":2})"));
    EXPECT_TRUE(applier_->GetTagEnvironment().empty());
}

TEST_F(PolicyTest, TenThousandEntriesWithDuplicateIdsApplyOnce) {
    std::string items;
    for (int i = 0; i < 10000; ++i) {
        if (i != 0) items += ",";
        items += R"({"id":"same","type":"bogus","secret":"x"})";
    }
    // Two valid entries follow the 10,000 with an unknown type, with the same id, secret and path.
    // The duplicates must lead to one add call and one folder, and the unusable entries must not
    // fail the policy.
    items += "," + SyncEntry("same", 0, "/tmp/s") + "," + SyncEntry("same", 0, "/tmp/s");
    EXPECT_TRUE(applier_->ApplyPolicy(Json(R"({"id":1,"folders":{"items":[)" + items + "]}}")));
    EXPECT_EQ(host_->folders.size(), 1u);
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"add /tmp/s"}));
}

}  // namespace
