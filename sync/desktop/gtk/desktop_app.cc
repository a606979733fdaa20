#include "sync/desktop/desktop_app.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/desktop/core_controller.h"
#include "sync/desktop/core_events.h"
#include "sync/desktop/desktop_bridge_actions.h"
#include "sync/desktop/desktop_notifications.h"
#include "sync/desktop/desktop_paths.h"
#include "sync/desktop/desktop_tasks.h"
#include "sync/desktop/desktop_user_notifications.h"
#include "sync/desktop/dropped_paths.h"
#include "sync/desktop/gtk/file_manager_bus.h"
#include "sync/desktop/gtk/gio_icon_setter.h"
#include "sync/desktop/gtk/glib_main_queue.h"
#include "sync/desktop/gtk/libnotify_centre.h"
#include "sync/desktop/gtk/main_menu_bar.h"
#include "sync/desktop/gtk/script_bridge_view.h"
#include "sync/desktop/gtk/setup_dialogs.h"
#include "sync/desktop/gtk/share_chooser.h"
#include "sync/desktop/gtk/tray_indicator.h"
#include "sync/desktop/gtk/ui_scheme_handler.h"
#include "sync/desktop/launch_config.h"
#include "sync/desktop/link_handover.h"
#include "sync/desktop/tray_menu.h"
#include "sync/desktop/ui_scheme.h"
#include "sync/desktop/window_geometry.h"
#include "sync/gui/desktop_ui_flags.h"
#include "sync/gui/desktop_window_host.h"
#include "sync/gui/desktop_window_manager.h"
#include "sync/gui/html_ui_storage.h"
#include "sync/gui/program_ui.h"
#include "sync/gui/sync_ui_listener.h"
#include "sync/gui/ui_events.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/posix/thread_signal_stack.h"

namespace {

constexpr char kApplicationId[] = "com.vantrel.Vudi";
constexpr char kMainPage[] = "pnsyncui://sync/index.html";
// Longer links are no links this program makes.
constexpr size_t kMaxLinkBytes = 8192;

struct Desktop;
void ShowMainWindow(Desktop& desktop);
void OpenSideWindow(Desktop& desktop, const std::string& name, const std::string& parameter);

// The windows as the core and the notifications' actions ask for them, from
// any thread: the work moves to the main thread.
class WindowHost final : public DesktopWindowHost {
public:
    explicit WindowHost(Desktop& desktop) : desktop_(desktop) {}
    void ShowMainWindow() override {
        g_idle_add(
            [](gpointer d) {
                ::ShowMainWindow(*static_cast<Desktop*>(d));
                return G_SOURCE_REMOVE;
            },
            &desktop_);
    }
    // The interface's other windows ("error", "sharewithsync") are windows
    // of their own, told their parameter.
    void OpenWindow(const std::string& name, const std::string& parameter) override {
        auto* request = new SideWindowRequest{&desktop_, name, parameter};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) {
                auto* asked = static_cast<SideWindowRequest*>(d);
                ::OpenSideWindow(*asked->desktop, asked->name, asked->parameter);
                return G_SOURCE_REMOVE;
            },
            request, [](gpointer d) { delete static_cast<SideWindowRequest*>(d); });
    }

private:
    struct SideWindowRequest {
        Desktop* desktop;
        std::string name;
        std::string parameter;
    };
    Desktop& desktop_;
};

// A window of the interface beside the main one: the same pages in a view of
// its own, whose bridge gives the page its parameter; gone once closed.
struct SideWindow {
    GtkWidget* window = nullptr;
    std::unique_ptr<ScriptBridgeView> bridge;
};
// More open at once are refused: each is a page of its own.
constexpr size_t kMaxSideWindows = 16;

struct Desktop {
    DesktopRun run;
    std::unique_ptr<WindowHost> window_host;
    GtkApplication* application = nullptr;
    std::shared_ptr<FrontEndEvents> events;
    std::shared_ptr<DesktopNotifications> notifications;
    std::shared_ptr<LibnotifyCentre> centre;
    std::unique_ptr<CoreListenerNotifier> listener;
    std::unique_ptr<SyncCoreController> controller;
    std::unique_ptr<TrayIndicator> tray;
    std::unique_ptr<MainMenuBar> main_menu;
    bool shift_held = false;
    bool told_no_tray = false;
    GtkWidget* window = nullptr;
    // When the main window was made (Unix seconds), for the statistics.
    int64_t window_made_at = 0;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::unique_ptr<ScriptBridgeView> bridge;
    bool bridge_has_api = false;
    // By name and parameter.
    std::map<std::string, std::unique_ptr<SideWindow>> side_windows;
    pthread_t core_thread{};
    bool core_started = false;
    std::atomic<int> exit_code{0};
    bool core_ended = false;
    bool core_ready = false;
    // The configuration dialog opens by itself once a run at most.
    bool asked_for_configuration = false;
    // Links handed to the program go through the core's desktop tasks.
    std::unique_ptr<DesktopLinkHandover> links;
    // The main window's page loads again for the ready core: until that load
    // finished, the page before it may still take the events meant for the
    // new one.
    bool reloading_for_core = false;
    // The drag over the main window: its paths, read when it entered.
    bool drag_entered = false;
    bool drag_accepted = false;
    bool drag_leave_pending = false;
    bool drag_data_asked = false;
    std::vector<std::string> drag_folders;
    std::vector<std::string> drag_files;
    // The file-manager link and the folders' icons, once the core is ready.
    std::unique_ptr<FileManagerLinkHost> link_host;
    std::unique_ptr<LinkDefaultsSuite> link_suite;
    std::unique_ptr<FileManagerBus> link_bus;
    std::unique_ptr<FileManagerLink> link;
    std::unique_ptr<GioIconSetter> icon_setter;
    std::unique_ptr<FolderIcons> icons;
};

