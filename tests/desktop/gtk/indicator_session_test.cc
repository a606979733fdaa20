// The tray item as a tray host sees it over the session bus: this test owns
// the StatusNotifierWatcher name, takes the item's registration and reads
// its icon and its menu (com.canonical.dbusmenu) back. Runs before the web
// view tests (see dialogs_session_test.cc).
#include <cairo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/desktop/gtk/tray_indicator.h"
#include "tests/desktop/gtk/session_loop.h"
#include "tests/support/temp_folder.h"

namespace {

using session_test::RunMainLoopFor;
using session_test::RunMainLoopUntil;

// GDBus checks calls and answers against this description, so the types of the properties here
// (as, b and i) have to match what OnGet returns.
constexpr char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// The defaults stand for properties the item leaves out of its answer: an entry that says nothing
// about them is visible, enabled and not checked.
struct TrayMenuEntry {
    int32_t id = 0;
    bool visible = true;
    bool enabled = true;
    int32_t toggle = 0;
};

// The tray host's side: the watcher, and calls to the item that wait by
// turning the loop (the item answers from this very loop).
class FakeTrayHost {
public:
    FakeTrayHost() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &FakeTrayHost::OnCall, &FakeTrayHost::OnGet, nullptr, {}};
        // The object is registered before the name is taken, so whoever sees the name appear can
        // already call it.
        object_ = g_dbus_connection_register_object(
            bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration keeps its own reference to the interface's description, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                              G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                              nullptr, nullptr);
        // The name is requested from the bus and granted while the loop turns; an item made before
        // that would find no watcher.
        RunMainLoopFor(300);
    }
    ~FakeTrayHost() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
    }

    size_t registrations() const { return items_.size(); }

    // Calls the item that registered last, so one must have registered. The call is asynchronous
    // and the wait turns the loop, because the item answers from the same loop: a blocking call
    // would keep it from ever answering. The caller owns the reply, which is null if the call
    // failed.
    GVariant* Call(const std::string& path, const char* interface, const char* method,
                   GVariant* parameters) {
        struct Pending {
            GVariant* reply = nullptr;
            bool done = false;
        } pending;
        g_dbus_connection_call(
            bus_, items_.back().first.c_str(), path.c_str(), interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                // A failed or timed out call gives a null reply, but done is set all the same, so
                // the wait ends in either case.
                p->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                p->done = true;
            },
            &pending);
        RunMainLoopUntil([&] { return pending.done; });
        return pending.reply;
    }

    // Reads the property anew over the bus, so a test sees what the item publishes and not what it
    // holds inside. The failure texts match no expected name, so a caller that polls simply tries
    // again.
    std::string ItemText(const char* name) {
        GVariant* reply = Call(items_.back().second, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (reply == nullptr) return "<no answer>";
        GVariant* value = nullptr;
        // Get wraps each value in a variant, unpacked here. Names and labels come as strings, but
        // "Menu" is an object path; both are read by the same GLib call.
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                               ? g_variant_get_string(value, nullptr)
                           : g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "<not text>";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    // The menu's items by label (mnemonic marks dropped).
    std::map<std::string, TrayMenuEntry> Menu() {
        std::map<std::string, TrayMenuEntry> items;
        // The arguments ask for the root item 0, for all levels below it (-1) and, with an empty
        // list of names, for all properties.
        GVariant* reply = Call(ItemText("Menu"), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (reply == nullptr) return items;
        // The reply is a revision number followed by the layout, and the layout is an id, its
        // properties and its children; hence the indexes 1 and 2.
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // Each child is packed in a variant of its own and has to be unpacked before its
            // fields can be read.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            TrayMenuEntry entry;
            GVariant* props = nullptr;
            // The null skips the child's own children, so entries of submenus do not appear in the
            // result.
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
            const gchar* label = nullptr;
            // Entries without a label, such as separators, are left out. The label is borrowed
            // from props, so it is copied into text before props is released.
            if (g_variant_lookup(props, "label", "&s", &label)) {
                // GVariant writes a gboolean, which is an int, so the fields of type bool cannot
                // be filled directly.
                gboolean flag = TRUE;
                if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
                if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
                g_variant_lookup(props, "toggle-state", "i", &entry.toggle);
                std::string text = label;
                // Removes each underscore, not just the first: "_Pause" becomes "Pause". The tests
                // look entries up by this text; of two equal labels the later one stays.
                text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
                items[text] = entry;
            }
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return items;
    }

    void Click(int32_t id) { Event(id, "clicked"); }

    // What the host tells of the menu: "opened", "closed", "clicked".
    void Event(int32_t id, const char* name) {
        // An event carries the item's id, its name, a value and a time, the last two being of no
        // use here. Id 0 is the root, so "opened" with 0 speaks of the whole menu.
        GVariant* reply = Call(ItemText("Menu"), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u));
        if (reply != nullptr) g_variant_unref(reply);
    }

private:
    // GDBus calls a plain function, so the host comes in through the user data given at
    // registration.
    static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto& host = *static_cast<FakeTrayHost*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* name = nullptr;
            // Either form is kept as a bus name with an object path. From the sender ":1.9",
            // "/a/b" gives (":1.9", "/a/b"); the name ":1.9" gives (":1.9",
            // "/StatusNotifierItem").
            g_variant_get(parameters, "(&s)", &name);
            // An item names its object path, or its bus name.
            if (name[0] == '/')
                host.items_.emplace_back(sender, name);
            else
                host.items_.emplace_back(name, "/StatusNotifierItem");
        }
        // Each call has to be answered, or its sender would wait until it times out. Neither
        // method of the watcher returns a value, so the empty reply fits both.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError**, gpointer) {
        // Tells an item that asks that there is a host to show it.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0)
            return g_variant_new_strv(nullptr, 0);
        // What remains is ProtocolVersion, declared as an integer.
        return g_variant_new_int32(0);
    }

    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    // Bus name and object path of each item in the order of registration. Entries are not taken
    // out, so the size counts registrations and the last entry is the item the calls go to.
    std::vector<std::pair<std::string, std::string>> items_;
};

