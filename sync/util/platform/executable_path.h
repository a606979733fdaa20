// Where the running program lies (from /proc/self/exe), for the files shipped
// beside it: "sync.conf" and the web UI archive. Safe from any thread.
#pragma once

#include <string>

// The folder of the running executable, without a trailing '/'; empty when
// the system does not tell.
std::string GetExecutableFolder();
