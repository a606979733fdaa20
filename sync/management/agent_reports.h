// The pieces of the agent's reports: differences against the last sent
// copy, and the size fields of a folder. Pure; any thread.
#pragma once

#include <set>
#include <string>

#include "sync/util/benc_entity.h"

class FolderSizeStats;

// Puts into `out` what of `current` differs from `last` (a dictionary
// that differs is reported with its changed keys only) and brings `last` up
// to date; keys of `skip` are left to the caller. An empty `last` takes all
// of `current`. Keys gone from `current` stay in `last` and are not told.
// True when `out` is not empty.
bool BuildReportDelta(BencodedDict& last, const BencodedDict& current, BencodedDict& out,
                      const std::set<std::string>& skip);

// The six size keys of a folder: totals, what is selected, what is synced.
void WriteFolderSizes(BencodedDict& report, const FolderSizeStats& stats);
