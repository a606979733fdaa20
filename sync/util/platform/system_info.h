// What the core asks of the machine it runs on: a stable identifier of the
// system volume (a new one means the state moved to another machine or disk)
// and the computer's name. Safe from any thread.
#pragma once

#include <string>

// The machine's stable id ("/etc/machine-id") in UUID form; when the system
// has none, an id generated once and kept in the storage folder. Empty only
// when neither is available.
std::string GetSystemVolumeUUID();

// The host name; "localhost" when the system reports none.
std::string GetComputerName();
