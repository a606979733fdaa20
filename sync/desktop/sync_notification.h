// Desktop notifications with what happens when the user clicks them. The
// core, the notification logic and page calls create one on the heap and hand
// it on in a shared pointer; the front end shows its texts and, on a click,
// calls Execute on the thread that handles the click.
//
// Threads: immutable after construction; Execute from any one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DesktopUI;
class PlatformServices;

class SyncNotification {
public:
    SyncNotification(const std::string& heading, const std::string& title, const std::string& text,
                     const std::string& argument, int32_t kind)
        : heading_(heading), title_(title), text_(text), argument_(argument), kind_(kind) {}
    SyncNotification(const SyncNotification&) = delete;
    SyncNotification& operator=(const SyncNotification&) = delete;
    virtual ~SyncNotification() = default;

    // The click's action; what it opens on the desktop it opens through
    // `platform` (the null services open nothing), the interface's windows
    // through `ui`.
    virtual void Execute(PlatformServices& platform, DesktopUI& ui) = 0;

    const std::string& GetHeading() const { return heading_; }
    const std::string& GetTitle() const { return title_; }
    const std::string& GetText() const { return text_; }
    // What the action works on: a path, an address, a window name or a page
    // callback's data; empty for notifications without an action.
    const std::string& GetArgument() const { return argument_; }
    // 0 for notifications made from page calls, 1 for the notification logic.
    int32_t GetKind() const { return kind_; }

protected:
    std::string heading_;
    std::string title_;
    std::string text_;
    std::string argument_;
    int32_t kind_;
};

class SyncNotificationDoNothing : public SyncNotification {
public:
    SyncNotificationDoNothing(const std::string& heading, const std::string& title,
                              const std::string& text, int32_t kind)
        : SyncNotification(heading, title, text, std::string(), kind) {}
    void Execute(PlatformServices&, DesktopUI&) override {}
};

// Shows the path in the file manager, with the listed items when there are any.
class SyncNotificationOpenPath : public SyncNotification {
public:
    SyncNotificationOpenPath(const std::string& heading, const std::string& title,
                             const std::string& text, const std::string& path,
                             const std::vector<std::string>& items, int32_t kind)
        : SyncNotification(heading, title, text, path, kind), items_(items) {}
    void Execute(PlatformServices& platform, DesktopUI& ui) override;
    const std::vector<std::string>& GetItems() const { return items_; }

private:
    std::vector<std::string> items_;
};

// Opens the address in the browser (http and https only).
class SyncNotificationOpenUrl : public SyncNotification {
public:
    SyncNotificationOpenUrl(const std::string& heading, const std::string& title,
                            const std::string& text, const std::string& url, int32_t kind)
        : SyncNotification(heading, title, text, url, kind) {}
    void Execute(PlatformServices& platform, DesktopUI& ui) override;
};

class SyncNotificationOpenMainWindow : public SyncNotification {
public:
    SyncNotificationOpenMainWindow(const std::string& heading, const std::string& title,
                                   const std::string& text, const std::string& argument,
                                   int32_t kind)
        : SyncNotification(heading, title, text, argument, kind) {}
    void Execute(PlatformServices& platform, DesktopUI& ui) override;
};

// Opens the window of that name with empty parameters.
class SyncNotificationOpenWindow : public SyncNotification {
public:
    SyncNotificationOpenWindow(const std::string& heading, const std::string& title,
                               const std::string& text, const std::string& window_name,
                               int32_t kind)
        : SyncNotification(heading, title, text, window_name, kind) {}
    void Execute(PlatformServices& platform, DesktopUI& ui) override;
};

// Hands a page callback (its id and data) to the desktop UI and shows the
// main window; a callback id of 0 only shows the texts. The flag is kept in
// the low byte of the kind.
class SyncNotificationJSCallback : public SyncNotification {
public:
    SyncNotificationJSCallback(const std::string& heading, const std::string& title,
                               const std::string& text, int32_t callback_id,
                               const std::string& callback_data, uint8_t flag)
        : SyncNotification(heading, title, text, callback_data, flag), callback_id_(callback_id) {}
    void Execute(PlatformServices& platform, DesktopUI& ui) override;
    int32_t GetCallbackId() const { return callback_id_; }

private:
    int32_t callback_id_;
};
