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
};

// Runs the option steps that come before the core's start: upgradedb, debug
// flags, configuration files, storage folder, the first run, webui, the
// built-in texts, the settings load and pass 1 of the configuration, the
// client id, help, decrypt, identity.
// Parses the arguments into args, which must outlive the result.
// before_settings runs once the storage folder is settled, before the settings
// are read: an exit code ends the start there, -1 goes on.
StartOptionsResult HandleStartOptions(
    int argc, char** argv, CommandLineArgs& args,
    const std::function<int(SyncConfig&)>& before_settings = nullptr);