// Only the interface's own pages stay in the window; any other address opens
// in the user's browser.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        address.rfind(std::string(kUiScheme) + "://sync/", 0) == 0)
        return FALSE;
    webkit_policy_decision_ignore(decision);
    if (address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
            LogMessage(LOG_HTTP, "Desktop: no browser for a link of the window: %s",
                       error != nullptr ? error->message : "");
            g_clear_error(&error);
        }
    }
    return TRUE;
}

// The pages' local storage lies in "wstorage" in the storage folder; before
// the core has one, the window's storage lasts as long as the window.
WebKitWebContext* MakeWebContext(Desktop& desktop) {
    const std::string storage = desktop.run.storage_folder ? desktop.run.storage_folder() : "";
    WebKitWebContext* context;
    if (storage.empty()) {
        context = webkit_web_context_new_ephemeral();
    } else {
        const std::string folder = storage + "/wstorage";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", folder.c_str(), "base-cache-directory",
            (folder + "/cache").c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    RegisterUiScheme(context, &desktop.run.ui->files);
    return context;
}

// What a window's page bridge reaches: the core's action table once the core
// has one (and its events then), the window's own log actions, the
// statistics' start-up figures.
PageBridgeServices BridgeServices(Desktop& desktop) {
    PageBridgeServices services;
    if (desktop.run.page_api) services.api = desktop.run.page_api();
    services.post_to_core = desktop.run.post_to_core;
    if (!services.api.expired()) services.core = desktop.run.core_listeners;
    services.window_action =
        [downloads = desktop.run.downloads_folder, general = desktop.run.general_settings](
            const std::string& action, const BencodedDict& params, BencodedDict& reply) {
            return AnswerDesktopBridgeAction(action, params, reply,
                                             downloads ? downloads() : std::string(), time(nullptr),
                                             *general);
        };
    services.performance_event = desktop.run.page_point;
    services.performance_user_agent = desktop.run.page_user_agent;
    return services;
}

// The page reaches the core through the window's bridge. A window opened
// before the core was ready gets a bridge with the core's action table then,
// and its page again: the interface's files may have moved to the folder the
// core was told of.
void AttachBridge(Desktop& desktop, bool core_ready) {
    if (desktop.view == nullptr) return;
    if (!desktop.bridge || !desktop.bridge_has_api) {
        desktop.bridge.reset();
        PageBridgeServices services = BridgeServices(desktop);
        desktop.bridge_has_api = !services.api.expired();
        desktop.bridge = std::make_unique<ScriptBridgeView>(desktop.view, std::move(services));
    }
    if (core_ready) {
        desktop.reloading_for_core = true;
        desktop.links->PageReloading();
        webkit_web_view_load_uri(desktop.view, kMainPage);
    }
}

// A window takes the size, least size, place and layer its description in
// the pages' "config.json" gives; without one, the default size.
void ApplyDescription(HtmlUIStorage& files, GtkWindow* window, const std::string& id) {
    std::string config;
    WindowInfo info;
    if (files.GetFile("config.json", &config) != 0 || !FindWindowInfo(config, id, &info)) {
        LogMessage(LOG_JS, "Desktop: no description of the window \"%s\"; default size",
                   id.c_str());
        info = WindowInfo();
    }
    const WindowGeometry geometry = GeometryFor(info);
    gtk_window_set_default_size(window, geometry.width, geometry.height);
    GdkGeometry hints{};
    hints.min_width = geometry.min_width;
    hints.min_height = geometry.min_height;
    hints.max_width = geometry.min_width;
    hints.max_height = geometry.min_height;
    gtk_window_set_geometry_hints(
        window, nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE |
                                    (geometry.resizable ? 0 : GDK_HINT_MAX_SIZE)));
    if (geometry.centred)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    else
        gtk_window_move(window, geometry.x, geometry.y);
    gtk_window_set_keep_above(window, geometry.keep_above);
}

// Files and folders dragged onto the window go to the page as its drag events
// (entered, left, dropped) instead of the web view opening them.
GdkAtom UriListAtom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool DragHasFiles(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next)
        if (GDK_POINTER_TO_ATOM(target->data) == UriListAtom()) return true;
    return false;
}

gboolean OnDragMotion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    // Any other drag (text within the page) is the web view's.
    if (!DragHasFiles(context)) return FALSE;
    if (!desktop.drag_entered) {
        desktop.drag_entered = true;
        desktop.drag_accepted = false;
        desktop.drag_data_asked = true;
        gtk_drag_get_data(view, context, UriListAtom(), time);
        return TRUE;
    }
    gdk_drag_status(context,
                    desktop.drag_accepted ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
    return TRUE;
}

