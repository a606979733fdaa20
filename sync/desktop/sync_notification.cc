#include "sync/desktop/sync_notification.h"

#include "sync/gui/desktop_ui_flags.h"
#include "sync/logging/pnlog.h"
#include "sync/util/platform/open_url.h"

// An empty path or address is the creator's mistake; the front end still gets
// the call and refuses it itself.

void SyncNotificationOpenPath::Execute() {
    SOFT_ASSERT(!argument_.empty());
    RevealInFinder(argument_, items_);
}

void SyncNotificationOpenUrl::Execute() {
    SOFT_ASSERT(!argument_.empty());
    OpenUrl(argument_);
}

void SyncNotificationOpenMainWindow::Execute() {
    DesktopUI::GetInstance().ShowMainWindow();
}

void SyncNotificationOpenWindow::Execute() {
    DesktopUI::GetInstance().OpenWindow(argument_, std::string());
}

void SyncNotificationJSCallback::Execute() {
    if (callback_id_ == 0) return;
    DesktopUI::GetInstance().SetPendingCallback(callback_id_, argument_, true);
}
