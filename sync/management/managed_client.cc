#include "sync/management/managed_client.h"

#include "sync/util/sync_serializer.h"

void ManagedClient::SaveState(SyncSerializer& out) const {
    // The server's context arrives with the connection; until then it is empty.
    out.AppendString("context");
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendToken(SyncSerializer::DictEnd);
}

const char* ManagedClient::GetStateName(int state) {
    static const char* const kNames[] = {"NOT_CONFIGURED", "NOT_CONNECTED",    "CONNECTING",
                                         "CONNECTED",      "PENDING_APPROVAL", "DECLINED",
                                         "STOPPED"};
    if (state < 0 || state >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "UNKNOWN";
    return kNames[state];
}