void OnDragDataReceived(GtkWidget* view, GdkDragContext* context, gint, gint,
                        GtkSelectionData* data, guint, guint time, gpointer user_data) {
    auto& desktop = *static_cast<Desktop*>(user_data);
    // Only the paths this window asked for; the web view's own asks are its.
    if (!desktop.drag_data_asked) return;
    desktop.drag_data_asked = false;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    bool readable = uris != nullptr;
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr && readable; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path == nullptr)
            readable = false;
        else
            paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    desktop.drag_accepted =
        readable && SortDroppedPaths(paths, &desktop.drag_folders, &desktop.drag_files);
    if (desktop.drag_accepted && desktop.bridge)
        desktop.bridge->SendDragEvent(0, desktop.drag_folders, desktop.drag_files);
    gdk_drag_status(context,
                    desktop.drag_accepted ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
}

void OnDragLeave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    if (!desktop.drag_entered) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    desktop.drag_entered = false;
    if (!desktop.drag_accepted) return;
    // A drop leaves first too: the page hears that the drag left only when
    // no drop came with it.
    desktop.drag_leave_pending = true;
    g_idle_add(
        [](gpointer d) {
            auto& self = *static_cast<Desktop*>(d);
            if (self.drag_leave_pending && self.bridge)
                self.bridge->SendDragEvent(1, self.drag_folders, self.drag_files);
            self.drag_leave_pending = false;
            return G_SOURCE_REMOVE;
        },
        &desktop);
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!DragHasFiles(context)) return FALSE;
    auto& desktop = *static_cast<Desktop*>(data);
    desktop.drag_leave_pending = false;
    const bool accepted = desktop.drag_accepted;
    if (accepted && desktop.bridge)
        desktop.bridge->SendDragEvent(2, desktop.drag_folders, desktop.drag_files);
    desktop.drag_entered = false;
    desktop.drag_accepted = false;
    gtk_drag_finish(context, accepted, FALSE, time);
    return TRUE;
}

// The page names its window.
void FollowPageTitle(WebKitWebView* view, GtkWindow* window) {
    g_signal_connect(view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* web_view, GParamSpec*, gpointer target) {
                         const gchar* title = webkit_web_view_get_title(web_view);
                         if (title != nullptr && title[0] != '\0')
                             gtk_window_set_title(GTK_WINDOW(target), title);
                     }),
                     window);
}

void ShowMainWindow(Desktop& desktop) {
    if (desktop.web_context == nullptr) desktop.web_context = MakeWebContext(desktop);
    if (desktop.window == nullptr) {
        desktop.window_made_at = static_cast<int64_t>(time(nullptr));
        if (desktop.run.window_shown) desktop.run.window_shown(desktop.window_made_at);
        desktop.window = gtk_application_window_new(desktop.application);
        gtk_window_set_title(GTK_WINDOW(desktop.window), "Vudi");
        ApplyDescription(desktop.run.ui->files, GTK_WINDOW(desktop.window),
                         DesktopWindowManager::kMainWindowId);
        GtkWidget* view = webkit_web_view_new_with_context(desktop.web_context);
        desktop.view = WEBKIT_WEB_VIEW(view);
        g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
        FollowPageTitle(WEBKIT_WEB_VIEW(view), GTK_WINDOW(desktop.window));
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             auto& self = *static_cast<Desktop*>(data);
                             if (event != WEBKIT_LOAD_FINISHED || !self.reloading_for_core) return;
                             self.reloading_for_core = false;
                             self.links->PageReloaded();
                         }),
                         &desktop);
        g_signal_connect(view, "drag-motion", G_CALLBACK(OnDragMotion), &desktop);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(OnDragDataReceived), &desktop);
        g_signal_connect(view, "drag-leave", G_CALLBACK(OnDragLeave), &desktop);
        g_signal_connect(view, "drag-drop", G_CALLBACK(OnDragDrop), &desktop);
        gtk_container_add(GTK_CONTAINER(desktop.window), view);
        AttachBridge(desktop, false);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kMainPage);
        // Closing hides: the tray item stays and the window comes back as it was.
        g_signal_connect(desktop.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                         nullptr);
    }
    gtk_widget_show_all(desktop.window);
    gtk_window_present(GTK_WINDOW(desktop.window));
}

// The key is a copy: the caller's may belong to what closes.
void CloseSideWindow(Desktop& desktop, std::string key) {
    auto found = desktop.side_windows.find(key);
    if (found == desktop.side_windows.end()) return;
    std::unique_ptr<SideWindow> side = std::move(found->second);
    desktop.side_windows.erase(found);
    side->bridge.reset();
    gtk_widget_destroy(side->window);
}

