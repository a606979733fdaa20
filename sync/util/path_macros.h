// Path macros: "%HOME%", "%DOWNLOADS%", "%FOLDERS_STORAGE%" and "%USERPROFILE%"
// in folder paths that come from the management server, scripts and the
// configuration file, with the table of their values and their expansion.
//
// A macro whose value is empty is never substituted: "%FOLDERS_STORAGE%/x"
// with no folders location must not turn into "/x" at the file-system root.
// Such paths stay unexpanded; callers refuse them through FindEmptyPathMacros
// or TryExpandPathMacros. Extra macros given by one caller apply to that call
// only and never leak into another caller's expansion.
//
// Threads: safe from any thread (the process-wide table is guarded).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// Macro name (with its '%' signs) -> value, in byte order of the names.
using PathMacroMap = std::map<std::string, std::string>;

extern const char kHomeMacro[];            // "%HOME%"
extern const char kDownloadsMacro[];       // "%DOWNLOADS%"
extern const char kFoldersStorageMacro[];  // "%FOLDERS_STORAGE%"
extern const char kUserProfileMacro[];     // "%USERPROFILE%"

// Where the macros' values come from: the settings hand in their values at
// start. A source that is missing or answers "" stands back for the home
// folder (%HOME% and %USERPROFILE%) or the front end's Downloads folder
// (%DOWNLOADS%); %FOLDERS_STORAGE% then has no value.
struct PathMacroSources {
    std::function<std::string()> home_folder;
    std::function<std::string()> downloads_folder;
    std::function<std::string()> folders_storage;
    std::function<std::string()> user_profile;
};
void SetPathMacroSources(PathMacroSources sources);
PathMacroSources GetPathMacroSources();

// The process-wide table (home and downloads settled at the first call, the
// folders location and the user profile refreshed at every call) with the
// extras laid over it; the user profile entry always wins over an extra.
PathMacroMap GetPathMacros(const PathMacroMap& extras);

// Replaces every macro with a non-empty value, one occurrence per macro per
// pass, at most 16 passes; a value holding macro names is expanded by later
// passes. In a "cloud:" path a macro named "/" is left alone. Never fails:
// unknown text and macros without a value stay in place.
std::string ExpandPathMacros(const std::string& path, const PathMacroMap& extras);

// The names of macros that occur in the path and have an empty value, in name
// order; a macro with an empty name counts as occurring.
std::vector<std::string> FindEmptyPathMacros(const std::string& path, const PathMacroMap& extras);

// ExpandPathMacros for callers that must not go on with a half-expanded path:
// false (result untouched) when the path uses a macro without a value.
bool TryExpandPathMacros(const std::string& path, const PathMacroMap& extras, std::string* result);
