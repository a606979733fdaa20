#include "sync/core/run_context.h"

#include "sync/core/transfer_settings.h"
#include "sync/fs/disk_io.h"
#include "sync/fs/sync_folder_scanner.h"
#include "sync/net/dns_resolver.h"

RunContext::RunContext()
    : settings(std::make_shared<TransferSettings>()), features(std::make_shared<SyncFeatures>()) {
    TransferSettings::InitDefinitions(settings);
}