void OpenSideWindow(Desktop& desktop, const std::string& name, const std::string& parameter) {
    std::string config;
    WindowInfo info;
    if (name == DesktopWindowManager::kMainWindowId ||
        desktop.run.ui->files.GetFile("config.json", &config) != 0 ||
        !FindWindowInfo(config, name, &info)) {
        if (name != DesktopWindowManager::kMainWindowId)
            LogMessage(LOG_JS, "Desktop: no window \"%s\" is described; the main window opens",
                       name.c_str());
        ShowMainWindow(desktop);
        return;
    }
    const std::string key = name + '\n' + parameter;
    auto open = desktop.side_windows.find(key);
    if (open != desktop.side_windows.end()) {
        gtk_window_present(GTK_WINDOW(open->second->window));
        return;
    }
    if (desktop.side_windows.size() >= kMaxSideWindows) {
        LogMessage(LOG_JS, "Desktop: %u windows are open already; \"%s\" is not opened",
                   static_cast<unsigned>(desktop.side_windows.size()), name.c_str());
        return;
    }
    if (desktop.web_context == nullptr) desktop.web_context = MakeWebContext(desktop);
    auto side = std::make_unique<SideWindow>();
    side->window = gtk_application_window_new(desktop.application);
    gtk_window_set_title(GTK_WINDOW(side->window), "Vudi");
    ApplyDescription(desktop.run.ui->files, GTK_WINDOW(side->window), name);
    GtkWidget* view = webkit_web_view_new_with_context(desktop.web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    FollowPageTitle(WEBKIT_WEB_VIEW(view), GTK_WINDOW(side->window));
    gtk_container_add(GTK_CONTAINER(side->window), view);
    // The page closes its window (its Close button).
    struct Closing {
        Desktop* desktop;
        std::string key;
    };
    g_signal_connect_data(
        view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
            auto* closing = static_cast<Closing*>(d);
            CloseSideWindow(*closing->desktop, closing->key);
        }),
        new Closing{&desktop, key}, [](gpointer d, GClosure*) { delete static_cast<Closing*>(d); },
        static_cast<GConnectFlags>(0));
    side->bridge = std::make_unique<ScriptBridgeView>(
        WEBKIT_WEB_VIEW(view), BridgeServices(desktop), parameter,
        [&desktop, key] { CloseSideWindow(desktop, key); });
    // Closed by the user: the window and its bridge go.
    g_signal_connect_data(
        side->window, "delete-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
            auto* closing = static_cast<Closing*>(d);
            CloseSideWindow(*closing->desktop, closing->key);
            return TRUE;
        }),
        new Closing{&desktop, key}, [](gpointer d, GClosure*) { delete static_cast<Closing*>(d); },
        static_cast<GConnectFlags>(0));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kMainPage);
    gtk_widget_show_all(side->window);
    gtk_window_present(GTK_WINDOW(side->window));
    LogMessage(LOG_JS, "Desktop: the window \"%s\" opened", name.c_str());
    desktop.side_windows.emplace(key, std::move(side));
}

// A link goes to the main window's page, which asks the user where the folder
// goes; the page hears it once it registered for events.
void OpenLink(Desktop& desktop, const std::string& link) {
    ShowMainWindow(desktop);
    if (!desktop.bridge || !desktop.bridge->SendEvent(UIEvent::kOpenLink, UIEventTextValue(link)))
        LogAlways("Desktop: the window cannot take the link");
}

// The tray follows the status snapshot, on the main thread.
void RefreshTray(Desktop& desktop) {
    if (!desktop.tray) return;
    const CoreStatusValues status = desktop.controller->status().Get();
    TrayView view;
    view.menu.speed = status.speed_string;
    view.menu.paused = status.paused;
    view.menu.debug_logging = desktop.controller->IsDebugLoggingEnabled();
    view.menu.core_started = desktop.controller->IsCoreStarted() && !status.shutting_down;
    view.menu.shift = desktop.shift_held;
    view.halvern.error = status.error_string;
    view.halvern.activity_up = status.activity_up;
    view.halvern.activity_down = status.activity_down;
    view.halvern.activity_state = status.activity_state;
    view.halvern.paused = status.paused;
    view.halvern.paused_from_ui = status.paused_from_ui;
    view.halvern.has_active_transfer = status.active_transfer;
    view.icon.error = !status.errors.empty();
    view.icon.warning = !status.warnings.empty();
    view.notifications = desktop.controller->NotificationsCount();
    view.icon.notifications = view.notifications > 0;
    view.icon.paused = status.paused;
    view.icon.syncing = status.active_transfer;
    view.shutting_down = status.shutting_down;
    desktop.tray->Show(view);
}

// The core's desktop tasks, run here under the core lock.
void RunDesktopTask(Desktop& desktop, const std::function<void(SyncDesktopLogic&)>& work) {
    if (!desktop.run.tasks.with_tasks || !desktop.run.tasks.with_tasks(work))
        LogAlways("Desktop: the core has no desktop tasks yet");
}

