/*
 * Builds the menubar model and registers the actions its items trigger. Activating an item runs
 * Activate, which calls the matching callback of MainMenuActions if one is set. Refresh rebuilds
 * the app submenu in place, so the model handed to the application stays the same object while its
 * items change.
 */
#include "sync/desktop/gtk/main_menu_bar.h"

#include <gtk/gtk.h>

#include <string>

namespace {

// These must match the names tested in Activate and those MainMenuAppItems gives its items; an
// item whose action is not registered cannot be activated.
constexpr const char* kMainMenuActionNames[] = {"open",          "preferences",   "help",
                                                "choose-config", "debug-logging", "quit"};

// The menu's own mark of an item, for whoever reads the model.
constexpr const char* kMainMenuTagAttribute = "x-vudi-tag";

}  // namespace

// The application is not referenced here, and the destructor still uses it, so it must outlive
// this object.
MainMenuBar::MainMenuBar(GtkApplication* application, bool halvern, MainMenuActions actions)
    : application_(application), halvern_(halvern), actions_(std::move(actions)) {
    for (const char* name : kMainMenuActionNames) {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        g_signal_connect(
            action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                static_cast<MainMenuBar*>(self)->Activate(g_action_get_name(G_ACTION(a)));
            }),
            this);
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
        g_object_unref(action);
    }
    bar_ = g_menu_new();
    app_menu_ = g_menu_new();
    GMenuItem* app = g_menu_item_new_submenu(MainMenuTitle().c_str(), G_MENU_MODEL(app_menu_));
    g_menu_item_set_attribute(app, kMainMenuTagAttribute, "i", static_cast<gint32>(kMainMenuApp));
    g_menu_append_item(bar_, app);
    g_object_unref(app);
    Refresh();
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar_));
}

MainMenuBar::~MainMenuBar() {
    // Another menubar may have been set since; that one is left in place.
    if (gtk_application_get_menubar(application_) == G_MENU_MODEL(bar_))
        gtk_application_set_menubar(application_, nullptr);
    for (const char* name : kMainMenuActionNames)
        g_action_map_remove_action(G_ACTION_MAP(application_), name);
    g_object_unref(app_menu_);
    g_object_unref(bar_);
}

void MainMenuBar::Refresh() {
    const bool debug = actions_.debug_logging_enabled && actions_.debug_logging_enabled();
    g_menu_remove_all(app_menu_);
    GMenu* section = g_menu_new();
    for (const MainMenuItem& item : MainMenuAppItems(halvern_, debug)) {
        // A GMenu shows separators between sections, so a separator ends the current section. With
        // nothing in it yet, the flag is ignored and no empty section appears.
        if (item.after_separator && g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
            g_menu_append_section(app_menu_, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        }
        const std::string detailed = "app." + item.action;
        GMenuItem* entry = g_menu_item_new(item.title.c_str(), detailed.c_str());
        g_menu_item_set_attribute(entry, kMainMenuTagAttribute, "i", item.tag);
        g_menu_append_item(section, entry);
        g_object_unref(entry);
    }
    // The last section has no separator after it to close it, so it is added here.
    g_menu_append_section(app_menu_, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
}

void MainMenuBar::Activate(const char* action) {
    const std::string name = action;
    if (name == "open" && actions_.open) actions_.open();
    if (name == "preferences" && actions_.preferences) actions_.preferences();
    if (name == "help" && actions_.help) actions_.help();
    if (name == "choose-config" && actions_.choose_config) actions_.choose_config();
    if (name == "quit" && actions_.quit) actions_.quit();
    if (name == "debug-logging" && actions_.set_debug_logging) {
        // Read before switching: with logging off this is false, true is passed on, and Refresh
        // then asks again to build the new title.
        const bool enabled = actions_.debug_logging_enabled && actions_.debug_logging_enabled();
        actions_.set_debug_logging(!enabled);
        Refresh();
    }
}
