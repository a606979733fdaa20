// Weekly bandwidth rules: for each weekday and hour a pair of limits (kB/s;
// -1 none, 0 stops that direction; both 0 pause synchronisation). While the
// schedule is off the global limits are in force instead. The limits change
// at the first tick of each new hour, and at the first tick after new rules.
//
// Threads: core message thread (under the core lock). The rate settings it
// writes are read by the network thread within a second.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "sync/util/benc_entity.h"
#include "sync/util/sync_serializer.h"

// What the schedule changes in the core, and the clock it reads.
class ScheduleHost {
public:
    virtual ~ScheduleHost() = default;
    // The local weekday (Sunday 0 ... Saturday 6) and hour of the core's
    // cached wall clock; false when there is no clock.
    virtual bool LocalTime(int* weekday, int* hour) = 0;
    virtual bool IsUploadPaused() = 0;
    virtual void SetUploadPaused(bool paused) = 0;
    virtual bool IsDownloadPaused() = 0;
    virtual void SetDownloadPaused(bool paused) = 0;
    // The core's pause for the schedule's reason.
    virtual bool IsSchedulePauseSet() = 0;
    virtual void SetSchedulePause(bool paused) = 0;
    // The global rate settings (kB/s, 0 none) and putting them into force.
    virtual int32_t GetDownloadRate() = 0;
    virtual int32_t GetUploadRate() = 0;
    virtual void SetRates(int32_t download, int32_t upload) = 0;
};

// A schedule with no core: no clock, so no tick applies anything.
class NullScheduleHost : public ScheduleHost {
public:
    bool LocalTime(int*, int*) override { return false; }
    bool IsUploadPaused() override { return false; }
    void SetUploadPaused(bool) override {}
    bool IsDownloadPaused() override { return false; }
    void SetDownloadPaused(bool) override {}
    bool IsSchedulePauseSet() override { return false; }
    void SetSchedulePause(bool) override {}
    int32_t GetDownloadRate() override { return 0; }
    int32_t GetUploadRate() override { return 0; }
    void SetRates(int32_t, int32_t) override {}
};

class SpeedScheduler {
public:
    static constexpr int kDays = 7;
    static constexpr int kHours = 24;
    struct Cell {
        int32_t down = -1;
        int32_t up = -1;
        bool operator==(const Cell& other) const { return down == other.down && up == other.up; }
        bool operator!=(const Cell& other) const { return !(*this == other); }
    };

    SpeedScheduler();
    void SetHost(std::shared_ptr<ScheduleHost> host);

    void OnSecondsTick();
    // Replaces the table with the rules ({"day" 0 = Monday ... 6, "start",
    // "end" exclusive, "down_limit", "up_limit"}) and turns the schedule on.
    // `changed`: some cell got a pair it did not hold. A rule outside the
    // table is refused with a log line; an empty hour range is skipped. Any
    // value other than a list changes nothing and answers false.
    bool SetRules(const BencEntity& rules, bool* changed = nullptr);
    // The table as rules, equal neighbouring hours merged.
    void GetRules(BencodedList* out) const;
    void Disable();
    bool IsEnabled() const { return enabled_; }

    // 0 is ignored; -1 is no limit. Put into force at once while the
    // schedule is off.
    void SetGlobalDownloadLimit(int64_t limit);
    void SetGlobalUploadLimit(int64_t limit);
    int32_t GetGlobalDownloadLimit() const { return global_down_; }
    int32_t GetGlobalUploadLimit() const { return global_up_; }

    // "enabled", "global_up", "global_down" and "rules" (one per hour), into
    // an open dictionary.
    void Save(SyncSerializer& out) const;
    // The stored schedule; null gives the current rate settings as the
    // global limits.
    void Load(const BencodedDict* in);

    Cell GetCell(int row, int hour) const { return table_[row][hour]; }
    void ApplyLimits(int32_t down, int32_t up);
    void ApplyGlobalLimits();

private:
    void ClearTable();
    void FollowRateSettings();
    void SetRates(int32_t down, int32_t up);

    std::shared_ptr<ScheduleHost> host_;
    bool enabled_ = false;
    int32_t last_hour_ = -1;
    std::array<std::array<Cell, kHours>, kDays> table_;
    int32_t global_down_ = -1;
    int32_t global_up_ = -1;
    // What this schedule last wrote into the rate settings.
    bool rates_written_ = false;
    int32_t written_down_ = 0;
    int32_t written_up_ = 0;
};
