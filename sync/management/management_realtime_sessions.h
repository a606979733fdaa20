// Live figures the management console watches for a while: a session sends
// its message every "interval" seconds (0: every tick of the client) until
// "duration" seconds have passed, named by the server's "source", which its
// messages echo and by which the server renews it before it ends.
//
// Threads: the core message thread (the actions and the client's tick).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sync/util/benc_entity.h"

class ManagedClient;
class ManagementActionHost;
class SyncFilesController;

class RealtimeSession {
public:
    enum Kind : int32_t {
        kStats = 0,
        kConnections = 1,
        kActivity = 2,
        kConnectivity = 3,
        kScans = 4,
    };

    // A scans session finds its folder through the host once, here.
    RealtimeSession(Kind kind, const BencodedDict& request, int64_t now,
                    ManagementActionHost& host);
    // A new interval and end time; when it last sent stays.
    void Configure(const BencodedDict& request, int64_t now);
    bool IsActive() const {
        return end_ > 0 && interval_ != -1 && !source_.empty() &&
               (kind_ != kActivity || !folder_ids_.empty()) &&
               (kind_ != kScans || !scan_folder_.expired());
    }
    // Sends when due; ends the session at or after its end time.
    void OnTick(int64_t now, ManagedClient& client, ManagementActionHost& host);
    // Sends now, whatever its interval says (a rescan the server asked for).
    void SendData(ManagedClient& client, ManagementActionHost& host) const;
    Kind GetKind() const { return kind_; }
    int64_t GetInterval() const { return interval_; }
    int64_t GetEnd() const { return end_; }

private:
    // The message without its "source"; empty when there is nothing to send.
    BencodedDict FillMessage(ManagedClient& client, ManagementActionHost& host) const;

    Kind kind_;
    int64_t last_ = 0;
    int64_t interval_ = -1;
    int64_t end_ = 0;
    std::string source_;
    // The transfers an activity or connectivity session watches; a renewal
    // keeps them.
    std::set<std::string> folder_ids_;
    // The folder whose scans a scans session sends; the session ends when
    // the folder goes.
    std::weak_ptr<SyncFilesController> scan_folder_;
};

class RealtimeSessions {
public:
    // Sources at once; a server opening more gets no more.
    static constexpr size_t kMaxSessions = 64;

    // Starts or renews the session of the request's "source".
    void Start(RealtimeSession::Kind kind, const BencodedDict& request, int64_t now,
               ManagementActionHost& host);
    // Every session in source order; those that ended go.
    void OnTick(int64_t now, ManagedClient& client, ManagementActionHost& host);
    // Every scans session sends at once.
    void PushScanStats(ManagedClient& client, ManagementActionHost& host);
    size_t GetCount() const { return sessions_.size(); }
    const RealtimeSession* Find(const std::string& source) const;

private:
    std::map<std::string, std::shared_ptr<RealtimeSession>> sessions_;
};
