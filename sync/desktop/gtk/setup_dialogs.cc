/*
 * Runs two setup dialogs built from the interface descriptions below: one applies a chosen
 * configuration, the other moves settings after the user agrees. ShowModal and DoUpgrade put the
 * dialog on the stack, show it and turn the main loop in RunUntil until a handler sets done_, then
 * return result_. Handlers receive the dialog as plain user data, so the windows are destroyed
 * with it and not before. The upgrade runs its move on a worker thread, which reports back through
 * an idle callback; widgets are touched on the main thread.
 */
#include "sync/desktop/gtk/setup_dialogs.h"

#include <gtk/gtk.h>

#include <utility>

#include "sync/desktop/config_dialogs.h"
#include "sync/desktop/gtk/builder_translation.h"
#include "sync/logging/pnlog.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

// "ChooseConfigDialog": three pages told apart by their names.
constexpr const char* kChooseConfigUi = R"(<interface>
  <object class="GtkWindow" id="window">
    <property name="title">Choose configuration</property>
    <property name="modal">True</property>
    <property name="default-width">560</property>
    <property name="default-height">420</property>
    <child>
      <object class="GtkBox">
        <property name="orientation">vertical</property>
        <property name="spacing">8</property>
        <property name="border-width">12</property>
        <child>
          <object class="GtkNotebook" id="tabs">
            <property name="vexpand">True</property>
            <child>
              <object class="GtkGrid" id="console">
                <property name="name">console</property>
                <property name="row-spacing">6</property>
                <property name="column-spacing">6</property>
                <property name="border-width">8</property>
                <child><object class="GtkLabel"><property name="label">Server address</property></object>
                  <packing><property name="left-attach">0</property><property name="top-attach">0</property></packing></child>
                <child><object class="GtkEntry" id="server_ip"><property name="hexpand">True</property></object>
                  <packing><property name="left-attach">1</property><property name="top-attach">0</property></packing></child>
                <child><object class="GtkLabel"><property name="label">Port</property></object>
                  <packing><property name="left-attach">0</property><property name="top-attach">1</property></packing></child>
                <child><object class="GtkEntry" id="server_port"/>
                  <packing><property name="left-attach">1</property><property name="top-attach">1</property></packing></child>
                <child><object class="GtkLabel"><property name="label">Token</property></object>
                  <packing><property name="left-attach">0</property><property name="top-attach">2</property></packing></child>
                <child><object class="GtkEntry" id="token"><property name="visibility">False</property></object>
                  <packing><property name="left-attach">1</property><property name="top-attach">2</property></packing></child>
                <child><object class="GtkLabel"><property name="label">Fingerprint</property></object>
                  <packing><property name="left-attach">0</property><property name="top-attach">3</property></packing></child>
                <child><object class="GtkEntry" id="fingerprint"/>
                  <packing><property name="left-attach">1</property><property name="top-attach">3</property></packing></child>
                <child><object class="GtkLabel"><property name="label">Storage folder</property></object>
                  <packing><property name="left-attach">0</property><property name="top-attach">4</property></packing></child>
                <child><object class="GtkEntry" id="storage_path"/>
                  <packing><property name="left-attach">1</property><property name="top-attach">4</property></packing></child>
                <child><object class="GtkButton" id="choose_storage"><property name="label">Choose...</property></object>
                  <packing><property name="left-attach">2</property><property name="top-attach">4</property></packing></child>
              </object>
            </child>
            <child type="tab"><object class="GtkLabel"><property name="label">Management console</property></object></child>
            <child>
              <object class="GtkBox" id="path">
                <property name="name">path</property>
                <property name="spacing">6</property>
                <property name="border-width">8</property>
                <property name="valign">start</property>
                <child><object class="GtkEntry" id="conf_path"><property name="hexpand">True</property></object></child>
                <child><object class="GtkButton" id="choose_file"><property name="label">Choose file...</property></object></child>
              </object>
            </child>
            <child type="tab"><object class="GtkLabel"><property name="label">Configuration file</property></object></child>
            <child>
              <object class="GtkScrolledWindow" id="editor_page">
                <property name="name">editor</property>
                <child><object class="GtkTextView" id="editor"><property name="monospace">True</property></object></child>
              </object>
            </child>
            <child type="tab"><object class="GtkLabel"><property name="label">Configuration text</property></object></child>
          </object>
        </child>
        <child>
          <object class="GtkBox">
            <property name="spacing">6</property>
            <child><object class="GtkButton" id="help"><property name="label">Help</property></object></child>
            <child><object class="GtkButton" id="use_from_clipboard"><property name="label">Use from clipboard</property><property name="no-show-all">True</property></object></child>
            <child><object class="GtkButton" id="ok"><property name="label">OK</property></object>
              <packing><property name="pack-type">end</property></packing></child>
            <child><object class="GtkButton" id="cancel"><property name="label">Cancel</property></object>
              <packing><property name="pack-type">end</property></packing></child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)";