// The host is a member and so is made before SetUp runs, which means the watcher's name is taken
// before a test makes its item. The item is a local of the test and goes before the host does.
class TrayIndicatorSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unlike gtk_init, this reports a missing display instead of ending the program, so the
        // test can be skipped.
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        ASSERT_TRUE(frames_.ok());
    }

    // The item, registered with the host.
    std::unique_ptr<TrayIndicator> MakeTray(TrayVariant variant) {
        // Taken before the item is made, so that the wait below ends with this item's registration
        // and not with an earlier one.
        const size_t before = host_.registrations();
        auto tray = std::make_unique<TrayIndicator>(
            variant, frames_.Path("icons"), frames_.Path("frames"),
            [this](int32_t tag) { clicked_.push_back(tag); }, [] {});
        tray->MakeIndicator();
        // An ASSERT cannot be used in a function that returns a value, so a failure is noted here
        // and the test goes on.
        EXPECT_TRUE(RunMainLoopUntil([&] { return host_.registrations() > before; }));
        return tray;
    }

    // The change reaches the bus only after some turns of the loop, so the name is read again and
    // again until it fits.
    bool IconBecomes(const std::string& name) {
        return RunMainLoopUntil([&] { return host_.ItemText("IconName") == name; });
    }

    FakeTrayHost host_;
    TempFolder frames_{"tray_frames"};
    std::vector<int32_t> clicked_;
};

TEST_F(TrayIndicatorSessionTest, ThePlainItemShowsTheStandardMenuAndItsShareEntries) {
    auto tray = MakeTray(TrayVariant{});
    TrayView view;
    view.menu.core_started = true;
    view.menu.speed = "0 B/s up, 0 B/s down";
    tray->Show(view);
    EXPECT_TRUE(IconBecomes("tray_default"));
    EXPECT_EQ(host_.ItemText("IconThemePath"), frames_.Path("icons"));
    // Each call of Menu asks the item over the bus, so the entries are read once and their ids are
    // used for the clicks below.
    std::map<std::string, TrayMenuEntry> menu = host_.Menu();
    for (const char* label : {"Open Vantrel Vudi", "Share Files...", "Share Folder...",
                              "Pause Syncing", "Help Center", "Quit Vantrel Vudi"})
        EXPECT_EQ(menu.count(label), 1u) << label;
    // "Pause" is the label of the other menu variant; the plain one says "Pause Syncing".
    EXPECT_EQ(menu.count("Pause"), 0u);
    host_.Click(menu["Share Files..."].id);
    host_.Click(menu["Share Folder..."].id);
    EXPECT_TRUE(RunMainLoopUntil([&] { return clicked_.size() == 2; }));
    // The tags arrive in the order of the clicks, which shows that each entry carries its own tag
    // and not its neighbour's.
    EXPECT_EQ(clicked_, (std::vector<int32_t>{kTrayShareFiles, kTrayShareFolder}));
}

