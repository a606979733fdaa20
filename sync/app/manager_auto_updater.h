// The manager's update check: the updater with the core's parts it reads.
//
// Threads: made with the manager; the updater's own rules after that.
#pragma once

#include <memory>

class AutoUpdater;
class SyncManager;

std::shared_ptr<AutoUpdater> MakeManagerAutoUpdater(SyncManager* manager);
