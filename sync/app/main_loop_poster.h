// Where the main loop's messages go: into the loop's queue, when the message
// names one, and to the front end the core was started with, which hears of
// every posted message on the posting thread. The entry makes one for a run
// and hands it to whatever posts (the command and tick sinks capture it, the
// loop's dispatch takes it as a parameter); the end of the loop takes the
// front end away, after which messages only reach the queue.
//
// Threads: any. The front end is held under the poster's mutex, never while
// it is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sync/posix/app_message_queue.h"

class UiFrontEnd;

class MainLoopPoster {
public:
    // `front_end` null: the messages reach no front end.
    explicit MainLoopPoster(std::shared_ptr<UiFrontEnd> front_end = nullptr);
    MainLoopPoster(const MainLoopPoster&) = delete;
    MainLoopPoster& operator=(const MainLoopPoster&) = delete;

    // Queues the message (when it names a queue) and hands it to the front
    // end. True: the message was posted.
    bool Post(const AppMessage& message);
    // Posts a message to the process's main-loop queue (none made yet: to
    // the front end alone).
    void PostToLoop(uint32_t id, uint64_t w_param = 0, void* l_param = nullptr);
    // The front end that hears of the messages from now on (null: none).
    void SetFrontEnd(std::shared_ptr<UiFrontEnd> front_end);

private:
    std::mutex mutex_;
    std::shared_ptr<UiFrontEnd> front_end_;
};
