// The bits of the debug features mask (`HasDebugFeature`) that the program
// reads: each names what it switches, so that a bit means one thing everywhere.
#pragma once

#include <cstdint>

namespace debug_feature {
// Every transport but the relay off, and local-network pings unanswered.
inline constexpr uint32_t kDirectOff = 0x1;
inline constexpr uint32_t kUtpOff = 0x2;
inline constexpr uint32_t kTcpOff = 0x4;
// No relay attempts, and no relay side of a folder's configuration check.
inline constexpr uint32_t kRelayOff = 0x8;
inline constexpr uint32_t kUtp2Off = 0x20;
// The desktop interface on whatever the configuration file says.
inline constexpr uint32_t kDesktopUi = 0x40;
// The web UI kept on when the configuration file lists shared folders.
inline constexpr uint32_t kWebUiWithSharedFolders = 0x80;
inline constexpr uint32_t kUtp3Off = 0x100;
// Handed to the second uTP generation's context as its option 18.
inline constexpr uint32_t kUtp2Option18 = 0x1000;
}  // namespace debug_feature
