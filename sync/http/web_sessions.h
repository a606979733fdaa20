// The web user interface's browser sessions: who holds which session cookie,
// the secrets session tokens are made from, and the user-interface events a
// session collects for the browser's waiting (long-poll) requests.
//
// A new session is a guest, grouped by the client's address (5 per address,
// 10 addresses, gone 600 seconds after it was made); once the browser comes
// back with its cookie it is established (10 sessions, gone 14 days after it
// was made). Use does not extend a lifetime.
//
// Threads: everything runs under the network lock (the network thread, or a
// thread that took it); the clock is passed in so tests can move it.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "sync/http/webui_event.h"
#include "sync/http/webui_guid.h"
#include "sync/util/net/sock_addr.h"

class PendingWebRequest;

class WebUISession {
public:
    static constexpr size_t kMaxEvents = 25;
    static constexpr size_t kMaxPending = 5;
    static constexpr time_t kGuestLifetime = 600;
    static constexpr time_t kLifetime = 1209600;
    // A token without this session's second secret (a session made again)
    // is taken for this long after it was made.
    static constexpr int64_t kTokenGrace = 1800;
    // A waiting request is answered with no events after this long.
    static constexpr time_t kPollTimeout = 45;
    // A session that neither polls nor waits stops collecting events.
    static constexpr time_t kListenIdle = 30;
    static constexpr int kNotEstablished = 506;

    WebUISession(const WebUIGuid& id, const SockAddr& peer, time_t now);
    ~WebUISession();

    const WebUIGuid& id() const { return id_; }
    bool guest() const { return guest_; }
    bool cookie_pending() const { return cookie_pending_; }
    void set_cookie_issued() { cookie_pending_ = false; }
    // Established: it collects events from now on, so one raised by the
    // page's first actions waits for its first poll.
    void promote(time_t now) {
        guest_ = false;
        listening_ = true;
        last_poll_ = now;
    }
    bool Expired(time_t now) const;
    void Touch(const SockAddr& peer, const SockAddr& local, const std::string& user_agent);
    bool listening() const { return listening_; }
    size_t pending_count() const { return pending_.size(); }
    size_t event_count() const { return events_.size(); }

    // 64 characters of URL-safe Base64: a digest, the second secret and the
    // time. False (and no token) when the system gives no random bytes.
    bool MakeToken(std::string* token, time_t now);
    bool CheckToken(const std::string& token, time_t now) const;

    // 0, or kNotEstablished for a session that is not established yet.
    int Subscribe(std::shared_ptr<PendingWebRequest> request, time_t now);
    void Unsubscribe(const PendingWebRequest* request);
    // Lets go of every waiting request unanswered: each holds its server,
    // which holds this session.
    void DropWaiting();
    // Queued while the session listens; false when it does not.
    bool OnUIEvent(int32_t id, const std::string& value, bool can_deferred);
    // Answers the waiting requests when there are events.
    void Flush();
    // The once-a-second upkeep: stale waits answered empty, an idle session
    // stops listening.
    void Tick(time_t now);

private:
    void AnswerAll(const std::string& json);

    WebUIGuid id_;
    time_t created_;
    bool guest_ = true;
    bool cookie_pending_ = true;
    uint8_t secret_a_[20];
    uint8_t secret_b_[20];
    bool has_secret_a_ = false;
    bool has_secret_b_ = false;
    SockAddr peer_;
    SockAddr local_;
    std::string user_agent_;
    // Newest first.
    std::deque<std::unique_ptr<WebUIEvent>> events_;
    struct Waiting {
        std::shared_ptr<PendingWebRequest> request;
        time_t since;
    };
    // Newest first.
    std::deque<Waiting> pending_;
    time_t last_poll_ = 0;
    bool listening_ = false;
};

class WebSessionCache {
public:
    static constexpr size_t kMaxSessions = 10;
    static constexpr size_t kMaxGuestGroups = 10;
    static constexpr size_t kMaxGuestsPerAddress = 5;
    static constexpr time_t kGuestSweepInterval = 300;

    // The session of `id`, or with `create` a new guest session whose id is
    // written to `id`. Null when there is none (or no random id could be
    // made).
    std::shared_ptr<WebUISession> GetSession(WebUIGuid* id, bool create, const SockAddr& peer,
                                             time_t now);
    void Unsubscribe(const PendingWebRequest* request);
    void DropWaiting();
    void FlushSessions();
    void OnUIEvent(int32_t id, const std::string& value, bool can_deferred);
    void SecondsTick(time_t now);
    void Clear();

    size_t session_count() const { return sessions_.size(); }
    size_t guest_group_count() const { return guests_.size(); }

private:
    struct GuestGroup {
        SockAddr address;
        std::list<std::shared_ptr<WebUISession>> sessions;
    };
    void AddGuest(std::shared_ptr<WebUISession> session, const SockAddr& peer);
    void AddEstablished(std::shared_ptr<WebUISession> session);
    template <class F>
    void ForEach(F function);

    std::list<std::shared_ptr<WebUISession>> sessions_;
    std::list<GuestGroup> guests_;
    time_t last_sweep_ = 0;
};
