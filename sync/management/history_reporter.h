// Turns core events into history events; only its reset at start exists so far.
#pragma once

class HistoryReporter {
public:
    void ClearStateFlags() {}
};
