/*
 * Builds the record with the members that must never be null already in place, so a context
 * outside a full core can be used.
 */
#include "sync/core/run_context.h"

#include "sync/core/desktop/stat.h"
#include "sync/crypto/trusted_authorities.h"
#include "sync/keys/own_peer_id.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/platform/platform_services.h"

RunContext::RunContext()
    : settings(std::make_shared<TransferSettings>()),
      general_settings(ProcessGeneralSettings()),
      features(std::make_shared<SyncFeatures>()),
      own_peer_id(std::make_shared<OwnPeerId>()),
      platform(std::make_shared<NullPlatformServices>()),
      stat(std::make_shared<Stat>()),
      trusted_authorities(std::make_shared<TrustedAuthorities>()) {
    // Runs in the body because it fills the settings object made above.
    TransferSettings::InitDefinitions(settings);
}

GeneralSettings& GeneralSettingsOf(const RunContext* context) {
    // The reference keeps nothing alive: the context's record must outlast its use.
    return context != nullptr ? *context->general_settings : *ProcessGeneralSettings();
}
