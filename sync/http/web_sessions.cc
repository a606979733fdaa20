/*
 * Keeps browser sessions in two lists, established ones and guests grouped by address, each
 * ordered with the latest used at the front so that eviction takes the back. A lookup moves the
 * session it finds forward, and turns a guest into an established session once its cookie has been
 * issued. Each session queues events while it listens and parks long-poll requests; an event only
 * joins the queue, and a later Subscribe or Flush turns the whole queue into one JSON answer. The
 * once-a-second tick ends waits that saw no event. Session tokens carry their own digest, so
 * checking one needs no stored list of tokens.
 */
#include "sync/http/web_sessions.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "sync/http/web_hooks.h"
#include "sync/logging/pnlog.h"
#include "sync/util/base64.h"
#include "sync/util/benc_entity.h"
#include "sync/util/benc_parser.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr size_t kDigestBytes = 20;
// Layout: digest at 0, second secret at 20, time at 40, 48 bytes in all. As 48 divides by 3,
// Base64 gives exactly 64 characters without padding, the length CheckToken insists on.
constexpr size_t kTokenBytes = kDigestBytes * 2 + 8;

// Hashes first secret, second secret and time, in that order, for both making and checking a
// token; changing the order or a length makes every token already handed out fail. `digest` is
// written only on success.
bool TokenDigest(const uint8_t* secret_a, const uint8_t* secret_b, const uint8_t* time_bytes,
                 uint8_t* digest) {
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    if (!sha1 || !sha1->IsAvailable()) return false;
    ByteVector result = sha1->Update(secret_a, kDigestBytes)
                            .Update(secret_b, kDigestBytes)
                            .Update(time_bytes, 8)
                            .Final();
    if (result.size() != kDigestBytes) return false;
    memcpy(digest, result.data(), kDigestBytes);
    return true;
}

// Empties `events` as it builds the answer, so a caller must have someone to send the result to.
// An empty queue still gives a valid object, with an empty "value" list.
std::string EventsJson(std::deque<std::unique_ptr<WebUIEvent>>& events) {
    BencodedDict answer;
    BencodedList list;
    // Oldest first; the queue holds the newest first.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        BencodedDict record;
        record.SetInt("id", (*it)->id);
        record.SetString("value", (*it)->value.data(), (*it)->value.size());
        record.SetInt64("time", (*it)->time);
        list.Append(record);
    }
    events.clear();
    answer.Insert("value", list);
    std::string json;
    WriteJsonTo(&json, answer);
    return json;
}

}  // namespace

// Until the first Touch the local address is just a copy of the peer's. The secrets stay unset
// until MakeToken needs them.
WebUISession::WebUISession(const WebUIGuid& id, const SockAddr& peer, time_t now)
    : id_(id), created_(now), peer_(peer), local_(peer) {}

WebUISession::~WebUISession() {
    // The waiting requests lose their answer; their connections close.
    pending_.clear();
    // A plain memset of memory about to be freed may be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(secret_a_, sizeof(secret_a_));
    OPENSSL_cleanse(secret_b_, sizeof(secret_b_));
}

bool WebUISession::Expired(time_t now) const {
    // Age counts from creation, also after promotion: a guest made at 1000 is expired from 1600
    // on, but if promoted at 1500 it lasts until 1000 + 1209600.
    return now - created_ >= (guest_ ? kGuestLifetime : kLifetime);
}

void WebUISession::Touch(const SockAddr& peer, const SockAddr& local,
                         const std::string& user_agent) {
    peer_ = peer;
    local_ = local;
    user_agent_ = user_agent;
}

// The secrets are drawn once and then kept, so tokens made earlier by this session stay valid when
// another is made. Each has its own flag, so a failed second draw keeps the first for the next
// try.
bool WebUISession::MakeToken(std::string* token, time_t now) {
    if (!has_secret_a_) {
        if (!FillSecureRandom(secret_a_, sizeof(secret_a_))) return false;
        has_secret_a_ = true;
    }
    if (!has_secret_b_) {
        if (!FillSecureRandom(secret_b_, sizeof(secret_b_))) return false;
        has_secret_b_ = true;
    }
    uint8_t bytes[kTokenBytes];
    const int64_t time_value = static_cast<int64_t>(now);
    // The time goes in as raw bytes in this machine's order; CheckToken copies them back the same
    // way.
    memcpy(bytes + 2 * kDigestBytes, &time_value, 8);
    if (!TokenDigest(secret_a_, secret_b_, bytes + 2 * kDigestBytes, bytes)) return false;
    memcpy(bytes + kDigestBytes, secret_b_, kDigestBytes);
    char* text = Base64Encode(bytes, sizeof(bytes), nullptr, false, true);
    if (text == nullptr) return false;
    token->assign(text);
    // The encoder's buffer belongs to the caller and comes from the C heap, hence free and not
    // delete.
    free(text);
    return true;
}

