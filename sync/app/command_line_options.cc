#include "sync/app/command_line_options.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sync/api/desktop/sync_api.h"
#include "sync/app/config_file.h"
#include "sync/app/core_languages.h"
#include "sync/app/wndmain.h"
#include "sync/core/db_upgrade.h"
#include "sync/core/upgrade.h"
#include "sync/fs/handles/folder_decryptor.h"
#include "sync/logging/log_file.h"
#include "sync/logging/pnlog.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/setting_access.h"
#include "sync/settings/settings_file.h"
#include "sync/util/files/env.h"
#include "sync/util/files/storage_paths.h"
#include "sync/util/posix/command_line_args.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/strfmt.h"
#include "sync/util/version.h"

namespace {

constexpr const char kProductName[] = "Vantrel Vudi";
// The name the usage shows: the program as the user runs it.
constexpr const char kProgramName[] = "vudi";
constexpr int kUsageWidth = 65;

const std::vector<CommandLineOptionDef>& OptionTable() {
    static const std::vector<CommandLineOptionDef> table = {
        {"help", "", "Print this message", 1},
        {"version", "", "Print the version", 1},
        {"config", "<path>", "Use a configuration file", 1},
        {"storage", "<path>", "Folder that keeps the identity, settings and folder databases", 1},
        {"identity", "<user name>", "Creates user identity", 1},
        {"webui", "", "Serve the web UI, by default at http://127.0.0.1:8888/gui/", 1},
        {"desktop", "", "Run with a tray item and a window on a desktop session", 1},
        {"uipath", "<path>", "", 0},
        {"decrypt", "<secret|-> <db path> <encrypted folder> <output folder>",
         "Decrypt encrypted folder", 1},
        {"upgradedb", "<path>", "Upgrade databases in specified storage or upgrade a single db", 1},
    };
    return table;
}

// Lines shown under an option's row, in its help column.
struct UsageNote {
    const char* option;
    const char* text;
};
const UsageNote kUsageNotes[] = {
    {"config", "(path \"/dev/stdin\": read the file from standard input, such as a pipe)"},
    {"decrypt", "(secret \"-\": read from the first line of standard input)"},
};

// Looked up by the start-up but not in the usage table, or read by the
// desktop front end before the core starts.
const char* const kOtherOptions[] = {"debug",       "debugui",   "server",      "minimized",
                                     "no-breakpad", "directory", "uninstallsvc"};

bool IsOptionArgument(const char* argument) {
    return strlen(argument) >= 3 && argument[0] == '-' && argument[1] == '-';
}

void WarnUnknownOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!IsOptionArgument(argument)) continue;
        // A mistyped option would otherwise be ignored without a word, and
        // the start-up would go on with defaults the user did not ask for.
        if (!IsKnownOption(argument + 2))
            fprintf(stderr, "Warning: unknown option '%s' is ignored\n", argument);
    }
}

// How many values an option takes, for the options that would drop a value
// more without a word; -1 for any other (upgradedb and decrypt judge their
// own, an unknown option is warned about).
int MaxValueCount(const char* name) {
    static const struct {
        const char* name;
        int values;
    } kCounts[] = {
        {"help", 0},      {"version", 0},     {"debug", 0},        {"debugui", 0},   {"webui", 0},
        {"minimized", 0}, {"no-breakpad", 0}, {"uninstallsvc", 0}, {"config", 1},    {"storage", 1},
        {"identity", 1},  {"uipath", 1},      {"server", 1},       {"directory", 1},
    };
    for (const auto& row : kCounts)
        if (strcasecmp(row.name, name) == 0) return row.values;
    return -1;
}

// An argument that no option takes ("help" or "-h" for "--help", a second
// file after "--config"): the start would go on as if it were not there.
// Prints why and answers true when there is one.
bool ReportStrayArgument(int argc, char** argv) {
    const char* option = nullptr;
    int allowed = 0;  // values the option before may still take; -1 any
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (IsOptionArgument(argument)) {
            option = argument;
            allowed = MaxValueCount(argument + 2);
            continue;
        }
        if (allowed < 0) continue;
        if (allowed > 0) {
            --allowed;
            continue;
        }
        if (option == nullptr)
            printf("Unexpected argument '%s': options begin with \"--\"\n", argument);
        else
            printf("Unexpected argument '%s' after %s\n", argument, option);
        return true;
    }
    return false;
}

// A termination signal during the start ends it at the next step: an
// orderly stop, in which nothing failed.
bool EndedBySignal(StartOptionsResult& result) {
    if (!IsTerminationRequested()) return false;
    LogAlways("Received shutdown request via signal %d during the start", GetTerminationSignal());
    result.config.reset();
    result.exitCode = 0;
    return true;
}

void SetSettingFlag(const char* key) {
    if (SettingEntry* entry = GetSettingEntryByName(key)) setting_access::StoreInteger(*entry, 1);
}

bool StoragePathExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

