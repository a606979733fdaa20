/*
 * Keeps a tray icon, its menu and its notification label in step with the latest TrayView. The
 * menu is built with the object, while the indicator comes later through MakeIndicator, which
 * replays the last view. Each view passes through Show, which updates the menu widgets and then
 * either sets a named icon or feeds the animation state, whose frames are drawn as PNG files and
 * handed over by name. A GLib timer turns the frames while the animation runs. Menu clicks travel
 * back to the item handler as tags.
 */
#include "sync/desktop/gtk/tray_indicator.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <math.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "sync/logging/pnlog.h"

namespace {

constexpr int kTrayFrameSize = 24;

// The Halvern menu's own items do what the standard ones do.
int32_t StandardTrayTag(int32_t tag) {
    switch (tag) {
        case kHalvernOpen:
            return kTrayOpen;
        case kHalvernPause:
            return kTrayPause;
        case kHalvernQuit:
            return kTrayQuit;
        default:
            return tag;
    }
}

bool IsTrayCheckItem(int32_t tag) {
    return tag == kTrayPause || tag == kHalvernPause;
}

// Gives the text for the red circle: "badge-3" gives "3", "badge-9up" gives "9+", and a name
// without the prefix gives an empty string, which leaves the circle out.
std::string TrayBadgeText(const std::string& badge) {
    if (badge == "badge-9up") return "9+";
    const std::string prefix = "badge-";
    return badge.rfind(prefix, 0) == 0 ? badge.substr(prefix.size()) : std::string();
}

}  // namespace

// Paints the image into a group first, so the opacity applies once to the finished shape and the
// overlap of arrow line and head does not show through. The badge is added afterwards and keeps
// full strength even when the image is dimmed. Returns false when the PNG could not be written.
bool DrawTrayFrame(const std::string& image, int32_t degrees, const std::string& badge,
                   double opacity, const std::string& path) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTrayFrameSize, kTrayFrameSize);
    cairo_t* cr = cairo_create(surface);
    cairo_push_group(cr);
    // The length test keeps size() - 3 from wrapping round on shorter names.
    const bool light = image.size() > 3 && image.compare(image.size() - 3, 3, "_wh") == 0;
    const double shade = light ? 1.0 : 0.2;
    cairo_set_source_rgb(cr, shade, shade, shade);
    const double centre = kTrayFrameSize / 2.0;
    if (image.rfind("tray_paused", 0) == 0) {
        cairo_rectangle(cr, centre - 5, centre - 6, 3.5, 12);
        cairo_rectangle(cr, centre + 1.5, centre - 6, 3.5, 12);
        cairo_fill(cr);
    } else {
        // Two arrows chasing each other round the centre, turned as the
        // frame says (counter-clockwise).
        cairo_translate(cr, centre, centre);
        // Cairo's positive angles turn clockwise because y grows downwards, hence the minus sign.
        cairo_rotate(cr, -degrees * M_PI / 180.0);
        cairo_set_line_width(cr, 2.5);
        for (int half = 0; half < 2; ++half) {
            const double start = half * M_PI;
            cairo_new_path(cr);
            // For the first half the line runs from 0.3 to about 2.64 radians and the head from
            // 2.49 to its tip at 2.94, so the two overlap. The second half is the same shape
            // turned by pi.
            cairo_arc(cr, 0, 0, 7, start + 0.3, start + M_PI - 0.5);
            cairo_stroke(cr);
            const double tip = start + M_PI - 0.2;
            cairo_move_to(cr, 7 * cos(tip), 7 * sin(tip));
            cairo_line_to(cr, 10 * cos(tip - 0.45), 10 * sin(tip - 0.45));
            cairo_line_to(cr, 4 * cos(tip - 0.45), 4 * sin(tip - 0.45));
            cairo_close_path(cr);
            cairo_fill(cr);
        }
        cairo_identity_matrix(cr);
    }
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity);
    const std::string text = TrayBadgeText(badge);
    if (!text.empty()) {
        cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
        cairo_arc(cr, kTrayFrameSize - 7, 7, 7, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 9);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text.c_str(), &extents);
        // Centres the inked box of the text, not its origin, on the circle at (17, 7): subtracting
        // the bearing puts the ink's left edge at 17 minus half its width.
        cairo_move_to(cr, kTrayFrameSize - 7 - extents.width / 2 - extents.x_bearing,
                      7 - extents.height / 2 - extents.y_bearing);
        cairo_show_text(cr, text.c_str());
    }
    cairo_destroy(cr);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