bool WebUISession::CheckToken(const std::string& token, time_t now) const {
    if (!has_secret_a_ || token.size() != 64) return false;
    uint8_t bytes[kTokenBytes + 4];
    if (Base64Decode(bytes, sizeof(bytes), token.data(), token.size()) !=
        static_cast<int>(kTokenBytes))
        return false;
    uint8_t digest[kDigestBytes];
    // The second secret is taken from the token itself, not from the member, so the digest can be
    // verified even when the two differ. The first secret never leaves the session and is what a
    // forger lacks.
    if (!TokenDigest(secret_a_, bytes + kDigestBytes, bytes + 2 * kDigestBytes, digest))
        return false;
    // Compared in constant time, so the duration does not tell how many leading bytes matched.
    // This has to come before the time field is used, since only the digest vouches for it.
    if (CRYPTO_memcmp(digest, bytes, kDigestBytes) != 0) return false;
    // With the session's own second secret the token has no age limit and works as long as the
    // session does.
    if (has_secret_b_ && CRYPTO_memcmp(secret_b_, bytes + kDigestBytes, kDigestBytes) == 0)
        return true;
    int64_t made = 0;
    memcpy(&made, bytes + 2 * kDigestBytes, 8);
    // Accepts an age of exactly kTokenGrace: made at 1000, the token passes at 2800 (1800 < 1801)
    // and fails at 2801.
    return static_cast<int64_t>(now) - made < kTokenGrace + 1;
}

int WebUISession::Subscribe(std::shared_ptr<PendingWebRequest> request, time_t now) {
    if (guest_) return kNotEstablished;
    // The refusal clears the flag, so the next attempt gets past this point.
    if (cookie_pending_) {
        cookie_pending_ = false;
        return kNotEstablished;
    }
    while (pending_.size() >= kMaxPending) {
        // Taken out of the queue before it is answered, so that nothing Respond sets off can find
        // it there again.
        std::shared_ptr<PendingWebRequest> oldest = std::move(pending_.back().request);
        pending_.pop_back();
        BencodedDict answer;
        answer.SetText("error", "Too many open connections.  Closing the oldest one.");
        answer.SetInt("status", 500);
        std::string json;
        WriteJsonTo(&json, answer);
        oldest->Respond(500, "application/json; charset=utf-8", json);
    }
    pending_.push_front({std::move(request), now});
    last_poll_ = now;
    if (!listening_) {
        listening_ = true;
        LogMessage(LOG_HTTP, "****** WebUI Added as listener: %p (count=%d)", this,
                   static_cast<int>(pending_.size()));
    }
    // What came between two polls is answered now, not with the next event.
    Flush();
    return 0;
}

void WebUISession::Unsubscribe(const PendingWebRequest* request) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->request.get() != request) continue;
        pending_.erase(it);
        return;
    }
}

void WebUISession::DropWaiting() {
    // Moved out first: a request going unanswered unsubscribes itself.
    std::deque<Waiting> waiting = std::move(pending_);
    pending_.clear();
}

// The result tells whether the session listens, not whether the event was kept: it is also true
// when Make yields no event. At 25 queued events the oldest is dropped for the new one.
bool WebUISession::OnUIEvent(int32_t id, const std::string& value, bool can_deferred) {
    if (!listening_) return false;
    std::unique_ptr<WebUIEvent> event = WebUIEvent::Make(id, value, can_deferred);
    if (!event) return true;
    while (events_.size() >= kMaxEvents) events_.pop_back();
    events_.push_front(std::move(event));
    return true;
}

void WebUISession::AnswerAll(const std::string& json) {
    // The requests are moved to a local queue first, because answering one may change pending_
    // during the loop. The clear is needed as a moved-from deque has no guaranteed content. Oldest
    // requests are answered first, all with the same text.
    std::deque<Waiting> waiting = std::move(pending_);
    pending_.clear();
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
        if (it->request) it->request->Respond(200, "application/json; charset=utf-8", json);
}

void WebUISession::Flush() {
    // Without a waiting request the events must stay queued, since EventsJson would empty the
    // queue for nobody.
    if (pending_.empty() || events_.empty()) return;
    AnswerAll(EventsJson(events_));
}

void WebUISession::Tick(time_t now) {
    // A wait is answered with no events in time for browsers and proxies
    // that give up on a silent request.
    std::deque<Waiting> stale;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->since >= kPollTimeout) {
            stale.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (!stale.empty()) {
        std::deque<std::unique_ptr<WebUIEvent>> none;
        const std::string json = EventsJson(none);
        for (auto it = stale.rbegin(); it != stale.rend(); ++it)
            it->request->Respond(200, "application/json; charset=utf-8", json);
    }
    // With the last poll at 100 and nothing waiting, the session still listens at 130 and stops at
    // 131. Its queued events go too; the next Subscribe starts it afresh.
    if (pending_.empty() && listening_ && now - last_poll_ > kListenIdle) {
        events_.clear();
        listening_ = false;
    }
}

// ---------------------------------------------------------------------------

