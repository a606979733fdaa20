#include "sync/http/web_sessions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const SockAddr kPeer = SockAddr::FromIPv4(0x7F000001, 5000);
constexpr time_t kWebSessionsStart = 1700000000;

// A session as a browser gets it: made, its cookie issued, then brought back.
std::shared_ptr<WebUISession> Established(WebSessionCache& cache, WebUIGuid* id, time_t now) {
    std::shared_ptr<WebUISession> session = cache.GetSession(id, true, kPeer, now);
    session->set_cookie_issued();
    return cache.GetSession(id, false, kPeer, now);
}

TEST(WebSessionsTest, AGuestBecomesEstablishedWhenItComesBackWithItsCookie) {
    WebSessionCache cache;
    WebUIGuid id;
    std::shared_ptr<WebUISession> session = cache.GetSession(&id, true, kPeer, kWebSessionsStart);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(strlen(id.c_str()), 20u);
    EXPECT_TRUE(session->guest());
    // Before its cookie went out it stays a guest.
    EXPECT_EQ(cache.GetSession(&id, false, kPeer, kWebSessionsStart), session);
    EXPECT_TRUE(session->guest());
    session->set_cookie_issued();
    EXPECT_EQ(cache.GetSession(&id, false, kPeer, kWebSessionsStart), session);
    EXPECT_FALSE(session->guest());
    EXPECT_EQ(cache.session_count(), 1u);
    // An unknown id without create is no session.
    WebUIGuid unknown;
    ASSERT_TRUE(unknown.Parse("abcdefghijabcdefghij"));
    EXPECT_EQ(cache.GetSession(&unknown, false, kPeer, kWebSessionsStart), nullptr);
}

TEST(WebSessionsTest, SessionsAreBoundedAndExpireFromTheirCreation) {
    WebSessionCache cache;
    std::vector<WebUIGuid> ids(11);
    for (WebUIGuid& id : ids) ASSERT_NE(Established(cache, &id, kWebSessionsStart), nullptr);
    EXPECT_EQ(cache.session_count(), 10u);
    // The first was the least recently used: pushed out.
    EXPECT_EQ(cache.GetSession(&ids[0], false, kPeer, kWebSessionsStart), nullptr);
    // Use moves a session to the front: the second survives one more.
    EXPECT_NE(cache.GetSession(&ids[1], false, kPeer, kWebSessionsStart), nullptr);
    WebUIGuid twelfth;
    Established(cache, &twelfth, kWebSessionsStart);
    EXPECT_NE(cache.GetSession(&ids[1], false, kPeer, kWebSessionsStart), nullptr);
    EXPECT_EQ(cache.GetSession(&ids[2], false, kPeer, kWebSessionsStart), nullptr);
    // Daily use does not keep a session beyond 14 days.
    for (time_t day = 1; day < 14; ++day)
        EXPECT_NE(cache.GetSession(&ids[1], false, kPeer, kWebSessionsStart + day * 86400),
                  nullptr);
    EXPECT_EQ(cache.GetSession(&ids[1], false, kPeer, kWebSessionsStart + 1209600), nullptr);

    // Guests: five per address, gone after 600 seconds.
    std::vector<WebUIGuid> guests(6);
    for (WebUIGuid& id : guests)
        ASSERT_NE(cache.GetSession(&id, true, kPeer, kWebSessionsStart), nullptr);
    EXPECT_EQ(cache.GetSession(&guests[0], false, kPeer, kWebSessionsStart), nullptr);
    EXPECT_NE(cache.GetSession(&guests[5], false, kPeer, kWebSessionsStart + 599), nullptr);
    EXPECT_EQ(cache.GetSession(&guests[5], false, kPeer, kWebSessionsStart + 600), nullptr);
}

