#include "sync/desktop/gtk/glib_main_queue.h"

#include <glib.h>

#include <utility>

namespace {

gboolean RunOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void Free(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool GlibMainQueue::Post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    // Idle sources of one priority run in the order they were added.
    g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, held, Free);
    return true;
}