// An image that cannot be read also gives false, so a caller that expects no red has to check
// first that the file is there.
bool FramePixelIsRed(const std::string& path, int x, int y) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        // cairo returns a surface even on failure, with the error as its status, and that one has
        // to be destroyed too.
        cairo_surface_destroy(image);
        return false;
    }
    cairo_surface_flush(image);
    // A row takes stride bytes, which may be more than 4 per pixel, so the pixel (11, 7) lies at 7
    // * stride + 44.
    const unsigned char* pixel =
        cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image) + x * 4;
    // ARGB in native order: blue, green, red, alpha.
    const bool red = pixel[2] > 150 && pixel[1] < 80 && pixel[0] < 80 && pixel[3] > 200;
    cairo_surface_destroy(image);
    return red;
}

// Gives the fourth byte of the pixel, its opacity from 0 to 255, or -1 if the image cannot be
// read. The -1 falls below each lower bound the tests use, so a missing image fails them.
int FrameAlphaAt(const std::string& path, int x, int y) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    int alpha = -1;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(image);
        alpha = cairo_image_surface_get_data(
            image)[y * cairo_image_surface_get_stride(image) + x * 4 + 3];
    }
    cairo_surface_destroy(image);
    return alpha;
}

// One item is led through its states: at rest, highlighted, syncing, error, paused and shutting
// down. Its icon is known by name, built from the image, the frame's number and a suffix for badge
// or dimming, and the drawn files are checked beside the names.
TEST_F(TrayIndicatorSessionTest, TheAnimatedItemTurnsOnlyWhileSyncingAndCarriesItsBadge) {
    auto tray = MakeTray(TrayVariant{true, false});
    EXPECT_EQ(host_.ItemText("IconThemePath"), frames_.Path("frames"));
    TrayView view;
    view.menu.core_started = true;
    tray->Show(view);
    EXPECT_TRUE(IconBecomes("vudi-tray_default-0"));
    struct stat info {};
    // The file has to exist for the next check to mean anything: only then does "not red" say that
    // the frame was drawn without a badge.
    EXPECT_EQ(stat(frames_.Path("frames/vudi-tray_default-0.png").c_str(), &info), 0);
    EXPECT_FALSE(FramePixelIsRed(frames_.Path("frames/vudi-tray_default-0.png"), 11, 7));
    // Highlighted while its menu is open (a light appearance): the inverted image.
    host_.Event(0, "opened");
    EXPECT_TRUE(IconBecomes("vudi-tray_default_wh-0"));
    host_.Event(0, "closed");
    EXPECT_TRUE(IconBecomes("vudi-tray_default-0"));

    // Syncing with three notifications: the frames turn, each with badge 3.
    view.icon.syncing = true;
    view.notifications = 3;
    tray->Show(view);
    // The same view shown again must not keep the frames from turning.
    tray->Show(view);
    std::set<std::string> seen;
    EXPECT_TRUE(RunMainLoopUntil([&] {
        const std::string icon = host_.ItemText("IconName");
        // "-badge-3" has 8 characters, so this compares the end of the name. The set keeps each
        // name once, and three different ones show that the frames really move on.
        if (icon.size() > 8 && icon.compare(icon.size() - 8, 8, "-badge-3") == 0) seen.insert(icon);
        return seen.size() >= 3;
    })) << seen.size();
    EXPECT_EQ(host_.ItemText("XAyatanaLabel"), "3");
    for (const std::string& frame : seen) {
        // rfind from position 0 matches only at the start, so this asks whether the name begins
        // with the prefix.
        EXPECT_EQ(frame.rfind("vudi-tray_default-", 0), 0u) << frame;
        EXPECT_TRUE(FramePixelIsRed(frames_.Path("frames/" + frame + ".png"), 11, 7)) << frame;
    }

    // Stopped with an error: back at rest with the "9+" badge, and no more
    // frames come.
    view.icon.syncing = false;
    view.icon.error = true;
    // With no notifications left, the badge that follows can come only from the error.
    view.notifications = 0;
    tray->Show(view);
    EXPECT_TRUE(IconBecomes("vudi-tray_default-0-badge-9up"));
    // Four frame times are enough for a turning item to change its name, so an unchanged name
    // means that the animation has stopped.
    RunMainLoopFor(4 * AnimatedTrayItem::kFrameMs);
    EXPECT_EQ(host_.ItemText("IconName"), "vudi-tray_default-0-badge-9up");
    EXPECT_EQ(tray->IconName(), "vudi-tray_default-0-badge-9up");

    view.icon.error = false;
    view.icon.paused = true;
    tray->Show(view);
    EXPECT_TRUE(IconBecomes("vudi-tray_paused-0"));
    // The same pixel is checked again once the image is dimmed; being nearly opaque here, it shows
    // there how far the opacity fell.
    EXPECT_GT(FrameAlphaAt(frames_.Path("frames/vudi-tray_paused-0.png"), 8, 12), 200);

    // While the core goes away the image fades to 0.3.
    view.shutting_down = true;
    tray->Show(view);
    EXPECT_TRUE(IconBecomes("vudi-tray_paused-0-dim"));
    const int faded = FrameAlphaAt(frames_.Path("frames/vudi-tray_paused-0-dim.png"), 8, 12);
    // An opaque pixel of 255 at 0.3 comes to about 76, which lies between the two bounds.
    EXPECT_GT(faded, 60);
    EXPECT_LT(faded, 100);
}

