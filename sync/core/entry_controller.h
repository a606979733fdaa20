// The browse and watch service over folder entries for the user interface and
// the API. Only the entries the core's tick and shutdown call exist so far.
//
// Threads: core message thread (under the core lock).
#pragma once

class EntryController {
public:
    void SecondsTick() {}
    void Shutdown() {}
};
