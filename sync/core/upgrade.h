// Bringing state written by older versions into the current form, where it is
// read: a backup of the storage folder when the state file comes from another
// version, and the converters of stored records of transfer jobs.
//
// Threads: the core message thread; UpgradeStoredState and
// Upgrade::BackupStateOnVersionChange run without the core lock,
// UpgradeFromVersion under it; the record converters under the lock of the
// loader that reads the record.
#pragma once

#include <cstdint>
#include <string>

class BencodedDict;
class TransferSettings;
class Version;

// Rewrites a loaded state dictionary in place; true when it changed it.
bool UpgradeStoredState(BencodedDict& state);
// Runs once a state of another version was loaded (its version text).
void UpgradeFromVersion(const std::string& from_version);
// At a start without a storage folder: takes over the former application's
// storage when there is one. 0 when the start goes on as it is (nothing to
// take over); any other value ends the start with it.
int CheckFormerStorage();

namespace Upgrade {

// "sync-v<major.minor.build>-<unix time>.backup".
std::string BackupFolderName(const Version& stored, uint32_t unix_time);
// When the state read from "sync.dat" names a version other than this one:
// copies the storage folder's databases and state files into a new backup
// folder, and once that succeeded removes the older backups, so one backup
// is left. Failures are logged; loading goes on in every case.
void BackupStateOnVersionChange(const BencodedDict& state, uint32_t unix_time);
void BackupStateOnVersionChange(const BencodedDict& state);
// Copies the files to keep into the new folder at `backup_path` (in the
// storage folder); false, with nothing left behind, when it cannot.
bool BackupStorage(const std::string& backup_path);

// A folder record of an older layout: the secret moves into "key", known
// hosts and the older per-folder keys become settings, the record gets the
// name the user sees.
void UpgradeFolderEntry(BencodedDict& record, TransferSettings& settings);
// A transfer-job record of an older layout: job type and state, the script
// window and the script as a per-platform dictionary.
void UpgradeJobScripts(BencodedDict& record);
// Status texts that older versions stored and that the job now derives.
void UpgradeTransferJobStatus(BencodedDict& record);

}  // namespace Upgrade
