/*
 * Checks how per-second samples are stored, thinned out, averaged and written out, first on a bare
 * StatSeries and then through SessionStatController. The controller gets its clock, speeds, drive
 * figures, settings and job queue as callbacks from a fake core, so a test changes a field, moves
 * the time on and calls SecondsTick to see the effect. Nothing here waits for real time or starts
 * a thread: a drive listing runs inside the call that queues it, or is held until the test runs
 * it. The callbacks point into the fake core, which therefore has to outlive its controller.
 */
#include "sync/app/session_stat_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/util/benc_entity.h"

namespace {

using Series8 = StatSeries<uint8_t>;
using Series64 = StatSeries<uint64_t>;
using Samples = std::vector<std::pair<int64_t, uint64_t>>;

// Widens the values to 64 bits, so that series of either width compare with the same kind of list
// and print as numbers.
template <class T>
Samples Dump(const StatSeries<T>& series) {
    Samples out;
    for (const auto& [t, v] : series.Samples()) out.emplace_back(t, v);
    return out;
}

// (time, value) pairs of a serialised list.
Samples Entries(const BencodedList& list) {
    // Keeps the order of the list, which for a serialised series is newest first. Each item has to
    // be a dictionary, as it is used without a check.
    Samples out;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* entry = list.GetDictAt(i);
        out.emplace_back(entry->GetInt64("time"), static_cast<uint64_t>(entry->GetInt64("value")));
    }
    return out;
}

// A run of equal values is stored as its two ends, which is enough to rebuild the seconds between
// them. A sample for the second already stored last replaces it, and one older than that is
// dropped.
TEST(StatSeriesTest, AddingSamplesKeepsRunsAsFirstAndLastSample) {
    struct Case {
        const char* what;
        Samples adds;  // each added with now = its time
        Samples expected;
    };
    const Case cases[] = {
        {"a steady value for ten minutes",
         [] {
             // 601 equal samples one second apart have to shrink to two, the second of which moves
             // along from 1001 to 1600.
             Samples adds;
             for (int64_t t = 1000; t <= 1600; ++t) adds.emplace_back(t, 5);
             return adds;
         }(),
         {{1000, 5}, {1600, 5}}},
        {"a change ends the run",
         {{10, 5}, {11, 5}, {12, 5}, {13, 7}},
         {{10, 5}, {12, 5}, {13, 7}}},
        {"the same second overwrites when the sample before is one second older",
         {{10, 1}, {11, 2}, {11, 3}},
         {{10, 1}, {11, 3}}},
        {"the same second after a gap moves the earlier value back a second",
         {{10, 1}, {20, 2}, {20, 3}},
         {{10, 1}, {19, 2}, {20, 3}}},
        {"an older sample is ignored", {{10, 1}, {20, 2}, {15, 9}}, {{10, 1}, {20, 2}}},
        {"one sample is overwritten in its own second", {{10, 1}, {10, 4}}, {{10, 4}}},
    };
    for (const Case& c : cases) {
        Series64 series;
        // Passing the sample's own time as the present keeps trimming out of these cases, since
        // none spans an hour.
        for (const auto& [t, v] : c.adds) series.Add(t, v, t);
        EXPECT_EQ(Dump(series), c.expected) << c.what;
    }
}

// The hour is counted back from the time given to Add, not from a real clock, and trimming happens
// while adding.
TEST(StatSeriesTest, KeepsOnlyTheLastHourButNeverFewerThanTwoSamples) {
    Series8 series;
    // The values alternate between 0 and 1, so no run forms and each second keeps its own sample.
    // Without that the series would shrink to two samples and trimming would go untested.
    for (int64_t t = 0; t < 5000; ++t) series.Add(t, static_cast<uint8_t>(t % 2), t);
    ASSERT_FALSE(series.Empty());
    // With the last add at 4999 the oldest sample may be from 1399 at the earliest.
    EXPECT_GE(series.Samples().front().first, 4999 - 3600);
    EXPECT_EQ(series.Samples().back().first, 4999);

    Series64 old;
    old.Add(0, 1, 0);
    old.Add(1, 2, 1);
    old.Add(9000, 3, 9000);  // two samples older than an hour stay until a third
    EXPECT_EQ(Dump(old), (Samples{{0, 1}, {1, 2}, {9000, 3}}));
    // Trimming comes before the new sample and stops at two.
    old.Add(9001, 4, 9001);
    EXPECT_EQ(Dump(old), (Samples{{1, 2}, {9000, 3}, {9001, 4}}));
    old.Add(9002, 5, 9002);
    // Before this add the series holds 1, 9000 and 9001. The first is older than an hour and can
    // go, as two samples remain without it.
    EXPECT_EQ(Dump(old), (Samples{{9000, 3}, {9001, 4}, {9002, 5}}));
}