// The code finds widgets by these ids. try_again has no-show-all set, so the show_all in Show
// leaves it hidden until a try has failed.
constexpr const char* kUpgradeUi = R"(<interface>
  <object class="GtkWindow" id="window">
    <property name="title">Vantrel Vudi</property>
    <property name="modal">True</property>
    <property name="default-width">480</property>
    <child>
      <object class="GtkBox">
        <property name="orientation">vertical</property>
        <property name="spacing">10</property>
        <property name="border-width">14</property>
        <child><object class="GtkLabel" id="informative">
          <property name="label">Vantrel Vudi found the settings of Plenwarden Vudi. To take them over, Plenwarden Vudi is closed and its settings are moved.</property>
          <property name="wrap">True</property><property name="max-width-chars">60</property></object></child>
        <child>
          <object class="GtkBox">
            <property name="spacing">6</property>
            <child><object class="GtkCheckButton" id="eula_checkbox"/></child>
            <child><object class="GtkLabel" id="eula_label"><property name="use-markup">True</property><property name="selectable">True</property></object></child>
          </object>
        </child>
        <child>
          <object class="GtkBox">
            <property name="spacing">6</property>
            <child><object class="GtkButton" id="ok"><property name="label">OK</property></object>
              <packing><property name="pack-type">end</property></packing></child>
            <child><object class="GtkButton" id="try_again"><property name="label">Try Again</property><property name="no-show-all">True</property></object>
              <packing><property name="pack-type">end</property></packing></child>
            <child><object class="GtkButton" id="cancel"><property name="label">Cancel</property></object>
              <packing><property name="pack-type">end</property></packing></child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)";

// Returns a builder that the dialog owns and releases. After a failed load it is still returned,
// and lookups in it may then give null.
GtkBuilder* Build(const char* ui) {
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    if (!gtk_builder_add_from_string(builder, ui, -1, &error)) {
        LogAlways("Desktop: a dialog's description does not load: %s", error->message);
        g_clear_error(&error);
    }
    TranslateBuilderObjects(builder);
    return builder;
}

void Connect(GtkBuilder* builder, const char* id, GCallback handler, void* self) {
    // An id the description lacks is passed over without a connection.
    if (GObject* object = gtk_builder_get_object(builder, id))
        g_signal_connect(object, "clicked", handler, self);
}

std::string EditorText(GtkWidget* editor) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out invisible text. The result is a new allocation, copied and then freed.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// The migration's outcome, handed from its thread to the main loop.
struct UpgradeReport {
    // A plain pointer, to be followed only after alive has been found true.
    UpgradeWarningDialog* dialog;
    // Shared with the dialog's alive_, so it can still be read after the dialog is gone.
    std::shared_ptr<std::atomic<bool>> alive;
    bool result;
};

// Taken by reference because the handlers change the flag during an iteration; a copy would keep
// its first value and the loop would not end. gtk_main_iteration blocks until there is an event,
// so the loop does not spin while it waits.
void RunUntil(const bool& done) {
    while (!done) gtk_main_iteration();
}

}  // namespace

// ---- the configuration dialog ----

ChooseConfigDialog::ChooseConfigDialog(std::string storage_folder, SetupDialogHooks hooks)
    : storage_folder_(std::move(storage_folder)), hooks_(std::move(hooks)) {
    builder_ = Build(kChooseConfigUi);
    window_ = Widget("window");
    Connect(builder_, "ok", G_CALLBACK(&ChooseConfigDialog::OnOk), this);
    Connect(builder_, "cancel", G_CALLBACK(&ChooseConfigDialog::OnCancel), this);
    Connect(builder_, "choose_file", G_CALLBACK(&ChooseConfigDialog::OnChooseFile), this);
    Connect(builder_, "choose_storage", G_CALLBACK(&ChooseConfigDialog::OnChooseStoragePath), this);
    Connect(builder_, "use_from_clipboard", G_CALLBACK(&ChooseConfigDialog::OnUseFromClipboard),
            this);
    Connect(builder_, "help", G_CALLBACK(&ChooseConfigDialog::OnHelp), this);
    g_signal_connect(Widget("tabs"), "switch-page", G_CALLBACK(&ChooseConfigDialog::OnPageSwitched),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&ChooseConfigDialog::OnDelete), this);
}

