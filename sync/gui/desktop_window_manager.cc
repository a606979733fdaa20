/*
 * Opens windows from descriptions read through the UI storage and routes numbered events to the
 * main window's page. Every described window goes through OpenWindow, which copies its
 * description, fills in page path and parameter and calls the factory. An event sent with `show`
 * is parked in a single pending slot, then ShowMainWindow raises or makes the window and
 * OnWindowCreated delivers the event. The main window and the error windows are tracked by plain
 * pointers, which OnWindowClosed drops, so the window layer must report each closing while the
 * window can still be used.
 */
#include "sync/gui/desktop_window_manager.h"

#include <algorithm>

#include "sync/gui/html_ui_storage.h"
#include "sync/gui/ui_events.h"
#include "sync/logging/pnlog.h"
#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/parsed_url.h"

DesktopWindowManager::DesktopWindowManager(bool enabled, HtmlUIStorage& storage,
                                           DesktopWindowFactory& factory, DesktopWindowHooks hooks)
    : enabled_(enabled), storage_(storage), factory_(factory), hooks_(std::move(hooks)) {}

// The storage is switched before the descriptions are read, since they come from the same place as
// the pages. Setting both flags here also lifts an earlier failure that EnsureLoaded remembered.
void DesktopWindowManager::SetUIPath(const std::string& path) {
    if (!path.empty())
        storage_.SetPath(path);
    else
        storage_.OpenZip();
    const bool ok = LoadDescriptions();
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    load_failed_ = !ok;
    loaded_ = ok;
    SOFT_ASSERT(ok);
}

// Reads and parses without the mutex and swaps the list in only on success, so a missing or
// malformed file leaves the previous descriptions in place.
bool DesktopWindowManager::LoadDescriptions() {
    ByteVector bytes;
    if (storage_.ReadFile("config.json", bytes) != 0) return false;
    WindowInfoParser parser;
    if (!parser.Parse(std::string(bytes.begin(), bytes.end()))) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    descriptions_ = parser.windows();
    return true;
}

bool DesktopWindowManager::loaded() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return loaded_;
}

// Loads from the archive when a description is wanted before SetUIPath has succeeded. A failure is
// remembered, so later lookups return at once instead of reading again, until SetUIPath runs. The
// mutex is held throughout, which keeps two threads from loading together; LoadDescriptions locks
// it again, hence a recursive mutex.
bool DesktopWindowManager::EnsureLoaded() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (loaded_) return true;
    SOFT_ASSERT(loaded_);
    if (load_failed_) return false;
    storage_.OpenZip();
    loaded_ = LoadDescriptions();
    load_failed_ = !loaded_;
    return loaded_;
}

// The result points into `descriptions_` and is valid only until the next load replaces the list.
// Hold `mutex_` across the call and the use, as OpenWindow does.
const WindowInfo* DesktopWindowManager::FindDescription(const std::string& id) {
    if (!enabled_ || !EnsureLoaded()) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (const WindowInfo& info : descriptions_)
        if (info.id == id) return &info;
    return nullptr;
}

DesktopUIWindow* DesktopWindowManager::OpenWindow(const std::string& id,
                                                  const std::string& parameter) {
    if (!enabled_) return nullptr;
    WindowInfo copy;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        const WindowInfo* info = FindDescription(id);
        if (info == nullptr) {
            SOFT_ASSERT(info != nullptr);
            return nullptr;
        }
        // Copied so that the path and parameter set below stay out of the shared description, and
        // so that the factory is called without the mutex.
        copy = *info;
    }
    copy.html = storage_.GetPath(copy.html);
    copy.parameter = parameter;
    return factory_.CreateDesktopWindow(*this, copy);
}

