/*
 * Meets a request for folder times with an assertion whose condition, a negated literal, is false.
 */
#include "sync/cloud/cloud_folder_handle.h"

#include "sync/logging/pnlog.h"

bool CloudFolderHandle::SetFileTimes(int64_t modification, int64_t creation, int32_t* error) {
    (void)modification;
    (void)creation;
    (void)error;
    HARD_ASSERT(!"folder times on an object store");
    return false;
}
