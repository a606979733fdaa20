// Wakes the network thread so that it looks at its sockets again (replies
// queued by the core). Without a network thread there is nothing to wake.
//
// Threads: any thread.
#pragma once

#include <functional>

void Network_Wakeup(bool force);
// The network thread installs its wake function here; an empty one removes it.
// Process-wide: the process has one network thread, whose sockets every
// core's replies go through.
void SetNetworkWakeupFunction(std::function<void(bool)> wake);
