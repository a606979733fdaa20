// Bringing state written by older versions into the current form, where it is
// read. This build knows no older form of its own state and no former
// application to take data from, so each entry answers "nothing to upgrade";
// the upgrade steps of older versions fill them in.
//
// Threads: the core message thread; UpgradeStoredState runs without the core
// lock, UpgradeFromVersion under it.
#pragma once

#include <string>

class BencodedDict;

// Rewrites a loaded state dictionary in place; true when it changed it.
bool UpgradeStoredState(BencodedDict& state);
// Runs once a state of another version was loaded (its version text).
void UpgradeFromVersion(const std::string& from_version);
// At a start without a storage folder: takes over the former application's
// storage when there is one. 0 when the start goes on as it is (nothing to
// take over); any other value ends the start with it.
int CheckFormerStorage();
