// The job engine's response cache: every successful reply under the request
// id it answered, so that a request the server repeats (after a lost
// connection or a restart) gets the same reply without running again.
//
// An index in memory keeps the entries in least-recently-used order under a
// byte limit; the replies themselves live in an SQLite database in the
// storage folder, or, when that cannot be set up, in a map in memory.
// Database work runs as jobs on the core's database pool; the core message
// thread only bencodes, updates the index and queues.
//
// Threads: Get, Put and KeepJobs on the core message thread or under the
// core lock; the database only inside store jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sync/core/work/worker.h"
#include "sync/jobs/job_engine_request.h"

class SQLiteDB;

namespace HalvernCpu {

class ICache {
public:
    virtual ~ICache() = default;
    // True when a reply is stored; it then reaches the callback's
    // OnRequestCompleted (with an empty request) now or from a store job.
    virtual bool Get(const RequestId& id, ITaskCallback* callback) = 0;
    virtual void Put(const RequestId& id, const BencodedDict& reply) = 0;
    // Drops every reply of a job not in the set.
    virtual void KeepJobs(const std::set<std::string>& jobs) = 0;
};

template <typename T>
class JobWithCompletion : public Worker::Job {
public:
    JobWithCompletion(std::function<T()> work, std::function<void(T&&)> completion)
        : work_(std::move(work)), completion_(std::move(completion)) {}
    bool Run() override {
        result_ = work_();
        return true;
    }
    void Complete() override { completion_(std::move(result_)); }

private:
    std::function<T()> work_;
    std::function<void(T&&)> completion_;
    T result_{};
};

class JobWithoutCompletion : public JobWithCompletion<int> {
public:
    explicit JobWithoutCompletion(std::function<void()> work)
        : JobWithCompletion<int>(
              [work = std::move(work)] {
                  work();
                  return 1;
              },
              [](int&&) {}) {}
};

// Where store jobs go: the core's database pool (DiskIO::QueueDbJob).
using StoreJobQueue = std::function<void(std::unique_ptr<Worker::Job>)>;

class CacheBase : public ICache {
public:
    CacheBase(uint64_t limit, StoreJobQueue queue) : limit_(limit), queue_(std::move(queue)) {}

    bool Get(const RequestId& id, ITaskCallback* callback) override;
    void Put(const RequestId& id, const BencodedDict& reply) override;
    void KeepJobs(const std::set<std::string>& jobs) override;

    struct Entry {
        RequestId id;
        uint64_t size = 0;
    };
    const std::list<Entry>& GetIndex() const { return index_; }
    uint64_t GetTotal() const { return total_; }

protected:
    // Each returns the store's work as a job, or null when it is done.
    virtual std::unique_ptr<Worker::Job> RemoveJobEntryByKeyJob(const RequestId& id) = 0;
    virtual std::unique_ptr<Worker::Job> CacheEntryReadJob(const RequestId& id,
                                                           ITaskCallback* callback) = 0;
    virtual std::unique_ptr<Worker::Job> CacheEntryWriteJob(const RequestId& id,
                                                            ByteVector&& bytes) = 0;
    virtual std::unique_ptr<Worker::Job> RemoveEntriesByJobRunIdsJob(
        std::set<std::string>&& jobs) = 0;

    void AddToIndex(const RequestId& id, uint64_t size);

private:
    void Queue(std::unique_ptr<Worker::Job> job);

    std::list<Entry> index_;  // front: least recently used
    uint64_t total_ = 0;
    uint64_t limit_;
    StoreJobQueue queue_;
};

class InMemoryResponseCache : public CacheBase {
public:
    using CacheBase::CacheBase;

protected:
    std::unique_ptr<Worker::Job> RemoveJobEntryByKeyJob(const RequestId& id) override;
    std::unique_ptr<Worker::Job> CacheEntryReadJob(const RequestId& id,
                                                   ITaskCallback* callback) override;
    std::unique_ptr<Worker::Job> CacheEntryWriteJob(const RequestId& id,
                                                    ByteVector&& bytes) override;
    std::unique_ptr<Worker::Job> RemoveEntriesByJobRunIdsJob(std::set<std::string>&& jobs) override;

private:
    std::map<RequestId, ByteVector> store_;
};

class DbResponseCache : public CacheBase {
public:
    struct Options {
        std::string path;  // the database file
        int32_t synchronous_mode = 2;
        std::string journal_mode = "WAL";
    };
    // Opens and sets up the database and reads its keys into the index;
    // throws std::runtime_error when it cannot.
    DbResponseCache(const Options& options, uint64_t limit, StoreJobQueue queue);
    ~DbResponseCache() override;

protected:
    std::unique_ptr<Worker::Job> RemoveJobEntryByKeyJob(const RequestId& id) override;
    std::unique_ptr<Worker::Job> CacheEntryReadJob(const RequestId& id,
                                                   ITaskCallback* callback) override;
    std::unique_ptr<Worker::Job> CacheEntryWriteJob(const RequestId& id,
                                                    ByteVector&& bytes) override;
    std::unique_ptr<Worker::Job> RemoveEntriesByJobRunIdsJob(std::set<std::string>&& jobs) override;

private:
    // Store jobs may outlive a queue that runs them late: they hold the
    // connection, not the cache.
    std::shared_ptr<SQLiteDB> db_;
};

// The database cache, or the memory one (with a log line) when the database
// cannot be set up.
std::shared_ptr<ICache> MakeResponseCache(const DbResponseCache::Options& options, uint64_t limit,
                                          StoreJobQueue queue);

}  // namespace HalvernCpu