// On the main thread, once the loop is idle.
void PostToMain(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// A task's page (a result code's, a folder's share page) opens as a window of
// the interface; the paths it names are the user's own and stay out of the log.
std::string TaskWindowParameters(const std::string& route, const std::string& folder,
                                 const std::string& file) {
    BencodedDict parameter;
    parameter.SetText("route", route);
    if (!folder.empty()) parameter.SetText("folder", folder);
    if (!file.empty()) parameter.SetText("file", file);
    return BencEntity::ToJsonString(parameter);
}

DesktopPathActions MakePathActions(Desktop& desktop) {
    DesktopPathActions actions;
    actions.share_folder = [&desktop](const std::string& path) {
        int32_t code = 0;
        RunDesktopTask(desktop, [&](SyncDesktopLogic& logic) {
            logic.ShareFolder(path, &code, false, false);
        });
        LogAlways("Desktop: sharing a folder answered %d", code);
    };
    actions.share_files = [&desktop](const std::vector<std::string>& paths) {
        int32_t code = 0;
        RunDesktopTask(desktop, [&](SyncDesktopLogic& logic) { logic.ShareFiles(paths, &code); });
        LogAlways("Desktop: sharing %d file(s) answered %d", static_cast<int>(paths.size()), code);
    };
    actions.select_placeholder = [&desktop](const std::string& path, bool open) {
        int32_t code = kDesktopTaskNoSyncFolder;
        RunDesktopTask(desktop, [&](SyncDesktopLogic& logic) {
            code = logic.SelectiveSyncPath(path, open, std::string());
        });
        LogAlways("Desktop: a placeholder handed over answered %d", code);
        return code;
    };
    actions.show_route = [&desktop](int32_t code) {
        LogAlways("Desktop: the page for code %d", code);
        desktop.run.ui->desktop.OpenWindow(
            "error", TaskWindowParameters("error/" + std::to_string(code), "", ""));
    };
    return actions;
}

void ShareFromTray(Desktop& desktop, ShareChoice choice) {
    // The chooser runs its own loop: not inside the tray host's call.
    PostToMain([&desktop, choice] {
        const std::vector<std::string> paths = ChoosePathsToShare(choice);
        if (paths.empty()) return;
        SharePaths(paths, MakePathActions(desktop));
    });
}

// What the tasks open and copy, made on the main thread.
DesktopTaskWindows MakeTaskWindows(Desktop& desktop) {
    DesktopTaskWindows windows;
    windows.show_route = [&desktop](int32_t code, const std::string& folder,
                                    const std::string& file) {
        LogAlways("Desktop: the page for code %d", code);
        desktop.run.ui->desktop.OpenWindow(
            "error", TaskWindowParameters("error/" + std::to_string(code), folder, file));
    };
    windows.show_share_window = [&desktop](uint64_t folder_id) {
        LogAlways("Desktop: the share page of folder %llu",
                  static_cast<unsigned long long>(folder_id));
        desktop.run.ui->desktop.OpenWindow(
            "sharewithsync", TaskWindowParameters("share/" + std::to_string(folder_id), "", ""));
    };
    windows.post_folder_path = [&desktop](const std::string& path) {
        PostToMain([&desktop, path] {
            ShowMainWindow(desktop);
            LogAlways("Desktop: a folder to add goes to the page");
            if (!desktop.bridge ||
                !desktop.bridge->SendEvent(UIEvent::kAddFolder, UIEventTextValue(path)))
                LogAlways("Desktop: the window cannot take the folder to add");
        });
    };
    windows.open_link = [&desktop](const std::string& link) {
        PostToMain([&desktop, link] { desktop.links->ForPage(link); });
    };
    windows.copy_to_clipboard = [](const std::string& text) {
        PostToMain([text] {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                                   static_cast<gint>(text.size()));
            LogAlways("Desktop: %d characters copied to the clipboard",
                      static_cast<int>(text.size()));
        });
    };
    return windows;
}

void OnTrayItem(Desktop& desktop, int32_t tag) {
    switch (tag) {
        case kTrayOpen:
        case kTraySpeed:
        case kTrayHelp:
            ShowMainWindow(desktop);
            break;
        case kTrayPause:
            if (desktop.controller->status().Get().paused_from_ui)
                desktop.controller->ResumeSyncing();
            else
                desktop.controller->PauseSyncing();
            break;
        case kTrayDebugLogging:
            desktop.controller->SetDebugLogging(!desktop.controller->IsDebugLoggingEnabled());
            if (desktop.main_menu) desktop.main_menu->Refresh();
            break;
        case kTrayShareFiles:
        case kTrayShareFolder:
            ShareFromTray(desktop,
                          tag == kTrayShareFolder ? ShareChoice::kFolder : ShareChoice::kFiles);
            return;
        case kTrayQuit:
            LogAlways("Desktop: quit from the tray");
            desktop.run.request_quit();
            return;
        default:
            return;
    }
    RefreshTray(desktop);
}

// The icons lie in "icons" beside the program.
std::string IconFolder() {
    gchar* program = g_file_read_link("/proc/self/exe", nullptr);
    std::string folder;
    if (program != nullptr) {
        gchar* directory = g_path_get_dirname(program);
        folder = std::string(directory) + "/icons";
        g_free(directory);
        g_free(program);
    }
    return folder;
}

// The tray's variant: the plain item and standard menu, as this program
// ships; the animated item draws its frames in the user's cache.
void MakeTray(Desktop& desktop, TrayVariant variant) {
    gchar* frames = g_build_filename(g_get_user_cache_dir(), "vudi", "tray", nullptr);
    desktop.tray = std::make_unique<TrayIndicator>(
        variant, IconFolder(), frames, [&desktop](int32_t tag) { OnTrayItem(desktop, tag); },
        [&desktop] {
            GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
            desktop.shift_held = (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
            RefreshTray(desktop);
        });
    g_free(frames);
    RefreshTray(desktop);
}

// The help centre opens in the user's browser.
void OpenHelpCenter() {
    const std::string address = std::string(kHelpSite) + "/helpcenter2";
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        LogMessage(LOG_HTTP, "Desktop: no browser for the help centre: %s",
                   error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
}

// A managed agent's configuration, chosen in its dialog, becomes "sync.conf"
// in the storage folder; the program then starts again to read it.
void ChooseConfiguration(Desktop& desktop) {
    const std::string storage = desktop.run.storage_folder ? desktop.run.storage_folder() : "";
    if (storage.empty()) {
        LogAlways("Desktop: no storage folder yet for a configuration");
        return;
    }
    SetupDialogHooks hooks;
    hooks.choose_file = [] {
        const std::vector<std::string> paths = ChooseConfigFile();
        return paths.empty() ? std::string() : paths.front();
    };
    hooks.choose_folder = [] {
        const std::vector<std::string> paths = ChoosePathsToShare(ShareChoice::kFolder);
        return paths.empty() ? std::string() : paths.front();
    };
    hooks.open_url = [](const std::string& url) {
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr))
            LogMessage(LOG_HTTP, "Desktop: no browser for a dialog's link");
    };
    ChooseConfigDialog::ShowModal(storage, std::move(hooks), [&desktop] {
        LogAlways("Desktop: a configuration was chosen; the program starts again");
        if (desktop.run.restart) desktop.run.restart();
    });
}

