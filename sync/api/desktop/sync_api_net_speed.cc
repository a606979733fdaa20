// The version-1 network speed test command. It always answers result code
// 0: its outcome is the reply's "error".
#include "sync/api/desktop/sync_api.h"

int SyncApi::TestNetworkSpeed(BencodedDict* params, std::string& out) {
    out = net_speed_.Run(*core_, *params);
    return kOk;
}

void SyncApi::StopCommands() {
    net_speed_.Stop();
}