template <class F>
void WebSessionCache::ForEach(F function) {
    // `function` must not add or remove sessions or groups, which could invalidate the iterators
    // of these loops.
    for (const std::shared_ptr<WebUISession>& session : sessions_) function(*session);
    for (GuestGroup& group : guests_)
        for (const std::shared_ptr<WebUISession>& session : group.sessions) function(*session);
}

std::shared_ptr<WebUISession> WebSessionCache::GetSession(WebUIGuid* id, bool create,
                                                          const SockAddr& peer, time_t now) {
    // The first call only starts the interval. The sweep is needed because the searches below drop
    // expired guests only on their way to a match, and not at all for an empty id.
    if (last_sweep_ == 0) {
        last_sweep_ = now;
    } else if (now - last_sweep_ >= kGuestSweepInterval) {
        last_sweep_ = now;
        for (auto group = guests_.begin(); group != guests_.end();) {
            group->sessions.remove_if([now](const auto& s) { return s->Expired(now); });
            group = group->sessions.empty() ? guests_.erase(group) : std::next(group);
        }
    }
    const bool has_id = id->c_str()[0] != '\0';
    for (auto it = sessions_.begin(); has_id && it != sessions_.end();) {
        if ((*it)->Expired(now)) {
            it = sessions_.erase(it);
            continue;
        }
        if ((*it)->id() == *id) {
            // Splicing relinks the node without copying, and keeps the back of the list the least
            // recently used, which AddEstablished evicts.
            sessions_.splice(sessions_.begin(), sessions_, it);
            return sessions_.front();
        }
        ++it;
    }
    for (auto group = guests_.begin(); has_id && group != guests_.end(); ++group) {
        for (auto it = group->sessions.begin(); it != group->sessions.end();) {
            if ((*it)->Expired(now)) {
                it = group->sessions.erase(it);
                continue;
            }
            if (!((*it)->id() == *id)) {
                ++it;
                continue;
            }
            // Held here before its node is erased, or the session could be destroyed while it is
            // being moved between lists.
            std::shared_ptr<WebUISession> session = std::move(*it);
            group->sessions.erase(it);
            if (group->sessions.empty())
                guests_.erase(group);
            else
                guests_.splice(guests_.begin(), guests_, group);
            if (session->cookie_pending()) {
                // Its cookie was not issued yet, so it stays a guest, filed under the address it
                // comes from now, which may differ from its earlier group.
                AddGuest(session, peer);
            } else {
                // The browser came back with its cookie.
                session->promote(now);
                AddEstablished(session);
            }
            return session;
        }
    }
    if (!create) return nullptr;
    WebUIGuid fresh;
    // The caller's id is overwritten only after this succeeds, so on failure it keeps its old
    // value.
    if (!fresh.Generate()) {
        LogAlways("WebUI: no session made: the system gave no random bytes");
        return nullptr;
    }
    *id = fresh;
    auto session = std::make_shared<WebUISession>(fresh, peer, now);
    AddGuest(session, peer);
    return session;
}

void WebSessionCache::AddEstablished(std::shared_ptr<WebUISession> session) {
    while (sessions_.size() >= kMaxSessions) sessions_.pop_back();
    sessions_.push_front(std::move(session));
}

// Together the limits bound guests at 10 groups of 5, so 50. An eleventh address pushes out the
// least recently used group with all its sessions; a sixth guest pushes out only the last of its
// own group.
void WebSessionCache::AddGuest(std::shared_ptr<WebUISession> session, const SockAddr& peer) {
    auto group = guests_.begin();
    while (group != guests_.end() && SockAddr::CompareAddress(group->address, peer) != 0) ++group;
    if (group != guests_.end()) {
        guests_.splice(guests_.begin(), guests_, group);
    } else {
        while (guests_.size() >= kMaxGuestGroups) guests_.pop_back();
        guests_.push_front(GuestGroup{peer, {}});
    }
    GuestGroup& front = guests_.front();
    while (front.sessions.size() >= kMaxGuestsPerAddress) front.sessions.pop_back();
    front.sessions.push_front(std::move(session));
}

void WebSessionCache::Unsubscribe(const PendingWebRequest* request) {
    // No index tells which session holds a request, so each one is asked; those without it do
    // nothing.
    ForEach([request](WebUISession& session) { session.Unsubscribe(request); });
}

void WebSessionCache::DropWaiting() {
    ForEach([](WebUISession& session) { session.DropWaiting(); });
}

void WebSessionCache::FlushSessions() {
    // Guests can be left out, as Subscribe refuses them and they have no waiting request to
    // answer.
    for (const std::shared_ptr<WebUISession>& session : sessions_)
        if (session->listening()) session->Flush();
}

void WebSessionCache::OnUIEvent(int32_t id, const std::string& value, bool can_deferred) {
    ForEach([&](WebUISession& session) { session.OnUIEvent(id, value, can_deferred); });
}

void WebSessionCache::SecondsTick(time_t now) {
    ForEach([now](WebUISession& session) { session.Tick(now); });
}

void WebSessionCache::Clear() {
    sessions_.clear();
    guests_.clear();
}
