// Bringing state written by older versions into the current form, where it is
// read: a backup of the storage folder when the state file comes from another
// version, the one-time conversions chosen by that version (the web user
// interface's certificate among them), and the converters of stored records
// of folders, transfer jobs and the management client's script logs.
//
// Threads: the core message thread; Upgrade::BackupStateOnVersionChange runs
// without the core lock, Upgrade::UpgradeState under it; the record converters
// under the lock of the loader that reads the record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class BencodedDict;
struct GeneralSettings;
class TransferSettings;
class Version;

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

// The one-time conversions of a state written by an earlier version, one
// per version that changed what is stored. The steps that reach into the
// folders and jobs belong to their owner (the manager); the rest are done
// here and may be replaced for a test. `general`: the general settings of
// the core whose state is upgraded, which the steps done here change; it
// outlives the steps.
class StateUpgradeSteps {
public:
    explicit StateUpgradeSteps(GeneralSettings& general) : general_(general) {}
    virtual ~StateUpgradeSteps() = default;
    // The folders' default parent in the file manager's favourites, when new
    // folders have a storage path of their own and a user interface runs.
    virtual void AddFoldersParentToFavourites() = 0;
    // Every identity of the folders' access lists into the identity database.
    virtual void AddAccessListIdentities() = 0;
    // Folders that never recorded a connection but show signs of one.
    virtual void MarkEverConnectedFolders() = 0;
    // The version a transfer was upgraded from (packed), and the path fix of
    // receiving share-files jobs.
    virtual void RecordUpgradedFrom(uint32_t packed_version) = 0;

    virtual void ResetShareLinkServer();
    // The built-in configuration for the default configuration host when its
    // cached trackers or relays are empty.
    virtual void RestoreDefaultFolderConfig();
    // What is cached for a configuration host that is no longer used (1 or 2).
    virtual void ForgetFormerConfigHost(int which);
    virtual void EnableUtp2();
    virtual void UpgradeWebUICertificate();

protected:
    GeneralSettings& general() const { return general_; }

private:
    GeneralSettings& general_;
};

// Runs the steps that the stored version (text; unreadable counts as 0.0.0)
// is older than, in the order of the versions that introduced them.
void UpgradeState(const std::string& stored_version, StateUpgradeSteps& steps);

// The web user interface's own certificate ("selfcert" of `general`) from the
// PKCS#12 form of earlier versions into PEM (certificate, then key). Kept as
// it was when it cannot be read.
void UpgradeWebUICertificate(GeneralSettings& general);
// The same with the pass phrase of the stored form; for tests.
void UpgradeWebUICertificate(GeneralSettings& general, const std::string& passphrase);

// Script logs of the management client: the "archived_logs" list of its
// stored dictionary as a map of id to path, handed to `migrate` when there
// is any. The dictionary stays as it is.
using ScriptLogMigration = std::function<void(const std::map<std::string, std::string>&)>;
void UpgradeEventLogs(const BencodedDict& stored, const ScriptLogMigration& migrate);

}  // namespace Upgrade