TEST(WebSessionsTest, ATokenIsTakenByItsOwnSessionOnly) {
    WebSessionCache cache;
    WebUIGuid a_id;
    WebUIGuid b_id;
    std::shared_ptr<WebUISession> a = cache.GetSession(&a_id, true, kPeer, kWebSessionsStart);
    std::shared_ptr<WebUISession> b = cache.GetSession(&b_id, true, kPeer, kWebSessionsStart);
    std::string token;
    ASSERT_TRUE(a->MakeToken(&token, kWebSessionsStart));
    EXPECT_EQ(token.size(), 64u);
    std::string other;
    ASSERT_TRUE(b->MakeToken(&other, kWebSessionsStart));
    EXPECT_TRUE(a->CheckToken(token, kWebSessionsStart));
    EXPECT_TRUE(a->CheckToken(token, kWebSessionsStart + 86400 * 30));
    EXPECT_FALSE(b->CheckToken(token, kWebSessionsStart));
    EXPECT_FALSE(a->CheckToken(other, kWebSessionsStart));
    for (size_t at : {size_t{0}, size_t{30}, size_t{63}}) {
        std::string changed = token;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(a->CheckToken(changed, kWebSessionsStart)) << at;
    }
    EXPECT_FALSE(a->CheckToken(token.substr(0, 63), kWebSessionsStart));
    EXPECT_FALSE(a->CheckToken("", kWebSessionsStart));
}

TEST(WebSessionsTest, OnlyAListeningSessionKeepsTheNewest25Events) {
    WebSessionCache cache;
    WebUIGuid id;
    std::shared_ptr<WebUISession> guest = cache.GetSession(&id, true, kPeer, kWebSessionsStart);
    EXPECT_FALSE(guest->OnUIEvent(1, "1", false));
    EXPECT_EQ(guest->event_count(), 0u);
    std::shared_ptr<WebUISession> session = Established(cache, &id, kWebSessionsStart);
    EXPECT_EQ(session->Subscribe(nullptr, kWebSessionsStart), 0);
    // A waiter that is not a request is dropped when the session answers:
    // the queue alone is under test here.
    session->Unsubscribe(nullptr);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(session->OnUIEvent(i, std::to_string(i), false));
    EXPECT_EQ(session->event_count(), 25u);
    // Not JSON: refused.
    session->OnUIEvent(99, "{", false);
    EXPECT_EQ(session->event_count(), 25u);
    // No poll for more than 30 seconds: the session stops listening.
    session->Tick(kWebSessionsStart + 31);
    EXPECT_FALSE(session->listening());
    EXPECT_EQ(session->event_count(), 0u);
}

// What a poll finds queued for its session is its answer at once; only a
// poll that finds nothing waits. (A waiter that is not a request is counted
// while it waits and dropped when the session answers.)
TEST(WebSessionsTest, APollIsAnsweredAtOnceWithWhatIsQueued) {
    struct Case {
        const char* name;
        bool polled_before;  // an earlier poll was answered
        int events;          // raised after that, before the poll
        time_t poll_at;      // seconds after the session was established
        bool answered;
    };
    const Case cases[] = {
        {"never polled, one event", false, 1, 1, true},
        {"never polled, nothing", false, 0, 1, false},
        {"between two polls", true, 1, 5, true},
        {"between two polls, three events", true, 3, 5, true},
        {"between two polls, nothing", true, 0, 5, false},
        {"never polled for more than 30 s", false, 1, 31, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSessionCache cache;
        WebUIGuid id;
        std::shared_ptr<WebUISession> session = Established(cache, &id, kWebSessionsStart);
        if (c.polled_before) {
            ASSERT_EQ(session->Subscribe(nullptr, kWebSessionsStart), 0);
            ASSERT_EQ(session->pending_count(), 1u);
            session->OnUIEvent(7, "{}", false);
            session->Flush();
            ASSERT_EQ(session->pending_count(), 0u);
        }
        for (int i = 0; i < c.events; ++i)
            EXPECT_TRUE(session->OnUIEvent(3, "{\"value\":true}", false));
        session->Tick(kWebSessionsStart + c.poll_at);
        EXPECT_EQ(session->Subscribe(nullptr, kWebSessionsStart + c.poll_at), 0);
        EXPECT_EQ(session->pending_count(), c.answered ? 0u : 1u);
        EXPECT_EQ(session->event_count(), 0u);
    }
}

TEST(WebSessionsTest, AGuestCannotWaitForEvents) {
    WebSessionCache cache;
    WebUIGuid id;
    std::shared_ptr<WebUISession> session = cache.GetSession(&id, true, kPeer, kWebSessionsStart);
    EXPECT_EQ(session->Subscribe(nullptr, kWebSessionsStart), WebUISession::kNotEstablished);
    EXPECT_EQ(session->pending_count(), 0u);
}

}  // namespace
