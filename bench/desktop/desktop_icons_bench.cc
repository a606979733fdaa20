// Custom icons for 1,000 synced folders and 1,000 placeholders, set through
// the program's icon setter, beside `gio set` setting the same metadata on
// the same paths, in the same session. Prints both rates and their ratio
// (ours over gio's; the aim is at least 1). Run it in a desktop session:
//   tests/desktop/gtk/run_in_session.sh build/release/bench/bench_desktop_icons
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sync/desktop/gtk/gio_icon_setter.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kPlaceholders = 1000;

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Declared ahead because the two functions below call it before its definition.
bool NameOwned(const char* name);

// GIO keeps metadata through GVfs: its main daemon and its metadata daemon.
bool MetadataDaemonRuns() {
    return NameOwned("org.gtk.vfs.Daemon") && NameOwned("org.gtk.vfs.Metadata");
}

// Does nothing when the name is already owned or the program cannot be executed. Otherwise it
// starts the daemon without waiting for its exit and polls for the name, with at most 100 sleeps
// of 0.1 s, about 10 s. It reports no failure; main checks the names afterwards.
void StartDaemon(const char* path, const char* name) {
    if (NameOwned(name) || access(path, X_OK) != 0) return;
    gchar* argv[] = {const_cast<gchar*>(path), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 100 && !NameOwned(name); ++i) g_usleep(100000);
}

// Asks the bus itself, which does not start the service. No session bus or a failed call both
// count as not owned.
bool NameOwned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// What the file manager reads back, to check both sides set the same.
std::string CustomIcon(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info =
        g_file_query_info(file, "metadata::custom-icon", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    std::string value;
    if (info != nullptr) {
        const char* text = g_file_info_get_attribute_string(info, "metadata::custom-icon");
        // The text belongs to the info object, so it is copied before that is released. A failed
        // query or a missing attribute leaves the result empty.
        if (text != nullptr) value = text;
        g_object_unref(info);
    }
    g_object_unref(file);
    return value;
}

}  // namespace

int main() {
    StartDaemon("/usr/libexec/gvfsd", "org.gtk.vfs.Daemon");
    StartDaemon("/usr/libexec/gvfsd-metadata", "org.gtk.vfs.Metadata");
    if (!MetadataDaemonRuns()) {
        fprintf(stderr, "no GVfs metadata daemon in this session\n");
        // Differs from the 1 returned for failures, so a caller can tell a session without the
        // daemons from a failed run.
        return 77;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char temp[] = "/tmp/icons-bench-XXXXXX";
    if (mkdtemp(temp) == nullptr) return 1;
    const std::string dir = temp;
    std::vector<std::string> folders;
    std::vector<std::string> placeholders;
    for (int i = 0; i < kFolders; ++i) {
        folders.push_back(dir + "/folder" + std::to_string(i));
        mkdir(folders.back().c_str(), 0700);
    }
    for (int i = 0; i < kPlaceholders; ++i) {
        placeholders.push_back(dir + "/file" + std::to_string(i) + ".pdf.vtls");
        FILE* f = fopen(placeholders.back().c_str(), "w");
        if (f != nullptr) fclose(f);
    }

    // The cache lies inside the temporary directory and is removed with it at the end.
    GioIconSetter setter(dir + "/cache");
    auto start = std::chrono::steady_clock::now();
    // Even folders get true and odd ones false; the placeholders below run through 0 to 99 ten
    // times. The gio loop must use the same pattern.
    for (int i = 0; i < kFolders; ++i) setter.SetFolderIcon(folders[i], i % 2 == 0);
    for (int i = 0; i < kPlaceholders; ++i)
        setter.SetProgressIcon(placeholders[i], "vtls", static_cast<uint32_t>(i % 100));
    const double ours = Since(start);
    // Read after the clock has stopped, and before the icons are removed for the second half.
    const std::string ours_icon = CustomIcon(folders[0]);

    // The same values, one `gio set` a path, as a script would.
    for (int i = 0; i < kFolders; ++i) setter.RemoveIcon(folders[i]);
    // Started after the removal, so gio is not charged for it. With our value gone, what folder 0
    // holds later comes from gio.
    start = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < kFolders + kPlaceholders; ++i) {
        const bool folder = i < kFolders;
        // One index runs over both lists: 1005 is placeholder 5, with progress 5.
        const std::string& path = folder ? folders[i] : placeholders[i - kFolders];
        const std::string icon =
            folder ? setter.FolderIconFile(i % 2 == 0)
                   : setter.ProgressIconFile("vtls", static_cast<uint32_t>((i - kFolders) % 100));
        const std::string command =
            "gio set '" + path + "' metadata::custom-icon 'file://" + icon + "' >/dev/null 2>&1";
        if (system(command.c_str()) != 0) ++failures;
    }
    const double gio = Since(start);
    // An empty value counts as different, so two failed reads cannot pass as a match.
    const bool same = CustomIcon(folders[0]) == ours_icon && !ours_icon.empty();

    const int items = kFolders + kPlaceholders;
    printf("icons: %d items\n", items);
    // With 2000 items, 0.5 s is 4000 items/s; if gio took 10 s, 200 items/s, the ratio is 20.
    printf("  ours      %.3f s  %.0f items/s\n", ours, items / ours);
    printf("  gio set   %.3f s  %.0f items/s  (%d failed)\n", gio, items / gio, failures);
    printf("  ratio (ours / gio set rate): %.2f  (aim >= 1)  same values: %s\n", gio / ours,
           same ? "yes" : "NO");
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "left %s\n", dir.c_str());
    // The ratio does not affect the exit status; only a mismatch or a failed gio command does.
    return same && failures == 0 ? 0 : 1;
}
