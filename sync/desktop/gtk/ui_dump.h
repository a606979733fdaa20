// The diagnostics logger's picture of the interface: every top-level window
// and, depth first, its widgets with their titles and texts, as lines of the
// ring. A hidden entry's text (a password) is never written.
//
// Threads: the GTK main thread.
#pragma once

class DebugUILogger;

void DumpUserInterface(DebugUILogger& logger);
