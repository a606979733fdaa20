// The process-wide file index knows a folder only by its pointer: this fills
// what the index reads of one (its transfer id, whether it is a transfer job,
// its own deduplication setting, its files controller) from the folder's
// transfer object.
#pragma once

#include "sync/fs/storage/global_file_storage.h"

void SetFileIndexFolderQueries(GlobalFileStorage::Environment& env);
