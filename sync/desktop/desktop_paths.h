// What the desktop does with paths the user hands it outside the pages:
// paths chosen to share from the tray (the desktop's share command), and
// files handed to the program by the file manager ("open with").
//
// One directory is shared as a folder; anything else as files, only those
// that exist, in order, and with none the page for code 412. A placeholder
// file handed over is downloaded and opened when it arrives.
//
// Threads: the front end's main thread; the actions are the desktop tasks'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The page's code for "none of the paths to share exists".
constexpr int32_t kDesktopNothingToShare = 412;

struct DesktopPathActions {
    std::function<void(const std::string& path)> share_folder;
    std::function<void(const std::vector<std::string>& paths)> share_files;
    // Selects a placeholder's file for download; `open` opens it on arrival.
    std::function<int32_t(const std::string& path, bool open)> select_placeholder;
    std::function<void(int32_t code)> show_route;
};

void SharePaths(const std::vector<std::string>& paths, const DesktopPathActions& actions);

// Files handed over: each existing placeholder file is selected for download
// and opening; one directory alone is shared. False when nothing was done
// with them (the caller shows its window instead).
bool HandOverPaths(const std::vector<std::string>& paths, const DesktopPathActions& actions);
