#include "sync/core/upgrade.h"

#include "sync/logging/pnlog.h"

bool UpgradeStoredState(BencodedDict& state) {
    (void)state;
    return false;
}

void UpgradeFromVersion(const std::string& from_version) {
    LogMessage(LOG_CORE, "State of version %s needs no upgrade", from_version.c_str());
}

int CheckFormerStorage() {
    // No former application leaves a storage folder behind on this platform.
    return 0;
}
