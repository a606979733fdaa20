// The desktop mode's main thread: work runs from the GLib main loop of the
// default context, always later (never inside the Post call), in the order
// posted.
#pragma once

#include "sync/desktop/core_events.h"

class GlibMainQueue final : public MainThreadQueue {
public:
    bool Post(std::function<void()> work) override;
};
