/*
 * Drives an error reporter bound to scope 4 against a recording handler and checks which reports
 * arrive, with what content and on which thread. The reporter stores the current code of its own
 * scope and uses it to hold back repeats, while reports for another scope pass straight through.
 * It does not keep the handler alive, so the fixture owns it and a test can make it vanish. Tests
 * that expect delivery within the call take the CoreLock first; without it the report is not
 * applied on the calling thread.
 */
#include "sync/folder_status/error_reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/core/core_lock.h"
#include "sync/core/core_message_thread.h"

namespace {

// The folder state's side: what it was asked, and on which thread.
class FakeHandler final : public ErrorHandler {
public:
    struct Call {
        std::string what;  // "add" or "remove"
        ErrorScope scope;
        SYNC_ERROR code;
        std::string description;
        bool critical;
    };

    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        // Recorded before the assertions, since a failed ASSERT_NE returns from this method and
        // leaves no entry in calls.
        on_core_thread.push_back(IsCoreLockHeld() || IsMessageThread());
        auto* record = dynamic_cast<TransferError*>(error.get());
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->IsActive());
        calls.push_back({"add", record->GetScope(), record->GetCode(), record->GetDescription(),
                         record->IsCritical()});
    }
    void RemoveError(ErrorScope scope, SYNC_ERROR code) override {
        // The separate label tells a removal of one code from the removal of a whole scope, which
        // the tests expect as "remove".
        calls.push_back({"remove one", scope, code, "", false});
    }
    void RemoveErrors(ErrorScope scope) override {
        on_core_thread.push_back(IsCoreLockHeld() || IsMessageThread());
        calls.push_back({"remove", scope, SE_NO_ERROR, "", false});
    }

    std::vector<Call> calls;
    std::vector<bool> on_core_thread;
};

class DatabaseReporter : public ErrorReporter<4> {};

class ErrorReporterTest : public testing::Test {
protected:
    ErrorReporterTest() { reporter_.SetErrorHandler(handler_); }

    // Declared before the reporter, so it is built first and destroyed last.
    std::shared_ptr<FakeHandler> handler_ = std::make_shared<FakeHandler>();
    DatabaseReporter reporter_;
};

TEST_F(ErrorReporterTest, AnErrorIsAddedOnceAsCriticalAndZeroClearsTheScope) {
    CoreLock lock;
    reporter_.ErSetError(4, SE_FS_DATABASE_ERROR, false, "");
    reporter_.ErSetError(4, SE_FS_DATABASE_ERROR, false, "");
    EXPECT_EQ(reporter_.ErGetError(), SE_FS_DATABASE_ERROR);
    ASSERT_EQ(handler_->calls.size(), 1u) << "a repeat of the current code is not reported";
    const FakeHandler::Call& added = handler_->calls[0];
    EXPECT_EQ(added.what, "add");
    EXPECT_EQ(added.scope, 4);
    EXPECT_EQ(added.code, SE_FS_DATABASE_ERROR);
    // An empty description is replaced by the standard text for the code; the forced report below
    // keeps its own text.
    EXPECT_EQ(added.description, "Database error.");
    EXPECT_TRUE(added.critical);

    reporter_.ErSetError(4, SE_FS_DATABASE_ERROR, true, "disk I/O error");
    ASSERT_EQ(handler_->calls.size(), 2u) << "forced reports always go out";
    EXPECT_EQ(handler_->calls[1].description, "disk I/O error");

    reporter_.ErSetError(4, SE_NO_ERROR, false, "");
    // The code is already zero here, so the second clear is held back like any other repeat.
    reporter_.ErSetError(4, SE_NO_ERROR, false, "");
    EXPECT_EQ(reporter_.ErGetError(), SE_NO_ERROR);
    ASSERT_EQ(handler_->calls.size(), 3u);
    EXPECT_EQ(handler_->calls[2].what, "remove");
    EXPECT_EQ(handler_->calls[2].scope, 4);
    // Two adds and one removal, each made with the core lock held.
    EXPECT_EQ(handler_->on_core_thread, std::vector<bool>(3, true));
}

TEST_F(ErrorReporterTest, AReportForAnotherScopeAlwaysGoesOutAndStoresNothing) {
    CoreLock lock;
    reporter_.ErSetError(4, SE_FS_DATABASE_ERROR, false, "");
    reporter_.ErSetError(5, SE_FS_NO_FOLDER, false, "");
    // The same report again still goes out: scope 5 has no stored code to compare with, so the
    // total is one call for scope 4 plus two for scope 5.
    reporter_.ErSetError(5, SE_FS_NO_FOLDER, false, "");
    EXPECT_EQ(reporter_.ErGetError(), SE_FS_DATABASE_ERROR);
    ASSERT_EQ(handler_->calls.size(), 3u);
    EXPECT_EQ(handler_->calls[2].scope, 5);
    EXPECT_EQ(handler_->calls[2].code, SE_FS_NO_FOLDER);
}

TEST_F(ErrorReporterTest, AReportAfterTheFolderIsGoneDoesNothing) {
    CoreLock lock;
    std::weak_ptr<FakeHandler> watch = handler_;
    handler_.reset();
    // Proves that the fixture held the last owning reference and the reporter has none.
    ASSERT_TRUE(watch.expired());
    reporter_.ErSetError(4, SE_FS_DATABASE_ERROR, false, "");
    // The code is stored even though nobody could be told about it.
    EXPECT_EQ(reporter_.ErGetError(), SE_FS_DATABASE_ERROR);
}

// A database worker reports without the core lock: the report is handed to
// the core thread instead of calling the folder state from the worker.
TEST_F(ErrorReporterTest, AReportFromAnotherThreadIsNotAppliedThere) {
    std::thread worker([&] { reporter_.ErSetError(4, SE_FS_DATABASE_ERROR, false, "busy"); });
    worker.join();
    // The code is stored at once on the worker, and the join makes it visible here; only the call
    // to the handler is deferred.
    EXPECT_EQ(reporter_.ErGetError(), SE_FS_DATABASE_ERROR);
    EXPECT_TRUE(handler_->calls.empty());
    // Whatever was queued is dropped unrun.
    if (HasMessageThread()) ZuveZoruzedOruruv::GetInstance().ClearQueue();
}

}  // namespace
