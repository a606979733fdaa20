/*
 * Runs timed sessions that push live figures to the management server. Start turns a request into
 * a session in a map keyed by the request's source text, or gives the running one new times. Each
 * tick then lets the sessions that are due build a dictionary for their kind, add the source and
 * send it through the client. An interval of -1 marks a session as over, and both Start and OnTick
 * drop from the map what IsActive turns down. PushScanStats sends outside that timetable.
 */
#include "sync/management/management_realtime_sessions.h"

#include <limits>

#include "sync/fs/sync_files_controller.h"
#include "sync/logging/pnlog.h"
#include "sync/management/managed_client.h"
#include "sync/management/management_actions.h"
#include "sync/util/benc_json.h"

namespace {

constexpr uint32_t kTrace = 0x10200000;

// now + seconds without passing the largest time: a duration of years is a
// session until the agent stops, not an overflow.
int64_t SaturatedEnd(int64_t now, int64_t seconds) {
    if (seconds <= 0) return now;
    // Compared by subtraction, since adding first could itself overflow; now must not be negative
    // for max - now to fit.
    if (seconds > std::numeric_limits<int64_t>::max() - now)
        return std::numeric_limits<int64_t>::max();
    return now + seconds;
}

}  // namespace

RealtimeSession::RealtimeSession(Kind kind, const BencodedDict& request, int64_t now,
                                 ManagementActionHost& host)
    : kind_(kind) {
    // A missing source, or one that is not text, leaves source_ empty; IsActive then says no and
    // Start throws the session away.
    const BencEntity* source = request.Find("source");
    if (source != nullptr && source->IsString()) source_ = source->GetText();
    Configure(request, now);
    if (const BencodedList* ids = request.GetList("folderIds")) {
        for (size_t i = 0; i < ids->GetCount(); ++i) {
            const BencEntity* id = ids->GetAt(i);
            if (id != nullptr && id->IsString() && !id->GetText().empty())
                folder_ids_.insert(id->GetText());
        }
    }
    if (kind_ == kScans) {
        const BencEntity* folder = request.Find("folderId");
        if (folder != nullptr && folder->IsString() && !folder->GetText().empty())
            scan_folder_ = host.FindScanFolder(folder->GetText());
    }
}

void RealtimeSession::Configure(const BencodedDict& request, int64_t now) {
    // A negative interval would read as "stopped" or send on every tick; it
    // sends on every tick, as 0 asks.
    const int64_t interval = request.GetInt64("interval", 0);
    interval_ = interval < 0 ? 0 : interval;
    end_ = SaturatedEnd(now, request.GetInt64("duration", 0));
}

void RealtimeSession::OnTick(int64_t now, ManagedClient& client, ManagementActionHost& host) {
    // last_ starts at 0, so a new session is due at the first tick whose time reaches its
    // interval. The end is looked at only after a send: ticked each second from now 100, with
    // interval 10 and duration 25, a session sends at 100, 110, 120 and 130, and ends there though
    // its end was 125.
    if (interval_ == -1 || now - last_ < interval_) return;
    last_ = now;
    SendData(client, host);
    if (now >= end_) interval_ = -1;
}

void RealtimeSession::SendData(ManagedClient& client, ManagementActionHost& host) const {
    BencodedDict message = FillMessage(client, host);
    // The source is added after this test, or a message with nothing in it would still count one
    // key and be sent.
    if (message.GetCount() == 0) return;
    message.SetText("source", source_);
    client.SendMessage(message, false);
}

BencodedDict RealtimeSession::FillMessage(ManagedClient& client, ManagementActionHost& host) const {
    BencodedDict message;
    if (kind_ == kActivity) {
        BencodedList activity;
        if (!host.WriteTransfersActivity(folder_ids_, &activity)) return message;
        message.SetText("m", "activity");
        message.SetText("activity", BencEntity::ToJsonString(activity));
        return message;
    }
    if (kind_ == kConnectivity) {
        BencodedDict payload;
        payload.AddDict("transfers");
        payload.AddDict("trackers");
        host.WriteConnectivity(folder_ids_, &payload);
        message.SetText("m", "connectivity");
        message.SetText("connectivity", BencEntity::ToJsonString(payload));
        return message;
    }
    if (kind_ == kScans) {
        // Sent even when the folder has no scan yet: the list is then empty.
        BencodedList scans;
        if (std::shared_ptr<SyncFilesController> folder = scan_folder_.lock())
            host.WriteFolderScans(*folder, &scans);
        message.SetText("m", "scans");
        message.SetText("scans", BencEntity::ToJsonString(scans));
        return message;
    }
    if (kind_ == kConnections) {
        // Sent even when no peer is connected: the list is then empty.
        BencodedList connections;
        host.WriteActiveConnections(&connections);
        message.SetText("m", "connections");
        message.SetText("connections", BencEntity::ToJsonString(connections));
        return message;
    }
    // Statistics over no time are none.
    if (kind_ != kStats || interval_ == 0) return message;
    BencodedDict stats;
    if (!client.WriteAgentStats(interval_, &stats)) return message;
    message.SetText("m", "rtstats");
    message.SetText("stats", BencEntity::ToJsonString(stats));
    return message;
}

void RealtimeSessions::Start(RealtimeSession::Kind kind, const BencodedDict& request, int64_t now,
                             ManagementActionHost& host) {
    const BencEntity* entity = request.Find("source");
    const std::string source = entity != nullptr && entity->IsString() ? entity->GetText() : "";
    auto found = sessions_.find(source);
    if (found != sessions_.end() && found->second->GetKind() == kind) {
        found->second->Configure(request, now);
        // New times cannot revive a scans session whose folder is gone, so it is erased here.
        if (!found->second->IsActive()) sessions_.erase(found);
        return;
    }
    auto session = std::make_shared<RealtimeSession>(kind, request, now, host);
    // Leaves before the map is touched: a session of another kind under this source keeps running
    // when its replacement is not active.
    if (!session->IsActive()) return;
    // Only a new source counts against the limit; with 64 running, replacing a session by one of
    // another kind still works.
    if (found == sessions_.end() && sessions_.size() >= kMaxSessions) {
        DebugLog(kTrace, "MCActionsHandler: realtime session refused: %zu are running",
                 sessions_.size());
        return;
    }
    sessions_[source] = std::move(session);
}

void RealtimeSessions::OnTick(int64_t now, ManagedClient& client, ManagementActionHost& host) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // The session stays alive through its own tick.
        std::shared_ptr<RealtimeSession> session = it->second;
        session->OnTick(now, client, host);
        if (!session->IsActive())
            it = sessions_.erase(it);
        else
            ++it;
    }
}

void RealtimeSessions::PushScanStats(ManagedClient& client, ManagementActionHost& host) {
    // A copy: sending may reach code that starts or ends sessions.
    const auto sessions = sessions_;
    // last_ is left alone, so the next regular send comes when it would have.
    for (const auto& [source, session] : sessions)
        if (session->GetKind() == RealtimeSession::kScans && session->IsActive())
            session->SendData(client, host);
}

// The map owns the result: the pointer holds until a tick or Start drops or replaces the session.
const RealtimeSession* RealtimeSessions::Find(const std::string& source) const {
    auto found = sessions_.find(source);
    return found != sessions_.end() ? found->second.get() : nullptr;
}
