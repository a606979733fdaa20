/*
 * Writes the live widget tree to the logger as text. DumpUserInterface takes the top-level windows
 * in turn and hands the child of each to DumpWidget, which logs one widget and then calls itself
 * for its children, so a parent's lines come before theirs. The begin and end lines around the
 * children carry the container's address, which lets the nesting be read back from flat lines.
 */
#include "sync/desktop/gtk/ui_dump.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "sync/desktop/debug_ui_logger.h"

namespace {

// Only the low 32 bits are kept, so 0x00007f12a0b4c8d0 prints as 0xA0B4C8D0: enough to pair a
// begin line with its end line.
unsigned int DumpAddress(const void* widget) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(widget));
}

void DumpWidget(DebugUILogger& logger, GtkWidget* widget) {
    const char* name = gtk_widget_get_name(widget);
    logger.Format("GtkWidget: %s %s", G_OBJECT_TYPE_NAME(widget), name != nullptr ? name : "");
    std::string title;
    // The first kind that matches gives the title; a button or menu item without a label leaves it
    // empty, and then no title line is written.
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr)
        title = gtk_button_get_label(GTK_BUTTON(widget));
    else if (GTK_IS_LABEL(widget))
        title = gtk_label_get_text(GTK_LABEL(widget));
    else if (GTK_IS_MENU_ITEM(widget) && gtk_menu_item_get_label(GTK_MENU_ITEM(widget)) != nullptr)
        title = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (!title.empty()) logger.Format("title: %s", title.c_str());
    if (GTK_IS_ENTRY(widget) && gtk_entry_get_visibility(GTK_ENTRY(widget))) {
        const char* text = gtk_entry_get_text(GTK_ENTRY(widget));
        if (text != nullptr && text[0] != '\0') logger.Format("stringValue: %s", text);
    }
    if (GTK_IS_ACTIONABLE(widget)) {
        const char* action = gtk_actionable_get_action_name(GTK_ACTIONABLE(widget));
        if (action != nullptr) logger.Format("action descr: %s", action);
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    if (children != nullptr) {
        logger.Format("0x%08X children begin", DumpAddress(widget));
        for (GList* child = children; child != nullptr; child = child->next)
            DumpWidget(logger, GTK_WIDGET(child->data));
        logger.Format("0x%08X children end", DumpAddress(widget));
    }
    // The list nodes are the caller's to free, the widgets stay the container's; a null list is
    // fine here.
    g_list_free(children);
}

}  // namespace

void DumpUserInterface(DebugUILogger& logger) {
    logger.Append("Begin UI dump");
    GList* windows = gtk_window_list_toplevels();
    unsigned int number = 0;
    for (GList* window = windows; window != nullptr; window = window->next) {
        GtkWindow* top = GTK_WINDOW(window->data);
        const char* title = gtk_window_get_title(top);
        logger.Format("GtkWindow: %08x %s \"%s\"", ++number, G_OBJECT_TYPE_NAME(top),
                      title != nullptr ? title : "");
        GtkWidget* content = gtk_bin_get_child(GTK_BIN(top));
        if (content != nullptr) DumpWidget(logger, content);
    }
    g_list_free(windows);
    logger.Append("End UI dump");
}
