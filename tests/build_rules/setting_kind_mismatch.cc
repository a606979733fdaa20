// Compiled by scripts/check-setting-kinds.py: as it stands it must compile;
// with WRONG_KIND defined the table names a 32-bit variable as a 64-bit
// setting, which must not compile.
#include "sync/settings/global_settings.h"

namespace {

std::atomic<int32_t> value;

#ifdef WRONG_KIND
constexpr uint32_t kKind = kSettingInt64;
#else
constexpr uint32_t kKind = kSettingInt32;
#endif

[[maybe_unused]] constinit SettingEntry entries[] = {
    {"value", &value, kKind, 0, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

}  // namespace
