#include "sync/desktop/sync_notification.h"

#include "sync/gui/desktop_ui_flags.h"
#include "sync/logging/pnlog.h"
#include "sync/util/platform/platform_services.h"

// An empty path or address is the creator's mistake; the front end still gets
// the call and refuses it itself.

void SyncNotificationOpenPath::Execute(PlatformServices& platform, DesktopUI&) {
    SOFT_ASSERT(!argument_.empty());
    platform.RevealInFinder(argument_, items_);
}

void SyncNotificationOpenUrl::Execute(PlatformServices& platform, DesktopUI&) {
    SOFT_ASSERT(!argument_.empty());
    platform.OpenUrl(argument_);
}

void SyncNotificationOpenMainWindow::Execute(PlatformServices&, DesktopUI& ui) {
    ui.ShowMainWindow();
}

void SyncNotificationOpenWindow::Execute(PlatformServices&, DesktopUI& ui) {
    ui.OpenWindow(argument_, std::string());
}

void SyncNotificationJSCallback::Execute(PlatformServices&, DesktopUI& ui) {
    if (callback_id_ == 0) return;
    ui.SetPendingCallback(callback_id_, argument_, true);
}
