/*
 * Checks how messages and listener calls from the core turn into named events for the front end.
 * An event is posted to a main-thread queue and reaches its observers when that queue runs, which
 * here happens when the test drains it. Between posting and draining the tests destroy the core's
 * objects, or the event centre itself, to show that an event carries its own copies and that late
 * work does no harm. Desktop notifications take another way and go straight to a presenter
 * function.
 */
#include "sync/desktop/core_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/desktop/sync_notification.h"
#include "sync/fs/sync_file_entry.h"
#include "sync/transfer/sync_folder.h"
#include "sync/util/files/sync_file_info.h"
#include "tests/fs/entry_test_util.h"

namespace {

// The main thread as a test runs it: work waits until the test drains it.
class HeldQueue : public MainThreadQueue {
public:
    bool Post(std::function<void()> work) override {
        work_.push_back(std::move(work));
        return true;
    }
    // Each piece of work is taken off the queue before it runs, so it may post more without
    // disturbing the loop, and what it posts is run in the same drain.
    void Drain() {
        while (!work_.empty()) {
            auto next = std::move(work_.front());
            work_.pop_front();
            next();
        }
    }
    size_t size() const { return work_.size(); }

private:
    std::deque<std::function<void()>> work_;
};

struct Seen {
    std::vector<FrontEndEvent> events;
    // The observer keeps a pointer to this object, so a Seen must stay where it is for as long as
    // the centre can still deliver to it.
    void Watch(FrontEndEvents& centre, const std::string& name) {
        centre.AddObserver(name, [this](const FrontEndEvent& e) { events.push_back(e); });
    }
};

// A missing key or a value of another type throws here and so fails the test, instead of giving a
// wrong number.
uint64_t Number(const FrontEndEvent& event, const std::string& key) {
    return std::get<uint64_t>(event.info.at(key));
}

// Reads a value stored as eight raw bytes in the machine's own byte order. memcpy does this
// whatever the alignment of the string's data. The size check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value.
uint64_t Bytes8(const FrontEndEvent& event, const std::string& key) {
    const std::string& bytes = std::get<std::string>(event.info.at(key));
    EXPECT_EQ(bytes.size(), 8u);
    uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

TEST(UIMessageBridgeTest, OnlyTheMessagesTheTableNamesBecomeEvents) {
    struct Case {
        uint32_t message;
        uint64_t command;
        const char* name;  // null: nothing
    };
    // 0x8004 comes with several commands because there the command picks the name: 260 gives
    // "SyncSaveSettings" while 5 gives nothing. The rows without a name must put no work on the
    // queue at all.
    const Case cases[] = {
        {0x8004, 260, "SyncSaveSettings"},
        {0x8004, 1, "Sync_TorrentCompleted"},
        {0x8004, 263, "SyncQuitCompleted"},
        {0x8004, 304, "Sync_AppIsUpdated"},
        {0x8004, 303, "Sync_AppFacebookAppRequest"},
        {0x8004, 259, nullptr},  // the shutdown command itself
        {0x8004, 313, nullptr},  // the catch-all
        {0x8004, 5, nullptr},
        {0x800B, 7, "Sync_ShutdownCheck"},
        {0x8011, 0, "Sync_Shutdown"},
        {0x8018, 0, "Sync_RssUpdateFeed"},
        {0x8019, 0, "Sync_RssUpdateFeedError"},
        {0x8012, 0, nullptr},  // the end of the loop
        {0x7FFF, 0, nullptr},  // the timer tick
        {0x801A, 0, nullptr},
        {0x9000, 0, nullptr},  // not in the table
    };
    auto queue = std::make_shared<HeldQueue>();
    auto centre = std::make_shared<FrontEndEvents>(queue);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << " " << std::dec << c.command);
        // Whether there is a name is compared first, so that the text comparison runs only for
        // rows that expect one.
        EXPECT_EQ(UIMessageEventName(c.message, c.command) == nullptr, c.name == nullptr);
        if (c.name != nullptr) {
            EXPECT_STREQ(UIMessageEventName(c.message, c.command), c.name);
        }
        Seen seen;
        const int id =
            centre->AddObserver(c.name != nullptr ? c.name : "",
                                [&](const FrontEndEvent& e) { seen.events.push_back(e); });
        // Only the address of this variable matters; the event has to carry the pointer itself and
        // not what it points to.
        int pointee = 0;
        // The bridge answers 0 for a message it passes on and for one it ignores, so the result
        // does not tell them apart.
        EXPECT_EQ(BridgeUIMessage(*centre, c.message, c.command, &pointee), 0);
        // Nothing reaches an observer before the main thread runs.
        EXPECT_TRUE(seen.events.empty());
        EXPECT_EQ(queue->size(), c.name != nullptr ? 1u : 0u);
        queue->Drain();
        // The observer refers to this round's seen, while the centre lives on into the next round;
        // left in place it would write to an object that is gone.
        centre->RemoveObserver(id);
        if (c.name == nullptr) {
            EXPECT_TRUE(seen.events.empty());
            continue;
        }
        ASSERT_EQ(seen.events.size(), 1u);
        // The message id is stored as a number, but the command and the pointer are stored as
        // eight bytes each, hence the two ways of reading.
        EXPECT_EQ(Number(seen.events[0], "SyncNotificationMsgId"), c.message);
        EXPECT_EQ(Bytes8(seen.events[0], "SyncNotificationWParam"), c.command);
        EXPECT_EQ(Bytes8(seen.events[0], "SyncNotificationData"),
                  reinterpret_cast<uintptr_t>(&pointee));
    }
}

