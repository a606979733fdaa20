// "settings.dat": the guarded bencoded file in the storage folder that holds
// the global settings tables. One key per setting whose value is to be kept
// (values equal to their default are left out), "webui.listen", an optional
// "cid", and every key this version does not know, kept as found.
//
// Threads: load and save take the network lock from start to end, so a load,
// a save and the network apply never overlap; they may be called from any
// thread. The availability report moves to the core message thread. The
// start-up order is: SetStoragePath, LoadSettings, MarkSettingsLoaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sync/settings/global_settings.h"
#include "sync/util/files/env.h"

class BencEntity;
class BencodedDict;

// GetSettingsLoadState.
enum : int {
    kSettingsNeverLoaded = 0,
    kSettingsLoadAttempted = 1,
    kSettingsFileLoaded = 2,
};

// Loads the settings; the guarded-file result of the file itself: 0 loaded,
// 2 no file, 4 content is not one dictionary, 5 unreadable or guard mismatch.
// A damaged file is copied aside ("settings.dat.<16 hex digits>.damaged",
// named by its content) and its ".old" is loaded instead when that one is
// good. Without a usable file every text and integer setting takes its default
// and byte values stay as they were.
int LoadSettings();
// The last LoadSettings found the file and its ".old" both damaged: every
// setting was reset to its default (the device's peer id and the web UI's
// login with them), the damaged files kept aside.
bool SettingsLostToDamage();
// The code the last LoadSettings returned; -1 before the first.
int GetSettingsLoadResult();
// Saves are refused (a soft assertion, nothing written) until this is called.
void MarkSettingsLoaded();
// Writes the file from its current content (its ".old" when the file is
// damaged) and the tables; repairs duplicate keys; never writes the web UI
// password, only its salt and digest. A damaged file is only replaced once a
// copy of it is aside, and never pushes the last good ".old" out. False when
// nothing was saved; the cause is logged with its errno text and the core's
// settings-file error is raised. env: the file calls of the save.
bool SaveSettings(Env& env = Env::Default());
// errno of the last SaveSettings that failed; 0 after one that succeeded.
int GetSettingsSaveError();
// Raises (ok false) or clears (ok true) the core's settings-file error, on the
// core message thread; before the core has loaded its state a failure is
// only logged.
void NotifyAboutSettingsFileAvailability(bool ok);
// Loads any guarded bencoded file (a valid leftover "<path>.new" first) into
// the entity; the guarded-file result. On failure the entity is left empty.
int LoadBencodedFile(const char* path, BencEntity* entity);
int GetSettingsLoadState();

// install_time, set to the core's current time on first use.
int64_t GetInstallTime();
// files_default_path, or the user's Downloads folder when it is empty.
std::string GetFilesDefaultPath();
// Replace the setting and save.
void StoreFilesDefaultPath(const std::string& path);
void StoreFoldersStoragePath(const std::string& path);

// A value kept in the settings file outside the settings tables (the web UI's
// listen address): its owner reads it when a file is loaded and writes it into
// the dictionary of every save. Owners register at program start.
struct SettingsFileExtra {
    std::function<void(const BencodedDict& stored)> load;
    std::function<void(BencodedDict& dict)> save;
};
void RegisterSettingsFileExtra(SettingsFileExtra extra);

// Writes the setting into the dictionary in its stored form when the stored
// form keeps it (a key already there is replaced); otherwise removes the key.
void WriteSettingToDict(BencodedDict& dict, const SettingEntry& entry);

// Forgets the load state, the loaded mark and the folder-created mark, as at
// process start.
void ResetSettingsFileState();
