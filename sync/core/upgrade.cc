/*
 * Copies the storage folder's databases and state files aside when the state names another
 * version, and rewrites stored data of older layouts into the current one.
 * BackupStateOnVersionChange compares the versions and lets BackupStorage do the copying; only its
 * success allows older backups to be removed. The record converters edit the dictionary they are
 * given in place and recognise an old layout by the keys it holds. UpgradeState goes by version
 * number instead and calls the steps of a StateUpgradeSteps in a fixed order. Its certificate step
 * runs OpenSSL inside a temporary library context.
 */
#include "sync/core/upgrade.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "sync/logging/pnlog.h"
#include "sync/settings/folder_config.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_setting_id.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/drive_info.h"
#include "sync/util/files/env.h"
#include "sync/util/files/file_ops.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_util.h"
#include "sync/util/version.h"

int CheckFormerStorage() {
    // No former application leaves a storage folder behind on this platform.
    return 0;
}

namespace Upgrade {

namespace {

// The cleanup finds old backups by this ending alone, so it must stay the ending of the names that
// BackupFolderName makes.
const char kBackupSuffix[] = ".backup";

// The databases (with their journals) and the two state files.
bool IsBackedUp(const std::string& name) {
    if (name == "sync.dat" || name == "settings.dat") return true;
    // Only the text after the last dot counts: "files.db-wal" gives "db-wal" and is kept,
    // "files.db.tmp" gives "tmp" and is not. A folder ending in ".backup" fails the test too, so
    // backups are not nested in one another.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    // SQLite can hold committed changes in the "-wal" file that have not reached the "db" file
    // yet, so a copy of the database without it could lack them.
    return extension == "db" || extension == "db-wal" || extension == "db-shm";
}

std::string StorageFolder() {
    return GetStoragePath();
}

}  // namespace

// Version 2.5.3 at time 1500000000 gives "sync-v2.5.3-1500000000.backup". The time keeps apart
// backups made from the same version at different seconds.
std::string BackupFolderName(const Version& stored, uint32_t unix_time) {
    return Strfmt_String("sync-v%s-%u.backup", stored.ToString(3).c_str(), unix_time);
}

void BackupStateOnVersionChange(const BencodedDict& state) {
    BackupStateOnVersionChange(state, static_cast<uint32_t>(time(nullptr)));
}

void BackupStateOnVersionChange(const BencodedDict& state, uint32_t unix_time) {
    const BencEntity* text = state.Find("version");
    if (!text || !text->IsString()) return;
    const Version stored(state.GetText("version").c_str());
    // Any difference counts, so state written by a newer version is backed up as well. State
    // without a version text has already returned above, without a backup.
    if (stored == Version::GetCurrent()) return;
    LogMessage(LOG_FS,
               "Found config file of different version of sync: %s, will try to create settings "
               "backup",
               stored.ToString(3).c_str());
    const std::string storage = StorageFolder();
    if (storage.empty()) return;
    const std::string name = BackupFolderName(stored, unix_time);
    if (!BackupStorage(storage + "/" + name)) {
        // The older backups are all that is left of earlier states: they stay
        // until a newer one exists.
        LogMessage(LOG_FS, "Unable to create backup, skeep it.");
        return;
    }
    std::vector<std::string> names;
    if (int error = ListDirectory(&names, storage, true); error != 0) {
        LogMessage(LOG_FS, "GetFileList failed for folder %s - error %d", storage.c_str(), error);
        return;
    }
    // Removal comes after the new backup is complete, and `entry == name` spares that one.
    // Everything else in the storage folder with the suffix goes, whichever version or time its
    // name carries.
    for (const std::string& entry : names) {
        if (!StrEndsWith(entry.c_str(), kBackupSuffix) || entry == name) continue;
        const std::string path = storage + "/" + entry;
        LogMessage(LOG_FS, "Found old backup settings, removing: %s", path.c_str());
        DeleteDirectoryTree(path);
    }
}

bool BackupStorage(const std::string& backup_path) {
    struct stat info {};
    // An existing directory is refused before anything is written. The cleanup after a failed copy
    // deletes the whole of `backup_path`, so it must not be a folder that an earlier call filled.
    if (Env::Default().Lstat(backup_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        LogMessage(LOG_FS, "Backup folder already exists, exiting");
        return false;
    }
    const std::string storage = StorageFolder();
    std::vector<std::string> names;
    if (int error = ListDirectory(&names, storage, true); error != 0) {
        LogMessage(LOG_FS, "GetFileList failed for folder %s - error %d", storage.c_str(), error);
        return false;
    }
    std::vector<std::string> kept;
    uint64_t total = 0;
    // The first pass only selects files and adds up their sizes, so that the space check can
    // refuse before a folder is created. A file whose size cannot be read is left out and the
    // backup goes on with the others.
    for (const std::string& name : names) {
        if (!IsBackedUp(name)) continue;
        const std::string path = storage + "/" + name;
        int64_t size = 0;
        if (!GetFileSizeByPath(path.c_str(), &size)) {
            LogMessage(LOG_FS, "Unable to obtain file size for file %s, skip the file",
                       path.c_str());
            continue;
        }
        LogMessage(LOG_FS, "Will backup file %s", name.c_str());
        kept.push_back(name);
        total += static_cast<uint64_t>(size);
    }
    const uint64_t free_space = GetFreeDiskSpace(storage);
    // Equality is refused too: 1000 bytes free for 1000 bytes of files is not enough, as the new
    // directory itself also takes space.
    if (free_space <= total) {
        LogMessage(LOG_FS,
                   "Not enough free space on disk to backup settings, free: %Lu needed: %Lu",
                   free_space, total);
        return false;
    }
    // It holds copies of the files with this device's keys.
    if (int error = CreateOwnerOnlyFolder(backup_path); error != 0) {
        LogMessage(LOG_FS, "Unable to create directory for backup - %u",
                   static_cast<uint32_t>(error));
        return false;
    }
    // The first copy that fails drops the whole folder. The caller takes false as "no new backup"
    // and keeps the older ones, so a partial folder must not remain beside them.
    for (const std::string& name : kept) {
        const std::string from = storage + "/" + name;
        const std::string to = backup_path + "/" + name;
        if (!CopyFile(from, to)) {
            LogMessage(LOG_FS, "Unable to copy file %s to %s - %u", from.c_str(), to.c_str(),
                       static_cast<uint32_t>(errno));
            DeleteDirectoryTree(backup_path);
            return false;
        }
    }
    LogMessage(LOG_FS, "Backup completed, folder %s", backup_path.c_str());
    return true;
}

// Each part tests for its own old keys, so a record may need one conversion and not another.
// Values for `record` are changed in place, while those for `settings` are set directly and their
// old keys stay in the record.
void UpgradeFolderEntry(BencodedDict& record, TransferSettings& settings) {
    const BencEntity* secret = record.Find("secret");
    if (secret && secret->IsString() && !record.GetText("secret").empty()) {
        BencEntity* key = record.Find("key");
        // A "key" that is already a dictionary is extended and keeps its other entries.
        if (!key || !key->IsDict()) key = record.AddDict("key");
        auto* key_dict = key->AsDict();
        // The text is copied out before the entry is erased, because the erased entry can no
        // longer be read.
        const std::string text = record.GetText("secret");
        key_dict->SetString("secret", text.data(), text.size());
        record.Erase("secret");
        // The public key moves only together with a secret; in a record without one, a top-level
        // "pub_key" stays where it is.
        const BencEntity* pub_key = record.Find("pub_key");
        if (pub_key && pub_key->IsString() && !record.GetText("pub_key").empty()) {
            const std::string bytes = record.GetText("pub_key");
            key_dict->SetString("pub_key", bytes.data(), bytes.size());
            record.Erase("pub_key");
        }
    }
    // The list becomes one text with a comma after each host: a:1 and b:2 give "a:1,b:2,". A host
    // without a port is written with port 0, and an empty list sets an empty text.
    if (const BencodedList* hosts = record.GetList("known_hosts")) {
        std::string text;
        for (size_t i = 0; i < hosts->GetCount(); ++i) {
            const BencodedDict* host = hosts->GetDictAt(i);
            if (!host) continue;
            text += Strfmt_String("%s:%d,", host->GetText("host").c_str(), host->GetInt("port", 0));
        }
        settings.Set<std::string>(TS_folder_defaults_known_hosts, text);
    }
    // A record with a "sett" dictionary already has its settings in the newer form, so the flat
    // keys are ignored. Without it each setting is written even when its key is absent, using the
    // default given here: no "use_relay" key sets the relay on, no "overwrite" key sets
    // overwriting off.
    if (!record.GetDict("sett")) {
        auto flag = [&record](const char* key, bool def) {
            return record.GetInt64(key, def ? 1 : 0) != 0;
        };
        settings.Set<bool>(TS_overwrite_changes, flag("overwrite", false));
        settings.Set<bool>(TS_folder_defaults_delete_unknown_files,
                           flag("delete_unknown_files", false));
        settings.Set<bool>(TS_sync_extended_attributes, flag("streams_enabled", true));
        settings.Set<bool>(TS_fix_conflicting_paths, flag("conflict_name_resolution", true));
        settings.Set<bool>(TS_transfer_job_skip_locked_files, flag("skip_locked_files", false));
        settings.Set<int>(TS_windows_fs_acl_mode, record.GetInt("windows_fs_acl", 0));
        settings.Set<int>(TS_posix_fs_acl_mode, record.GetInt("posix_fs_acl", 0));
        settings.Set<bool>(TS_folder_defaults_use_tracker, flag("use_tracker", true));
        settings.Set<bool>(TS_folder_defaults_use_relay, flag("use_relay", true));
    }
    if (!record.Find("ui_name")) {
        const std::string path = record.GetText("path");
        // The last path component becomes the name: "/home/a/Photos" gives "Photos". A path
        // without a slash is used whole.
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        record.SetString("ui_name", name.data(), name.size());
    }
    // Both spellings default to 1, so the mode is set to 0 only when one of them is present with
    // 0; otherwise the setting is left as it is. This applies to records with "sett" too.
    if (record.GetInt64("folder_defaults.use_lan_broadcast", 1) == 0 ||
        record.GetInt64("use_lan_broadcast", 1) == 0)
        settings.Set<int>(TS_folder_defaults_lan_discovery_mode, 0);
}

// The order matters: the first part may create "job_state", and the second reads it and may shift
// it. Convert a stored record once only, since a second pass finds the script window present and,
// with no "job_state_version", takes version 12 and shifts a state of 4 or more again.
void UpgradeJobScripts(BencodedDict& record) {
    auto replace_int64 = [&record](const char* key, int64_t value) {
        record.Erase(key);
        record.SetInt64(key, value);
    };
    if (!record.Find("job_type")) {
        if (record.Find("completed")) {
            // Type 2 is told by the mere presence of "completed"; its value picks the state. A
            // nonzero value gives state 10 and a stopped job, which the shift below turns into 11
            // when the script window is missing.
            const int64_t completed = record.GetInt64("completed");
            record.Erase("completed");
            record.SetInt64("job_type", 2);
            if (completed != 0) {
                record.SetInt64("job_state", 10);
                record.SetInt("stopped", 1);
            } else {
                record.SetInt64("job_state", 1);
            }
        } else {
            // The later stage wins when both flags are set. For a record without a script window,
            // 7 becomes 8 in the shift below, while 3 and 1 are under 4 and stay.
            int64_t state = 1;
            if (record.GetInt64("commit_applied") != 0)
                state = 7;
            else if (record.GetInt64("commited") != 0)
                state = 3;
            record.Erase("commit_applied");
            record.Erase("commited");
            record.SetInt64("job_type", 0);
            record.SetInt64("job_state", state);
        }
    }
    const int64_t state = record.GetInt64("job_state", 0);
    const int64_t state_version = record.GetInt64("job_state_version", 12);
    // States from 4 up moved by one in the newer numbering. A missing script window marks the old
    // numbering by itself; -1 fills both of its fields. With a window present, "job_state_version"
    // decides: 11, 12 or no value shifts, any other value leaves the state alone.
    if (!record.Find("script_execution_window_start")) {
        record.SetInt("script_execution_window_start", -1);
        record.SetInt("script_execution_window_duration", -1);
        if (state >= 4) replace_int64("job_state", state + 1);
    } else if ((state_version == 11 || state_version == 12) && state >= 4) {
        replace_int64("job_state", state + 1);
    }
    const BencEntity* command = record.Find("command");
    // Only a plain text command is wrapped, so a command that is already a dictionary passes
    // unchanged. The script is copied out before its entry is erased, then stored under "osx" with
    // the shell that runs it.
    if (command && command->IsString()) {
        const std::string script = record.GetText("command");
        record.Erase("command");
        auto* wrapper = static_cast<BencodedDict*>(record.AddDict("command"));
        auto* osx = static_cast<BencodedDict*>(wrapper->AddDict("osx"));
        osx->SetText("shell", "/bin/sh");
        osx->SetText("ext", "sh");
        osx->SetString("script", script.data(), script.size());
    }
}

void UpgradeTransferJobStatus(BencodedDict& record) {
    static const char* const kDerived[] = {"invalid state",
                                           "waiting commit",
                                           "downloading",
                                           "indexing",
                                           "executing command",
                                           "seeding",
                                           "archiving command logs",
                                           "successfully finished",
                                           "empty status file"};
    const BencEntity* status = record.Find("status_str");
    if (!status || !status->IsString()) return;
    const std::string text = record.GetText("status_str");
    // The match is exact and covers the whole text. Any other text is kept, since it cannot be
    // rebuilt from the job's state.
    for (const char* derived : kDerived) {
        if (text == derived) {
            record.Erase("status_str");
            return;
        }
    }
}

namespace {

// Configuration hosts of earlier versions whose cached answers are of no use.
const char* const kFormerConfigHosts[] = {"config.plenwarden.com", "config2.vantrel.com"};

// The pass phrase with which earlier versions stored the certificate. It
// protects nothing: it is a fixed part of the stored form.
const char kLegacyCertificatePassphrase[] =
    "C=US, ST=California, L=San Francisco, O=Vantrel, OU=Vudi, CN=vudi.local";

// Earlier versions wrote PKCS#12 with ciphers that OpenSSL keeps in its legacy
// provider. A library context of its own holds it, so that the rest of the
// process never gets those ciphers.
class LegacyCryptoScope {
public:
    LegacyCryptoScope() : context_(OSSL_LIB_CTX_new()) {
        if (!context_) return;
        // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one
        // in that context, so both are loaded by name. A failed load leaves a null pointer, which
        // the destructor skips.
        legacy_ = OSSL_PROVIDER_load(context_, "legacy");
        default_ = OSSL_PROVIDER_load(context_, "default");
        // The default context is set per thread, so the scope must end on the thread that made it.
        previous_ = OSSL_LIB_CTX_set0_default(context_);
    }
    ~LegacyCryptoScope() {
        if (!context_) return;
        // The previous context comes back first, so that the thread no longer points at this one
        // when its providers are unloaded and it is freed.
        OSSL_LIB_CTX_set0_default(previous_);
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(context_);
    }
    LegacyCryptoScope(const LegacyCryptoScope&) = delete;
    LegacyCryptoScope& operator=(const LegacyCryptoScope&) = delete;

private:
    OSSL_LIB_CTX* context_;
    OSSL_LIB_CTX* previous_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
};

void LogCertificateFailure(const char* step) {
    char text[256];
    // ERR_get_error takes the oldest entry of the thread's queue, usually the root cause. The rest
    // is cleared below so that it does not show up in a later, unrelated OpenSSL call.
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    LogMessage(LOG_FS, "Upgrade webui err %s (%s)", text, step);
    ERR_clear_error();
}

// The PEM text of the certificate and its key, or empty after a logged
// failure. Everything OpenSSL made is freed before the legacy context goes.
std::string ConvertCertificate(const std::vector<uint8_t>& blob, const std::string& passphrase) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::string pem;
    // Names the first step that failed; null means success so far. All paths run on to the common
    // cleanup at the end instead of returning early.
    const char* failed = nullptr;
    LegacyCryptoScope legacy;
    if (!(in = BIO_new(BIO_s_mem()))) {
        failed = "bio create";
    } else if (BIO_write(in, blob.data(), static_cast<int>(blob.size())) !=
               static_cast<int>(blob.size())) {
        failed = "bio write";
    } else if (PKCS12* p12 = d2i_PKCS12_bio(in, nullptr); !p12) {
        failed = "read pkcs12";
    } else {
        // PKCS12_parse can succeed on a file that lacks a key or a certificate, so both are
        // checked as well. Either may be set when the other is not, and the cleanup below frees
        // what there is.
        if (!PKCS12_parse(p12, passphrase.c_str(), &key, &certificate, nullptr) || !key ||
            !certificate)
            failed = "parse pkcs12";
        PKCS12_free(p12);
    }
    if (failed) {
        // reported below
    } else if (!(out = BIO_new(BIO_s_mem()))) {
        failed = "bio create";
    } else if (!PEM_write_bio_X509(out, certificate)) {
        failed = "write X509";
    } else if (!PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr)) {
        failed = "write pk";
    } else {
        // The memory belongs to `out`, so the text must be copied before BIO_free.
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (data && size > 0) pem.assign(data, static_cast<size_t>(size));
    }
    // Logged before the cleanup, while the error queue still holds the cause.
    if (failed) LogCertificateFailure(failed);
    // These free functions accept null, so steps that were never reached need no checks.
    BIO_free(in);
    BIO_free(out);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return failed ? std::string() : pem;
}

}  // namespace

