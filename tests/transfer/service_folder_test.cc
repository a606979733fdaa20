// The folder kinds beside the user's folders, made and loaded outside a
// running core (no files controller indexes): a service folder finds its
// peers as the global service-folder settings say whatever its record says,
// indexes eagerly for good and is not held to the directory root; the
// managed-agent folder is a regular folder that says what it is in its
// record.
#include "sync/transfer/service_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/run_context.h"
#include "sync/discovery/known_hosts.h"
#include "sync/keys/folder_key.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"
#include "sync/util/util_helpers.h"
#include "tests/support/temp_folder.h"
#include "tests/transfer/folder_record_support.h"

namespace {

using transfertest::Saved;

// The same fill character gives the same secret, so a test that needs distinct folders passes
// distinct characters. Twenty bytes are 160 bits, which Base32 writes as 32 characters without
// padding; with the leading "A" the secret is 33 characters long.
std::string SecretOf(char fill) {
    return std::string("A").append(Base32Encode(ByteVector(std::string(20, fill).data(), 20)));
}

// The service-folder settings are the general settings of the folders'
// core, which keeps a record of its own.
class ServiceFolderTest : public TempFolderTest {
protected:
    // The base class runs first, ahead of anything this fixture prepares. Each test gets fresh
    // general settings, so a host list or relay switch stored by one test can't reach the next.
    void SetUp() override {
        TempFolderTest::SetUp();
        RefreshCachedClocks();
        context_->general_settings = std::make_shared<GeneralSettings>();
    }

    // A record as a user's folder would have it saved: its own known hosts,
    // switched off, a label, relays and eager indexing of its own choice.
    BencodedDict StoredRecord(char fill) const {
        // Nearly every value here disagrees with what a service folder is expected to end up with,
        // so a test can tell from the result whether the record or the folder kind decided.
        BencodedDict record;
        record.SetText("path", dir_);
        record.SetText("secret", SecretOf(fill));
        record.SetInt("use_known_hosts", 0);
        record.AddList("labels")->AsList()->AppendText("mine");
        // Points into the record, so the writes below land in its nested settings. The switch
        // above sits at the top level, apart from the host list in here.
        BencodedDict* sett = record.AddDict("sett")->AsDict();
        sett->SetText("folder_defaults.known_hosts", "127.0.0.1:5000");
        sett->SetInt("folder_defaults.use_relay", 1);
        sett->SetInt("lazy_indexing", 1);
        // Differs from the interval of 1 that the tests expect of a service folder, so a stored
        // value that got through would show.
        sett->SetInt("state_notify_interval", 30);
        return record;
    }

