/*
 * Runs GTK's file chooser modally and hands back the chosen local paths as plain strings. The two
 * public calls differ in title, button text, mode and patterns, and share one helper that builds
 * the dialog, waits for the answer, copies the names and destroys the dialog. An empty vector
 * stands for any answer other than accept.
 */
#include "sync/desktop/gtk/share_chooser.h"

#include <gtk/gtk.h>

#include "sync/desktop/tray_menu.h"

namespace {

std::vector<std::string> RunPathChooser(const std::string& title, const std::string& accept,
                                        bool folder, bool multiple,
                                        const std::vector<const char*>& patterns) {
    const std::string cancel = TrayText("Cancel");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        cancel.c_str(), GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (!patterns.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        for (const char* pattern : patterns) gtk_file_filter_add_pattern(filter, pattern);
        gtk_file_chooser_set_filter(chooser, filter);
    }
    // A share names files of this device, never a remote location.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // The user's own files, not the recently used list (where a typed
    // folder cannot be chosen).
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    std::vector<std::string> paths;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The list and each name in it belong to the caller: every name is copied, then freed, and
        // the list goes last because the loop still reads its nodes.
        GSList* chosen = gtk_file_chooser_get_filenames(chooser);
        for (GSList* at = chosen; at != nullptr; at = at->next) {
            paths.emplace_back(static_cast<const char*>(at->data));
            g_free(at->data);
        }
        g_slist_free(chosen);
    }
    gtk_widget_destroy(dialog);
    return paths;
}

}  // namespace

std::vector<std::string> ChoosePathsToShare(ShareChoice choice) {
    // Picking a folder turns multiple selection off, so kFolder yields at most one path while
    // kFiles may yield several.
    const bool folder = choice == ShareChoice::kFolder;
    return RunPathChooser(TrayText(folder ? "Share Folder" : "Share Files"), TrayText("Share"),
                          folder, !folder, {});
}

std::vector<std::string> ChooseConfigFile() {
    return RunPathChooser(TrayText("Choose Configuration"), TrayText("Choose"), false, false,
                          {"*.conf", "*.json"});
}
