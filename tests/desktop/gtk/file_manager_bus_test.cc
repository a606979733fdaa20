/*
 * Runs the program's end of the file manager link against a fake extension over a real session
 * bus. A signal tells only that something happened; its payload travels through a shared file,
 * under a key made of a prefix and the signal's name, and so has to be written before the signal
 * goes out. The fixture joins the link to the bus, to that file and to a host that gives fixed
 * answers and records commands. Both ends live in this process and are served by one main loop, so
 * nothing arrives unless the test turns it.
 */
#include "sync/desktop/gtk/file_manager_bus.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sync/desktop/file_manager_link.h"
#include "sync/util/benc_json.h"
#include "tests/desktop/gtk/session_loop.h"

namespace fml = file_manager_link;

namespace {

using session_test::RunMainLoopFor;
using session_test::RunMainLoopUntil;

// Answers the link from fixed data and notes each command as text in calls, in the order of
// arrival, so the test can compare the whole list at once.
class MainLoopHost : public FileManagerLinkHost {
public:
    bool CoreRunning() override { return true; }
    std::map<std::string, LinkFolderRecord> ListFolders() override {
        // The two folders are opposite in each flag, so rights given to the wrong folder would be
        // noticed.
        return {{"/home/u/Docs", {true, true, false}}, {"/home/u/Read", {false, false, true}}};
    }
    LinkEntryFacts LookupEntry(const std::string& path) override {
        // These facts lead to the statuses the test expects: 40 for a.txt and -1 for b.txt. Any
        // other path gets default facts.
        if (path == "/home/u/Docs/a.txt") return {true, true, true, true, 7, 3};
        if (path == "/home/u/Docs/b.txt") return {true, false, true, true, 4, 0};
        return {};
    }
    int32_t Download(const std::string& path) override {
        calls.push_back("download " + path);
        return 0;
    }
    int32_t Remove(const std::string& path, bool all) override {
        calls.push_back((all ? "remove all " : "remove ") + path);
        return 0;
    }
    int32_t Stop(const std::string& path) override {
        calls.push_back("stop " + path);
        return 0;
    }
    // The monotonic clock counts microseconds and does not jump when the system time is set; the
    // division cuts to whole seconds, so 2500000 gives 2.
    int64_t NowSeconds() override { return g_get_monotonic_time() / G_USEC_PER_SEC; }
    void RunLater(int64_t delay_ms, std::function<void()> work) override {
        // GLib's callback takes only a pointer, so the work moves to the heap and belongs to the
        // timer, whose destroy function deletes it, also when the timer is removed before it
        // fired. It runs on the main loop, never inside RunLater.
        auto* held = new std::function<void()>(std::move(work));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Makes the timer fire once; GLib then calls the destroy function, which frees the
                // work after it has run.
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    std::vector<std::string> calls;
};

// The extension: a connection of its own to the same session bus.
class Extension {
public:
    explicit Extension(std::string suite) : suite_(std::move(suite)) {
        // g_bus_get_sync would return the one connection shared within the process. Connecting by
        // address gives the extension a separate one, so the signals really pass through the bus.
        // The message bus flag makes GDBus say hello to the bus, without which the bus would not
        // pass messages on.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        // Sender and member are left open, so each signal of the interface at this object path is
        // heard, whichever it is. Only its name is kept; the payload is read from the file on
        // demand.
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, fml::kInterface, nullptr, fml::kObjectPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
               GVariant*,
               gpointer data) { static_cast<Extension*>(data)->heard.push_back(member); },
            this, nullptr);
    }
    ~Extension() {
        // The subscription holds a bare pointer to this object, so it has to end before the object
        // does.
        g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_object_unref(connection_);
    }
    bool connected() const { return connection_ != nullptr; }
    // Its payload through the shared file, then its signal.
    void Send(const char* member, const std::string& json, GVariant* arguments = nullptr) {
        // The payload goes to the file first, because the other end may read it as soon as the
        // signal arrives. The signal itself carries arguments only if the caller gives some.
        LinkDefaultsSuite suite(suite_);
        ASSERT_TRUE(suite.Write(std::string(fml::kPrefix) + member, json));
        // No destination means a broadcast. The object path is made up, so the program's end must
        // not depend on where a signal comes from.
        ASSERT_TRUE(g_dbus_connection_emit_signal(connection_, nullptr, "/some/where",
                                                  fml::kInterface, member, arguments, nullptr));
        // Emitting only queues the message; the flush waits until it has been written to the
        // connection.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }
    size_t Heard(const std::string& member) const {
        size_t count = 0;
        for (const std::string& m : heard) count += m == member;
        return count;
    }
    // Reads the file afresh on each call. The dictionary handed out is part of the returned
    // document, so the caller has to keep that document for as long as the dictionary is used. It
    // is null if the file does not parse or lacks the key.
    std::unique_ptr<BencJson> Payload(const char* member, BencodedDict** out) {
        std::ifstream in(suite_);
        std::stringstream text;
        text << in.rdbuf();
        auto json = std::make_unique<BencJson>(text.str().c_str());
        BencodedDict* dict = json->GetResultDict();
        *out = dict ? dict->GetDict((std::string(fml::kPrefix) + member).c_str()) : nullptr;
        return json;
    }
    // Is never cleared, so the tests wait for running totals: the second report of a kind makes
    // the count 2, not 1 again.
    std::vector<std::string> heard;

private:
    std::string suite_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
};

class FileManagerBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[] = "/tmp/fm-bus-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        dir_ = temp;
        suite_path_ = dir_ + "/" + fml::kSuiteName;
        suite_ = std::make_unique<LinkDefaultsSuite>(suite_path_);
        // The callback uses link_, which is made only afterwards because it needs the bus itself.
        // The main loop must therefore not turn between these lines.
        bus_ = FileManagerBus::Connect([this](const std::string& m) { link_->OnSignal(m); });
        ASSERT_NE(bus_, nullptr);
        link_ = std::make_unique<FileManagerLink>(host_, *bus_, *suite_);
        extension_ = std::make_unique<Extension>(suite_path_);
        ASSERT_TRUE(extension_->connected());
    }
    // Undone in the reverse order: the link refers to the bus and so goes before it. rmdir removes
    // only an empty folder, which is why the file is unlinked first.
    void TearDown() override {
        extension_.reset();
        link_.reset();
        bus_.reset();
        unlink(suite_path_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_;
    std::string suite_path_;
    MainLoopHost host_;
    std::unique_ptr<LinkDefaultsSuite> suite_;
    std::unique_ptr<FileManagerBus> bus_;
    std::unique_ptr<FileManagerLink> link_;
    std::unique_ptr<Extension> extension_;
};

// The steps build on each other within one session, and the numbers of signals heard run on from
// step to step.
TEST_F(FileManagerBusTest, TheExtensionAndTheProgramTalkOverTheSessionBus) {
    // The ping reaches the extension; its answer makes it enabled.
    link_->Start();
    ASSERT_TRUE(RunMainLoopUntil([&] { return extension_->Heard(fml::kSyncPingAlive) == 1; }));
    // Having sent its own ping is not enough for the link; only the extension's answer enables it.
    EXPECT_FALSE(link_->IsEnabled());
    extension_->Send(fml::kExtPingAlive, "null");
    ASSERT_TRUE(RunMainLoopUntil([&] { return link_->IsEnabled(); }));

    // The folder list with each folder's rights.
    link_->OnListOfFoldersChanged();
    ASSERT_TRUE(RunMainLoopUntil([&] { return extension_->Heard(fml::kSyncFoldersChanged) == 1; }));
    BencodedDict* folders = nullptr;
    // Keeps the parsed document alive while its dictionaries are read.
    auto holder = extension_->Payload(fml::kSyncFoldersChanged, &folders);
    ASSERT_NE(folders, nullptr);
    ASSERT_NE(folders->GetDict("/home/u/Docs"), nullptr);
    EXPECT_TRUE(folders->GetDict("/home/u/Docs")->GetBool(fml::kIsReadWriteKey));
    EXPECT_TRUE(folders->GetDict("/home/u/Docs")->GetBool(fml::kIsSelectiveKey));
    EXPECT_FALSE(folders->GetDict("/home/u/Read")->GetBool(fml::kIsReadWriteKey));
    EXPECT_TRUE(folders->GetDict("/home/u/Read")->GetBool(fml::kIsDisableRemoveFromAllDevicesKey));

    // Watched items: the statuses come back at once.
    extension_->Send(fml::kExtFilesChanged,
                     "[\"file:///home/u/Docs/a.txt\",\"file:///home/u/Docs/b.txt.vtls\"]");
    ASSERT_TRUE(RunMainLoopUntil([&] { return extension_->Heard(fml::kSyncUpdateStatuses) == 1; }));
    BencodedDict* statuses = nullptr;
    holder = extension_->Payload(fml::kSyncUpdateStatuses, &statuses);
    ASSERT_NE(statuses, nullptr);
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/a.txt", -9), 40);
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/b.txt.vtls", -9), -1);

    // Three progress steps within the delay: one report, with the last.
    link_->SetProgressForFile("/home/u/Docs/a.txt", 50);
    // These calls follow each other without a turn of the loop, so the delayed report cannot go
    // out between them: the count rises from 1 to 2, and the status is 70.
    link_->SetProgressForFile("/home/u/Docs/a.txt", 55);
    link_->SetProgressForFile("/home/u/Docs/a.txt", 70);
    ASSERT_TRUE(RunMainLoopUntil([&] { return extension_->Heard(fml::kSyncUpdateStatuses) == 2; }));
    holder = extension_->Payload(fml::kSyncUpdateStatuses, &statuses);
    ASSERT_NE(statuses, nullptr);
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/a.txt", -9), 70);
    // Nothing more follows within a few report delays.
    RunMainLoopFor(1000);
    // Separate reports for 50 and 55 would have raised the count beyond 2 by now.
    EXPECT_EQ(extension_->Heard(fml::kSyncUpdateStatuses), 2u);

    // Each command, a signal carrying arguments of its own among them.
    extension_->Send(fml::kExtToDownload, "[\"/home/u/Docs/b.txt.vtls\"]",
                     g_variant_new("(s)", "ignored"));
    extension_->Send(fml::kExtToStop, "[\"/home/u/Docs/a.txt\"]");
    extension_->Send(fml::kExtToRemove, "[\"/home/u/Docs/x\"]");
    extension_->Send(fml::kExtToRemoveCompletely, "[\"/home/u/Docs/y\"]");
    ASSERT_TRUE(RunMainLoopUntil([&] { return host_.calls.size() == 4; }));
    // All four went out over one connection, so they arrive in the order sent and the list can be
    // compared as it stands.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{
                               "download /home/u/Docs/b.txt.vtls", "stop /home/u/Docs/a.txt",
                               "remove /home/u/Docs/x", "remove all /home/u/Docs/y"}));
    // A third report follows the commands, and a.txt, last at 70, has now been stopped and is back
    // at -1.
    ASSERT_TRUE(RunMainLoopUntil([&] { return extension_->Heard(fml::kSyncUpdateStatuses) == 3; }));
    holder = extension_->Payload(fml::kSyncUpdateStatuses, &statuses);
    ASSERT_NE(statuses, nullptr);
    EXPECT_EQ(statuses->GetInt("/home/u/Docs/a.txt", -9), -1);
}

}  // namespace
