// Placeholders of an earlier version carried the extension ".pns" (and its
// one-letter variants); the current one is ".vtls". Entries read from a
// folder database and empty placeholder files met by a folder scan take the
// current name.
//
// Threads: UpgradePlaceholderName under the lock of the folder database's
// reader; ChangePlaceholderExtension in the scan job that met the file.
#pragma once

#include <memory>

class SyncFileEntry;
class SyncFileInfo;

namespace Upgrade {

// ".pnsX" becomes ".vtlsX"; any other extension (".pns" alone included) stays.
void UpgradePlaceholderName(SyncFileEntry& entry);

// An empty file named "*.pns" or "*.pnsX" is renamed "*.vtls" or "*.vtlsX"
// and `info` then describes the renamed file. False only when a rename was
// needed and failed (errno tells why).
bool ChangePlaceholderExtension(std::shared_ptr<SyncFileInfo>& info);

}  // namespace Upgrade