bool DirectoryExists(const char* path) {
    struct stat info;
    return path[0] != '\0' && Env::Default().Stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The canonical form of the "storage" option's value.
std::string CanonicalStoragePath(const char* value) {
    char* canonical = GetCanonicalPath(value);
    std::string path = canonical ? canonical : value;
    free(canonical);
    return path;
}

// 0 when the folder can hold the storage (made, 0700, when missing), else the
// errno that says why not.
int PrepareNamedStorageFolder(const std::string& path) {
    int error = CreateStorageFolders(path);
    if (error != 0) return error;
    struct stat info;
    if (Env::Default().Stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (access(path.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
}

// Settles the storage folder from the "storage" option or the default; an
// exit code, or -1 to go on. A named folder that cannot be used ends the
// start: running on the default folder instead would start another device
// with a new identity.
int SettleStorageFolder(CommandLineArgs& args, SyncConfig& config, bool* default_used) {
    CommandLineOption* storage = args.Find("storage");
    if (storage != nullptr && storage->ValueCount() < 1) {
        printf("Specify storage folder name.\n");
        return 1;
    }
    std::string path = storage != nullptr ? CanonicalStoragePath(storage->Value(0)) : "";
    if (!path.empty() && GetStoragePath()[0] != '\0') {
        // The configuration file's storage_path comes first; the option's
        // folder is neither made nor used.
        if (CanonicalStoragePath(GetStoragePath()) != path)
            fprintf(stderr,
                    "Warning: --storage \"%s\" is ignored: the configuration file's storage_path "
                    "\"%s\" is used\n",
                    path.c_str(), GetStoragePath());
        path.clear();
    }
    if (path.size() + 1 >= kStoragePathCapacity) {
        printf("Storage path is too long (%zu bytes; at most %zu).\n", path.size(),
               kStoragePathCapacity - 2);
        return 1;
    }
    if (!path.empty()) {
        int error = PrepareNamedStorageFolder(path);
        if (error != 0) {
            printf("Can't use storage folder \"%s\": %s\n", path.c_str(), strerror(error));
            return 1;
        }
        config.CheckStoragePath(path);
    }
    *default_used = GetStoragePath()[0] == '\0';
    if (*default_used) config.CheckStoragePath(CreateStoragePath(true));
    if (!DirectoryExists(GetStoragePath())) {
        LogAlways("Storage folder doesn't exist");
        return 1;
    }
    return -1;
}

// Exit codes of "decrypt": the secret cannot decrypt or the database cannot
// be read (nothing is made), or some items were not restored (each named on
// standard error).
constexpr int kDecryptRefused = 2;
constexpr int kDecryptIncomplete = 3;

int HandleDecryptOption(CommandLineOption* decrypt) {
    if (decrypt->ValueCount() < 4) {
        // Fewer values would otherwise start the service as if nothing was asked.
        PrintUsage();
        return 1;
    }
    std::string secret = ReadDecryptSecret(decrypt->Value(0), stdin);
    FolderDecryptor::Report report;
    bool ok = FolderDecryptor::Run(secret, decrypt->Value(1), decrypt->Value(2), decrypt->Value(3),
                                   &report);
    // Not left behind in freed memory.
    OPENSSL_cleanse(secret.data(), secret.size());
    for (const std::string& line : report.failures) fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    if (!ok) {
        printf("Error: %s. Can't decrypt\n", report.refusal.c_str());
        fflush(stdout);
        return kDecryptRefused;
    }
    if (!report.failures.empty()) {
        // A partial restore must not look like a whole one to a script.
        printf("Error: %zu item(s) could not be decrypted\n", report.failures.size());
        fflush(stdout);
        return kDecryptIncomplete;
    }
    return 0;
}

// The identity itself is made once the core runs (ProvisionIdentity); here
// the value is checked and the first-run questions are taken as answered.
int HandleIdentityOption(CommandLineOption* identity) {
    if (identity->ValueCount() < 1) {
        // Without a value the next option would become the user name.
        PrintUsage();
        return 1;
    }
    SetSettingFlag("is_firstrun_window_shown");
    SetSettingFlag("is_webui_credentials_set");
    SetSettingFlag("agreed_userterms_version");
    return -1;
}

}  // namespace

std::string ReadDecryptSecret(const char* value, FILE* input) {
    if (strcmp(value, "-") != 0) return value;
    std::string secret;
    int c;
    while ((c = fgetc(input)) != EOF && c != '\n') secret += static_cast<char>(c);
    while (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return secret;
}

bool IsKnownOption(const char* name) {
    for (const CommandLineOptionDef& row : OptionTable())
        if (strcasecmp(row.name, name) == 0) return true;
    for (const char* other : kOtherOptions)
        if (strcasecmp(other, name) == 0) return true;
    return false;
}

std::string FormatVersion() {
    const Version version = Version::GetCurrentFull();
    return Strfmt_String("%s %s (%d)\n", kProductName, version.ToString(3).c_str(),
                         version.revision);
}

std::string FormatUsage() {
    std::string text = "\n";
    text += FormatVersion();
    text += Strfmt_String("Usage:\n\t  %s [ options ... ]\n", kProgramName);
    text += "Options:\n";
    for (const CommandLineOptionDef& row : OptionTable()) {
        if (!row.shown) continue;
        std::string option = Strfmt_String("%s%s %s", "--", row.name, row.argument);
        text += Strfmt_String("\t%-*s %s\n", kUsageWidth, option.c_str(), row.description);
        for (const UsageNote& note : kUsageNotes)
            if (strcmp(note.option, row.name) == 0)
                text += "\t" + std::string(kUsageWidth, ' ') + " " + note.text + "\n";
    }
    // The local API's command names, as a script writes them.
    text +=
        "\nLocal API commands (/api?method=<name>; * changes state and needs the\n"
        "web UI session's token or pid_as_token=<process id>):\n";
    std::string line = "\t";
    for (const auto& [name, changes] : SyncApi(nullptr).ListCommands()) {
        const std::string word = name + (changes ? "*" : "");
        if (line.size() + word.size() + 1 > 78) {
            text += line + "\n";
            line = '\t';
        }
        line += (line.size() > 1 ? " " : "") + word;
    }
    text += line + "\n";
    // There is no help centre to visit: the README is where the rest is. It
    // is named by its place in the source, never by where the build ran: an
    // installed program's usage must not carry a path of the builder's disk.
    text += "\nFor additional info see README.md in the program's source tree\n";
    return text;
}

void PrintUsage() {
    fputs(FormatUsage().c_str(), stdout);
    fflush(stdout);
}

StartOptionsResult HandleStartOptions(int argc, char** argv, CommandLineArgs& args,
                                      const StartHooks& hooks) {
    StartOptionsResult result;
    args.Parse(argc, argv);
    WarnUnknownOptions(argc, argv);
    if (ReportStrayArgument(argc, argv)) {
        PrintUsage();
        result.exitCode = 1;
        return result;
    }
    // Nothing is read or made for the version, as for the usage.
    if (args.Find("version")) {
        fputs(FormatVersion().c_str(), stdout);
        fflush(stdout);
        result.exitCode = 0;
        return result;
    }
    if (CommandLineOption* upgrade = args.Find("upgradedb")) {
        if (upgrade->ValueCount() != 1) {
            PrintUsage();
        } else {
            result.exitCode = Upgrade::UpgradeDatabases(upgrade->Value(0)) ? 0 : 1;
            fflush(stdout);
            return result;
        }
        result.exitCode = 1;
        return result;
    }
    if (args.Find("debug")) DebugModeFlag = true;
    // Offline, like upgradedb: no configuration is read, and no storage
    // folder is made, read or written.
    if (CommandLineOption* decrypt = args.Find("decrypt")) {
        result.exitCode = HandleDecryptOption(decrypt);
        return result;
    }

    std::shared_ptr<SyncConfig> config = LoadConfigFile(args);
    if (EndedBySignal(result)) return result;
    if (!config) {
        result.exitCode = 1;
        return result;
    }
    // The settings file loads the web UI's settings into the record that the
    // program's web server will take.
    config->SettingsFileWebuiRecord();
    // Before the storage folder is made or anything in it is read or written:
    // the usage may be asked for while an instance runs on the same folder.
    if (args.Find("help")) {
        PrintUsage();
        result.exitCode = 0;
        return result;
    }
    if (args.Find("storage") == nullptr && GetStoragePath()[0] == '\0') {
        // A former application's storage, once taken over, may bring its own
        // configuration; without one to take over the first reading stands.
        int migrated = CheckFormerStorage();
        if (EndedBySignal(result)) return result;
        if (migrated != 0) {
            result.exitCode = migrated;
            return result;
        }
    }
    bool default_storage = false;
    result.exitCode = SettleStorageFolder(args, *config, &default_storage);
    if (result.exitCode >= 0) return result;
    if (hooks.before_settings) {
        result.exitCode = hooks.before_settings(*config);
        if (EndedBySignal(result)) return result;
        if (result.exitCode >= 0) return result;
    }

    bool firstStart = !StoragePathExists(MakeStoragePath(kSettingsFileName));
    result.first_run = firstStart;
    if (firstStart) HandleFirstRun(default_storage);
    if (hooks.open_log) hooks.open_log();
    if (args.Find("webui")) {
        config->use_gui = false;
        config->tray = true;
        config->listen_given = true;
    }
    InitLanguageTable();
    LoadSettings();
    MarkSettingsLoaded();
    SetUpCoreLanguages(ProcessGeneralSettings()->language.load());
    config->Apply(firstStart);
    InitMonotonicClock();
    EnsureClientId();

    if (CommandLineOption* identity = args.Find("identity")) {
        result.exitCode = HandleIdentityOption(identity);
        if (result.exitCode >= 0) return result;
    }
    if (EndedBySignal(result)) return result;
    result.config = config;
    return result;
}
