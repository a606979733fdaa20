// The files controller's initialisation steps: its databases opened and
// loaded into the tree in batches, the preferences folder, the marker file,
// the root's device and access list, and a change of root folder.
#include "sync/fs/sync_files_controller.h"