ChooseConfigDialog::~ChooseConfigDialog() {
    // The alert is transient for window_, so it goes first.
    if (alert_ != nullptr) gtk_widget_destroy(alert_);
    // GTK itself keeps a toplevel window until it is destroyed; releasing the builder alone would
    // leave it in place.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    g_object_unref(builder_);
}

// The builder owns the widget, so the pointer is borrowed and must not be unreferenced. An unknown
// id gives null.
GtkWidget* ChooseConfigDialog::Widget(const char* id) const {
    GObject* object = gtk_builder_get_object(builder_, id);
    return object != nullptr ? GTK_WIDGET(object) : nullptr;
}

bool ChooseConfigDialog::ShowModal(const std::string& storage_folder, SetupDialogHooks hooks,
                                   const std::function<void()>& on_success) {
    ChooseConfigDialog dialog(storage_folder, std::move(hooks));
    dialog.Show();
    RunUntil(dialog.done_);
    // The window is already hidden here, but the dialog still exists until this function returns.
    if (dialog.result_ && on_success) on_success();
    return dialog.result_;
}

void ChooseConfigDialog::Show() {
    // Builder widgets start hidden, so the children need showing too; those with no-show-all stay
    // hidden.
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void ChooseConfigDialog::Finish(bool result) {
    // The first outcome stands; a later click or close request cannot change it.
    if (done_) return;
    result_ = result;
    done_ = true;
    // Hidden and not destroyed, as the destructor still needs window_.
    gtk_widget_hide(window_);
}

// Puts up an alert and returns at once; its response handler removes it later. The configuration
// dialog stays open behind it with the user's input.
void ChooseConfigDialog::ShowError(const std::string& message, const std::string& detail) {
    // One alert at a time: a new error replaces the one still showing.
    if (alert_ != nullptr) gtk_widget_destroy(alert_);
    // The message goes in through "%s", so a percent sign in it is plain text.
    alert_ = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                    GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert_), "Ok", GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(alert_), message.c_str());
    if (!detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", detail.c_str());
    g_signal_connect(alert_, "response", G_CALLBACK(+[](GtkDialog* alert, int, gpointer data) {
                         auto* self = static_cast<ChooseConfigDialog*>(data);
                         // Cleared before the widget goes, so neither the destructor nor the next
                         // error destroys it twice.
                         if (self->alert_ == GTK_WIDGET(alert)) self->alert_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(alert));
                     }),
                     this);
    gtk_widget_show_all(alert_);
}

void ChooseConfigDialog::OnOk(GtkWidget*, void* data) {
    auto* self = static_cast<ChooseConfigDialog*>(data);
    GtkNotebook* tabs = GTK_NOTEBOOK(self->Widget("tabs"));
    GtkWidget* page = gtk_notebook_get_nth_page(tabs, gtk_notebook_get_current_page(tabs));
    // Pages are told apart by widget name, not position, so they can be reordered. The name is
    // empty when the notebook has no page.
    const std::string name = page != nullptr ? gtk_widget_get_name(page) : "";
    config_dialogs::DialogError error;
    // The path and the editor's text are both passed whichever page is open, and the name says
    // which page the user chose. On failure the alert appears and the dialog stays for another
    // try.
    if (!config_dialogs::ApplyChosenConfig(
            name, gtk_entry_get_text(GTK_ENTRY(self->Widget("conf_path"))),
            EditorText(self->Widget("editor")), self->storage_folder_, &error)) {
        self->ShowError(error.message, error.detail);
        return;
    }
    self->Finish(true);
}

void ChooseConfigDialog::OnCancel(GtkWidget*, void* data) {
    static_cast<ChooseConfigDialog*>(data)->Finish(false);
}

// Closing the window counts as Cancel.
int ChooseConfigDialog::OnDelete(GtkWidget*, void*, void* data) {
    static_cast<ChooseConfigDialog*>(data)->Finish(false);
    // TRUE stops GTK's default handling, which would destroy window_ while the dialog still uses
    // it.
    return TRUE;
}

void ChooseConfigDialog::OnChooseFile(GtkWidget*, void* data) {
    auto* self = static_cast<ChooseConfigDialog*>(data);
    // Without a hook the button does nothing.
    if (!self->hooks_.choose_file) return;
    const std::string path = self->hooks_.choose_file();
    // An empty path means nothing was chosen, and the entry keeps its text.
    if (!path.empty()) gtk_entry_set_text(GTK_ENTRY(self->Widget("conf_path")), path.c_str());
}

