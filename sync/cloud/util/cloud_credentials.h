// The credentials of the cloud storage accounts that folders use, and the
// uploads still pending, as the state file keeps them. The cloud connectors
// fill and use them; until they exist the stored record is kept as it was
// read, so that saving loses none of it. Credentials are never logged.
//
// Threads: any thread; the store has its own mutex.
#pragma once

#include "sync/util/benc_entity.h"

// Writes the credentials and pending uploads into `out`.
void SaveCloudCredentials(BencodedDict& out);
// Reads them back; null (no "cloud" in the state) clears them.
void LoadCloudCredentials(const BencodedDict* in);
