// The user's Downloads folder, as the desktop names it. Safe from any thread.
#pragma once

#include <string>

// XDG_DOWNLOAD_DIR from "$XDG_CONFIG_HOME/user-dirs.dirs" (XDG_CONFIG_HOME
// defaulting to "$HOME/.config"), else "Downloads" in the home folder.
std::string GetDownloadsDirectory();
