// A files-controller listener for tests to derive from: like the null one
// the controller holds, it drops every report, knows no peer and has no
// delete pending; a test overrides the callbacks it watches.
#pragma once

#include "sync/fs/files_controller_listener.h"

class FilesControllerListenerStub : public NullFilesControllerListener {};
