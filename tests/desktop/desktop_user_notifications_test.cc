/*
 * Drives DesktopUserNotifications through its event methods and checks the title, text, type and
 * argument of what it shows. The fixture registers a recorder with a listener controller, then
 * installs a factory that builds the object under test with a fixed clock, a switchable core error
 * and its own settings. An event such as a folder error goes to the notifications, which pass a
 * notification to the controller; the recorder flattens it into plain strings. A test then takes
 * that record before raising the next event, because leftovers would be counted against the
 * following call. Several cases expect no record at all.
 */
#include "sync/desktop/desktop_user_notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/desktop/sync_notification.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/keys/access_request.h"
#include "sync/keys/access_request_host.h"
#include "sync/keys/user_identity.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/entry_test_util.h"

namespace {

// Each kind turns on at most one answer in the folder double: service, job and removal each have a
// method that reports them, and a user folder is the plain case in which all of them stay off.
enum class Kind { kUser, kService, kJob, kRemoving };

// A folder as the notifications see it: a name, a path and what kind of
// folder it is.
class FolderDouble : public SyncFolder {
public:
    // The base gets a null pointer, so the double has nothing behind it but its path and kind.
    // Tests should stay with the overridden getters.
    FolderDouble(std::string path, Kind kind)
        : SyncFolder(nullptr), path_(std::move(path)), kind_(kind) {}
    std::string GetPath() const override { return path_; }
    // The name is whatever follows the last slash: "/home/u/photos" gives "photos". Without a
    // slash, rfind returns npos, adding one wraps to 0, and the whole path is the name.
    std::string GetFolderName() const override { return path_.substr(path_.rfind('/') + 1); }
    bool IsServiceFolder() const override { return kind_ == Kind::kService; }
    int32_t GetTransferKind() const override { return kind_ == Kind::kJob ? 1 : 0; }
    bool IsDeletePending() const override { return kind_ == Kind::kRemoving; }

private:
    std::string path_;
    Kind kind_;
};

// A flat copy of one notification, so that checks still work after the notification itself has
// been released.
struct Shown {
    std::string type;
    std::string category;
    std::string title;
    std::string text;
    std::string argument;
    // Starts at -1 to differ from the 0 and 1 that the tests expect, so a record that was never
    // filled in can't pass for a real one.
    int32_t flag = -1;
};

class Recorder : public SyncUIListener {
public:
    // The concrete class is found by dynamic_cast, since the listener receives just the base type.
    // A class that matches none of the four leaves the type empty, which fails any check on it.
    void ShowNotification(const std::shared_ptr<SyncNotification>& n) override {
        Shown shown;
        if (dynamic_cast<SyncNotificationOpenMainWindow*>(n.get())) shown.type = "main window";
        if (dynamic_cast<SyncNotificationOpenPath*>(n.get())) shown.type = "path";
        if (dynamic_cast<SyncNotificationOpenUrl*>(n.get())) shown.type = "url";
        if (dynamic_cast<SyncNotificationDoNothing*>(n.get())) shown.type = "nothing";
        shown.category = n->GetHeading();
        shown.title = n->GetTitle();
        shown.text = n->GetText();
        shown.argument = n->GetArgument();
        shown.flag = n->GetKind();
        all.push_back(shown);
    }
    // Grows by one per notification and is emptied by TakeOne, so its size tells how many arrived
    // since the last take.
    std::vector<Shown> all;
};

// Satisfies the constructor of an access request and knows no identities or folders. A test that
// needs the host to answer something has to use another double.
class NoHost : public AccessRequestHost {
public:
    bool IsIdentityKnown(const ByteVector&) override { return false; }
    void AddKnownIdentity(std::shared_ptr<UserIdentity>) override {}
    BaseTransfer* FindFolderById(const ByteVector&) override { return nullptr; }
    ByteVector GetFolderId(const BaseTransfer*) override { return ByteVector(); }
    void RequestSave() override {}
    // The method must return a reference and there is no list to refer to, so a call ends the
    // process instead of handing out an invalid object.
    CoreListenerList& GetListeners() override { std::abort(); }
    void SendShareLinkApprovedEvent(const std::string&, bool) override {}
};

class DesktopUserNotificationsTest : public ::testing::Test {
protected:
    // The factory has to be in place before notifications are enabled, because enabling is what
    // runs it and fills in the pointer the tests use. If that pointer is still null, the assertion
    // fails and the test body is not run.
    void SetUp() override {
        registry_.AddListener(UIListenerEntry(&recorder_, "recorder"));
        registry_.SetUserNotificationsFactory([this](SyncUIListenerController& target) {
            DesktopNotificationSources sources;
            // Reads the flag at the moment of the call, so a test can flip it after setup. Other
            // codes are reported as inactive whatever the flag says.
            sources.core_error_active = [this](int32_t code) {
                return code == SE_MC_EXCESSIVE_TIME_DIFF && time_error_active_;
            };
            // A fixed time lets the offer test compare the stored timestamp exactly.
            sources.now = [] { return int64_t{1700000000}; };
            // Shares the fixture's settings object, so values a test stores there reach the
            // notifications, and counters they change can be read back.
            sources.general_settings = general_;
            auto made = std::make_unique<DesktopUserNotifications>(target, sources);
            // Ownership leaves with the returned pointer, and the fixture keeps a plain one just
            // to call the event methods. It dangles once the controller drops the listener, so a
            // test that switches notifications off must reset it.
            notifications_ = made.get();
            return made;
        });
        registry_.EnableUserNotifications(true);
        ASSERT_NE(notifications_, nullptr);
    }
    // The controller holds the recorder by raw pointer. Members are destroyed in reverse order of
    // declaration, so the recorder goes before the controller and has to be unregistered first.
    void TearDown() override { registry_.RemoveListener(&recorder_); }

