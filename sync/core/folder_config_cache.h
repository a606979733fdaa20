// The folder configurations received from the folder-configuration service,
// cached per host so that they are at hand before the service answers again.
// The service's client fills the cache; until it exists the cache keeps what
// the state file held, so that saving loses none of it.
//
// Threads: any thread; the cache has its own mutex.
#pragma once

#include "sync/util/benc_entity.h"

class SyncSerializer;

class FolderConfigCache {
public:
    // Appends "folder_configs" and its list to an open dictionary.
    static void Save(SyncSerializer& out);
    // Reads "folder_configs" of the state dictionary back, skipping entries
    // that repeat an earlier one.
    static void Load(const BencodedDict& state);
    // Keeps a copy of every folder configuration still in use, under its
    // host, so that stopped transfers find theirs again. Live configurations
    // come from the configuration client; until it exists there are none and
    // the cache keeps what it holds.
    static void CacheLiveConfigs();
};
