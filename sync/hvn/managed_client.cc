#include "sync/hvn/managed_client.h"

#include "sync/util/sync_serializer.h"

void ManagedClient::SaveState(SyncSerializer& out) const {
    // The server's context arrives with the connection; until then it is empty.
    out.AppendString("context");
    out.AppendToken(SyncSerializer::DictBegin);
    out.AppendToken(SyncSerializer::DictEnd);
}
