// The toolkit's file chooser as the desktop asks for paths: what the tray's
// share command shares (several files, or one folder) and the configuration
// file a managed agent is given.
//
// Threads: the GTK main thread; the dialog runs modally.
#pragma once

#include <string>
#include <vector>

enum class ShareChoice { kFiles, kFolder };

// The local paths chosen, in the chooser's order; empty when cancelled.
std::vector<std::string> ChoosePathsToShare(ShareChoice choice);
// One configuration file ("*.conf", "*.json"); empty when cancelled.
std::vector<std::string> ChooseConfigFile();
