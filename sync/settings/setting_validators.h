// Text checks of the global settings: 0 accepted, 1 not a number (any parse
// failure, overflow included), 2 out of range. Numbers follow strtoll with
// base detection ("0x" hexadecimal, a leading "0" octal) and must fill the
// whole text. Pure functions, safe on any thread.
#pragma once

#include <string>

int ValidatePort(const std::string& text);           // 0, or 1025..65535
int ValidateNonNegative(const std::string& text);    // >= 0
int ValidatePositive(const std::string& text);       // >= 1
int ValidateInt32(const std::string& text);          // a signed 32-bit number
int ValidateUiUpdateRate(const std::string& text);   // 100..19999 (milliseconds)
int ValidateByteMask(const std::string& text);       // 0..255
int ValidateProxyType(const std::string& text);      // 0..4
int ValidateFlag(const std::string& text);           // 0 or 1
int ValidateShareLinkDays(const std::string& text);  // 1..1000
// MiB before the log rotates: 0 (never) .. 1048576 (1 TiB).
int ValidateLogSize(const std::string& text);