TEST(FrontEndEventsTest, WorkForACentreThatIsGoneDeliversNothingAndTheNullQueueRefuses) {
    auto queue = std::make_shared<HeldQueue>();
    int delivered = 0;
    {
        auto centre = std::make_shared<FrontEndEvents>(queue);
        centre->AddObserver("x", [&](const FrontEndEvent&) { ++delivered; });
        // Post says that the queue took the work, not that anyone will see it: "y" has no observer
        // and is accepted too.
        EXPECT_TRUE(centre->Post({"x", {}}));
        EXPECT_TRUE(centre->Post({"y", {}}));
    }
    // The block above dropped the last owner of the centre while two pieces of work were still
    // queued. They must notice that and do nothing.
    queue->Drain();
    EXPECT_EQ(delivered, 0);

    auto headless = std::make_shared<FrontEndEvents>(std::make_shared<NullMainThreadQueue>());
    headless->AddObserver("x", [&](const FrontEndEvent&) { ++delivered; });
    // The null queue takes no work, and Post hands that refusal back to the caller.
    EXPECT_FALSE(headless->Post({"x", {}}));
    EXPECT_EQ(delivered, 0);
}

// A folder reduced to the two details an event copies, its path and its id.
class EventsFolderDouble : public SyncFolder {
public:
    EventsFolderDouble(std::string path, uint64_t id)
        : SyncFolder(nullptr), path_(std::move(path)) {
        SetFolderId(id);
    }
    std::string GetPath() const override { return path_; }

private:
    std::string path_;
};

class CoreListenerNotifierTest : public ::testing::Test {
protected:
    std::shared_ptr<HeldQueue> queue_ = std::make_shared<HeldQueue>();
    std::shared_ptr<FrontEndEvents> centre_ = std::make_shared<FrontEndEvents>(queue_);
    std::vector<std::shared_ptr<SyncNotification>> presented_;
    // Members are built in the order they are declared, so centre_ has to stand above the notifier
    // that receives it. presented_ stands above it too and therefore outlives the function that
    // fills it.
    CoreListenerNotifier notifier_{
        centre_, [this](const std::shared_ptr<SyncNotification>& n) { presented_.push_back(n); }};
    std::shared_ptr<FolderKey> key_ = entrytest::KeyOf(SyncSecret::GenerateA());
};