// The new value is stored only after the whole conversion succeeded. A value already in PEM form
// does not parse as PKCS#12, so a repeated run logs a failure and leaves it unchanged.
void UpgradeWebUICertificate(GeneralSettings& general, const std::string& passphrase) {
    const SettingBytes::Ptr blob = general.selfcert.Get();
    if (!blob || blob->empty()) return;
    const std::string pem = ConvertCertificate(*blob, passphrase);
    if (pem.empty()) return;
    general.selfcert.Set(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
}

void UpgradeWebUICertificate(GeneralSettings& general) {
    UpgradeWebUICertificate(general, kLegacyCertificatePassphrase);
}

// The table ends at the entry with a null key. A matching entry without a default text sets the
// empty text, and without a matching entry the setting stays as it is.
void StateUpgradeSteps::ResetShareLinkServer() {
    // The default as the core's own table states it: the record upgraded may
    // be another core's than the settings file's.
    for (const SettingEntry* e = general_.table().entries; e->key != nullptr; ++e) {
        if (strcmp(e->key, "share_link_server") == 0)
            general_.share_link_server.Set(e->defaultText != nullptr ? e->defaultText : "");
    }
}

// One empty list, trackers or relays, is enough. When there is no configuration for the host,
// nothing is done.
void StateUpgradeSteps::RestoreDefaultFolderConfig() {
    const std::shared_ptr<FolderConfig> config =
        FolderConfig::GetByHost(FolderConfig::kBuiltInHost);
    if (config && (config->GetTrackers().Empty() || config->GetRelays().Empty()))
        config->ApplyBuiltInIfDefaultHost(FolderConfig::kBuiltInHost);
}

// `which` counts from 1: 1 picks the first host of kFormerConfigHosts and 2 the second, so the
// array's order is part of what UpgradeState relies on. Other numbers are ignored.
void StateUpgradeSteps::ForgetFormerConfigHost(int which) {
    if (which >= 1 && which <= 2) FolderConfig::ForgetHost(kFormerConfigHosts[which - 1]);
}

void StateUpgradeSteps::EnableUtp2() {
    general_.net_enable_utp2.store(true);
}

void StateUpgradeSteps::UpgradeWebUICertificate() {
    // The qualifier is needed: inside the class the bare name finds this member, which takes no
    // argument.
    Upgrade::UpgradeWebUICertificate(general_);
}

// The checks are independent, so an old state passes through each conversion it has missed. State
// of 2.5.2 skips the bounds up to 2.5.1 and runs everything from MarkEverConnectedFolders on;
// state of 2.9.0 or later runs nothing. The bounds are strict, so a version equal to one does not
// run its step.
void UpgradeState(const std::string& stored_version, StateUpgradeSteps& steps) {
    const Version v(stored_version.c_str());
    LogMessage(LOG_FS, "Upgrading state of version %s", v.ToString(3).c_str());
    // This step alone has a lower bound, so an unreadable version, which counts as 0.0.0, skips it
    // and runs all the others.
    if (Version(2, 0, 0, 0) < v && v < Version(2, 0, 94, 0)) steps.AddFoldersParentToFavourites();
    if (v < Version(2, 2, 0, 0)) steps.AddAccessListIdentities();
    if (v < Version(2, 5, 1, 0)) steps.ResetShareLinkServer();
    if (v < Version(2, 5, 3, 0)) steps.MarkEverConnectedFolders();
    if (v < Version(2, 5, 5, 0)) steps.RestoreDefaultFolderConfig();
    if (v < Version(2, 6, 0, 0)) {
        steps.ForgetFormerConfigHost(1);
        steps.RecordUpgradedFrom(v.ToPacked());
        steps.EnableUtp2();
    }
    if (v < Version(2, 6, 1, 0)) steps.ForgetFormerConfigHost(2);
    if (v < Version(2, 9, 0, 0)) steps.UpgradeWebUICertificate();
}

void UpgradeEventLogs(const BencodedDict& stored, const ScriptLogMigration& migrate) {
    const BencodedList* logs = stored.GetList("archived_logs");
    if (!logs) return;
    // When two logs share an id, the path of the later one replaces the earlier. Entries that are
    // not dictionaries are skipped.
    std::map<std::string, std::string> paths;
    for (size_t i = 0; i < logs->GetCount(); ++i) {
        const BencodedDict* log = logs->GetDictAt(i);
        if (!log) continue;
        paths[log->GetText("id")] = log->GetText("path");
    }
    // Calling an empty std::function would throw, hence the test of `migrate`.
    if (!paths.empty() && migrate) migrate(paths);
}

}  // namespace Upgrade