    // The one notification the last call showed, if any.
    std::optional<Shown> TakeOne() {
        // EXPECT rather than ASSERT, because the fatal form can't be used in a function that
        // returns a value. With two records the test is marked as failed, the last one is returned
        // and the list is still cleared.
        EXPECT_LE(recorder_.all.size(), 1u);
        std::optional<Shown> one;
        if (!recorder_.all.empty()) one = recorder_.all.back();
        recorder_.all.clear();
        return one;
    }

    // The entry is always built with the photos path, whichever folder double is later passed
    // along with it. The checks on service folders therefore differ in the folder alone.
    std::unique_ptr<SyncFileEntry> Entry(const std::string& name, int32_t type) {
        return std::make_unique<SyncFileEntry>(*key_, PathVector(name, '/'), "/home/u/photos",
                                               type);
    }

    // The general settings of the notifications' core.
    std::shared_ptr<GeneralSettings> general_ = std::make_shared<GeneralSettings>();
    SyncUIListenerController registry_;
    Recorder recorder_;
    DesktopUserNotifications* notifications_ = nullptr;
    bool time_error_active_ = false;
    std::shared_ptr<FolderKey> key_ = entrytest::KeyOf(SyncSecret::GenerateA());
};

TEST_F(DesktopUserNotificationsTest, FolderErrorsOfUserFoldersNameTheFolderAndOpenTheMainWindow) {
    struct Case {
        Kind kind;
        int32_t code;
        const char* title;  // null: nothing is shown
        std::string text;
    };
    // Taken from the library's own table, so rewording these two errors doesn't break the test.
    // The other texts are spelled out because the notifications must produce exactly those.
    const std::string db_text = SyncErrorToText(SE_FS_DATABASE_ERROR);
    const std::string acl_text = SyncErrorToText(SE_FS_CANNOT_WRITE_ACL);
    const std::string service_text =
        "Service files are not correct or missing.\nPlease re-add the folder.";
    const Case cases[] = {
        {Kind::kUser, SE_FS_NO_FOLDER, "Cannot find 'photos'",
         "Wrong location or folder was deleted."},
        {Kind::kUser, SE_FS_NO_PERMISSIONS, "Can't access 'photos'",
         "Not enough permissions to access 'photos'."},
        {Kind::kUser, SE_SYNC_ID_ACCESS_DENIED, "Can't access 'photos'",
         "Not enough permissions to access 'photos'."},
        {Kind::kUser, SE_FS_DATABASE_ERROR, "Can't sync 'photos'", db_text},
        {Kind::kUser, SE_FS_CANNOT_WRITE_ACL, "Can't sync 'photos'", acl_text},
        {Kind::kUser, SE_SYNC_ID_DELETED, "Can't sync 'photos'", service_text},
        {Kind::kUser, SE_SYNC_ID_CORRUPTED, "Can't sync 'photos'", service_text},
        // The full disk has an event of its own.
        {Kind::kUser, 102, nullptr, ""},
        {Kind::kUser, 0, nullptr, ""},
        {Kind::kService, SE_FS_NO_FOLDER, nullptr, ""},
        {Kind::kJob, SE_FS_NO_FOLDER, nullptr, ""},
        {Kind::kRemoving, SE_FS_NO_FOLDER, nullptr, ""},
    };
    // A null title means the event must stay silent. The same missing-folder code is run for a
    // user, service, job and removed folder, which shows that the kind of folder decides there and
    // not the code.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " kind " << int(c.kind));
        FolderDouble folder("/home/u/photos", c.kind);
        notifications_->OnFolderError(&folder, c.code);
        const std::optional<Shown> shown = TakeOne();
        if (c.title == nullptr) {
            EXPECT_FALSE(shown.has_value());
            continue;
        }
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->type, "main window");
        EXPECT_EQ(shown->category, "Error");
        EXPECT_EQ(shown->title, c.title);
        EXPECT_EQ(shown->text, c.text);
        EXPECT_EQ(shown->argument, "MY_SYNC");
        EXPECT_EQ(shown->flag, 0);
    }
}

