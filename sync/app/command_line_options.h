// The core's start-up options: the usage text with its option table, and the
// steps the start-up takes on them, in order, up to the point where the core
// itself starts. Called once, on the start-up thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class CommandLineArgs;
class SyncConfig;

// Writes the usage text to standard output.
void PrintUsage();
// The usage text as PrintUsage writes it.
std::string FormatUsage();
// "<product> <version> (<build>)" and a line break, as --version prints it.
std::string FormatVersion();
// Options the start-up acts on, and those the front end reads itself.
bool IsKnownOption(const char* name);

// The secret of "decrypt": the value itself, or for "-" the first line read
// from input (its line end taken off), so that the secret need not show in
// the process list.
std::string ReadDecryptSecret(const char* value, FILE* input);

// What the options decided: an exit code, or go on (-1) with the loaded
// configuration.
struct StartOptionsResult {
    int exitCode = -1;
    std::shared_ptr<SyncConfig> config;
    // No settings file was in the storage folder: the first run on it.
    bool first_run = false;
};

// Steps of the start-up that belong to the caller, run in their places.
struct StartHooks {
    // Once the storage folder is settled, before anything is written into it
    // (web UI credentials, the single-instance lock): an exit code ends the
    // start there, -1 goes on.
    std::function<int(SyncConfig&)> before_settings;
    // Once the lock is held and the first run is known, before the settings
    // are read, so that what loading them reports reaches the log.
    std::function<void()> open_log;
};

// Runs the option steps that come before the core's start: upgradedb, debug
// flags, decrypt, configuration files, help, storage folder, the first run,
// the log, webui, the built-in texts, the settings load and pass 1 of the
// configuration, the client id, and the checks of identity, whose
// provisioning follows once the core runs.
// Parses the arguments into args, which must outlive the result. "help" is
// answered before the storage folder is settled: it writes nothing.
StartOptionsResult HandleStartOptions(int argc, char** argv, CommandLineArgs& args,
                                      const StartHooks& hooks = StartHooks());
