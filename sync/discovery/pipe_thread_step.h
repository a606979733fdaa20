// A stop step of a layer that lives on the core message thread: the
// connection pool stops stacks on its cleanup thread, but such a layer's
// own fields (and its timer, which the message thread's timer list may be
// running) are only touched on the message thread.
//
// Threads: called on the cleanup thread from StopStackWorkers.
#pragma once

#include <functional>
#include <memory>

#include "sync/net/data_pipe.h"

struct DataPipeThreadConfig;

// Pushes steps that run `work` on the configuration's thread and wait for
// it; they run before the steps pushed earlier. When the thread no longer
// runs, `work` runs on the calling thread instead, never on both.
void PushMessageThreadStep(DataPipe::Stack& stack,
                           const std::shared_ptr<DataPipeThreadConfig>& config,
                           std::function<void()> work);
