// The back ends through which the file layer reaches the four cloud stores
// ("s3", "gs", "azure", "af"): for a "cloud:" location each makes the
// store's directory listing, item records (from the store, or from a listing
// entry), file and folder handles, over the services it was given. The
// bridges are not made here: the file layer answers them itself.
//
// Threads: the back ends are safe from any thread; what they make belongs to
// its caller.
#pragma once

#include "sync/cloud/cloud_services.h"

// Registers the back ends of the four stores with the file layer, replacing
// any registered before; UnregisterCloudStores removes them (at shutdown).
void RegisterCloudStores(const CloudServices& services);
void UnregisterCloudStores();
