// The web UI's login as the first-run and credential actions change it: the
// user name and the password, kept as a salted digest in the settings.
//
// An empty password leaves the web UI open to whoever reaches its address,
// and the folder list it serves holds every folder's secret: it is allowed
// only while the configuration allows it and the web UI listens on this
// computer alone, and it is logged each time it is set.
//
// Threads: any (the settings take the network lock themselves).
#pragma once

#include <string>

#include "sync/settings/sync_error.h"

class WebuiSettings;

// Whether an empty password may be set now in the server's settings.
bool IsEmptyWebuiPasswordAllowed(const WebuiSettings& webui);

// Replaces the user name and password when `current` is the password in
// force; 0, or SE_WU_MISSING_USERNAME (a password without a name),
// SE_WU_PASSWORD_EMPTY (an empty password where none may be) or
// SE_WU_PASSWORD_MISMATCH. Saves the settings on success.
SYNC_ERROR SetWebUICredentials(WebuiSettings& webui, const std::string& user,
                               const std::string& current, const std::string& password);
