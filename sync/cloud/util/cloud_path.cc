/*
 * Tests for the six-byte prefix in exact case; null is not a cloud path.
 */
#include "sync/cloud/util/cloud_path.h"

#include <cstring>

bool IsCloudPath(const char* path) { return path && strncmp(path, "cloud:", 6) == 0; }