TrayIndicator::TrayIndicator(TrayVariant variant, std::string icon_folder, std::string frame_folder,
                             ItemHandler on_item, std::function<void()> on_open)
    : variant_(variant),
      icon_folder_(std::move(icon_folder)),
      frame_folder_(std::move(frame_folder)),
      on_item_(std::move(on_item)),
      on_open_(std::move(on_open)) {
    // The folder has to exist before BuildMenu, whose first Show may already write a frame into
    // it.
    if (variant_.animate) g_mkdir_with_parents(frame_folder_.c_str(), 0700);
    BuildMenu();
}

TrayIndicator::~TrayIndicator() {
    // The timer holds a bare pointer to this object, so it has to stop before the members it uses
    // go.
    if (frame_timer_ != 0) g_source_remove(frame_timer_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
}

// Creates one widget for each item of the default state, with empty labels that the closing Show
// fills in. The set of widgets is fixed from here on: ShowItem passes over a tag that had no item
// at this point.
void TrayIndicator::BuildMenu() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    const std::vector<TrayItem> items = variant_.halvern ? HalvernTrayMenuItems(HalvernTrayState{})
                                                         : TrayMenuItems(TrayMenuState{});
    for (const TrayItem& item : items) {
        GtkWidget* widget = item.separator              ? gtk_separator_menu_item_new()
                            : IsTrayCheckItem(item.tag) ? gtk_check_menu_item_new_with_label("")
                                                        : gtk_menu_item_new_with_label("");
        g_object_set_data(G_OBJECT(widget), "tray-tag", GINT_TO_POINTER(item.tag));
        if (!item.separator)
            g_signal_connect(widget, "activate", G_CALLBACK(&TrayIndicator::OnActivate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        gtk_widget_show(widget);
        items_[item.tag] = widget;
    }
    Show(TrayView{});
}

// GTK emits "activate" also when code changes a check item's tick. Without the refreshing_ test, a
// Show that ticks the pause item would reach the handler as if the user had clicked it.
void TrayIndicator::OnActivate(GtkWidget* widget, void* self) {
    auto& tray = *static_cast<TrayIndicator*>(self);
    if (tray.refreshing_ || !tray.on_item_) return;
    tray.on_item_(
        StandardTrayTag(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "tray-tag"))));
}

void TrayIndicator::MakeIndicator() {
    if (indicator_ != nullptr) return;
    const std::string& folder = variant_.animate ? frame_folder_ : icon_folder_;
    indicator_ = app_indicator_new_with_path(
        "vudi", "tray_default", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    app_indicator_set_title(indicator_, "Vantrel Vudi");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The tray host opens the menu over D-Bus; the menu's root on the bus
    // says when (the Shift key held then shows the debug switch).
    GObject* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    GObject* root = nullptr;
    if (server != nullptr) g_object_get(server, "root-node", &root, nullptr);
    if (root != nullptr) {
        g_signal_connect(root, "about-to-show",
                         G_CALLBACK(+[](GObject*, gpointer data) -> gboolean {
                             auto& tray = *static_cast<TrayIndicator*>(data);
                             if (tray.on_open_) tray.on_open_();
                             return FALSE;
                         }),
                         this);
        // The tray host says when the menu opens and closes: the animated
        // item shows itself highlighted meanwhile.
        g_signal_connect(root, "event",
                         G_CALLBACK(+[](GObject*, const gchar* name, GVariant*, guint,
                                        gpointer data) -> gboolean {
                             auto& tray = *static_cast<TrayIndicator*>(data);
                             const std::string event = name != nullptr ? name : "";
                             if (event == "opened" || event == "closed")
                                 tray.SetMenuOpen(event == "opened");
                             return FALSE;
                         }),
                         this);
        g_object_unref(root);
    } else {
        LogAlways(
            "Desktop: the tray menu cannot tell when it opens; the debug switch stays hidden");
    }
    if (server != nullptr) g_object_unref(server);
    // Until now SetIcon only noted the name, having no indicator to give it to. Clearing it makes
    // the replayed icon count as changed, so it goes out instead of being skipped.
    icon_.clear();
    label_.clear();
    Show(last_);
}

void TrayIndicator::SetMenuOpen(bool open) {
    // The variant without animation only records the highlight; its icon stays as it is.
    animated_.SetHighlight(open);
    if (variant_.animate) ShowAnimatedIcon();
}

void TrayIndicator::ShowItem(const TrayItem& item) {
    auto found = items_.find(item.tag);
    if (found == items_.end()) return;
    GtkWidget* widget = found->second;
    // Only what changed: every change goes out to the tray host.
    if (gtk_widget_get_visible(widget) != static_cast<gboolean>(item.visible))
        gtk_widget_set_visible(widget, item.visible);
    if (item.separator) return;
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (label == nullptr || item.title != label)
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.title.c_str());
    if (gtk_widget_get_sensitive(widget) != static_cast<gboolean>(item.enabled))
        gtk_widget_set_sensitive(widget, item.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(widget) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(
                                              widget)) != static_cast<gboolean>(item.checked))
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
}