// Both activity lines and the state line are in the menu the whole time; what changes is which of
// them are visible. The test therefore reads the visible flag instead of looking for missing
// labels.
TEST_F(TrayIndicatorSessionTest, TheHalvernMenuShowsActivityWhileActiveAndItsStateOtherwise) {
    auto tray = MakeTray(TrayVariant{false, true});
    TrayView view;
    view.menu.core_started = true;
    view.halvern.activity_up = "Up 5 kB/s";
    view.halvern.activity_down = "Down 7 kB/s";
    view.halvern.activity_state = "Up to date";
    tray->Show(view);
    std::map<std::string, TrayMenuEntry> menu;
    // The menu follows Show only after some turns of the loop, so it is read afresh on each try.
    // The last reading stays in menu for the checks that follow.
    ASSERT_TRUE(RunMainLoopUntil([&] {
        menu = host_.Menu();
        return menu.count("Up to date") == 1;
    }));
    EXPECT_TRUE(menu["Up to date"].visible);
    EXPECT_FALSE(menu["Up to date"].enabled) << "a status line only shows";
    // A label that is missing would give a default entry, which counts as visible, so these checks
    // also fail if the line is not there at all.
    EXPECT_FALSE(menu["Up 5 kB/s"].visible);
    EXPECT_FALSE(menu["Down 7 kB/s"].visible);
    EXPECT_TRUE(menu["Pause"].visible);
    EXPECT_EQ(menu.count("Pause Syncing"), 0u);
    EXPECT_EQ(menu.count("Share Files..."), 0u);
    EXPECT_EQ(menu.count("Help Center"), 0u);

    // An active transfer swaps the lines: up and down appear and the state goes. The error has a
    // line of its own and shows beside them.
    view.halvern.has_active_transfer = true;
    view.halvern.error = "Disk is full";
    view.halvern.paused_from_ui = false;
    tray->Show(view);
    ASSERT_TRUE(RunMainLoopUntil([&] {
        menu = host_.Menu();
        return menu["Up 5 kB/s"].visible && menu.count("Disk is full") == 1;
    }));
    EXPECT_TRUE(menu["Down 7 kB/s"].visible);
    EXPECT_FALSE(menu["Up to date"].visible);
    EXPECT_TRUE(menu["Disk is full"].visible);

    // Its pause, open and quit items do what the standard ones do.
    host_.Click(menu["Pause"].id);
    host_.Click(menu["Quit Vantrel Vudi"].id);
    EXPECT_TRUE(RunMainLoopUntil([&] { return clicked_.size() == 2; }));
    // These are the tags for pause and quit in the order of the clicks, so the other variant's
    // labels lead to the shared actions.
    EXPECT_EQ(clicked_, (std::vector<int32_t>{kTrayPause, kTrayQuit}));

    view.halvern.paused_from_ui = true;
    view.halvern.paused = true;
    tray->Show(view);
    // The label stays "Pause" while paused, so only the check mark tells: a toggle state of 1
    // means checked.
    ASSERT_TRUE(RunMainLoopUntil([&] { return host_.Menu()["Pause"].toggle == 1; }));
}

}  // namespace
