// What the tests of the secret hand-over share: a delegate that records
// what it heard, and a device folder's secret to hand over.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sync/mydevices/sync_transfer_secret.h"

namespace mydevicestest {

inline constexpr char kDeviceSecret[] = "BQJZVC4KJ6ZNEZ5SZYVEMKYRNHSGSFZDL";

class RecordingDelegate : public SyncTransferSecretDelegate {
public:
    void OnSecretReceived(SyncTransferSecret*, const std::string& secret,
                          const std::string& data) override {
        secrets.emplace_back(secret, data);
    }
    void OnTransferFinished(SyncTransferSecret*, int32_t code) override { codes.push_back(code); }

    std::vector<std::pair<std::string, std::string>> secrets;
    std::vector<int32_t> codes;
};

}  // namespace mydevicestest