void ChooseConfigDialog::OnChooseStoragePath(GtkWidget*, void* data) {
    auto* self = static_cast<ChooseConfigDialog*>(data);
    if (!self->hooks_.choose_folder) return;
    const std::string path = self->hooks_.choose_folder();
    // As with the file, an empty answer leaves the entry alone.
    if (!path.empty()) gtk_entry_set_text(GTK_ENTRY(self->Widget("storage_path")), path.c_str());
}

void ChooseConfigDialog::OnUseFromClipboard(GtkWidget*, void* data) {
    auto* self = static_cast<ChooseConfigDialog*>(data);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(self->Widget("editor")));
    // With no location given, the text goes in at the cursor or replaces the selection. The paste
    // is asynchronous, so the buffer may not hold it yet when this returns.
    gtk_text_buffer_paste_clipboard(buffer, gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), nullptr,
                                    TRUE);
}

void ChooseConfigDialog::OnHelp(GtkWidget*, void* data) {
    auto* self = static_cast<ChooseConfigDialog*>(data);
    if (self->hooks_.open_url) self->hooks_.open_url(std::string(kHelpSite) + "/installclient");
}

// During this signal the notebook still reports the old page as current, so the page passed in is
// used. When the editor page arrives the paste button shows; with another page it hides.
void ChooseConfigDialog::OnPageSwitched(GtkWidget*, GtkWidget* page, unsigned, void* data) {
    auto* self = static_cast<ChooseConfigDialog*>(data);
    // Pasting is for the text page only.
    gtk_widget_set_visible(self->Widget("use_from_clipboard"),
                           std::string(gtk_widget_get_name(page)) == config_dialogs::kEditorPage);
}

// ---- the upgrade dialog ----

UpgradeWarningDialog::UpgradeWarningDialog(std::string former_storage, std::string new_storage,
                                           Migrate migrate, SetupDialogHooks hooks)
    : former_(std::move(former_storage)),
      current_(std::move(new_storage)),
      migrate_(std::move(migrate)),
      hooks_(std::move(hooks)) {
    builder_ = Build(kUpgradeUi);
    window_ = Widget("window");
    const std::string site = kHelpSite;
    // The three links lead to pages below kHelpSite; clicking one comes to the activate-link
    // handler below.
    const std::string markup = "I agree to the <a href=\"" + site +
                               "/privacy\">Privacy Policy</a>, <a href=\"" + site +
                               "/terms\">Terms</a> and <a href=\"" + site + "/eula\">EULA</a>.";
    gtk_label_set_markup(GTK_LABEL(Widget("eula_label")), markup.c_str());
    g_signal_connect(Widget("eula_label"), "activate-link",
                     G_CALLBACK(+[](GtkLabel*, const gchar* uri, gpointer data) -> gboolean {
                         auto* self = static_cast<UpgradeWarningDialog*>(data);
                         if (self->hooks_.open_url) self->hooks_.open_url(uri);
                         // TRUE marks the link as handled, so GTK does not open it as well.
                         return TRUE;
                     }),
                     this);
    Connect(builder_, "ok", G_CALLBACK(&UpgradeWarningDialog::OnOk), this);
    Connect(builder_, "try_again", G_CALLBACK(&UpgradeWarningDialog::OnOk), this);
    Connect(builder_, "cancel", G_CALLBACK(&UpgradeWarningDialog::OnCancel), this);
    g_signal_connect(Widget("eula_checkbox"), "toggled", G_CALLBACK(&UpgradeWarningDialog::OnAgree),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&UpgradeWarningDialog::OnDelete), this);
    // The toggled signal has not fired yet, so this sets the first state: box clear, ok disabled.
    OnAgree(nullptr, this);
}

// Bars queued reports from reaching the dialog, then waits for the worker, which blocks this
// thread for as long as the move takes. A report posted just before the join stays in the main
// loop's queue; when it runs, it finds alive false and is merely freed.
UpgradeWarningDialog::~UpgradeWarningDialog() {
    *alive_ = false;
    // The move itself is never cut off halfway.
    if (worker_.joinable()) worker_.join();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    g_object_unref(builder_);
}

GtkWidget* UpgradeWarningDialog::Widget(const char* id) const {
    GObject* object = gtk_builder_get_object(builder_, id);
    return object != nullptr ? GTK_WIDGET(object) : nullptr;
}

