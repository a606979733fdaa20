#include "sync/core/run_context.h"

#include "sync/core/own_peer_id.h"
#include "sync/core/transfer_settings.h"

RunContext::RunContext()
    : settings(std::make_shared<TransferSettings>()),
      features(std::make_shared<SyncFeatures>()),
      own_peer_id(std::make_shared<OwnPeerId>()) {
    TransferSettings::InitDefinitions(settings);
}