// The main window's menu: the application's actions, as the tray's.
void MakeMainMenu(Desktop& desktop, bool halvern) {
    MainMenuActions actions;
    actions.open = [&desktop] { ShowMainWindow(desktop); };
    actions.preferences = [&desktop] {
        ShowMainWindow(desktop);
        if (!desktop.bridge || !desktop.bridge->SendEvent(UIEvent::kShowPreferences, std::string()))
            LogAlways("Desktop: the window cannot show the preferences");
    };
    actions.help = [] { OpenHelpCenter(); };
    // The dialog runs its own loop: not inside the menu's activation.
    actions.choose_config = [&desktop] {
        PostToMain([&desktop] { ChooseConfiguration(desktop); });
    };
    actions.debug_logging_enabled = [&desktop] {
        return desktop.controller->IsDebugLoggingEnabled();
    };
    actions.set_debug_logging = [&desktop](bool enabled) {
        desktop.controller->SetDebugLogging(enabled);
        RefreshTray(desktop);
    };
    actions.quit = [&desktop] {
        LogAlways("Desktop: quit from the main menu");
        desktop.run.request_quit();
    };
    desktop.main_menu =
        std::make_unique<MainMenuBar>(desktop.application, halvern, std::move(actions));
}

void* RunCoreThread(void* data) {
    EnsureThreadSignalStack();
    auto* desktop = static_cast<Desktop*>(data);
    desktop->exit_code.store(desktop->run.run_core());
    // The loop ended: the application follows on its own thread.
    g_idle_add(
        [](gpointer d) {
            auto* self = static_cast<Desktop*>(d);
            LogAlways("Desktop: the core stopped, leaving with %d", self->exit_code.load());
            self->core_ended = true;
            g_application_release(G_APPLICATION(self->application));
            g_application_quit(G_APPLICATION(self->application));
            return G_SOURCE_REMOVE;
        },
        desktop);
    return nullptr;
}