// Serialize writes newest first and closes the list with a value worked out for the start of the
// range, so that a chart reaches its left edge. An end of 0 means no upper limit.
TEST(StatSeriesTest, ARangeStartingBetweenSamplesEndsWithAnInterpolatedSample) {
    struct Case {
        Samples stored;
        int64_t from;
        int64_t to;
        Samples expected;
    };
    // B is the sample before the start, C the one after it, and f how far the start lies between
    // them. For 125 between 100 and 200, f is 0.25: rising gives 10 + 0.25 x 20 = 15, falling
    // gives 10 + 0.75 x 20 = 25. The fraction is cut off on the distance from the lower value, so
    // 160 between 8 and 7 gives 7 + trunc(0.8) = 7.
    const Case cases[] = {
        // Rising: B + trunc(f x (C - B)).
        {{{100, 10}, {200, 30}}, 125, 0, {{200, 30}, {125, 15}}},
        // Falling: C + trunc((1 - f) x (B - C)).
        {{{100, 30}, {200, 10}}, 125, 0, {{200, 10}, {125, 25}}},
        {{{100, 7}, {150, 8}, {200, 7}}, 160, 0, {{200, 7}, {160, 7}}},
        // Equal values on both sides.
        {{{100, 4}, {110, 6}, {200, 4}}, 150, 0, {{200, 4}, {150, 5}}},
        // A range starting on a sample adds nothing; `to` cuts the newest.
        {{{100, 10}, {200, 30}, {300, 50}}, 100, 250, {{200, 30}, {100, 10}}},
        // Nothing visited: no interpolation either.
        {{{100, 10}, {200, 30}}, 250, 0, {}},
    };
    for (const Case& c : cases) {
        Series64 series;
        for (const auto& [t, v] : c.stored) series.Add(t, v, t);
        BencodedList list;
        series.Serialize(list, c.from, c.to, c.stored.back().first);
        EXPECT_EQ(Entries(list), c.expected) << "from " << c.from;
    }
}

// An average covers n whole seconds, and a stored value counts for each second until the next
// sample.
TEST(StatSeriesTest, AveragesCountSecondsBeforeTheDataAsZeroAndCarryGaps) {
    struct Case {
        const char* what;
        Samples stored;
        int64_t now;
        int64_t n;
        uint64_t expected;
    };
    // When the last sample lies before the whole span, its value is the answer: 880 is before 941,
    // so 42 and not 0. The division drops the remainder: in the last row 91 x 9 + 100 = 919, and
    // 919 / 10 gives 91.
    const Case cases[] = {
        {"empty", {}, 100, 60, 0},
        {"last sample older than the span", {{0, 3}, {880, 42}}, 1000, 60, 42},
        // 941..1000: 39 seconds before the data, then 21 at 60.
        {"series started 20 s before its last sample", {{980, 60}, {1000, 60}}, 1000, 60, 21},
        // The window is shifted to end at the last sample (105): 96..105,
        // 0 x 4, 10 x 5, 20 x 1.
        {"gap after the last sample", {{100, 10}, {105, 20}}, 110, 10, 7},
        // 91..100 with an interpolated 91 at the start: 91 x 9 + 100.
        {"interpolated start", {{0, 0}, {100, 100}}, 100, 10, 91},
    };
    for (const Case& c : cases) {
        Series64 series;
        for (const auto& [t, v] : c.stored) series.Add(t, v, t);
        EXPECT_EQ(series.Average(c.n, c.now), c.expected) << c.what;
    }
}

// ---- the controller --------------------------------------------------------------

class ScopedBoolSetting {
public:
    // Remembers the value it finds, not a default, so guards on the same setting can be nested as
    // long as they end in reverse order.
    ScopedBoolSetting(std::atomic<bool>& setting, bool value)
        : setting_(setting), saved_(setting.load()) {
        setting_.store(value);
    }
    // Restoring here also covers a failed ASSERT, which returns from the test early.
    ~ScopedBoolSetting() { setting_.store(saved_); }

private:
    // Held by reference, so the settings record has to be declared before the guard.
    std::atomic<bool>& setting_;
    bool saved_;
};