// Blocks the caller until the move succeeds or the user cancels, while the main loop keeps
// handling events. A failed try does not end it.
bool UpgradeWarningDialog::DoUpgrade(const std::string& former_storage,
                                     const std::string& new_storage, Migrate migrate) {
    UpgradeWarningDialog dialog(former_storage, new_storage, std::move(migrate));
    dialog.Show();
    RunUntil(dialog.done_);
    return dialog.result_;
}

void UpgradeWarningDialog::Show() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void UpgradeWarningDialog::OnAgree(GtkWidget*, void* data) {
    auto* self = static_cast<UpgradeWarningDialog*>(data);
    // ok follows the box: ticking enables it, clearing disables it again.
    gtk_widget_set_sensitive(
        self->Widget("ok"),
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->Widget("eula_checkbox"))));
}

// Serves both ok and try_again. It locks the dialog, starts the worker and returns; the outcome
// comes later through OnFinished and Finished.
void UpgradeWarningDialog::OnOk(GtkWidget*, void* data) {
    auto* self = static_cast<UpgradeWarningDialog*>(data);
    // A second start would put two moves to work on the same folders.
    if (self->upgrading_) return;
    // On a retry the box is hidden but still ticked, so this test passes again.
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->Widget("eula_checkbox")))) return;
    self->upgrading_ = true;
    GtkLabel* text = GTK_LABEL(self->Widget("informative"));
    gtk_label_set_text(text, "Vantrel Vudi is migrating your settings. Please wait.");
    gtk_label_set_justify(text, GTK_JUSTIFY_CENTER);
    // A failed try hid ok; it is shown again, greyed, while the move runs.
    gtk_widget_show(self->Widget("ok"));
    gtk_widget_set_sensitive(self->Widget("ok"), FALSE);
    // With Cancel hidden and OnDelete refusing to close, the user cannot end the dialog during the
    // move.
    for (const char* id : {"cancel", "try_again", "eula_checkbox", "eula_label"})
        gtk_widget_hide(self->Widget(id));
    // After a failed try the old worker has already posted its report and has nothing left to do,
    // so this wait is short.
    if (self->worker_.joinable()) self->worker_.join();
    std::shared_ptr<std::atomic<bool>> alive = self->alive_;
    // The worker gets copies of the function and both paths, so it reads no members of the dialog.
    // self is passed along in the report and not followed on that thread.
    self->worker_ = StartThreadWithSignalStack(
        [self, alive, migrate = self->migrate_, former = self->former_, current = self->current_] {
            // A missing migrate function counts as a failed move.
            const bool result = migrate ? migrate(former, current) : false;
            // g_idle_add may be called from another thread and wakes the main loop, so RunUntil
            // sees the result without further input.
            g_idle_add(&UpgradeWarningDialog::OnFinished, new UpgradeReport{self, alive, result});
        });
}

// Runs on the main thread, as the destructor does, so the dialog cannot vanish between the test of
// alive and the call.
int UpgradeWarningDialog::OnFinished(void* data) {
    // The unique_ptr frees the report whether or not the dialog still lives.
    std::unique_ptr<UpgradeReport> report(static_cast<UpgradeReport*>(data));
    if (*report->alive) report->dialog->Finished(report->result);
    return G_SOURCE_REMOVE;
}

void UpgradeWarningDialog::Finished(bool result) {
    // Cleared so that Cancel, closing and a retry work again after a failure.
    upgrading_ = false;
    result_ = result;
    if (result) {
        done_ = true;
        gtk_widget_hide(window_);
        return;
    }
    gtk_label_set_text(GTK_LABEL(Widget("informative")),
                       "Unable to close Plenwarden Vudi process, please close it manually and try "
                       "again");
    // try_again takes the place of ok, and the agreement stays hidden since it was already given.
    gtk_widget_hide(Widget("ok"));
    gtk_widget_show(Widget("cancel"));
    gtk_widget_show(Widget("try_again"));
    // Brings the window forward, as the move may have ended while another window was in front.
    gtk_window_present(GTK_WINDOW(window_));
}

void UpgradeWarningDialog::OnCancel(GtkWidget*, void* data) {
    auto* self = static_cast<UpgradeWarningDialog*>(data);
    if (self->upgrading_) return;
    // result_ is left as it was: after a failed try Finished has set it to false.
    self->done_ = true;
    gtk_widget_hide(self->window_);
}

int UpgradeWarningDialog::OnDelete(GtkWidget*, void*, void* data) {
    auto* self = static_cast<UpgradeWarningDialog*>(data);
    // While the settings move the window stays.
    if (!self->upgrading_) {
        self->done_ = true;
        gtk_widget_hide(self->window_);
    }
    // TRUE in both cases, as the window must outlast this signal until the destructor destroys it.
    return TRUE;
}