TEST_F(DesktopUserNotificationsTest, FileEventsNameTheFileAndSkipServiceFoldersAndCutNames) {
    FolderDouble folder("/home/u/photos", Kind::kUser);
    FolderDouble service("/home/u/.service", Kind::kService);
    struct Case {
        const char* what;
        uint32_t fs_bits;
        const char* text;  // null: nothing is shown
    };
    // The lowest bit set decides; bit 128 alone has no text.
    const Case states[] = {
        {"locked", 1, "File is locked by another application."},
        {"bits 2 and 4", 6, "There is not enough permission to access the file."},
        {"permissions", 4, "FS permissions can't be applied."},
        {"acl", 8, "Can't read acl"},
        {"time", 16, "Can't set modification time"},
        {"characters", 32, "Filename contains unsupported characters"},
        {"conflict", 64 | 128, "File has unresolved name conflict"},
        {"bit 128 alone", 128, ""},
        {"no error", 0, nullptr},
    };
    // The value 6 has bits 2 and 4 set and must give the text for 2; 64 | 128 must give the one
    // for 64. The null check comes before the text comparison, since a std::string can't be
    // compared with a null pointer.
    for (const Case& c : states) {
        SCOPED_TRACE(c.what);
        auto entry = Entry("a.jpg", kEntryFile);
        entry->SetFSErrorType(c.fs_bits);
        notifications_->OnFileStateChanged(&folder, entry.get(), 0);
        const std::optional<Shown> shown = TakeOne();
        if (c.text == nullptr) {
            EXPECT_FALSE(shown.has_value());
            continue;
        }
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->title, "Can't sync 'a.jpg'");
        EXPECT_EQ(shown->text, c.text);
        // The same entry, which has just produced a notification for the user folder, must produce
        // none for the service folder.
        notifications_->OnFileStateChanged(&service, entry.get(), 0);
        EXPECT_FALSE(TakeOne().has_value());
    }

    // Characters replaced one for one are told of; a name cut short is not.
    auto replaced = Entry("a:b.txt", kEntryFile);
    // Both names have 7 characters, so this counts as a replacement. The pair further down has 20
    // against 10 and must stay silent.
    replaced->SetNameOnDisk("a_b.txt");
    notifications_->OnFileRenamedOnDisk(replaced.get(), &folder);
    std::optional<Shown> shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "Illegal characters replaced");
    EXPECT_EQ(shown->text, "'a:b.txt' was renamed using supported symbols.");
    auto truncated = Entry("a-very-long-name.txt", kEntryFile);
    truncated->SetNameOnDisk("a-very.txt");
    notifications_->OnFileRenamedOnDisk(truncated.get(), &folder);
    EXPECT_FALSE(TakeOne().has_value());

    auto big = Entry("movie.mkv", kEntryFile);
    notifications_->OnFileTooLarge(big.get(), &folder);
    shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "'movie.mkv' is not synced");
    EXPECT_EQ(shown->text, "File size is too large to be written on disk.");
    notifications_->OnFileTooLarge(big.get(), &service);
    EXPECT_FALSE(TakeOne().has_value());

    // A modification time in the future: files only.
    const struct {
        int32_t type;
        bool shown;
    } times[] = {
        {kEntryFile, true}, {kEntryEmptyFile, true}, {kEntryFolder, false}, {kEntrySymlink, false}};
    // Empty files count as files here, while folders and symlinks don't. Comparing the presence of
    // a record with the table covers both outcomes, and the texts are read just when there is one.
    for (const auto& t : times) {
        SCOPED_TRACE(t.type);
        auto entry = Entry("clock.txt", t.type);
        notifications_->OnInvalidModificationTime(entry.get(), &folder);
        shown = TakeOne();
        ASSERT_EQ(shown.has_value(), t.shown);
        if (!t.shown) continue;
        EXPECT_EQ(shown->title, "Invalid modification time");
        EXPECT_EQ(shown->text, "clock.txt can cause other files to be rewritten.");
    }
}

