// The tray item as the session's tray host shows it: an AppIndicator with
// its GtkMenu, drawn from what TrayMenuItems, HalvernTrayMenuItems and
// AnimatedTrayItem describe. The variant picks the plain or the animated
// item (frames drawn with cairo into a folder of their own, with the badge)
// and the standard or the Halvern edition's menu; the plain pair is the
// default. A click on an item is handed on by its tag; the Halvern menu's
// open, pause and quit items are handed on as the standard ones.
//
// Threads: the GTK main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sync/desktop/tray_menu.h"
#include "sync/desktop/tray_variants.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

// What the tray shows, read from the core's status.
struct TrayView {
    TrayMenuState menu;
    HalvernTrayState halvern;
    TrayIconState icon;
    int64_t notifications = 0;
    // The core is going away: the animated item's image fades.
    bool shutting_down = false;
};

class TrayIndicator {
public:
    using ItemHandler = std::function<void(int32_t tag)>;

    // `icon_folder` holds the plain item's icons; `frame_folder` is where
    // the animated item's frames are drawn (made 0700 when missing).
    // `on_open` runs as the menu is about to open, before it is refreshed.
    TrayIndicator(TrayVariant variant, std::string icon_folder, std::string frame_folder,
                  ItemHandler on_item, std::function<void()> on_open);
    ~TrayIndicator();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    // The item itself, once the session has a tray host.
    void MakeIndicator();
    bool has_indicator() const { return indicator_ != nullptr; }
    const TrayVariant& variant() const { return variant_; }

    void Show(const TrayView& view);
    // The name of the icon shown now (a frame's for the animated item).
    std::string IconName() const { return icon_; }

private:
    void BuildMenu();
    void ShowItem(const TrayItem& item);
    void ShowAnimatedIcon();
    void SetMenuOpen(bool open);
    void SetIcon(const std::string& name);
    static int OnFrame(void* self);
    static void OnActivate(GtkWidget* widget, void* self);

    TrayVariant variant_;
    std::string icon_folder_;
    std::string frame_folder_;
    ItemHandler on_item_;
    std::function<void()> on_open_;
    GtkWidget* menu_ = nullptr;
    std::map<int32_t, GtkWidget*> items_;
    AppIndicator* indicator_ = nullptr;
    bool refreshing_ = false;
    std::string icon_;
    std::string label_;
    AnimatedTrayItem animated_;
    int32_t degrees_ = 0;
    bool dimmed_ = false;
    unsigned int frame_timer_ = 0;
    TrayView last_;
};

// Draws one frame of the animated item: its image turned by `degrees` (at
// `opacity`), the badge in its corner; false when the file cannot be written.
bool DrawTrayFrame(const std::string& image, int32_t degrees, const std::string& badge,
                   double opacity, const std::string& path);