// The core's loop runs with the stack the process would give its main thread.
bool StartCoreThread(Desktop& desktop) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > static_cast<rlim_t>(PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attributes, limit.rlim_cur);
    const bool started =
        pthread_create(&desktop.core_thread, &attributes, RunCoreThread, &desktop) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void RunLaterOnMain(int64_t delay_ms, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void UpdateFolderIcons(Desktop& desktop) {
    if (!desktop.icons || !desktop.run.folder_icons) return;
    for (const FolderIconFacts& folder : desktop.run.folder_icons())
        desktop.icons->UpdateIconForFolder(folder);
}

// The link and the icons live in the storage folder, known once the core is.
void StartFileManagerLink(Desktop& desktop) {
    const std::string storage = desktop.run.storage_folder ? desktop.run.storage_folder() : "";
    if (storage.empty()) return;
    desktop.icon_setter = std::make_unique<GioIconSetter>(storage + "/icons");
    desktop.icons = std::make_unique<FolderIcons>(*desktop.icon_setter);
    UpdateFolderIcons(desktop);
    if (!desktop.run.file_manager_link_host) return;
    desktop.link_host = desktop.run.file_manager_link_host(&RunLaterOnMain);
    if (!desktop.link_host) return;
    desktop.link_suite =
        std::make_unique<LinkDefaultsSuite>(storage + "/" + file_manager_link::kSuiteName);
    desktop.link_bus = FileManagerBus::Connect([&desktop](const std::string& member) {
        if (desktop.link) desktop.link->OnSignal(member);
    });
    if (!desktop.link_bus) return;
    desktop.link = std::make_unique<FileManagerLink>(*desktop.link_host, *desktop.link_bus,
                                                     *desktop.link_suite);
    desktop.link->Start();
    desktop.link->OnListOfFoldersChanged();
    desktop.link->OnExtFilesChanged();
    LogAlways("Desktop: the file manager link is on the session bus");
}

std::string InfoText(const FrontEndEvent& event, const char* key) {
    auto found = event.info.find(key);
    if (found == event.info.end()) return std::string();
    const std::string* text = std::get_if<std::string>(&found->second);
    return text != nullptr ? *text : std::string();
}

void FollowFolderEvents(Desktop& desktop) {
    for (const char* name :
         {"PNSyncOnSyncFolderCreated", "PNSyncOnSyncFolderDestroyed",
          "PNSyncOnSyncFolderPermissionChanged", "PNSyncOnSyncFolderPathChanged",
          "PNSyncOnSyncFolderMoved", "PNSyncOnSettingValueChanged", "PNSyncOnSyncFolderAdded"}) {
        desktop.events->AddObserver(name, [&desktop](const FrontEndEvent&) {
            if (desktop.link) desktop.link->OnListOfFoldersChanged();
            UpdateFolderIcons(desktop);
        });
    }
    desktop.events->AddObserver("PNSyncOnLocalFileAdded", [&desktop](const FrontEndEvent&) {
        if (desktop.link) desktop.link->OnExtFilesChanged();
    });
    desktop.events->AddObserver(
        "PNSyncOnSelectiveSyncModeChanged", [&desktop](const FrontEndEvent& event) {
            if (desktop.link) desktop.link->OnSelectiveSyncModeChanged(InfoText(event, "path"));
        });
    desktop.events->AddObserver("PNSyncOnTransferRemoved", [&desktop](const FrontEndEvent& event) {
        const std::string path = InfoText(event, "path");
        if (desktop.icons && !path.empty()) desktop.icons->RemoveIconForPath(path);
    });
}

void OnStartup(GApplication* application, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    // Held until the core stops: no window is needed to keep running.
    g_application_hold(application);
    desktop.events = std::make_shared<FrontEndEvents>(std::make_shared<GlibMainQueue>());
    desktop.centre = std::make_shared<LibnotifyCentre>("Vudi", [&desktop](uint32_t slot) {
        if (desktop.notifications) desktop.notifications->OnClicked(slot);
    });
    desktop.notifications = std::make_shared<DesktopNotifications>(
        std::make_shared<GlibMainQueue>(), desktop.centre, nullptr, desktop.run.platform,
        std::shared_ptr<DesktopUI>(desktop.run.ui, &desktop.run.ui->desktop));
    desktop.listener = std::make_unique<CoreListenerNotifier>(
        desktop.events,
        [notifications = desktop.notifications](const std::shared_ptr<SyncNotification>& n) {
            notifications->Show(n);
        });
    SyncUIListenerController& registry = desktop.run.ui->listeners;
    registry.AddListener(UIListenerEntry(desktop.listener.get(), "MacSyncListener"));
    // The messages the core posts to its loop become the front end's events
    // too (the window-message bridge).
    if (desktop.run.set_message_sink)
        desktop.run.set_message_sink(
            [events = desktop.events](uint32_t message, uint64_t w_param, void* l_param) {
                BridgeUIMessage(*events, message, w_param, l_param);
            });
    DesktopNotificationSources notification_sources;
    notification_sources.general_settings = desktop.run.general_settings;
    InstallDesktopUserNotifications(registry, std::move(notification_sources));

    desktop.controller =
        std::make_unique<SyncCoreController>(desktop.run.status_source, desktop.events);
    desktop.controller->status().AddObserver([&desktop](const std::string&) {
        // Observers run on the writing thread.
        g_idle_add(
            [](gpointer d) {
                RefreshTray(*static_cast<Desktop*>(d));
                return G_SOURCE_REMOVE;
            },
            &desktop);
    });
    desktop.controller->StartTimer();
    // What the core says of itself, in the log beside the core's own lines.
    // With its settings loaded the core says whether the user wants
    // notifications ("notify_complete"); the configuration's load follows
    // in case the settings were loaded before this listener was attached.
    auto follow_setting = [general = desktop.run.general_settings,
                           ui = desktop.run.ui](const FrontEndEvent&) {
        ui->listeners.EnableUserNotifications(general->notify_complete.load());
    };
    desktop.events->AddObserver("PNSyncOnSettingsLoaded", follow_setting);
    desktop.events->AddObserver("PNSyncOnConfigLoaded", follow_setting);
    desktop.events->AddObserver("PNSyncOnConfigLoaded", [&desktop](const FrontEndEvent&) {
        LogAlways("Desktop: the core is ready");
        if (desktop.run.tasks.attach) desktop.run.tasks.attach(MakeTaskWindows(desktop));
        // A window made before the core had its statistics.
        if (desktop.window_made_at != 0 && desktop.run.window_shown)
            desktop.run.window_shown(desktop.window_made_at);
        AttachBridge(desktop, true);
        desktop.core_ready = true;
        if (!desktop.link && !desktop.icons) StartFileManagerLink(desktop);
        if (!desktop.asked_for_configuration && desktop.run.wants_configuration &&
            desktop.run.wants_configuration()) {
            desktop.asked_for_configuration = true;
            LogAlways("Desktop: a managed agent without configuration; the dialog opens");
            PostToMain([&desktop] { ChooseConfiguration(desktop); });
        }
        desktop.links->CoreReady();
    });
    FollowFolderEvents(desktop);
    desktop.events->AddObserver("PNSyncOnSyncPaused", [&desktop](const FrontEndEvent&) {
        LogAlways("Desktop: syncing paused");
        RefreshTray(desktop);
    });
    desktop.events->AddObserver("PNSyncOnSyncResumed", [&desktop](const FrontEndEvent&) {
        LogAlways("Desktop: syncing resumed");
        RefreshTray(desktop);
    });

    // The window's pages come from the archive beside the program unless the
    // core is told of a folder of its own.
    HtmlUIStorage& storage = desktop.run.ui->files;
    if (!storage.IsArchiveMode()) storage.OpenZip();
    MakeTray(desktop, TrayVariant{});
    MakeMainMenu(desktop, false);
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto& self = *static_cast<Desktop*>(data);
            // Without a tray host the indicator library falls back to an
            // old-style status icon, which crashed it in our runs; the
            // window stands in for the tray until a host comes.
            if (!self.tray->has_indicator()) {
                self.tray->MakeIndicator();
                RefreshTray(self);
            }
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto& self = *static_cast<Desktop*>(data);
            if (self.tray->has_indicator() || self.told_no_tray) return;
            self.told_no_tray = true;
            LogAlways("Desktop: this session has no tray host; the window opens instead");
            ShowMainWindow(self);
        },
        &desktop, nullptr);
    desktop.window_host = std::make_unique<WindowHost>(desktop);
    desktop.run.ui->desktop.SetWindowHost(desktop.window_host.get());
    desktop.core_started = StartCoreThread(desktop);
    if (!desktop.core_started) {
        LogAlways("Desktop: the core's thread could not start");
        desktop.exit_code.store(1);
        g_application_release(application);
    }
}

