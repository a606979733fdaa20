// Pushes the network-related global settings into the network layer: the
// outgoing address and port range, the port-mapping switches and the
// listening sockets.
//
// Threads: any thread; holds the network lock while it updates the network
// layer.
#pragma once

#include <cstdint>

class SyncManager;

// `core`: the core asking. The process's network follows the program's
// core only: for another core (or none) the process's settings apply and no
// core's listeners are touched. With notify, posts application command 262
// (kSettingsAppliedCommand) afterwards.
void ApplySettings(SyncManager* core, bool reopen_listeners, bool notify);

// Application command posted when settings were applied.
constexpr uint32_t kSettingsAppliedCommand = 262;
