// Paths of folders kept in cloud storage carry the "cloud:" scheme. Pure text
// test; safe from any thread.
#pragma once

bool IsCloudPath(const char* path);