TEST_F(DesktopUserNotificationsTest, DiskFullAndEditConflictAreShownForJobsToo) {
    // Folder errors are silent for a job, but a full disk is not. The job's own name, the last
    // part of its path, appears in the text.
    FolderDouble job("/home/u/job", Kind::kJob);
    notifications_->OnNotEnoughSpace(&job);
    std::optional<Shown> shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "Low disk space");
    // Without a files controller nothing waits.
    EXPECT_EQ(shown->text, "Not enough space to sync 0 files to 'job'");
    FolderDouble service("/home/u/.service", Kind::kService);
    notifications_->OnNotEnoughSpace(&service);
    EXPECT_FALSE(TakeOne().has_value());

    // Unlike the full disk, an edit conflict is shown even for a service folder.
    notifications_->OnFileEditConflict(&service);
    shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "File edit conflict");
}

TEST_F(DesktopUserNotificationsTest, ATimeDifferenceIsTheCoresErrorOrTheFoldersOwn) {
    // The limit is in seconds: 600 / 60 gives the 10 minutes expected in the text. The
    // process-wide settings get 1200, so reading the wrong object would say 20 minutes.
    general_->sync_max_time_diff.store(600);
    // Another core of the process allows another difference.
    GeneralSettings& process = *ProcessGeneralSettings();
    const int32_t process_limit = process.sync_max_time_diff.exchange(1200);
    FolderDouble folder("/home/u/photos", Kind::kUser);
    FolderDouble service("/home/u/.service", Kind::kService);

    // While the core itself reports the error, the message is about the local clock and names no
    // folder, so it appears even for a service folder. With the flag off, the same code becomes a
    // message about another device, and the service folder is skipped.
    time_error_active_ = true;
    notifications_->OnPeerError(&service, SE_MC_EXCESSIVE_TIME_DIFF);
    std::optional<Shown> shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "Invalid time");
    EXPECT_EQ(shown->text,
              "Time difference with other devices is more than 10 minutes. Please correct "
              "your time settings and restart Vudi.");

    time_error_active_ = false;
    notifications_->OnPeerError(&folder, SE_MC_EXCESSIVE_TIME_DIFF);
    shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->title, "Time difference exceeded");
    EXPECT_EQ(shown->text, "Cannot sync with 'another device'.");
    notifications_->OnPeerError(&service, SE_MC_EXCESSIVE_TIME_DIFF);
    EXPECT_FALSE(TakeOne().has_value());
    // A code that is shown as a folder error is silent when it arrives as a peer error.
    notifications_->OnPeerError(&folder, SE_FS_NO_FOLDER);
    EXPECT_FALSE(TakeOne().has_value());
    process.sync_max_time_diff.store(process_limit);
}

