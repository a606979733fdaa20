/*
 * Caches serialized replies by request id up to a size limit, dropping the least recently used
 * first. CacheBase keeps the index, a list from oldest to newest use, and its running total; the
 * subclasses supply the store. The in-memory store does its work at once and returns no job, while
 * the database store returns jobs that go to the queue. The index changes before the queued work
 * runs, so the jobs must run in the order they were queued: a read queued after a write relies on
 * that write.
 */
#include "sync/jobs/job_engine_cache.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "sync/core/sqlite/sqlite.h"
#include "sync/logging/pnlog.h"
#include "sync/util/strfmt.h"

namespace HalvernCpu {

namespace {

constexpr uint32_t kProblems = 0x80800000;

// Gives a dictionary in every case: an empty one for no bytes or for bytes that do not hold a
// dictionary, so callers need no null check.
std::unique_ptr<BencodedDict> ParseReply(const ByteVector& bytes) {
    auto reply = std::make_unique<BencodedDict>();
    if (bytes.empty()) return reply;
    BencodedDict parsed(bytes);
    if (parsed.IsDict()) reply->CopyFrom(parsed);
    return reply;
}

}  // namespace

void CacheBase::Queue(std::unique_ptr<Worker::Job> job) {
    // A null job means that the store has already done the work.
    if (job && queue_) queue_(std::move(job));
}

void CacheBase::AddToIndex(const RequestId& id, uint64_t size) {
    index_.push_back(Entry{id, size});
    total_ += size;
}

// True means that the id is in the index, not that the reply has been delivered: the in-memory
// store calls back before this returns, the database store later from its job.
bool CacheBase::Get(const RequestId& id, ITaskCallback* callback) {
    auto found = std::find_if(index_.begin(), index_.end(),
                              [&id](const Entry& entry) { return entry.id == id; });
    if (found == index_.end()) return false;
    // Moves the entry to the newest end without copying it; without this, entries would be dropped
    // in order of arrival instead of use.
    index_.splice(index_.end(), index_, found);
    Queue(CacheEntryReadJob(id, callback));
    return true;
}

void CacheBase::Put(const RequestId& id, const BencodedDict& reply) {
    ByteVector bytes = BencEntity::SerializeToByteVector(reply);
    const uint64_t size = bytes.size();
    AddToIndex(id, size);
    Queue(CacheEntryWriteJob(id, std::move(bytes)));
    // Reaching the limit is already too much: with a limit of 100 and entries of 40, 30 and a new
    // 30, the total of 100 drops the 40 and leaves 60. A reply as large as the limit pushes out
    // everything, itself included, which is why its write is queued before these removals.
    while (total_ != 0 && total_ >= limit_ && !index_.empty()) {
        Entry oldest = std::move(index_.front());
        index_.pop_front();
        total_ -= oldest.size;
        Queue(RemoveJobEntryByKeyJob(oldest.id));
    }
}

void CacheBase::KeepJobs(const std::set<std::string>& jobs) {
    std::set<std::string> present;
    for (const Entry& entry : index_) present.insert(entry.id.GetJob());
    std::set<std::string> gone;
    // Both sets are sorted, as set_difference requires. With A, B and C present and B and D to
    // keep, gone holds A and C.
    std::set_difference(present.begin(), present.end(), jobs.begin(), jobs.end(),
                        std::inserter(gone, gone.end()));
    if (gone.empty()) return;
    for (auto it = index_.begin(); it != index_.end();) {
        if (gone.count(it->id.GetJob()) != 0) {
            total_ -= it->size;
            it = index_.erase(it);
        } else {
            ++it;
        }
    }
    // Queued after the loop, because the move empties the set that the loop tests against. One job
    // removes the entries of all these jobs.
    Queue(RemoveEntriesByJobRunIdsJob(std::move(gone)));
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::RemoveJobEntryByKeyJob(const RequestId& id) {
    store_.erase(id);
    return nullptr;
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::CacheEntryReadJob(const RequestId& id,
                                                                      ITaskCallback* callback) {
    auto found = store_.find(id);
    if (found == store_.end()) return nullptr;
    std::unique_ptr<BencodedDict> reply = ParseReply(found->second);
    callback->OnRequestCompleted(nullptr, *reply);
    return nullptr;
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::CacheEntryWriteJob(const RequestId& id,
                                                                       ByteVector&& bytes) {
    store_.emplace(id, std::move(bytes));
    return nullptr;
}

std::unique_ptr<Worker::Job> InMemoryResponseCache::RemoveEntriesByJobRunIdsJob(
    std::set<std::string>&& jobs) {
    for (auto it = store_.begin(); it != store_.end();) {
        if (jobs.count(it->first.GetJob()) != 0)
            it = store_.erase(it);
        else
            ++it;
    }
    return nullptr;
}

DbResponseCache::DbResponseCache(const Options& options, uint64_t limit, StoreJobQueue queue)
    : CacheBase(limit, std::move(queue)), db_(std::make_shared<SQLiteDB>(options.path)) {
    // SQLiteDB::Open makes a missing file owner-only (0600).
    db_->Open();
    db_->Exec(Strfmt_String("PRAGMA synchronous = %d", options.synchronous_mode));
    // A pragma takes no bound value: only the words SQLite knows get in.
    const char* journal = KnownJournalMode(options.journal_mode);
    db_->Exec(Strfmt_String("PRAGMA journal_mode = %s", journal != nullptr ? journal : "WAL"));
    {
        SQLiteTransaction transaction(db_.get());
        db_->Exec(
            "CREATE TABLE IF NOT EXISTS cache(key TEXT NOT NULL PRIMARY KEY, jobRunId TEXT NOT "
            "NULL, value BLOB NOT NULL)");
        db_->Exec("CREATE INDEX IF NOT EXISTS cache_idx ON cache(jobRunId)");
    }
    if (!db_->HasError()) {
        // Rebuilds the index from what an earlier run stored, reading only sizes, not values. The
        // query asks for no order, so the order of use from that run is not restored. Nothing is
        // dropped here even if the total is over the limit; that waits for the next Put.
        for (SQLiteQuery query(db_.get(), "SELECT key, length(value) FROM cache");
             query != SQLiteQuery::End(); query.Next()) {
            std::string key;
            int64_t length = 0;
            query.Row() >> key >> length;
            if (key.empty()) break;
            AddToIndex(RequestId(key), static_cast<uint64_t>(std::max<int64_t>(length, 0)));
        }
    }
    // Throwing is how MakeResponseCache learns that it must fall back to memory.
    if (db_->HasError()) throw std::runtime_error("Failed to initialize HCPU cache DB");
}

DbResponseCache::~DbResponseCache() = default;

std::unique_ptr<Worker::Job> DbResponseCache::RemoveJobEntryByKeyJob(const RequestId& id) {
    // The job shares ownership of the database and copies the key, so it can still run after the
    // cache object and the caller's id are gone.
    return std::make_unique<JobWithoutCompletion>([db = db_, key = id.GetKey()] {
        if (db->HasError()) return;
        SQLiteStatement statement(db.get(), "DELETE FROM cache WHERE key=?");
        statement.Bind(key).Execute();
    });
}

std::unique_ptr<Worker::Job> DbResponseCache::CacheEntryReadJob(const RequestId& id,
                                                                ITaskCallback* callback) {
    using Reply = std::unique_ptr<BencodedDict>;
    return std::make_unique<JobWithCompletion<Reply>>(
        [db = db_, key = id.GetKey()] {
            ByteVector bytes;
            if (!db->HasError()) {
                SQLiteStatement statement(db.get(), "SELECT value FROM cache WHERE key=?");
                statement.Bind(key);
                SQLiteRow row = statement.Step();
                if (row.HasRow()) row >> bytes;
            }
            return ParseReply(bytes);
        },
        // The job may have gone while the store read: its reply goes too.
        [callback, tracked = callback->GetLifetime() != nullptr,
         lifetime = std::weak_ptr<const void>(callback->GetLifetime())](Reply&& reply) {
            // A callback without a lifetime object would look expired from the start, so only
            // tracked ones are tested. The weak pointer lets the callback's owner go while the job
            // waits.
            if (tracked && lifetime.expired()) return;
            if (reply) callback->OnRequestCompleted(nullptr, *reply);
        });
}

std::unique_ptr<Worker::Job> DbResponseCache::CacheEntryWriteJob(const RequestId& id,
                                                                 ByteVector&& bytes) {
    return std::make_unique<JobWithoutCompletion>(
        [db = db_, key = id.GetKey(), job = id.GetJob(), bytes = std::move(bytes)] {
            if (db->HasError()) return;
            SQLiteStatement statement(db.get(),
                                      "INSERT INTO cache (key, jobRunId, value) VALUES (?, ?, ?)");
            statement.Bind(key).Bind(job).Bind(bytes).Execute();
        });
}

std::unique_ptr<Worker::Job> DbResponseCache::RemoveEntriesByJobRunIdsJob(
    std::set<std::string>&& jobs) {
    return std::make_unique<JobWithoutCompletion>([db = db_, jobs = std::move(jobs)] {
        if (db->HasError()) return;
        SQLiteStatement statement(db.get(), "DELETE FROM cache WHERE jobRunId=?");
        // The one prepared statement is bound again for each job id.
        for (const std::string& job : jobs) statement.Bind(job).Execute();
    });
}

std::shared_ptr<ICache> MakeResponseCache(const DbResponseCache::Options& options, uint64_t limit,
                                          StoreJobQueue queue) {
    try {
        // The queue is copied here, not moved, because the fallback below still needs it if the
        // constructor throws.
        return std::make_shared<DbResponseCache>(options, limit, queue);
    } catch (const std::exception& error) {
        LogMessage(kProblems, "Failed setting up cache, using in-memory fall back: %s",
                   error.what());
        return std::make_shared<InMemoryResponseCache>(limit, std::move(queue));
    }
}

}  // namespace HalvernCpu
