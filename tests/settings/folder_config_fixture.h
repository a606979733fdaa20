// What the folder configuration tests share: registries emptied around each
// test, every log category on (the tests read the messages), a refresh
// setting of one hour, and the helpers that print addresses and count log
// lines.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/util/net/sock_addr.h"
#include "sync/util/strfmt.h"

namespace folder_config_test {

inline std::string Text(const SockAddr& address) {
    char buffer[64];
    Strfmt_Snprintf(buffer, sizeof(buffer), "%A", &address);
    return buffer;
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class FolderConfigFixture : public testing::Test {
protected:
    void SetUp() override {
        DebugOptions::Create();
        InitLogFile();
        mask_ = DebugOptions::Get()->GetLogMask();
        DebugOptions::Get()->SetLogMask(0xFFFFFFFF);
        refresh_ = ProcessGeneralSettings()->config_refresh_interval.load();
        ProcessGeneralSettings()->config_refresh_interval.store(3600);
        FolderConfig::ResetAll();
    }
    void TearDown() override {
        FolderConfig::ResetAll();
        ProcessGeneralSettings()->config_refresh_interval.store(refresh_);
        DebugOptions::Get()->SetLogMask(mask_);
    }

    uint32_t mask_ = 0;
    int32_t refresh_ = 0;
};

}  // namespace folder_config_test