// Stands in for everything the controller asks of a core. The fields are read when a callback is
// called, so a change made after the controller was built counts from its next question on.
struct SessionStatControllerFakeCore {
    int64_t now = 100000;
    bool loaded = true;
    uint32_t down = 0, up = 0, cpu = 0;
    uint64_t downloaded = 0, uploaded = 0;
    // Drive id to load as a fraction: 0.5 is reported as 50 and 1.25 as 125. A drive missing here
    // has no pool at that moment.
    std::map<int64_t, double> loads;
    std::map<int64_t, SessionStatController::DriveFigures> figures;
    std::map<int64_t, int32_t> types;
    std::vector<SessionStatController::TransferTraffic> transfers;
    std::vector<std::string> paths;
    // Path to drive id and type. The first map answers for paths whose drive is known already, the
    // second for those that have to be looked up.
    std::map<std::string, std::pair<int64_t, int32_t>> known, resolved;
    // Counts the jobs handed to the queue, whether they were run or held.
    int listings = 0;
    bool run_listing_jobs = true;
    // The job kept back while run_listing_jobs is false; a later one replaces it.
    std::unique_ptr<Worker::Job> held_job;
    // The core's record; the process's stays as it is.
    GeneralSettings general;

    // The callbacks capture this object's address, so the core must not be moved or go away while
    // a controller made from them is in use.
    SessionStatController::Sources Sources() {
        SessionStatController::Sources s;
        s.now = [this] { return now; };
        s.stopping = [] { return false; };
        s.state_loaded = [this] { return loaded; };
        s.download_speed = [this] { return down; };
        s.upload_speed = [this] { return up; };
        s.cpu_usage = [this] { return cpu; };
        s.total_downloaded = [this] { return downloaded; };
        s.total_uploaded = [this] { return uploaded; };
        s.has_disk_io = [] { return true; };
        s.drive_loads = [this] { return loads; };
        // Indexing the map gives an unknown drive zeros instead of failing.
        s.drive_figures = [this](int64_t id) { return figures[id]; };
        s.drive_type = [this](int64_t id) { return types[id]; };
        s.transfers = [this] { return transfers; };
        s.listing_paths = [this] { return paths; };
        s.disk_list_interval = [] { return int64_t{60}; };
        s.general_settings = [this]() -> const GeneralSettings& { return general; };
        // Run and Complete are both called before this returns, so with run_listing_jobs set a
        // listing is already over when the call that started it comes back.
        s.queue_job = [this](std::unique_ptr<Worker::Job> job) {
            ++listings;
            if (run_listing_jobs) {
                job->Run();
                job->Complete();
            } else {
                held_job = std::move(job);
            }
            return true;
        };
        // An id of -1 says that the path has no known drive.
        s.known_drive = [this](const std::string& path) {
            auto it = known.find(path);
            return it == known.end() ? std::pair<int64_t, int32_t>(-1, 0) : it->second;
        };
        s.resolve_drive = [this](const std::string& path) {
            auto it = resolved.find(path);
            return it == resolved.end() ? std::pair<int64_t, int32_t>(-1, 0) : it->second;
        };
        return s;
    }
};

// Follows the figures from the sources through three ticks into the speed report, the charts and
// the averages.
TEST(SessionStatControllerTest, TicksSampleSpeedsAndTheSessionCounters) {
    SessionStatControllerFakeCore core;
    core.downloaded = 1000;
    core.uploaded = 50;
    SessionStatController stats(core.Sources());
    // Takes the totals of this moment, 1000 and 50, as the start of the session. The session
    // figures below are differences from them: 4000 - 1000 = 3000 down and 80 - 50 = 30 up.
    stats.ResetSession();
    const uint32_t downs[] = {300, 900, 100};
    for (uint32_t down : downs) {
        core.down = down;
        core.up = down / 3;
        core.cpu = 300;  // cut to 8 bits: 44
        core.now += 1;
        stats.SecondsTick();
    }
    // No tick follows, so the report has to read the totals when it is written. The maxima come
    // from the ticks: 900 down, and 900 / 3 = 300 up.
    core.downloaded = 4000;
    core.uploaded = 80;
    BencodedDict dict;
    stats.WriteSpeedStats(dict);
    const BencodedDict* max = dict.GetDict("max_speed");
    const BencodedDict* moved = dict.GetDict("transferred");
    const BencodedDict* total = dict.GetDict("total_transferred");
    ASSERT_TRUE(max && moved && total);
    EXPECT_EQ(max->GetInt64("down"), 900);
    EXPECT_EQ(max->GetInt64("up"), 300);
    EXPECT_EQ(moved->GetInt64("down"), 3000);
    EXPECT_EQ(moved->GetInt64("up"), 30);
    EXPECT_EQ(total->GetInt64("down"), 4000);

    BencodedList chart;
    // Series 1 is the download speed and series 0 the processor. The range starts exactly on the
    // first sample, so no interpolated one is added.
    stats.GetGlobalStats(1, chart, core.now - 2, 0);
    EXPECT_EQ(Entries(chart), (Samples{{core.now, 100}, {core.now - 1, 900}, {core.now - 2, 300}}));
    EXPECT_EQ(stats.GetAverage(0, 1), 44u);
    EXPECT_EQ(stats.GetAverage(1, 3), (300u + 900u + 100u) / 3);

    // The reset drops the highest speed and takes the present total, 4000, as the new start, which
    // brings the session's download back to 0.
    stats.ResetSession();
    EXPECT_EQ(stats.GetHighestDownloadSpeed(), 0u);
    EXPECT_EQ(stats.GetSessionDownloaded(), 0u);
}

