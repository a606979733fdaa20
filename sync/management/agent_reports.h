// The pieces of the agent's reports: differences against the last sent
// copy, the size fields of a folder, a folder's error records, traffic
// figures, volumes and the upload backlog. Pure; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/util/benc_entity.h"

class BaseTransferError;
class FolderSizeStats;
class TransferWarningFiles;
struct DriveInfo;

// Puts into `out` what of `current` differs from `last` (a dictionary
// that differs is reported with its changed keys only) and brings `last` up
// to date; keys of `skip` are left to the caller. An empty `last` takes all
// of `current`. Keys gone from `current` stay in `last` and are not told.
// True when `out` is not empty.
bool BuildReportDelta(BencodedDict& last, const BencodedDict& current, BencodedDict& out,
                      const std::set<std::string>& skip);

// The six size keys of a folder: totals, what is selected, what is synced.
void WriteFolderSizes(BencodedDict& report, const FolderSizeStats& stats);

// One line for a warning that lists files: `single` ("%s" the path) for
// one file, `several` ("%s" the first path, "%d" the others) for more.
// False, `out` untouched, when the warning lists none.
bool FormatFileErrorText(const TransferWarningFiles& warning, const char* single,
                         const char* several, std::string& out);

// "errors" of a share: one entry per shown record of the folder, in order;
// records that give no text are left out.
void WriteFolderErrors(const std::deque<std::shared_ptr<BaseTransferError>>& records,
                       BencodedDict& report);

// The figures of one transfer's traffic, or of the whole core's.
struct TrafficFigures {
    uint64_t eta_up = 0;
    uint64_t eta_down = 0;
    uint64_t left_up = 0;
    uint64_t left_down = 0;
    uint64_t speed_up = 0;
    uint64_t speed_down = 0;
    uint64_t disconnects = 0;
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
    uint64_t files_downloaded = 0;
    uint64_t connections = 0;
    uint64_t active_connections = 0;
};

// "eta", "diff", "speed", "transferred", "connections", "activeConnections".
void WriteTrafficStats(BencodedDict& report, const TrafficFigures& figures);

// "volumes": one entry per drive; sizes past the largest signed 64-bit
// value are told as that value.
void WriteVolumes(BencodedList& volumes, const std::vector<DriveInfo>& drives);

// The status report's "events": how many history records wait for upload
// and their age in whole minutes, told only once the oldest waited for more
// than two send intervals. `oldest` 0: nothing waits.
void WriteEventsBacklog(BencodedDict& events, int64_t now, int64_t oldest, uint64_t count,
                        int64_t send_interval);
