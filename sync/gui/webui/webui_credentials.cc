/*
 * Applies a login change in a fixed order: the name, the emptiness and the current password are
 * checked before anything is written, then the name is stored, then the password is cleared or
 * replaced, and last the settings are saved.
 */
#include "sync/gui/webui/webui_credentials.h"

#include "sync/http/webui_server_settings.h"
#include "sync/http/webui_settings.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/settings_file.h"
#include "sync/util/net/network_lock.h"
#include "sync/util/net/sock_addr.h"

bool IsEmptyWebuiPasswordAllowed(const WebuiSettings& webui) {
    if (!webui.GetAllowEmptyPassword()) return false;
    bool ok = false;
    // An address that does not parse counts as not loopback, so the empty password is refused.
    const SockAddr listen = SockAddr::Parse(webui.GetListen().c_str(), &ok);
    return ok && listen.IsLoopback();
}

SYNC_ERROR SetWebUICredentials(WebuiSettings& webui, const std::string& user,
                               const std::string& current, const std::string& password) {
    if (user.empty() && !password.empty()) return SE_WU_MISSING_USERNAME;
    if (password.empty() && !IsEmptyWebuiPasswordAllowed(webui)) return SE_WU_PASSWORD_EMPTY;
    if (!WebuiPasswordMatches(webui, current)) return SE_WU_PASSWORD_MISMATCH;
    {
        NetworkLockHolder lock;
        webui.username.Set(user);
    }
    if (password.empty()) {
        // One hold of the lock covers the three fields, so they change together.
        NetworkLockHolder lock;
        webui.password.Set("");
        webui.salt.Set("");
        webui.hashword.Set(nullptr, 0);
        LogAlways(
            "WebUI: no password set: the account that runs the program can use the web UI without "
            "one");
        webui.NoteLoginSet();
    } else if (!SetWebuiPassword(webui, password)) {
        return SE_UNKNOWN_ERROR;
    }
    SaveSettings();
    return SE_NO_ERROR;
}
