// Feeds arbitrary bytes to the user interface's actions as a browser sends
// them: the first line names the action, the rest is "name=value" pairs
// separated by '&' (values may be any bytes), dispatched through the browser
// path with the user terms agreed and no core behind it. Nothing may crash,
// and the log's copy of the parameters never holds a password or a secret.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/reached.h"
#include "sync/gui/ui_front_end.h"
#include "sync/gui/webui/sync_js_api.h"
#include "sync/gui/webui/ui_core.h"
#include "sync/gui/webui/webui_actions.h"
#include "sync/settings/global_settings.h"

namespace {

fuzz_reach::Path g_answered("an action answered 200");
fuzz_reach::Path g_refused("an action refused with its message");

// Actions that change the process or the disk outside the input: the login,
// the consent, folders made in the temporary folder, the program's end, the
// settings saved to the settings file, sockets bound on the machine.
bool Skipped(const std::string& action) {
    for (const char* name :
         {"setlicenseagreed", "setcredentials", "createtempfolder", "setfoldersstoragepath",
          "shutdown", "sleep", "setdebugmode", "setuserlang", "setusertheme", "setlocalstorage",
          "downloadlog", "events", "setsettings", "setproxysettings", "setadvancedsettings",
          "isportfree"})
        if (action == name) return true;
    return false;
}

}  // namespace

int WebuiActionFuzzOne(const uint8_t* data, size_t size) {
    static const std::shared_ptr<NullUiCore> api_core = std::make_shared<NullUiCore>();
    static std::shared_ptr<SyncJSApi> api =
        CreateSyncJSApi(api_core, std::make_shared<HeadlessUiFrontEnd>());
    static NullUiCore core;
    api_core->GetGeneralSettings().is_firstrun_window_shown.store(true);
    core.GetGeneralSettings().is_firstrun_window_shown.store(true);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string action = input.substr(0, end);
    if (Skipped(action)) return 0;
    BencodedDict params;
    params.SetString("action", action.data(), action.size());
    const std::string query = end == std::string::npos ? std::string() : input.substr(end + 1);
    for (size_t at = 0; at <= query.size();) {
        size_t stop = query.find('&', at);
        if (stop == std::string::npos) stop = query.size();
        const std::string pair = query.substr(at, stop - at);
        const size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (!name.empty() && name.find('\0') == std::string::npos && name != "action")
            params.SetString(name.c_str(), value.data(), value.size());
        at = stop + 1;
    }
    BencodedDict reply;
    unsigned int status = 0;
    if (HandleWebuiAction(params, reply, *api, core, &status)) {
        if (status == 200) g_answered.Hit();
        if (status == 500 && reply.Find("error") != nullptr) g_refused.Hit();
    }
    // Each secret's own entry is what must be masked: the same bytes may also
    // come as the value of another name, which is no secret of ours to hide.
    const BencodedDict logged = MaskSecretsForLog(params);
    for (const char* key : {"secret", "newpwd", "oldpwd", "password"}) {
        const BencEntity* value = params.Find(key);
        const BencEntity* shown = logged.Find(key);
        if (value == nullptr || !value->IsString() || shown == nullptr) continue;
        const std::string text = BencEntity::ToJsonString(*value);
        // The masks themselves may be the value.
        if (text.size() > 12 && BencEntity::ToJsonString(*shown).find(text) != std::string::npos)
            __builtin_trap();
    }
    return 0;
}

#ifndef VUDI_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return WebuiActionFuzzOne(data, size);
}
#endif