// False while an earlier open is still unfinished, and also when the factory made no window now.
// In the latter case a pending event stays parked until OnWindowCreated arrives.
bool DesktopWindowManager::ShowMainWindow() {
    if (!enabled_) return false;
    DesktopUIWindow* window = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // Keeps a second request from making a second main window; OnWindowCreated ends this
        // state.
        if (opening_main_) return false;
        window = main_window_;
    }
    if (window != nullptr) {
        window->BringToFront();
        // The window already exists, so no creation report will come. Calling the handler with a
        // description that carries only the main id delivers the pending event.
        WindowInfo main;
        main.id = kMainWindowId;
        OnWindowCreated(main, window);
    } else {
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            opening_main_ = true;
            int32_t x = 0, y = 0, w = 0, h = 0;
            // A remembered frame counts only with a positive width and height. FindDescription is
            // called here for its side effect too: it loads the descriptions that the loop then
            // edits.
            if (hooks_.load_main_frame && hooks_.load_main_frame(&x, &y, &w, &h) && w > 0 &&
                h > 0 && FindDescription(kMainWindowId) != nullptr) {
                for (WindowInfo& info : descriptions_) {
                    if (info.id != kMainWindowId) continue;
                    info.x = x;
                    info.y = y;
                    // The remembered size is raised to the described minimum: a saved width of 300
                    // with a minimum of 800 opens at 800.
                    info.width = std::max(w, info.min_width);
                    info.height = std::max(h, info.min_height);
                    break;
                }
            }
        }
        DesktopUIWindow* made = OpenWindow(kMainWindowId, std::string());
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (made != nullptr) main_window_ = made;
        // The factory may have called OnWindowCreated before returning null, so the member is
        // tested rather than `made`. Only when there is still no window is the flag cleared, to
        // let a later request try again.
        if (main_window_ == nullptr) opening_main_ = false;
        window = main_window_;
    }
    if (hooks_.set_ui_visible) hooks_.set_ui_visible(true);
    return window != nullptr;
}

// Ends the opening state and delivers the parked event, if there is one. The slot is emptied under
// the mutex, so an event goes out once; -1 marks it empty.
void DesktopWindowManager::OnWindowCreated(const WindowInfo& info, DesktopUIWindow* window) {
    if (info.id != kMainWindowId || window == nullptr) return;
    int32_t event = -1;
    std::string value;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        opening_main_ = false;
        main_window_ = window;
        event = pending_event_;
        value = std::move(pending_value_);
        pending_event_ = -1;
        pending_value_.clear();
    }
    if (event == -1) return;
    // Called outside the mutex, as the page may call back into the manager from another thread.
    if (SyncUIEventCallbackListener* page = window->GetJSApi()) page->Callback(event, value, true);
}

// Without `show` the event goes straight to an existing page or fails. With it, the event is
// parked first and the window shown second, because ShowMainWindow may deliver it before
// returning. A newer event replaces one still parked.
bool DesktopWindowManager::SendEvent(int32_t event, const std::string& value, bool show) {
    if (!show) {
        DesktopUIWindow* window = main_window();
        if (window == nullptr) return false;
        SyncUIEventCallbackListener* page = window->GetJSApi();
        return page != nullptr && page->Callback(event, value, false);
    }
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        pending_event_ = event;
        pending_value_ = value;
    }
    return ShowMainWindow();
}

bool DesktopWindowManager::ShowPreferences() {
    return SendEvent(UIEvent::kShowPreferences, std::string(), true);
}

// Folder 42 gives the parameter {"route":"share/42"}. The window is not tracked, so each call
// opens another.
bool DesktopWindowManager::ShowShareWindow(uint64_t folder_id) {
    BencodedDict parameter;
    parameter.SetText("route", "share/" + std::to_string(folder_id));
    return OpenWindow("sharewithsync", BencEntity::ToJsonString(parameter)) != nullptr;
}

bool DesktopWindowManager::OpenLink(const std::string& link) {
    std::string text = link;
    ParsedUrl url(link);
    std::string file;
    // Only an "f" value without a percent sign is put back through AddParam; one that has a
    // percent sign leaves the link exactly as received, so it is not encoded twice.
    if (url.valid && url.GetParam("f", file, false) && file.find('%') == std::string::npos) {
        url.AddParam("f", file, true);
        text = url.ToString();
    }
    // The link is a value like any other text: escaped by the JSON writer.
    return SendEvent(UIEvent::kOpenLink, UIEventTextValue(text), true);
}

void DesktopWindowManager::ShowAddFolder(const std::string& path) {
    SendEvent(UIEvent::kAddFolder, UIEventTextValue(path), true);
}

