// The "storages" list of a management policy: one dictionary per bucket,
// Azure container or Azure file share that the policy's folders may use.
// Its complete entries become records of the credentials store; the S3 and
// Azure Blob records it no longer names are removed, so that the policy stays
// the authority over them. Entries that are not dictionaries, of an unknown
// type or incomplete are passed over without a message.
//
// Threads: any; each store operation takes the store's lock, and the pruning
// holds it throughout.
#pragma once

#include "sync/cloud/cloud_credentials.h"
#include "sync/util/benc_entity.h"

// The storage emulator's published account key: an Azure description of its
// account with this key on a loopback endpoint speaks plain HTTP.
extern const char* const kAzureEmulatorAccountKey;

void ParseCloudStorageDescription(const BencodedList& storages, CloudCredentialsStore& store);