TEST_F(CoreListenerNotifierTest, CoreEventsBecomeNamedEventsWithCopiedFolderDetails) {
    Seen seen;
    // More names are watched than the calls below should raise, so an event sent under one of the
    // other names would show up in the list and fail the comparison.
    for (const char* name : {"PNSyncOnSettingsLoaded",
                             "PNSyncOnConfigLoaded",
                             "PNSyncOnSyncPaused",
                             "PNSyncOnSyncResumed",
                             "PNSyncOnShuttingDown",
                             "PNSyncOnTransferRemoved",
                             "PNSyncOnTransferPaused",
                             "PNSyncOnTransferResumed",
                             "PNSyncOnSyncFolderAdded",
                             "PNSyncOnSyncFolderCreated",
                             "PNSyncOnSyncFolderMoved",
                             "PNSyncOnPeerFound",
                             "PNSyncOnPeerLost",
                             "PNSyncOnNewAccessRequest",
                             "PNSyncOnRequestStateChanged",
                             "PNSyncOnNotificationChanged",
                             "PNSyncOnSettingValueChanged",
                             "PNSyncOnLocalFileAdded",
                             "PNSyncOnFileListUpdated",
                             "PNSyncOnNewDeviceConnected"})
        seen.Watch(*centre_, name);
    {
        // The core's objects may go as soon as the call returns.
        EventsFolderDouble folder("/home/u/photos", 42);
        notifier_.OnSettingsLoaded();
        notifier_.OnSyncPaused();
        notifier_.OnTransferPaused(&folder);
        notifier_.OnSyncFolderAdded(&folder);
        notifier_.OnSyncFolderCreated(&folder);
        notifier_.OnTransferRemoved(&folder, true);
        notifier_.OnSettingValueChanged("device_name");
        // Two setting changes are reported but the list below expects one event, so eleven calls
        // make ten events.
        notifier_.OnSettingValueChanged("disable_remove_from_all_devices");
        SyncFileEntry added(*key_, PathVector("sub/a.txt", '/'), "/home/u/photos", kEntryFile);
        SyncFileEntry renamed(*key_, PathVector("sub/b.txt", '/'), "/home/u/photos", kEntryFile);
        notifier_.OnLocalFileAdded(&added, &folder);
        // The new entry comes first and the old one second, which is why "from" is sub/a.txt and
        // "to" is sub/b.txt. The event goes out under the name used for added files.
        notifier_.OnFileRenamed(&renamed, &added, &folder);
        notifier_.PostNewDeviceConnected("laptop");
    }
    // Folder and entries are already destroyed here, and nothing has been delivered. What the
    // drain hands out can only come from copies made during the calls.
    EXPECT_TRUE(seen.events.empty());
    queue_->Drain();

    std::vector<std::string> names;
    for (const auto& e : seen.events) names.push_back(e.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"PNSyncOnSettingsLoaded", "PNSyncOnSyncPaused",
                                        "PNSyncOnTransferPaused", "PNSyncOnSyncFolderAdded",
                                        "PNSyncOnSyncFolderCreated", "PNSyncOnTransferRemoved",
                                        "PNSyncOnSettingValueChanged", "PNSyncOnLocalFileAdded",
                                        "PNSyncOnLocalFileAdded", "PNSyncOnNewDeviceConnected"}));
    // The checks below go by position, so a wrong count has to stop the test here.
    ASSERT_EQ(seen.events.size(), 10u);
    EXPECT_TRUE(seen.events[0].info.empty());
    EXPECT_EQ(Number(seen.events[2], "folderID"), 42u);
    EXPECT_EQ(std::get<std::string>(seen.events[2].info.at("path")), "/home/u/photos");
    EXPECT_EQ(Number(seen.events[3], "folderID"), 42u);
    // The created event is empty although the call was given the same folder as the added event,
    // which does carry the id.
    EXPECT_TRUE(seen.events[4].info.empty());
    // The path is the one inside the folder, not the full path under /home/u/photos.
    EXPECT_EQ(std::get<std::string>(seen.events[7].info.at("path")), "sub/a.txt");
    // A rename carries both names and no path.
    EXPECT_EQ(seen.events[8].info.count("path"), 0u);
    EXPECT_EQ(std::get<std::string>(seen.events[8].info.at("from")), "sub/a.txt");
    EXPECT_EQ(std::get<std::string>(seen.events[8].info.at("to")), "sub/b.txt");
    EXPECT_EQ(std::get<std::string>(seen.events[9].info.at("name")), "laptop");
}

TEST_F(CoreListenerNotifierTest, DesktopNotificationsGoToThePresenterAtOnce) {
    auto shown = std::make_shared<SyncNotificationDoNothing>("Info", "t", "x", 0);
    notifier_.ShowNotification(shown);
    notifier_.ShowNotification(nullptr);
    // Nothing was queued, so the presenter ran inside the call. The null notification was dropped,
    // which leaves one entry, and it is the very object that was passed in.
    EXPECT_EQ(queue_->size(), 0u);
    ASSERT_EQ(presented_.size(), 1u);
    EXPECT_EQ(presented_[0], shown);
}

}  // namespace
