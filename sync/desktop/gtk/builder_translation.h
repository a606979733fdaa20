// Windows built from interface descriptions, in the user's language: every
// window title, label, button label, tool tip and notebook tab of a builder's
// objects becomes its translation (LocalizeString); a text without one stays.
//
// Threads: the main thread.
#pragma once

typedef struct _GtkBuilder GtkBuilder;
typedef struct _GtkWidget GtkWidget;

void TranslateBuilderObjects(GtkBuilder* builder);
// One widget, with its children when `recursively`.
void TranslateWidget(GtkWidget* widget, bool recursively);