// Keeps one window per code: a code already open is brought forward and the new folder and file
// are ignored. For code 5 the route is "error/5"; empty names are left out.
bool DesktopWindowManager::ShowRoute(int32_t code, const std::string& folder,
                                     const std::string& file) {
    {
        std::lock_guard<std::recursive_mutex> hold(error_windows_mutex_);
        auto open = error_windows_.find(code);
        if (open != error_windows_.end()) {
            open->second->BringToFront();
            return true;
        }
    }
    BencodedDict parameter;
    parameter.SetText("route", "error/" + std::to_string(code));
    if (!folder.empty()) parameter.SetText("folder", folder);
    if (!file.empty()) parameter.SetText("file", file);
    DesktopUIWindow* window = OpenWindow("error", BencEntity::ToJsonString(parameter));
    if (window == nullptr) return false;
    std::lock_guard<std::recursive_mutex> hold(error_windows_mutex_);
    error_windows_.emplace(code, window);
    return true;
}

// Bypasses the descriptions: the page is named directly, and the given size is also the minimum.
// The window is not remembered, so CloseAllWindows does not reach it.
void DesktopWindowManager::OpenCustomWindow(const std::string& page, const std::string& parameter,
                                            int32_t width, int32_t height, bool topmost) {
    if (!enabled_) return;
    WindowInfo info;
    info.html = storage_.GetPath(page);
    info.parameter = parameter;
    info.width = info.min_width = width;
    info.height = info.min_height = height;
    info.topmost = topmost;
    factory_.CreateDesktopWindow(*this, info);
}

// An empty file counts as a failure, like one that cannot be read.
bool DesktopWindowManager::ReadUIFile(const std::string& name, ByteVector& out) {
    out.clear();
    return storage_.ReadFile(name, out) == 0 && !out.empty();
}

void DesktopWindowManager::SetTheme(int32_t theme) {
    if (DesktopUIWindow* window = main_window()) window->SetAppearance(theme);
}

// True means the program may quit. During a running upload the page is asked instead, and false is
// returned if it could be shown; if it could not, nobody can answer and quitting goes on.
bool DesktopWindowManager::ConfirmQuit(bool forced) {
    if (!enabled_) return true;
    if (!forced && hooks_.feedback_active && hooks_.feedback_active())
        return !SendEvent(UIEvent::kConfirmQuit, "{\"reason\":\"activeFeedbacks\"}", true);
    CloseAllWindows();
    return true;
}

bool DesktopWindowManager::CloseAllWindows() {
    DesktopUIWindow* window = main_window();
    if (window == nullptr) return false;
    window->Close();
    std::map<int32_t, DesktopUIWindow*> errors;
    {
        std::lock_guard<std::recursive_mutex> hold(error_windows_mutex_);
        // The map is emptied before any window is closed, since Close may lead to OnWindowClosed,
        // which erases from the same map and would upset the loop.
        errors.swap(error_windows_);
    }
    for (auto& entry : errors) entry.second->Close();
    return true;
}

void DesktopWindowManager::OnWindowClosed(DesktopUIWindow* window) {
    if (window == nullptr) return;
    bool was_main = false;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        was_main = window == main_window_;
    }
    if (was_main) {
        uint64_t origin = 0, size = 0;
        window->GetFrame(&origin, &size);
        // Unpacks the two halves: a size of 0x0000025800000320 is width 0x320 = 800 and height
        // 0x258 = 600. A frame without area is not saved, so it cannot replace a usable one.
        const int32_t w = static_cast<int32_t>(size & 0xFFFFFFFFu);
        const int32_t h = static_cast<int32_t>(size >> 32);
        if (w > 0 && h > 0 && hooks_.save_main_frame)
            hooks_.save_main_frame(static_cast<int32_t>(origin & 0xFFFFFFFFu),
                                   static_cast<int32_t>(origin >> 32), w, h);
        {
            std::lock_guard<std::recursive_mutex> hold(mutex_);
            main_window_ = nullptr;
        }
        // The user terms were never agreed: nothing may run without them.
        if (hooks_.first_run_done && !hooks_.first_run_done() && hooks_.quit) hooks_.quit();
        if (hooks_.set_ui_visible) hooks_.set_ui_visible(false);
        return;
    }
    // Not the main window: look for it among the error windows, so that its code can open a new
    // one. Untracked windows match nothing.
    std::lock_guard<std::recursive_mutex> hold(error_windows_mutex_);
    for (auto it = error_windows_.begin(); it != error_windows_.end(); ++it) {
        if (it->second != window) continue;
        error_windows_.erase(it);
        return;
    }
}

DesktopUIWindow* DesktopWindowManager::main_window() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return main_window_;
}

size_t DesktopWindowManager::error_window_count() const {
    std::lock_guard<std::recursive_mutex> hold(error_windows_mutex_);
    return error_windows_.size();
}
