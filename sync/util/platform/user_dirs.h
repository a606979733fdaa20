// The user's folders as the desktop's "user-dirs.dirs" names them
// ("$XDG_CONFIG_HOME/user-dirs.dirs", XDG_CONFIG_HOME defaulting to
// "$HOME/.config"): the one reader of that file, for the platform services
// and for the core's default download place. Safe from any thread.
#pragma once

#include <string>

// The folder `key` ("XDG_DOWNLOAD_DIR") names in the text of a user-dirs
// file: a "$HOME/..." or absolute path in double quotes, the last such line
// counting; else `home` + "/" + `fallback_name`. A line naming the home
// folder itself is ignored: the desktop then keeps no folder of its own.
std::string UserDirFromText(const std::string& user_dirs, const std::string& home,
                            const std::string& key, const std::string& fallback_name);

// The same from this account's file.
std::string GetUserDir(const std::string& key, const std::string& fallback_name);

// The desktop's Downloads folder: GetUserDir("XDG_DOWNLOAD_DIR", "Downloads").
std::string GetUserDownloadsFolder();
