// The desktop front end's logic that waits for the core's stored state before
// it shows folders. Headless, there is nothing to show: the notice is only
// recorded.
//
// Threads: any thread.
#pragma once

// Told once, on the core message thread, when the stored state was loaded.
void NotifyDesktopLogicStateLoaded();
// Whether the notice came (for the front end's own start).
bool IsDesktopLogicStateLoaded();
