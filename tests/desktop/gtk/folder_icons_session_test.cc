#include <cairo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sync/desktop/folder_icons.h"
#include "sync/desktop/gtk/gio_icon_setter.h"
#include "tests/desktop/gtk/session_loop.h"
#include "tests/support/shell_output.h"

namespace {

using session_test::RunMainLoopFor;
using session_test::RunMainLoopUntil;

using test_support::Shell;

bool NameOwned(const std::string& name) {
    return Shell(
               "gdbus call --session --dest org.freedesktop.DBus --object-path "
               "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner " +
               name)
               .find("true") != std::string::npos;
}

// GIO keeps metadata through GVfs: its main daemon and its metadata daemon.
bool MetadataDaemonRuns() {
    return NameOwned("org.gtk.vfs.Daemon") && NameOwned("org.gtk.vfs.Metadata");
}

void StartDaemon(const char* path, const char* name) {
    if (NameOwned(name) || access(path, X_OK) != 0) return;
    gchar* argv[] = {const_cast<gchar*>(path), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 100 && !NameOwned(name); ++i) g_usleep(100000);
}

// What the file manager reads: the custom icon's URI, or "".
std::string CustomIconOf(const std::string& path) {
    const std::string out = Shell("gio info -a metadata::custom-icon '" + path + "'");
    const std::string key = "metadata::custom-icon: ";
    const size_t at = out.find(key);
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    return out.substr(at + key.size(), end - at - key.size());
}

class FolderIconsSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The session bus of the tests starts no service by itself: the
        // metadata daemon is started here, once for the program.
        StartDaemon("/usr/libexec/gvfsd", "org.gtk.vfs.Daemon");
        StartDaemon("/usr/libexec/gvfsd-metadata", "org.gtk.vfs.Metadata");
    }
    void SetUp() override {
        if (!MetadataDaemonRuns()) GTEST_SKIP() << "no GVfs metadata daemon (gvfs-daemons)";
        char temp[] = "/tmp/folder-icons-XXXXXX";
        ASSERT_NE(mkdtemp(temp), nullptr);
        dir_ = temp;
        // Without GVfs's GIO module, GIO refuses every metadata attribute and
        // no icon could ever come: say so rather than wait for one.
        GFile* probe = g_file_new_for_path(dir_.c_str());
        GError* error = nullptr;
        const bool kept = g_file_set_attribute_string(probe, "metadata::folder-icons-probe", "x",
                                                      G_FILE_QUERY_INFO_NONE, nullptr, &error);
        g_object_unref(probe);
        if (!kept) {
            const std::string why = error != nullptr ? error->message : "no reason given";
            g_clear_error(&error);
            FAIL() << "GIO keeps no metadata here (" << why
                   << "): GVfs's GIO module (package gvfs) is missing";
        }
        setter_ = std::make_unique<GioIconSetter>(dir_ + "/icons");
        icons_ = std::make_unique<FolderIcons>(*setter_);
    }
    void TearDown() override {
        if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
    }
    std::string Make(const std::string& name, bool folder) {
        const std::string path = dir_ + "/" + name;
        if (folder)
            mkdir(path.c_str(), 0700);
        else
            Shell("echo x > '" + path + "'");
        return path;
    }

    std::string dir_;
    std::unique_ptr<GioIconSetter> setter_;
    std::unique_ptr<FolderIcons> icons_;
};

TEST_F(FolderIconsSessionTest, SyncedFoldersGetTheirIconByRightAndLoseIt) {
    const std::string rw = Make("Docs", true);
    const std::string ro = Make("Read", true);
    const std::string pending = Make("Pending", true);
    icons_->UpdateIconForFolder({rw, false, false, true});
    icons_->UpdateIconForFolder({ro, false, false, false});
    icons_->UpdateIconForFolder({pending, true, false, true});
    icons_->UpdateIconForFolder({pending, false, true, true});
    ASSERT_TRUE(RunMainLoopUntil([&] { return !CustomIconOf(ro).empty(); }));
    EXPECT_EQ(CustomIconOf(rw), "file://" + dir_ + "/icons/RW_folder.png");
    EXPECT_EQ(CustomIconOf(ro), "file://" + dir_ + "/icons/RO_folder.png");
    EXPECT_EQ(CustomIconOf(pending), "");
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/icons").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    icons_->RemoveIconForPath(rw);
    ASSERT_TRUE(RunMainLoopUntil([&] { return CustomIconOf(rw).empty(); }));
    EXPECT_FALSE(CustomIconOf(ro).empty());
    // A folder that vanished gets nothing, and nothing breaks.
    Shell("rmdir '" + ro + "'");
    icons_->UpdateIconForFolder({ro, false, false, false});
    RunMainLoopUntil([&] { return icons_->pending_count() == 0; });
    EXPECT_EQ(access(ro.c_str(), F_OK), -1);
}

TEST_F(FolderIconsSessionTest, PlaceholderProgressIsDrawnBoundedAndTakenAwayAtTheEnd) {
    std::vector<std::string> files;
    for (int i = 0; i < 11; ++i)
        files.push_back(Make("f" + std::to_string(i) + ".PDF.vtls", false));
    // Queued from another thread, as the platform hands progress over.
    std::thread([&] {
        for (const std::string& f : files) icons_->SetProgressForFile(f, 25);
    }).join();
    // Ten wait; the eleventh was dropped.
    EXPECT_EQ(icons_->pending_count(), FolderIcons::kMaxPending);
    // Before the loop runs, the first one ends: its ring never appears.
    icons_->SetProgressForFile(files[0], 100);
    ASSERT_TRUE(RunMainLoopUntil([&] { return !CustomIconOf(files[9]).empty(); }));
    RunMainLoopUntil([&] { return icons_->pending_count() == 0; });
    EXPECT_EQ(CustomIconOf(files[0]), "");
    EXPECT_EQ(CustomIconOf(files[1]), "file://" + dir_ + "/icons/progress_vtls_25.png");
    EXPECT_EQ(CustomIconOf(files[10]), "");

    // The image is a real PNG of the icon's size.
    cairo_surface_t* image =
        cairo_image_surface_create_from_png((dir_ + "/icons/progress_vtls_25.png").c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 128);
    // The arc of 25 % covers the top right quarter and not the top left.
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    auto blue_at = [&](int x, int y) {
        const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        return (pixel & 0xff) > 200 && ((pixel >> 16) & 0xff) < 60;
    };
    const int r = static_cast<int>(128 / 5.6888889);
    EXPECT_TRUE(blue_at(64 + static_cast<int>(r * 0.7071), 64 - static_cast<int>(r * 0.7071)));
    EXPECT_FALSE(blue_at(64 - static_cast<int>(r * 0.7071), 64 - static_cast<int>(r * 0.7071)));
    cairo_surface_destroy(image);

    // The end of a download takes the ring away.
    icons_->SetProgressForFile(files[1], 100);
    ASSERT_TRUE(RunMainLoopUntil([&] { return CustomIconOf(files[1]).empty(); }));
}

}  // namespace
