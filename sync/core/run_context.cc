#include "sync/core/run_context.h"

#include "sync/core/transfer_settings.h"

RunContext::RunContext()
    : settings(std::make_shared<TransferSettings>()), features(std::make_shared<SyncFeatures>()) {
    TransferSettings::InitDefinitions(settings);
}