// MakeIndicator passes last_ itself, so view may refer to the very member assigned here. Without
// an indicator the menu and the icon's name are still brought up to date, and only the label is
// left out.
void TrayIndicator::Show(const TrayView& view) {
    last_ = view;
    refreshing_ = true;
    if (variant_.halvern) {
        for (TrayItem item : HalvernTrayMenuItems(view.halvern)) {
            // Until the core has started only quitting can be used.
            if (item.tag == kHalvernOpen || item.tag == kHalvernPause)
                item.enabled = view.menu.core_started;
            ShowItem(item);
        }
    } else {
        for (const TrayItem& item : TrayMenuItems(view.menu)) ShowItem(item);
    }
    refreshing_ = false;
    if (variant_.animate) {
        dimmed_ = view.shutting_down;
        animated_.SetPaused(view.icon.paused);
        animated_.SetError(view.icon.error);
        animated_.SetWarning(view.icon.warning);
        animated_.SetNotificationsCount(view.notifications);
        animated_.SetSyncing(view.icon.syncing);
        // A non-zero frame_timer_ means the timer is running, so repeated views do not start a
        // second one. Stopping it here resets the angle, and the still image is then shown at 0
        // degrees.
        if (animated_.turning() && frame_timer_ == 0) {
            frame_timer_ = g_timeout_add(AnimatedTrayItem::kFrameMs, &TrayIndicator::OnFrame, this);
        } else if (!animated_.turning() && frame_timer_ != 0) {
            g_source_remove(frame_timer_);
            frame_timer_ = 0;
            degrees_ = 0;
        }
        ShowAnimatedIcon();
    } else {
        SetIcon(TrayIconName(view.icon, false));
    }
    if (indicator_ == nullptr) return;
    // The count of waiting notifications beside the item.
    const std::string label = view.notifications > 0 ? std::to_string(view.notifications) : "";
    // With 3 waiting the label is "3", with none it is empty. An unchanged label is not sent
    // again.
    if (label != label_) {
        label_ = label;
        app_indicator_set_label(indicator_, label.c_str(), "");
    }
}

int TrayIndicator::OnFrame(void* self) {
    auto& tray = *static_cast<TrayIndicator*>(self);
    if (!tray.animated_.turning()) {
        // Returning G_SOURCE_REMOVE ends the source, so its id is cleared first; otherwise Show or
        // the destructor would later remove an id that no longer exists.
        tray.frame_timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    tray.degrees_ = tray.animated_.NextFrameDegrees();
    tray.ShowAnimatedIcon();
    return G_SOURCE_CONTINUE;
}

// Uses the frame folder as a cache keyed by file name: a file already there is shown as it is, and
// drawing happens only when stat fails. Whatever alters the picture therefore has to be part of
// the name. An image "tray_paused" at 0 degrees with "badge-3", dimmed, becomes
// "vudi-tray_paused-0-badge-3-dim". A part left out would bring up an older picture, and SetIcon,
// which compares names, would skip the change.
void TrayIndicator::ShowAnimatedIcon() {
    const std::string image = animated_.ImageName();
    const std::string badge = animated_.BadgeName();
    std::string name = "vudi-" + image + "-" + std::to_string(degrees_);
    if (!badge.empty()) name += "-" + badge;
    // A disabled item's image shows at 0.3.
    if (dimmed_) name += "-dim";
    const std::string path = frame_folder_ + "/" + name + ".png";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 &&
        !DrawTrayFrame(image, degrees_, badge, dimmed_ ? 0.3 : 1.0, path)) {
        LogAlways("Desktop: the tray's frame could not be drawn; the plain icon shows");
        name = image;
    }
    SetIcon(name);
}

// Sends only a changed name to the indicator; before there is one, the name is just remembered.
void TrayIndicator::SetIcon(const std::string& name) {
    if (name == icon_ || indicator_ == nullptr) {
        if (indicator_ == nullptr) icon_ = name;
        return;
    }
    icon_ = name;
    app_indicator_set_icon_full(indicator_, name.c_str(), name.c_str());
}
