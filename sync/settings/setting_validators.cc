/*
 * Range checks that read a text as a whole number and answer with a SettingCheck, storing nothing.
 * They share the SettingValidator signature, so a settings entry can name one, and
 * SetSettingFromText then asks it before the check of the entry's kind.
 */
#include "sync/settings/setting_validators.h"

#include <cstdint>

#include "sync/settings/global_settings.h"
#include "sync/util/string/string_parse.h"

namespace {

// A log of 1 TiB is already more than anybody reads.
constexpr int64_t kMaxLogSizeMB = 1048576;

// Both bounds are included; INT64_MAX as the high bound means no upper limit.
int CheckRange(const std::string& text, int64_t low, int64_t high) {
    int64_t value = 0;
    if (StrToInt64(text.c_str(), &value) != kStrToIntOk) return kSettingCheckMalformed;
    return value >= low && value <= high ? kSettingCheckOk : kSettingCheckOutOfRange;
}

}  // namespace

// Does its own test because the accepted numbers have a gap: "0" and "1025" pass, "1" to "1024"
// are out of range.
int ValidatePort(const std::string& text) {
    int64_t value = 0;
    if (StrToInt64(text.c_str(), &value) != kStrToIntOk) return kSettingCheckMalformed;
    // 0 lets the system choose; the privileged ports stay out of reach.
    return value == 0 || (value >= 1025 && value <= 65535) ? kSettingCheckOk
                                                           : kSettingCheckOutOfRange;
}

int ValidateNonNegative(const std::string& text) {
    return CheckRange(text, 0, INT64_MAX);
}
int ValidatePositive(const std::string& text) {
    return CheckRange(text, 1, INT64_MAX);
}
int ValidateInt32(const std::string& text) {
    return CheckRange(text, INT32_MIN, INT32_MAX);
}
int ValidateUiUpdateRate(const std::string& text) {
    return CheckRange(text, 100, 19999);
}
int ValidateByteMask(const std::string& text) {
    return CheckRange(text, 0, 255);
}
int ValidateProxyType(const std::string& text) {
    return CheckRange(text, 0, 4);
}
// Reads numbers only, so the word "true" is malformed here.
int ValidateFlag(const std::string& text) {
    return CheckRange(text, 0, 1);
}
int ValidateShareLinkDays(const std::string& text) {
    return CheckRange(text, 1, 1000);
}
// "1048576" still passes; "1048577" is out of range.
int ValidateLogSize(const std::string& text) {
    return CheckRange(text, 0, kMaxLogSizeMB);
}