TEST_F(DesktopUserNotificationsTest, AccessRequestsAndTheirAnswers) {
    // Declared ahead of the requests built with it, so it is destroyed after these local pointers.
    NoHost host;
    FolderDouble folder("/home/u/photos", Kind::kUser);
    auto alice = std::make_shared<UserIdentity>("alice");
    auto request = std::make_shared<AccessRequest>(host, &folder, alice, kAccessLevelReadWrite, 2,
                                                   SockAddr(), std::string());
    notifications_->OnNewAccessRequest(request);
    std::optional<Shown> shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->type, "main window");
    EXPECT_EQ(shown->category, "Approval request");
    EXPECT_EQ(shown->title, "Approval request");
    EXPECT_EQ(shown->text, "alice wants to access photos\nClick to view details.");
    EXPECT_EQ(shown->argument, "MY_SYNC");

    // Answered, or naming no one: nothing to ask.
    request->SetGrantedPermissions(kAccessLevelReadOnly);
    notifications_->OnNewAccessRequest(request);
    EXPECT_FALSE(TakeOne().has_value());
    auto nobody = std::make_shared<AccessRequest>(host, &folder, nullptr, kAccessLevelReadWrite, 2,
                                                  SockAddr(), std::string());
    notifications_->OnNewAccessRequest(nobody);
    EXPECT_FALSE(TakeOne().has_value());

    notifications_->OnRequestApproved(&folder);
    shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->type, "path");
    EXPECT_EQ(shown->category, "Access request approved");
    EXPECT_EQ(shown->text, "You now have access to photos");
    // An approval opens the folder itself, so its argument is the full path; the rejection below
    // leads to the main window instead.
    EXPECT_EQ(shown->argument, "/home/u/photos");

    notifications_->OnRequestRejected(&folder);
    shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->type, "main window");
    EXPECT_EQ(shown->category, "Access request denied");
    EXPECT_EQ(shown->text, "Your access request for photos was denied");

    FolderDouble service("/home/u/.service", Kind::kService);
    notifications_->OnRequestApproved(&service);
    notifications_->OnRequestRejected(&service);
    EXPECT_FALSE(TakeOne().has_value());
}

TEST_F(DesktopUserNotificationsTest, AnOfferIsCountedAndOpensItsAddressWhenItHasOne) {
    // The counter is compared with its earlier value, so the test doesn't depend on where it
    // starts. Each of the two offers must add one.
    const int32_t shown_before = general_->offers_shown.load();
    notifications_->ShowOffer("New", "Try it", "");
    std::optional<Shown> shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->type, "nothing");
    EXPECT_EQ(shown->category, "Offer");
    EXPECT_EQ(shown->flag, 1);
    EXPECT_EQ(general_->offers_shown.load(), shown_before + 1);
    EXPECT_EQ(general_->offer_last_shown.load(), 1700000000);

    notifications_->ShowOffer("New", "Try it", "https://example.invalid/offer");
    shown = TakeOne();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->type, "url");
    EXPECT_EQ(shown->argument, "https://example.invalid/offer");
    EXPECT_EQ(general_->offers_shown.load(), shown_before + 2);
}

TEST_F(DesktopUserNotificationsTest, SwitchedOffNothingIsBuiltOrShown) {
    FolderDouble folder("/home/u/photos", Kind::kUser);
    registry_.EnableUserNotifications(false);
    // Cleared by hand so that the non-null check after switching on again proves the factory ran a
    // second time, and so that the old object isn't called.
    notifications_ = nullptr;
    // Sent straight to the controller while the recorder is still registered, so it is the switch
    // that keeps the list empty.
    registry_.ShowNotification(std::make_shared<SyncNotificationDoNothing>("Info", "t", "x", 0));
    EXPECT_TRUE(recorder_.all.empty());
    // Switched on again, the factory's listener is made anew.
    registry_.EnableUserNotifications(true);
    ASSERT_NE(notifications_, nullptr);
    notifications_->OnFolderError(&folder, SE_FS_NO_FOLDER);
    EXPECT_TRUE(TakeOne().has_value());
}

}  // namespace
