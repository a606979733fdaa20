// The core's process-wide state around the tests: every test starts with the
// global settings at their defaults, as a started program has them, and must
// leave the settings (values and read-only marks) and the core's singletons
// as it found them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sync/app/sync_manager.h"
#include "sync/app/system_resources.h"
#include "sync/http/webui_settings.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/folder_config_cache.h"
#include "sync/settings/global_settings.h"
#include "tests/settings/settings_file_fixture.h"
#include "tests/support/process_state_guard.h"

namespace {

class SettingsAtTheirDefaults : public testing::Environment {
public:
    void SetUp() override {
        // The test process keeps one web UI record in its settings file, as
        // the program does from its start.
        BindSettingsFileWebui(webui_.get());
        settings_test::ResetAllSettings();
    }

private:
    const std::shared_ptr<WebuiSettings> webui_ = std::make_shared<WebuiSettings>();
};

void ProbeSettings(StateSnapshot* out) {
    for (uint32_t table = 0;; ++table) {
        const SettingsTable* settings = GetSettingsTable(table);
        if (!settings) break;
        for (uint32_t index = 0; settings->entries[index].key; ++index) {
            const SettingEntry& entry = settings->entries[index];
            const uint32_t id = (table << 16) | index;
            const std::optional<std::string> text =
                GetSettingValueText(id, kSettingTextNormal, true);
            std::string state = text ? *text : "(no text)";
            if (entry.readOnly.load()) state += " (read-only)";
            std::string name = std::string("setting ") + entry.key;
            if (table != 0) name.append(" of table ").append(std::to_string(table));
            (*out)[name] = state;
        }
    }
}

void ProbeSingletons(StateSnapshot* out) {
    (*out)["the core (SyncManager)"] = SyncManager::ProgramCoreExists() ? "alive" : "none";
    (*out)["the resource monitor"] = SystemResources::GetCurrent() ? "alive" : "none";
}

void ProbeFolderConfigs(StateSnapshot* out) {
    std::shared_ptr<FolderConfig> fallback = FolderConfig::GetDefaultConfig();
    (*out)["the default folder configuration"] =
        fallback ? std::string("source ").append(std::to_string(fallback->GetSource())) : "none";
    std::string hosts;
    FolderConfig::ForEachLiveHost(
        [&](const std::string& host, const std::shared_ptr<FolderConfig>&) {
            hosts.append(host).append(" ");
        });
    (*out)["the live folder configurations"] = hosts;
    (*out)["the kept folder configurations"] = std::to_string(FolderConfigCache::Size());
}

const auto* const kBaseline = testing::AddGlobalTestEnvironment(new SettingsAtTheirDefaults);
const bool kProbed = RegisterStateProbe(ProbeSettings) && RegisterStateProbe(ProbeSingletons) &&
                     RegisterStateProbe(ProbeFolderConfigs);

}  // namespace
