// Runs before the web view tests (see dialogs_session_test.cc).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/desktop/gtk/main_menu_bar.h"

namespace {

// One entry of the menu, flattened out of its section. The section's index is kept so that a test
// can tell where a separator falls, and tag stays 0 for an item that carries no tag.
struct ShownMenuItem {
    int32_t tag = 0;
    std::string label;
    std::string action;
    int section = 0;
};

// The first menu of the bar as a reader of the model sees it.
std::vector<ShownMenuItem> ShownAppMenu(GMenuModel* bar, int32_t* tag) {
    std::vector<ShownMenuItem> shown;
    // The out value is written only when item 0 has the attribute as a 32-bit integer; otherwise
    // the caller's tag keeps what it held, so callers set it to 0 first.
    g_menu_model_get_item_attribute(bar, 0, "x-vudi-tag", "i", tag);
    // Each link comes back as a new reference or as null, hence the null tests in both loop
    // conditions and the matching unref after each loop.
    GMenuModel* app = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
    for (int s = 0; app != nullptr && s < g_menu_model_get_n_items(app); ++s) {
        GMenuModel* section = g_menu_model_get_item_link(app, s, G_MENU_LINK_SECTION);
        for (int i = 0; section != nullptr && i < g_menu_model_get_n_items(section); ++i) {
            ShownMenuItem item;
            item.section = s;
            gchar* text = nullptr;
            // The "s" format hands over a copy that belongs to this function. When the attribute
            // is missing, text stays null and g_free accepts that.
            if (g_menu_model_get_item_attribute(section, i, "label", "s", &text)) item.label = text;
            g_free(text);
            // Without this reset, an item without an action would leave text pointing at the freed
            // label, and the next g_free would free it twice.
            text = nullptr;
            if (g_menu_model_get_item_attribute(section, i, "action", "s", &text))
                item.action = text;
            g_free(text);
            g_menu_model_get_item_attribute(section, i, "x-vudi-tag", "i", &item.tag);
            shown.push_back(item);
        }
        if (section != nullptr) g_object_unref(section);
    }
    if (app != nullptr) g_object_unref(app);
    return shown;
}

class MainMenuBarTest : public ::testing::Test {
protected:
    // A skip or a failed assertion in here keeps the test body from running, so the bodies may use
    // application_ without checking it.
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        // One registered application for the suite, as the program has one:
        // a second one's objects would meet the first's on the bus.
        static GtkApplication* shared = [] {
            // The lambda runs once, at the first test; later tests get the same pointer. A failed
            // registration is remembered as null, so the assertion below then fails for each test
            // of the suite.
            GtkApplication* made =
                gtk_application_new("com.vantrel.VudiMenuTest", G_APPLICATION_NON_UNIQUE);
            return g_application_register(G_APPLICATION(made), nullptr, nullptr) ? made : nullptr;
        }();
        ASSERT_NE(shared, nullptr);
        application_ = shared;
        // The callbacks capture the fixture, so it has to outlive the bar given them. It does,
        // because each bar is made inside a test body and is gone before the fixture is.
        actions_.open = [this] { calls_.push_back("open"); };
        actions_.preferences = [this] { calls_.push_back("preferences"); };
        actions_.help = [this] { calls_.push_back("help"); };
        actions_.choose_config = [this] { calls_.push_back("choose-config"); };
        actions_.quit = [this] { calls_.push_back("quit"); };
        // Getter and setter share debug_, so a switch made through the menu is what the menu reads
        // back.
        actions_.debug_logging_enabled = [this] { return debug_; };
        actions_.set_debug_logging = [this](bool on) { debug_ = on; };
    }

    GtkApplication* application_ = nullptr;
    MainMenuActions actions_;
    std::vector<std::string> calls_;
    bool debug_ = false;
};

TEST_F(MainMenuBarTest, TheStandardMenuCarriesTheDebugSwitchAndRetitlesIt) {
    // Held by pointer so that the test can destroy the bar midway and look at what the application
    // still has. The reference below is dead after that reset.
    auto made = std::make_unique<MainMenuBar>(application_, false, actions_);
    MainMenuBar& bar = *made;
    EXPECT_EQ(gtk_application_get_menubar(application_), G_MENU_MODEL(bar.model()));
    int32_t tag = 0;
    std::vector<ShownMenuItem> items = ShownAppMenu(G_MENU_MODEL(bar.model()), &tag);
    EXPECT_EQ(tag, kMainMenuApp);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].label, "Open Vantrel Vudi");
    EXPECT_EQ(items[1].tag, kMainMenuHidden);
    EXPECT_EQ(items[2].label, "Help Center");
    EXPECT_EQ(items[3].label, "Choose Configuration...");
    // Sections are drawn with a separator between them, so a higher section index than that of
    // "Help Center" stands for the line between the two items.
    EXPECT_GT(items[3].section, items[2].section) << "a separator before the configuration";
    EXPECT_EQ(items[4].label, "Enable Debug Logging");
    EXPECT_EQ(items[4].action, "app.debug-logging");
    EXPECT_EQ(items[5].label, "Quit Vantrel Vudi");

    // The action is activated through the application, by its name without the "app." prefix that
    // the menu model uses.
    g_action_group_activate_action(G_ACTION_GROUP(application_), "debug-logging", nullptr);
    EXPECT_TRUE(debug_);
    // ShownAppMenu returns copies, so the model has to be read again to see the new label.
    items = ShownAppMenu(G_MENU_MODEL(bar.model()), &tag);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[4].label, "Disable Debug Logging");
    for (const char* action : {"open", "preferences", "help", "choose-config", "quit"})
        g_action_group_activate_action(G_ACTION_GROUP(application_), action, nullptr);
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"open", "preferences", "help", "choose-config", "quit"}));
    // Gone, it leaves neither its bar nor its actions behind.
    made.reset();
    EXPECT_EQ(gtk_application_get_menubar(application_), nullptr);
    EXPECT_FALSE(g_action_group_has_action(G_ACTION_GROUP(application_), "open"));
}

// With true as the second argument the six items of the standard menu come down to four: the one
// tagged kMainMenuHidden and the debug switch are both absent from the model.
TEST_F(MainMenuBarTest, TheHalvernMenuHidesItsTaggedItemAndHasNoDebugSwitch) {
    MainMenuBar bar(application_, true, actions_);
    int32_t tag = 0;
    const std::vector<ShownMenuItem> items = ShownAppMenu(G_MENU_MODEL(bar.model()), &tag);
    std::vector<std::string> labels;
    for (const ShownMenuItem& item : items) {
        EXPECT_NE(item.tag, kMainMenuHidden);
        labels.push_back(item.label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Vantrel Vudi", "Help Center",
                                                "Choose Configuration...", "Quit Vantrel Vudi"}));
}

}  // namespace
