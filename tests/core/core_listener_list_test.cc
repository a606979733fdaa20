/*
 * Checks what happens when a listener list is changed while it is being walked. Probes write their
 * names to a shared record, and their actions add, remove or start a nested walk from inside
 * Notify. Additions wait as pending until the outermost walk ends, while a removal takes effect at
 * once, so a listener may be freed right after it. The last two tests cover the text about the
 * last used callback and registration through SyncManager.
 */
#include "sync/core/core_listener_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync/app/sync_manager.h"
#include "sync/core/core_lock.h"

namespace {

// Records its calls to OnSecondsTick and runs an optional action inside.
struct Probe : SyncCoreListener {
    Probe(std::string name, std::vector<std::string>* calls)
        : name(std::move(name)), calls(calls) {}
    void OnSecondsTick(int64_t) override {
        // Recorded before the action runs, so the names of a nested walk come after the caller's
        // own.
        calls->push_back(name);
        if (action) action();
    }
    std::string name;
    std::vector<std::string>* calls;
    std::function<void()> action;
};

class CoreListenerListTest : public testing::Test {
protected:
    void Tick() { list_.Notify(&SyncCoreListener::OnSecondsTick, int64_t{1}); }

    CoreListenerList list_;
    std::vector<std::string> calls_;
};

TEST_F(CoreListenerListTest, AddedDuringAWalkIsCalledFromTheNextOne) {
    Probe a("a", &calls_), b("b", &calls_);
    a.action = [&] {
        // Without this check the second walk would try to add b again.
        if (!list_.Contains(&b)) list_.Add(CoreListenerEntry(&b, "b"));
    };
    list_.Add(CoreListenerEntry(&a, "a"));
    Tick();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a"}));
    calls_.clear();
    Tick();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CoreListenerListTest, RemovedDuringAWalkIsNotCalledAgainAndOrderIsKept) {
    Probe a("a", &calls_), b("b", &calls_), c("c", &calls_);
    // Runs before the walk reaches b, which must then be skipped although it was active when the
    // walk began.
    a.action = [&] { list_.Remove(&b); };
    b.action = [&] { FAIL() << "b was called after its removal"; };
    for (Probe* probe : {&a, &b, &c}) list_.Add(CoreListenerEntry(probe, probe->name));
    Tick();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(list_.GetActiveNames(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(list_.GetActiveCount(), 2u);
}

TEST_F(CoreListenerListTest, ListenerRemovingItselfIsNotCalledLaterInTheWalk) {
    Probe a("a", &calls_);
    a.action = [&] {
        list_.Remove(&a);
        // A nested walk from inside the handler must not call it either.
        Tick();
    };
    list_.Add(CoreListenerEntry(&a, "a"));
    Tick();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a"}));
    EXPECT_EQ(list_.GetActiveCount(), 0u);
}

TEST_F(CoreListenerListTest, NestedWalkLeavesTheCommitToTheOuterWalk) {
    Probe a("a", &calls_), late("late", &calls_);
    bool nested = false;
    a.action = [&] {
        // The nested walk calls a again; this stops it from recursing further and accounts for the
        // second "a" in the record.
        if (nested) return;
        nested = true;
        list_.Add(CoreListenerEntry(&late, "late"));
        Tick();  // nested walk: "late" still pending at its end
        EXPECT_EQ(list_.GetPendingCount(), 1u);
    };
    list_.Add(CoreListenerEntry(&a, "a"));
    Tick();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(list_.GetPendingCount(), 0u);
    EXPECT_EQ(list_.GetActiveNames(), (std::vector<std::string>{"a", "late"}));
}

TEST_F(CoreListenerListTest, PendingAdditionRemovedBeforeTheWalkEndsIsNeverCalled) {
    Probe a("a", &calls_);
    // Held by pointer so that it can be destroyed in the middle of the walk. Any later use of the
    // entry would then touch freed memory.
    auto added = std::make_unique<Probe>("added", &calls_);
    a.action = [&] {
        if (!added) return;
        list_.Add(CoreListenerEntry(added.get(), "added"));
        EXPECT_TRUE(list_.Remove(added.get()));  // found among the pending additions
        added.reset();                           // its owner frees it at once
    };
    list_.Add(CoreListenerEntry(&a, "a"));
    Tick();
    // A second walk would reach the entry if its pending addition had still been committed.
    Tick();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a", "a"}));
}

TEST_F(CoreListenerListTest, LastUsedCallbackNamesTheEntryUntilItIsDestroyed) {
    Probe a("a", &calls_);
    list_.Add(CoreListenerEntry(&a, "Probe"));
    Tick();
    std::string text = GetLastUsedCallbackText();
    // A search limited to position 0 is a prefix test; the address after 0x differs between runs.
    EXPECT_EQ(text.rfind("Last used callback is 'Probe' 0x", 0), 0u) << text;
    list_.Remove(&a);  // committed at once: the entry is destroyed
    EXPECT_EQ(GetLastUsedCallbackText(), "");
}

TEST(SyncManagerListenerTest, RegistrationRefusesNullAndDuplicates) {
    std::vector<std::string> calls;
    Probe probe("p", &calls);
    EXPECT_FALSE(SyncManager::AddListener(CoreListenerEntry(nullptr, "null")));
    EXPECT_TRUE(SyncManager::AddListener(CoreListenerEntry(&probe, "p")));
    // Duplicates are judged by the listener's pointer, so another name does not help.
    EXPECT_FALSE(SyncManager::AddListener(CoreListenerEntry(&probe, "again")));
    {
        CoreLock lock;
        GetCoreListenerList().Notify(&SyncCoreListener::OnSecondsTick, int64_t{5});
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"p"}));
    // The probe lives on the stack and the list outlives this test, so it must be removed before
    // returning.
    EXPECT_TRUE(SyncManager::RemoveListener(&probe));
    EXPECT_FALSE(SyncManager::RemoveListener(&probe));
}

}  // namespace
