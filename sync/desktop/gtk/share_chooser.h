// The tray's share command asks the user what to share: several files, or
// one folder, through the toolkit's file chooser.
//
// Threads: the GTK main thread; the dialog runs modally.
#pragma once

#include <string>
#include <vector>

enum class ShareChoice { kFiles, kFolder };

// The local paths chosen, in the chooser's order; empty when cancelled.
std::vector<std::string> ChoosePathsToShare(ShareChoice choice);
