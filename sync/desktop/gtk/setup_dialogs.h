// The two set-up dialogs as GTK dialogs, each built from an interface
// description of its own name: "ChooseConfigDialog" gives a managed agent
// without configuration its "sync.conf"; "VantrelUpgradeWarningDialog" moves
// the former application's settings folder once the user agreed to the
// terms. Both run modally on the main thread; the migration's work runs on a
// thread of its own and reports back through the main loop.
//
// Threads: the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _GtkBuilder GtkBuilder;
typedef struct _GtkWidget GtkWidget;

struct SetupDialogHooks {
    // A file chooser ("conf,json", one file) and a folder chooser: empty
    // when cancelled.
    std::function<std::string()> choose_file;
    std::function<std::string()> choose_folder;
    std::function<void(const std::string& url)> open_url;
};

class ChooseConfigDialog {
public:
    ChooseConfigDialog(std::string storage_folder, SetupDialogHooks hooks);
    ~ChooseConfigDialog();
    ChooseConfigDialog(const ChooseConfigDialog&) = delete;
    ChooseConfigDialog& operator=(const ChooseConfigDialog&) = delete;

    // Shows the dialog and waits for its end; true when it succeeded, and
    // then `on_success` ran (the caller relaunches the program).
    static bool ShowModal(const std::string& storage_folder, SetupDialogHooks hooks,
                          const std::function<void()>& on_success);

    // For driving it: shows it without waiting; done() once it ended.
    void Show();
    bool done() const { return done_; }
    bool result() const { return result_; }
    // A widget of the description by its id ("ok", "editor", ...).
    GtkWidget* Widget(const char* id) const;
    // The alert open over the dialog, or null.
    GtkWidget* alert() const { return alert_; }

private:
    static void OnOk(GtkWidget*, void* self);
    static void OnCancel(GtkWidget*, void* self);
    static void OnChooseFile(GtkWidget*, void* self);
    static void OnChooseStoragePath(GtkWidget*, void* self);
    static void OnUseFromClipboard(GtkWidget*, void* self);
    static void OnHelp(GtkWidget*, void* self);
    static void OnPageSwitched(GtkWidget*, GtkWidget* page, unsigned number, void* self);
    static int OnDelete(GtkWidget*, void*, void* self);
    void ShowError(const std::string& message, const std::string& detail);
    void Finish(bool result);

    std::string storage_folder_;
    SetupDialogHooks hooks_;
    GtkBuilder* builder_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* alert_ = nullptr;
    bool done_ = false;
    bool result_ = false;
};

class UpgradeWarningDialog {
public:
    // `migrate` runs on a thread of its own: true when the migration
    // completed.
    using Migrate = std::function<bool(const std::string& former, const std::string& current)>;

    UpgradeWarningDialog(std::string former_storage, std::string new_storage, Migrate migrate,
                         SetupDialogHooks hooks = {});
    ~UpgradeWarningDialog();
    UpgradeWarningDialog(const UpgradeWarningDialog&) = delete;
    UpgradeWarningDialog& operator=(const UpgradeWarningDialog&) = delete;

    // Shows it and waits; true when the migration completed.
    static bool DoUpgrade(const std::string& former_storage, const std::string& new_storage,
                          Migrate migrate);

    void Show();
    bool done() const { return done_; }
    bool result() const { return result_; }
    bool upgrading() const { return upgrading_; }
    GtkWidget* Widget(const char* id) const;
    GtkWidget* window() const { return window_; }

private:
    static void OnOk(GtkWidget*, void* self);
    static void OnCancel(GtkWidget*, void* self);
    static void OnAgree(GtkWidget*, void* self);
    static int OnDelete(GtkWidget*, void*, void* self);
    static int OnFinished(void* data);
    void Finished(bool result);

    std::string former_;
    std::string current_;
    Migrate migrate_;
    SetupDialogHooks hooks_;
    GtkBuilder* builder_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool done_ = false;
    bool result_ = false;
    bool upgrading_ = false;
    std::thread worker_;
    // The dialog may go before the migration ends: its report then does
    // nothing.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The maker's help site, where the dialogs' links lead.
constexpr const char* kHelpSite = "https://help.vantrel.com";
