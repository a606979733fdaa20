#include "sync/management/speed_scheduler.h"

#include <limits>

#include "sync/logging/pnlog.h"

namespace {

// Limits come from outside as 64-bit numbers; out of the 32-bit range they
// mean nothing this table can hold.
bool FitsLimit(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() &&
           value <= std::numeric_limits<int32_t>::max();
}

int32_t RateOf(int32_t limit) {
    return limit == -1 ? 0 : limit;
}

}  // namespace

SpeedScheduler::SpeedScheduler() : host_(std::make_shared<NullScheduleHost>()) {}

void SpeedScheduler::SetHost(std::shared_ptr<ScheduleHost> host) {
    host_ = host ? std::move(host) : std::make_shared<NullScheduleHost>();
}

void SpeedScheduler::ClearTable() {
    for (auto& row : table_) row.fill(Cell());
}

void SpeedScheduler::OnSecondsTick() {
    int weekday = 0;
    int hour = 0;
    if (!host_->LocalTime(&weekday, &hour)) return;
    if (hour < 0 || hour >= kHours || weekday < 0 || weekday >= kDays) return;
    if (!enabled_) FollowRateSettings();
    if (hour == last_hour_) return;
    last_hour_ = hour;
    if (!enabled_) {
        ApplyGlobalLimits();
        return;
    }
    const Cell cell = table_[(weekday + 6) % kDays][hour];
    ApplyLimits(cell.down, cell.up);
}

// While the schedule is off its global limits are the rate settings: a
// change made elsewhere (the configuration file, the settings pages, a
// policy's advanced settings) becomes the global limit, so that the next
// hour does not undo it.
void SpeedScheduler::FollowRateSettings() {
    const int32_t down = host_->GetDownloadRate();
    const int32_t up = host_->GetUploadRate();
    if (rates_written_ && down == written_down_ && up == written_up_) return;
    global_down_ = down > 0 ? down : -1;
    global_up_ = up > 0 ? up : -1;
    if (rates_written_)
        LogMessage(LOG_CORE, "Scheduler: global limits follow the rate settings: %d, %d",
                   global_down_, global_up_);
    written_down_ = down;
    written_up_ = up;
    rates_written_ = true;
}

void SpeedScheduler::SetRates(int32_t down, int32_t up) {
    host_->SetRates(down, up);
    written_down_ = down;
    written_up_ = up;
    rates_written_ = true;
}

void SpeedScheduler::ApplyLimits(int32_t down, int32_t up) {
    LogMessage(LOG_CORE, "Scheduler: Apply rule, download limit: %d, upload limit: %d", down, up);
    int32_t down_rate = host_->GetDownloadRate();
    int32_t up_rate = host_->GetUploadRate();
    // A stopped direction keeps its rate setting: only its pause changes.
    if ((up == 0) != host_->IsUploadPaused()) host_->SetUploadPaused(up == 0);
    if (up != 0) up_rate = RateOf(up);
    if ((down == 0) != host_->IsDownloadPaused()) host_->SetDownloadPaused(down == 0);
    if (down != 0) down_rate = RateOf(down);
    if (down == 0 && up == 0) {
        if (!host_->IsSchedulePauseSet()) host_->SetSchedulePause(true);
    } else if (host_->IsSchedulePauseSet()) {
        host_->SetSchedulePause(false);
    }
    SetRates(down_rate, up_rate);
}

void SpeedScheduler::ApplyGlobalLimits() {
    LogMessage(LOG_CORE, "Scheduler: Apply global rule, download limit: %d, upload limit: %d",
               global_down_, global_up_);
    SetRates(RateOf(global_down_), RateOf(global_up_));
}

