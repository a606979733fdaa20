// The page bridge inside a web view: the script message handler
// "jsToNativeHandler" with reply, whose calls run on the core's thread
// against the page bridge and resolve the page's promise on the main
// thread; events go to the page through "window.pnsync.onCallback". Only a
// page of the interface's own scheme is answered.
//
// Threads: made, used and destroyed on the main thread; calls waiting for the
// core are answered with a refusal when the bridge goes.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/gui/page_bridge.h"

class ScriptBridgeView {
public:
    // At most this many calls wait for the core; more are refused at once.
    static constexpr size_t kMaxWaitingCalls = 256;

    // Registers the handler with the view's content manager. The page reads
    // `parameter` as the bridge's "parameter"; its "closewindow" runs
    // `close` on the main thread (none: the window stays).
    ScriptBridgeView(WebKitWebView* view, PageBridgeServices services,
                     std::string parameter = std::string(), std::function<void()> close = {});
    ~ScriptBridgeView();
    ScriptBridgeView(const ScriptBridgeView&) = delete;
    ScriptBridgeView& operator=(const ScriptBridgeView&) = delete;

    // A numbered event for the page, kept for it until it registers its
    // function when it has not yet; from any thread.
    bool SendEvent(int32_t event, const std::string& value);
    // A drag over the window: 0 entered, 1 left, 2 dropped.
    void SendDragEvent(int32_t kind, const std::vector<std::string>& folders,
                       const std::vector<std::string>& files);

    struct State;

private:
    std::shared_ptr<State> state_;
};
