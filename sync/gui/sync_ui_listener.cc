#include "sync/gui/sync_ui_listener.h"

SyncUIListenerController& SyncUIListenerController::GetInstance() {
    static SyncUIListenerController* registry = new SyncUIListenerController;
    return *registry;
}