    // Dereferences the pointer that SetUp fills in, so it can be used only from the test bodies
    // on.
    GeneralSettings& general() { return *context_->general_settings; }

    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
};

// One record is loaded into both kinds of folder. The ports tell the sources apart: 5000 comes
// from the record, 4001 from the general settings.
TEST_F(ServiceFolderTest, AStoredRecordDoesNotChooseAServiceFoldersKnownHosts) {
    general().service_folders_known_hosts.Set("127.0.0.1:4001");
    const BencodedDict record = StoredRecord('s');

    SyncFolder regular(context_);
    ASSERT_TRUE(regular.LoadFromDict(record));
    EXPECT_EQ(regular.GetSettings()->Get<std::string>(TS_folder_defaults_known_hosts),
              "127.0.0.1:5000");
    EXPECT_EQ(regular.GetKnownHosts().GetHosts(),
              (std::vector<KnownHosts::Host>{{"127.0.0.1", 5000}}));
    // The stored switch applies after the settings that turned it on, and
    // is saved as it stands.
    EXPECT_FALSE(regular.GetKnownHosts().IsEnabled());
    // The default of -1 separates a key that is absent from one saved as 0.
    EXPECT_EQ(Saved(regular).GetInt64("use_known_hosts", -1), 0);

    ServiceFolder service(context_);
    ASSERT_TRUE(service.LoadFromDict(record));
    EXPECT_EQ(service.GetSettings()->Get<std::string>(TS_folder_defaults_known_hosts),
              "127.0.0.1:4001");
    EXPECT_EQ(service.GetKnownHosts().GetHosts(),
              (std::vector<KnownHosts::Host>{{"127.0.0.1", 4001}}));
    // The record carries 0 for this switch, yet the service folder comes out enabled and saves 1,
    // so the stored switch is overridden as well as the host list.
    EXPECT_TRUE(service.GetKnownHosts().IsEnabled());
    EXPECT_EQ(Saved(service).GetInt64("use_known_hosts", -1), 1);
    // The record asked for 30. The two values after this one aren't in the record at all, so they
    // hold without it naming them.
    EXPECT_EQ(service.GetSettings()->Get<int>(TS_state_notify_interval), 1);
    EXPECT_EQ(service.GetSettings()->Get<int>(TS_reset_file_error_interval), 10);
    EXPECT_EQ(service.GetSettings()->Get<int>(TS_folder_defaults_lan_discovery_mode), 3);

    // Its next load, after the core's list changed, takes the new one.
    general().service_folders_known_hosts.Set(std::string());
    // Loads what the first service folder saved while the list still named port 4001. If the load
    // took its hosts from the record, that port would turn up here.
    ServiceFolder again(context_);
    ASSERT_TRUE(again.LoadFromDict(Saved(service)));
    EXPECT_EQ(again.GetSettings()->Get<std::string>(TS_folder_defaults_known_hosts), "");
    EXPECT_TRUE(again.GetKnownHosts().GetHosts().empty());
}

TEST_F(ServiceFolderTest, ANewServiceFolderTakesTheGlobalRelayAndTrackerChoice) {
    // The middle case is the one that would catch the two switches being swapped, since in the
    // other two both have the same value.
    struct Case {
        const char* what;
        bool relay;
        bool tracker;
    } cases[] = {{"neither", false, false}, {"relay only", true, false}, {"both", true, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        general().service_folders_use_relay.store(c.relay);
        general().service_folders_use_tracker.store(c.tracker);
        // The increment happens here, so the secrets below use the raised count: the first round
        // has tag "0" with fills 'b' and 'l', the last has tag "2" with 'd' and 'n'. No path or
        // secret repeats across the rounds.
        const std::string tag = std::to_string(n++);
        ServiceFolder service(context_);
        ASSERT_EQ(service.InitFromPath(dir_ + "/service" + tag,
                                       FolderKey::CreateFromSecret(SecretOf('a' + n))),
                  SE_NO_ERROR);
        EXPECT_EQ(service.GetSettings()->Get<bool>(TS_folder_defaults_use_relay), c.relay);
        EXPECT_EQ(service.GetSettings()->Get<bool>(TS_folder_defaults_use_tracker), c.tracker);
        EXPECT_EQ(service.GetSettings()->Get<int>(TS_state_notify_interval), 1);

        // A user's folder keeps the folder defaults.
        SyncFolder regular(context_);
        ASSERT_EQ(regular.InitFromPath(dir_ + "/regular" + tag,
                                       FolderKey::CreateFromSecret(SecretOf('k' + n))),
                  SE_NO_ERROR);
        // Compared with the context's own settings and not with literals, so the check still holds
        // if the defaults change.
        EXPECT_EQ(regular.GetSettings()->Get<bool>(TS_folder_defaults_use_relay),
                  context_->settings->Get<bool>(TS_folder_defaults_use_relay));
        EXPECT_EQ(regular.GetSettings()->Get<int>(TS_state_notify_interval),
                  context_->settings->Get<int>(TS_state_notify_interval));
    }
}

// Covers both ways a folder comes into being, from a path and from a record, because the fixed
// settings must hold after either one. The record asks for lazy indexing and is overruled.
TEST_F(ServiceFolderTest, AServiceFolderIndexesEagerlyAndCannotBeToldOtherwise) {
    ServiceFolder made(context_);
    ASSERT_EQ(made.InitFromPath(dir_ + "/made", FolderKey::CreateFromSecret(SecretOf('m'))),
              SE_NO_ERROR);
    ServiceFolder loaded(context_);
    ASSERT_TRUE(loaded.LoadFromDict(StoredRecord('l')));
    for (ServiceFolder* service : {&made, &loaded}) {
        const std::shared_ptr<TransferSettings> settings = service->GetSettings();
        EXPECT_FALSE(settings->Get<bool>(TS_lazy_indexing));
        // A refused change is reported by the return value; the value is read again afterwards to
        // show that it also stayed as it was.
        EXPECT_FALSE(settings->Set<bool>(TS_lazy_indexing, true));
        EXPECT_FALSE(settings->Get<bool>(TS_lazy_indexing));
        EXPECT_EQ(settings->Get<int>(TS_posix_fs_acl_mode), 0);
        EXPECT_FALSE(settings->Set<int>(TS_posix_fs_acl_mode, 2));
        EXPECT_FALSE(settings->Set<int>(TS_windows_fs_acl_mode, 1));
        EXPECT_FALSE(settings->Set<bool>(TS_transfer_job_skip_locked_files, true));
        EXPECT_TRUE(service->IsServiceFolder());
    }

    SyncFolder regular(context_);
    ASSERT_EQ(regular.InitFromPath(dir_ + "/regular", FolderKey::CreateFromSecret(SecretOf('r'))),
              SE_NO_ERROR);
    EXPECT_EQ(regular.GetSettings()->Get<bool>(TS_lazy_indexing),
              context_->settings->Get<bool>(TS_lazy_indexing));
    // The same calls that a service folder turns down are accepted here, which ties the refusal to
    // the folder kind and not to the setting.
    EXPECT_TRUE(regular.GetSettings()->Set<bool>(TS_lazy_indexing, false));
    EXPECT_TRUE(regular.GetSettings()->Set<int>(TS_posix_fs_acl_mode, 2));
    EXPECT_FALSE(regular.IsServiceFolder());
}

TEST_F(ServiceFolderTest, AServiceFolderIsNotHeldToTheDirectoryRoot) {
    // Refuses every path. Both folders share this context, so the different results can come only
    // from their kind.
    context_->is_path_allowed = [](const std::string&, int32_t, std::string*) { return false; };
    SyncFolder regular(context_);
    EXPECT_EQ(regular.InitFromPath(dir_ + "/regular", FolderKey::CreateFromSecret(SecretOf('p'))),
              SE_FS_RESTRICTED_AREA);
    ServiceFolder service(context_);
    EXPECT_EQ(service.InitFromPath(dir_ + "/service", FolderKey::CreateFromSecret(SecretOf('q'))),
              SE_NO_ERROR);
    EXPECT_EQ(service.GetPath(), dir_ + "/service");
}

TEST_F(ServiceFolderTest, TheManagedAgentFolderWritesItsTypeAndIsStoredLikeARegularOne) {
    HalvernCpuSyncFolder agent(context_);
    // Asked before the folder has a path or a record, so the type comes with the object itself.
    EXPECT_EQ(agent.GetFolderType(), 3);
    EXPECT_TRUE(agent.GetTreeHash().empty());
    EXPECT_FALSE(agent.IsServiceFolder());
    ASSERT_EQ(agent.InitFromPath(dir_ + "/job", FolderKey::CreateFromSecret(SecretOf('j'))),
              SE_NO_ERROR);
    // What a regular folder keeps, it keeps too.
    EXPECT_TRUE(agent.GetSettings()->Set<bool>(TS_lazy_indexing, true));
    EXPECT_TRUE(agent.GetSettings()->Set<int>(TS_state_notify_interval, 30));
    // Saved after the two changes above, so the record carries them into the second folder below.
    const BencodedDict saved = Saved(agent);
    EXPECT_EQ(saved.GetInt64("folder_type", -1), 3);
    // The record marks this folder with 1 although IsServiceFolder() is false for it, so the saved
    // key and the method don't answer the same question.
    EXPECT_EQ(saved.GetInt64("service_folder", -1), 1);
    // A new object has none of the changes made to the first, so the lazy indexing and the
    // interval of 30 can only have come through the record.
    HalvernCpuSyncFolder again(context_);
    ASSERT_TRUE(again.LoadFromDict(saved));
    EXPECT_EQ(again.GetFolderType(), 3);
    EXPECT_EQ(again.GetPath(), agent.GetPath());
    EXPECT_TRUE(again.GetSettings()->Get<bool>(TS_lazy_indexing));
    EXPECT_EQ(again.GetSettings()->Get<int>(TS_state_notify_interval), 30);

    SyncFolder regular(context_);
    ASSERT_EQ(regular.InitFromPath(dir_ + "/user", FolderKey::CreateFromSecret(SecretOf('u'))),
              SE_NO_ERROR);
    const BencodedDict user = Saved(regular);
    // A regular folder writes both keys as 0 and doesn't leave them out; a missing key would read
    // as -1.
    EXPECT_EQ(user.GetInt64("folder_type", -1), 0);
    EXPECT_EQ(user.GetInt64("service_folder", -1), 0);
}

}  // namespace