void OnActivate(GApplication*, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    // The first start only shows the tray; a later start brings the window.
    static bool first = true;
    if (first) {
        first = false;
        return;
    }
    LogAlways("Desktop: brought forward by another start");
    ShowMainWindow(desktop);
}

void OnOpen(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto& desktop = *static_cast<Desktop*>(data);
    // Links carry secrets: the log names only how many arrived.
    LogAlways("Desktop: %d link(s) or file(s) handed over", static_cast<int>(count));
    std::string link;
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (uri != nullptr && IsLink(uri) && strlen(uri) <= kMaxLinkBytes) link = uri;
        g_free(uri);
    }
    if (link.empty()) {
        std::vector<std::string> paths;
        for (gint i = 0; i < count; ++i) {
            gchar* path = g_file_get_path(files[i]);
            if (path != nullptr) paths.emplace_back(path);
            g_free(path);
        }
        if (!HandOverPaths(paths, MakePathActions(desktop))) ShowMainWindow(desktop);
        return;
    }
    desktop.links->HandOver(link);
}

// The core has stopped: the application's name goes now, not when the
// process ends, so that a start right after this one (the restart the core
// asked for above all) becomes the running instance instead of handing over
// to this one.
void ReleaseApplicationName(GtkApplication* application) {
    // The end of the run may have given it up already.
    if (!g_application_get_is_registered(G_APPLICATION(application))) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
    if (bus == nullptr) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) {
        printf("Desktop: the application's name stays until the process ends: %s\n",
               error->message);
        g_clear_error(&error);
    }
}

}  // namespace

bool IsLink(const char* argument) {
    return argument != nullptr && IsLinkArgument(argument);
}

bool DesktopRunBuilt() {
    return true;
}

int RunDesktop(int argc, char** argv, DesktopRun run) {
    Desktop desktop;
    desktop.run = std::move(run);
    if (!desktop.run.general_settings)
        desktop.run.general_settings = std::make_shared<GeneralSettings>();
    if (!desktop.run.ui) desktop.run.ui = std::make_shared<ProgramUi>();
    desktop.links = std::make_unique<DesktopLinkHandover>(
        [&desktop](const std::string& link) {
            if (!desktop.run.tasks.with_tasks) return false;
            return desktop.run.tasks.with_tasks([&link](SyncDesktopLogic& logic) {
                int32_t code = 0;
                logic.OpenURL(link, &code);
                if (code != 0 && code != kDesktopTaskDelayed)
                    LogAlways("Desktop: the link could not be joined (%d)", static_cast<int>(code));
            });
        },
        [&desktop](const std::string& link) { OpenLink(desktop, link); });
    desktop.application = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(desktop.application, "startup", G_CALLBACK(OnStartup), &desktop);
    g_signal_connect(desktop.application, "activate", G_CALLBACK(OnActivate), &desktop);
    g_signal_connect(desktop.application, "open", G_CALLBACK(OnOpen), &desktop);
    // GTK reads only the program's name and the links it was started with
    // (which a running instance receives instead): the core has its own
    // options.
    std::vector<char*> gtk_argv{argc > 0 ? argv[0] : const_cast<char*>("vudi")};
    for (int i = 1; i < argc; ++i)
        if (IsLink(argv[i])) gtk_argv.push_back(argv[i]);
    gtk_argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(desktop.application),
                                         static_cast<int>(gtk_argv.size()) - 1, gtk_argv.data());
    const bool primary = desktop.core_started;
    if (primary) {
        // A quit that came from elsewhere (the session) still stops the core first.
        if (!desktop.core_ended) desktop.run.request_quit();
        pthread_join(desktop.core_thread, nullptr);
    }
    if (desktop.run.set_message_sink) desktop.run.set_message_sink(nullptr);
    if (desktop.controller) desktop.controller->StopTimer();
    if (desktop.window_host) desktop.run.ui->desktop.SetWindowHost(nullptr);
    SyncUIListenerController& registry = desktop.run.ui->listeners;
    if (desktop.listener) registry.RemoveListener(desktop.listener.get());
    registry.EnableUserNotifications(false);
    registry.SetUserNotificationsFactory({});
    desktop.controller.reset();
    desktop.tray.reset();
    desktop.main_menu.reset();
    while (!desktop.side_windows.empty())
        CloseSideWindow(desktop, desktop.side_windows.begin()->first);
    desktop.bridge.reset();
    if (desktop.window != nullptr) gtk_widget_destroy(desktop.window);
    if (desktop.web_context != nullptr) g_object_unref(desktop.web_context);
    if (primary) ReleaseApplicationName(desktop.application);
    g_object_unref(desktop.application);
    return primary ? desktop.exit_code.load() : status;
}