// A speed and a drive load are on offer as well, so their absence afterwards shows that the tick
// passed them over, not that there was nothing to sample.
TEST(SessionStatControllerTest, BeforeTheStateIsLoadedOnlyTheProcessorIsSampled) {
    SessionStatControllerFakeCore core;
    core.loaded = false;
    core.down = 500;
    core.cpu = 12;
    core.loads = {{3, 0.5}};
    SessionStatController stats(core.Sources());
    stats.SecondsTick();
    BencodedList cpu, down;
    stats.GetGlobalStats(0, cpu, 0, 0);
    stats.GetGlobalStats(1, down, 0, 0);
    EXPECT_EQ(Entries(cpu), (Samples{{core.now, 12}}));
    EXPECT_EQ(down.GetCount(), 0u);
    EXPECT_TRUE(stats.GetDriveIds().empty());
    EXPECT_EQ(core.listings, 0);
}

// Drive -2 is the database pool. It is sampled like the others, but the maximum, the charts and
// the list of disks leave it out unless the setting shows it.
TEST(SessionStatControllerTest, DrivesAreSampledAndAGoneDriveReadsZero) {
    SessionStatControllerFakeCore core;
    ScopedBoolSetting hide_service(core.general.show_service_disk_thread, false);
    // Another core of the process shows its pool: this one's switch decides.
    ScopedBoolSetting process_shows(ProcessGeneralSettings()->show_service_disk_thread, true);
    // The hidden pool is given the higher load, so a maximum that counted it would read 125
    // instead of 50.
    core.loads = {{3, 0.5}, {-2, 1.25}};
    core.figures[3] = {4, 1000, 2000, 7};
    SessionStatController stats(core.Sources());
    core.now += 1;
    stats.SecondsTick();
    EXPECT_EQ(stats.GetMaxDiskLoad(), 50u);  // the database pool is hidden
    {
        // Switched on after the tick, yet the sample is there: the setting is asked when the
        // figures are read, not when they are taken.
        ScopedBoolSetting show_service(core.general.show_service_disk_thread, true);
        EXPECT_EQ(stats.GetMaxDiskLoad(), 125u);
        BencodedList service;
        stats.GetDiskStats(0, -2, service, 0, 0);
        EXPECT_EQ(Entries(service), (Samples{{core.now, 125}}));
    }
    BencodedList hidden;
    stats.GetDiskStats(0, -2, hidden, 0, 0);
    EXPECT_EQ(hidden.GetCount(), 0u);

    // Kind 0 is the load in percent; kinds 1 to 4 are the drive's figures in the order of the
    // braces above.
    const uint64_t expected[] = {50, 4, 1000, 2000, 7};
    for (int32_t kind = 0; kind <= 4; ++kind) {
        BencodedList list;
        stats.GetDiskStats(kind, 3, list, 0, 0);
        EXPECT_EQ(Entries(list), (Samples{{core.now, expected[kind]}})) << "kind " << kind;
    }

    // The figures of drive 3 stay in the fake core, so the zero below comes from the missing load
    // and not from the source.
    core.loads.erase(3);  // the drive's pool went away
    core.now += 1;
    stats.SecondsTick();
    BencodedList queue;
    stats.GetDiskStats(1, 3, queue, 0, 0);
    EXPECT_EQ(Entries(queue), (Samples{{core.now, 0}, {core.now - 1, 4}}));

    // Two seconds are averaged, one with the pool and one without: (1000 + 0) / 2 = 500 read and
    // (50 + 0) / 2 = 25 load. The result is in order of drive id.
    auto averages = stats.GetDiskAverages(2);
    ASSERT_EQ(averages.size(), 2u);  // the database pool is included here
    EXPECT_EQ(averages[0].id, -2);
    EXPECT_EQ(averages[1].id, 3);
    EXPECT_EQ(averages[1].read, 500u);
    EXPECT_EQ(averages[1].load, 25u);

    // Set after the last tick, so the type is asked for when the list is written. The load shown
    // is the newest sample, 0.
    core.types[3] = 2;
    BencodedList disks;
    stats.WriteDisks(disks);
    ASSERT_EQ(disks.GetCount(), 1u);
    EXPECT_EQ(disks.GetDictAt(0)->GetInt64("id"), 3);
    EXPECT_EQ(disks.GetDictAt(0)->GetInt64("type"), 2);
    EXPECT_EQ(disks.GetDictAt(0)->GetInt("load"), 0);
    EXPECT_TRUE(disks.GetDictAt(0)->GetBool("active"));
}

