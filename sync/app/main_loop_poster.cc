/*
 * Each message goes first as a heap copy to the queue it names, if any, then to the front end by a
 * direct call on the posting thread.
 */
#include "sync/app/main_loop_poster.h"

#include <utility>

#include "sync/app/wndmain.h"
#include "sync/gui/ui_front_end.h"

MainLoopPoster::MainLoopPoster(std::shared_ptr<UiFrontEnd> front_end)
    : front_end_(std::move(front_end)) {}

bool MainLoopPoster::Post(const AppMessage& message) {
    if (message.queue != nullptr) message.queue->Post(new AppMessage(message));
    // This copy keeps the front end alive through the call even if SetFrontEnd replaces it
    // meanwhile.
    std::shared_ptr<UiFrontEnd> front_end;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        front_end = front_end_;
    }
    if (front_end) front_end->OnUIMessage(message.id, message.wParam, message.lParam);
    return true;
}

void MainLoopPoster::PostToLoop(uint32_t id, uint64_t w_param, void* l_param) {
    AppMessage message;
    message.queue = GetMainLoopQueue();
    message.id = id;
    message.wParam = w_param;
    message.lParam = l_param;
    Post(message);
}

void MainLoopPoster::SetFrontEnd(std::shared_ptr<UiFrontEnd> front_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    front_end_ = std::move(front_end);
}
