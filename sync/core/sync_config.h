// The configuration handed to the core at start (the JSON configuration file
// and the command line): the record and its apply passes live in
// config_file.h. The core registers it as a core listener named "SyncConfig".
#pragma once

#include "sync/core/config_file.h"