// A listing adds the drives of the present paths, then drops those that are neither listed nor
// sampled within the last hour.
TEST(SessionStatControllerTest, ListingsFindDrivesOfThePathsAndDropDrivesWithoutRecentData) {
    SessionStatControllerFakeCore core;
    core.paths = {"/a", "/b", "/c"};
    core.known = {{"/a", {11, 1}}};
    core.resolved = {{"/b", {12, 2}}, {"/a", {99, 9}}};  // "/c" cannot be identified
    SessionStatController stats(core.Sources());
    // Path "/a" must give 11, the known drive, and not the 99 a lookup would give: a lookup is for
    // paths not known yet, such as "/b". "/c" fails both ways and adds no drive.
    stats.StartDiskListing();
    EXPECT_EQ(core.listings, 1);
    EXPECT_FALSE(stats.IsListingInProgress());
    EXPECT_EQ(stats.GetDriveIds(), (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(stats.GetLastListingTime(), core.now);

    // Listed no more and never sampled: the record goes.
    core.paths = {"/a"};
    core.now += 1;
    stats.StartDiskListing();
    EXPECT_EQ(stats.GetDriveIds(), (std::vector<int64_t>{11}));

    // Sampled within the hour: drive 11 stays although no longer listed.
    core.paths = {"/b"};
    // The sample is what keeps drive 11 through the next listing, which no longer has its path.
    // Drive 12 had none and went.
    core.loads = {{11, 0.3}};
    core.now += 1;
    stats.SecondsTick();
    EXPECT_EQ(core.listings, 2);  // the interval has not passed
    core.loads = {};
    // The last listing was 61 seconds ago now, past the interval of 60, so this tick starts the
    // next by itself. It brings drive 12 back through "/b".
    core.now += 60;
    stats.SecondsTick();
    EXPECT_EQ(core.listings, 3);
    EXPECT_EQ(stats.GetDriveIds(), (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(stats.GetLastListingTime(), core.now);
}

// A listing may still be under way when collection is switched off. Its end has to clear the
// progress mark, or no listing could be seen to finish, but must not bring back drives that were
// just dropped.
TEST(SessionStatControllerTest, SwitchingCollectionOffEmptiesTheHistoriesAndEndsAListingUntouched) {
    SessionStatControllerFakeCore core;
    core.paths = {"/a"};
    core.known = {{"/a", {11, 1}}};
    core.loads = {{11, 0.2}};
    core.down = 10;
    core.run_listing_jobs = false;
    SessionStatController stats(core.Sources());
    // No listing was made before, so the first tick starts one, and the held job leaves it in
    // progress.
    stats.SecondsTick();
    ASSERT_TRUE(stats.IsListingInProgress());
    {
        ScopedBoolSetting off(core.general.collect_stats, false);
        core.now += 1;
        // The switch takes effect with a tick, which empties the histories, forgets the drives and
        // sets the listing time back to 0.
        stats.SecondsTick();
        BencodedList down;
        stats.GetGlobalStats(1, down, 0, 0);
        EXPECT_EQ(down.GetCount(), 0u);
        EXPECT_TRUE(stats.GetDriveIds().empty());
        EXPECT_EQ(stats.GetLastListingTime(), 0);
        // The late job ends in the order a worker would use, Run and then Complete. It would have
        // found drive 11 for "/a", so the empty list below shows that its result was thrown away.
        core.held_job->Run();
        core.held_job->Complete();
        EXPECT_FALSE(stats.IsListingInProgress());
        EXPECT_TRUE(stats.GetDriveIds().empty());
        // A direct request is refused too while collection is off; the count stays at 1.
        stats.StartDiskListing();
        EXPECT_EQ(core.listings, 1);
    }
    // Back on: the next tick lists again, since the listing time was reset.
    core.now += 1;
    stats.SecondsTick();
    EXPECT_EQ(core.listings, 2);
}

// The two directions are judged apart. A direction is flagged when some online peer moves data
// that way and all such peers are relayed; a transfer with neither flag is not in the result.
TEST(SessionStatControllerTest, RelayedTransfersAreThoseWhoseMovingPeersAreAllRelayed) {
    using Peer = SessionStatController::PeerTraffic;
    // A speed of 0 also means that the peer has no transfer in that direction, so it has no say in
    // that flag. Transport 0 is the relayed one, and 1 is TCP.
    auto peer = [](int32_t transport, uint64_t down, uint64_t up, bool online = true) {
        Peer p;
        p.online = online;
        p.transport = transport;
        p.has_download = down != 0;
        p.down_speed = down;
        p.has_upload = up != 0;
        p.up_speed = up;
        return p;
    };
    struct Case {
        const char* what;
        std::vector<Peer> peers;
        bool service;
        // False means that the transfer must be missing from the result, not that it is there with
        // both flags off; the flags are then not compared.
        bool present;
        SessionStatController::RelayFlags flags;
    };
    const Case cases[] = {
        {"all downloading peers relayed, one uploading over TCP",
         {peer(0, 100, 0), peer(0, 50, 10), peer(1, 0, 20)},
         false,
         true,
         {true, false}},
        {"only relayed traffic both ways", {peer(0, 1, 1)}, false, true, {true, true}},
        {"a direct peer carries data", {peer(0, 5, 0), peer(2, 5, 0)}, false, false, {}},
        {"a peer of unknown transport counts as direct",
         {peer(0, 5, 0), peer(6, 5, 0)},
         false,
         false,
         {}},
        {"offline relayed peers do not count", {peer(0, 5, 5, false)}, false, false, {}},
        {"no traffic at all", {peer(0, 0, 0)}, false, false, {}},
        {"service folders are left out", {peer(0, 5, 5)}, true, false, {}},
    };
    for (const Case& c : cases) {
        SessionStatController::TransferTraffic transfer;
        transfer.id = 77;
        transfer.service_folder = c.service;
        transfer.peers = c.peers;
        // The rule needs no controller, so the table tests it directly; the part after the loop
        // checks that a tick applies it and that the report shows it.
        auto flags = SessionStatController::ComputeRelayedFlags({transfer});
        // Counted before the flags are read, since indexing the map would itself insert a missing
        // transfer. In the first row both downloading peers are relayed, which flags down, while
        // the 20 uploaded over TCP keeps up unflagged.
        ASSERT_EQ(flags.count(77) == 1, c.present) << c.what;
        if (c.present) {
            EXPECT_EQ(flags[77], c.flags) << c.what;
        }
    }

    SessionStatControllerFakeCore core;
    // The largest 64-bit id does not fit a signed integer, so it shows that the report writes ids
    // as text without loss.
    SessionStatController::TransferTraffic relayed{18446744073709551615ull, false, {peer(0, 9, 0)}};
    SessionStatController::TransferTraffic direct{5, false, {peer(1, 9, 0)}};
    core.transfers = {direct, relayed};
    SessionStatController stats(core.Sources());
    stats.SecondsTick();
    BencodedList warnings;
    stats.WriteFolderStats(warnings);
    ASSERT_EQ(warnings.GetCount(), 1u);
    const BencodedDict* warning = warnings.GetDictAt(0);
    EXPECT_EQ(warning->GetInt("code"), 27);
    const BencodedList* listed = warning->GetList("transfers");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->GetCount(), 1u);
    EXPECT_EQ(listed->GetDictAt(0)->GetText("id"), "18446744073709551615");
    EXPECT_TRUE(listed->GetDictAt(0)->GetBool("down"));
    EXPECT_FALSE(listed->GetDictAt(0)->GetBool("up"));

    // The flags are worked out anew with the tick. With no relayed transfer left the report holds
    // no warning at all, rather than one with an empty list.
    core.transfers = {direct};
    core.now += 1;
    stats.SecondsTick();
    BencodedList none;
    stats.WriteFolderStats(none);
    EXPECT_EQ(none.GetCount(), 0u);
}

}  // namespace