bool SpeedScheduler::SetRules(const BencEntity& rules, bool* changed) {
    if (changed) *changed = false;
    const BencodedList* list = rules.AsList();
    if (list == nullptr) return false;
    // The limits in force until now are the ones to return to when the
    // table is turned off.
    if (!enabled_) FollowRateSettings();
    ClearTable();
    enabled_ = true;
    last_hour_ = -1;
    for (size_t i = 0; i < list->GetCount(); ++i) {
        const BencodedDict* rule = list->GetDictAt(i);
        if (rule == nullptr) {
            LogMessage(LOG_CORE, "Scheduler: rule %u is not a dictionary, ignored",
                       static_cast<uint32_t>(i));
            continue;
        }
        const int64_t day = rule->GetInt64("day", 0);
        const int64_t start = rule->GetInt64("start", 0);
        const int64_t end = rule->GetInt64("end", 0);
        const int64_t down = rule->GetInt64("down_limit", 0);
        const int64_t up = rule->GetInt64("up_limit", 0);
        if (start >= end) continue;
        // Rules come from a server, a page or the API: one naming a day or
        // an hour the table does not have would otherwise write past it.
        if (day < 0 || day >= kDays || start < 0 || end > kHours || !FitsLimit(down) ||
            !FitsLimit(up) || down < -1 || up < -1) {
            LogMessage(LOG_CORE,
                       "Scheduler: rule %u refused: day %Ld, hours %Ld to %Ld, limits %Ld/%Ld",
                       static_cast<uint32_t>(i), day, start, end, down, up);
            continue;
        }
        const Cell wanted{static_cast<int32_t>(down), static_cast<int32_t>(up)};
        for (int64_t hour = start; hour < end; ++hour) {
            Cell& cell = table_[day][hour];
            if (cell == wanted) continue;
            cell = wanted;
            if (changed) *changed = true;
        }
    }
    return true;
}

void SpeedScheduler::GetRules(BencodedList* out) const {
    for (int row = 0; row < kDays; ++row) {
        int hour = 0;
        while (hour < kHours) {
            const Cell cell = table_[row][hour];
            int end = hour + 1;
            while (end < kHours && table_[row][end] == cell) ++end;
            if (cell != Cell()) {
                BencodedDict* rule = out->AppendDict();
                rule->SetInt("day", row);
                rule->SetInt("start", hour);
                rule->SetInt("end", end);
                rule->SetInt("down_limit", cell.down);
                rule->SetInt("up_limit", cell.up);
            }
            hour = end;
        }
    }
}

void SpeedScheduler::Disable() {
    if (!enabled_) return;
    enabled_ = false;
    ApplyLimits(-1, -1);
    ApplyGlobalLimits();
}

void SpeedScheduler::SetGlobalDownloadLimit(int64_t limit) {
    if (limit == 0 || !FitsLimit(limit)) return;
    global_down_ = limit < 0 ? -1 : static_cast<int32_t>(limit);
    // While the table is in force its hour's limits stay; the global ones
    // take over when it is turned off.
    if (!enabled_) ApplyGlobalLimits();
}

void SpeedScheduler::SetGlobalUploadLimit(int64_t limit) {
    if (limit == 0 || !FitsLimit(limit)) return;
    global_up_ = limit < 0 ? -1 : static_cast<int32_t>(limit);
    if (!enabled_) ApplyGlobalLimits();
}

void SpeedScheduler::Save(SyncSerializer& out) const {
    out.AppendString("enabled").AppendInt64(enabled_ ? 1 : 0);
    out.AppendString("global_up").AppendInt64(global_up_);
    out.AppendString("global_down").AppendInt64(global_down_);
    out.AppendString("rules").AppendToken(SyncSerializer::ListBegin);
    for (int row = 0; row < kDays; ++row) {
        for (int hour = 0; hour < kHours; ++hour) {
            const Cell cell = table_[row][hour];
            if (cell == Cell()) continue;
            out.AppendToken(SyncSerializer::DictBegin);
            out.AppendString("day").AppendInt64(row);
            out.AppendString("start").AppendInt64(hour);
            out.AppendString("end").AppendInt64(hour + 1);
            out.AppendString("down_limit").AppendInt64(cell.down);
            out.AppendString("up_limit").AppendInt64(cell.up);
            out.AppendToken(SyncSerializer::DictEnd);
        }
    }
    out.AppendToken(SyncSerializer::ListEnd);
}

void SpeedScheduler::Load(const BencodedDict* in) {
    if (in == nullptr) {
        const int32_t down = host_->GetDownloadRate();
        const int32_t up = host_->GetUploadRate();
        global_down_ = down == 0 ? -1 : down;
        global_up_ = up == 0 ? -1 : up;
        return;
    }
    const BencodedList* rules = in->GetList("rules");
    if (rules != nullptr && rules->GetCount() > 0) SetRules(*rules);
    const int64_t up = in->GetInt64("global_up", -1);
    const int64_t down = in->GetInt64("global_down", -1);
    global_up_ = FitsLimit(up) && up >= -1 && up != 0 ? static_cast<int32_t>(up) : -1;
    global_down_ = FitsLimit(down) && down >= -1 && down != 0 ? static_cast<int32_t>(down) : -1;
    enabled_ = in->GetIntAsBool("enabled", false);
    // The stored global limits stand for the rate settings as they are now;
    // only a later change of the settings replaces them.
    written_down_ = host_->GetDownloadRate();
    written_up_ = host_->GetUploadRate();
    rates_written_ = true;
}
