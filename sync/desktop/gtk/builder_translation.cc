/*
 * Swaps the texts of GTK widgets for their translations through one shared step, TranslateOne. A
 * builder's objects are taken as a flat list, while a single widget can be followed down through
 * its children.
 */
#include "sync/desktop/gtk/builder_translation.h"

#include <gtk/gtk.h>

#include <cstring>

#include "sync/lang/localize.h"

namespace {

// The translation, or null when it is the same text.
const char* Translated(const char* text) {
    if (text == nullptr || *text == '\0') return nullptr;
    const char* translated = LocalizeString(text);
    // An unchanged text counts as no translation, so the setters are not called for it.
    return translated != nullptr && strcmp(translated, text) != 0 ? translated : nullptr;
}

void TranslateOne(GtkWidget* widget) {
    if (const char* tip = Translated(gtk_widget_get_tooltip_text(widget)))
        gtk_widget_set_tooltip_text(widget, tip);
    // The kinds are tested one after another, so a widget gets its tool tip plus the text of the
    // first kind that matches.
    if (GTK_IS_WINDOW(widget)) {
        if (const char* title = Translated(gtk_window_get_title(GTK_WINDOW(widget))))
            gtk_window_set_title(GTK_WINDOW(widget), title);
    } else if (GTK_IS_LABEL(widget)) {
        // Mark-up carries links and would lose them: only plain labels.
        if (!gtk_label_get_use_markup(GTK_LABEL(widget)))
            if (const char* text = Translated(gtk_label_get_label(GTK_LABEL(widget))))
                gtk_label_set_label(GTK_LABEL(widget), text);
    } else if (GTK_IS_BUTTON(widget)) {
        if (const char* text = Translated(gtk_button_get_label(GTK_BUTTON(widget))))
            gtk_button_set_label(GTK_BUTTON(widget), text);
    } else if (GTK_IS_ENTRY(widget)) {
        if (const char* text = Translated(gtk_entry_get_placeholder_text(GTK_ENTRY(widget))))
            gtk_entry_set_placeholder_text(GTK_ENTRY(widget), text);
    }
}

}  // namespace

void TranslateWidget(GtkWidget* widget, bool recursively) {
    TranslateOne(widget);
    if (!recursively || !GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next)
        TranslateWidget(GTK_WIDGET(child->data), true);
    // The caller owns the list but not the widgets in it, so just the list is freed.
    g_list_free(children);
    // A notebook's children are its pages; the tab labels are not among them and need their own
    // walk.
    if (GTK_IS_NOTEBOOK(widget)) {
        GtkNotebook* notebook = GTK_NOTEBOOK(widget);
        for (int i = 0; i < gtk_notebook_get_n_pages(notebook); ++i)
            if (GtkWidget* tab =
                    gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, i)))
                TranslateWidget(tab, true);
    }
}

void TranslateBuilderObjects(GtkBuilder* builder) {
    GSList* objects = gtk_builder_get_objects(builder);
    // A builder can also hold objects that are not widgets, such as models and adjustments, so the
    // type is tested before the cast.
    for (GSList* item = objects; item != nullptr; item = item->next)
        if (GTK_IS_WIDGET(item->data)) TranslateOne(GTK_WIDGET(item->data));
    g_slist_free(objects);
}
