// Feeds arbitrary bytes as the history server's replies to the agent's
// uploader of history: a real uploader over a cache folder of its own (its
// files written on a real disk pool), started as a policy starts it, with
// records reported before every reply; each input has an uploader and a
// cache of its own. The input is replies, one after
// another: a byte choosing the way and the status, then a value (a 16-bit
// length and its bytes). Bit 0 of that byte: the events server's HTTPS
// answer (status 200 with bit 1, else another), read by the uploader's reply
// reader for the batch the uploader would send now; else the management
// connection's answer to the "events" message the uploader just sent, as the
// client hands it over (the JSON's object, none when it is not one).
//
// Whatever the server says, a batch leaves the cache only when confirmed:
// the events server's answer must carry the batch's last id, the management
// connection's must not reject it; every other answer leaves every record in
// the cache.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/reached.h"
#include "fuzz/support/scratch.h"
#include "sync/core/work/worker.h"
#include "sync/management/mc_event_handler.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/transfer_settings.h"
#include "sync/util/benc_json.h"
#include "tests/fs/core_threads.h"

namespace {

fuzz_reach::Path g_server_confirmed("an events server's answer confirmed a batch");
fuzz_reach::Path g_server_refused("an events server's answer left the batch");
fuzz_reach::Path g_connection_answered("the management connection answered a batch");

// Runs nothing of its own: the uploader's disk work goes to the pool.
class HistoryHost : public NullMCEventHost {
public:
    bool IsCoreLockHeld() override { return true; }
};

// Completes once the database worker's jobs queued before it have.
class HistoryDrainJob : public Worker::Job {
public:
    explicit HistoryDrainJob(std::promise<void>* done) : done_(done) {}
    bool Run() override { return true; }
    void Complete() override { done_->set_value(); }

private:
    std::promise<void>* done_;
};

struct HistoryWorld {
    fuzz_scratch::Folder scratch;
    CoreThreads core;
    std::shared_ptr<TransferSettings> settings =
        std::make_shared<TransferSettings>(std::make_shared<RunContext>()->settings);
    std::atomic<int64_t> steady{1000};
    std::atomic<int64_t> wall{1797760800};
    uint64_t inputs = 0;
    // The "events" message the uploader sent last, and how to answer it.
    bool sent = false;
    uint64_t batch_size = 0;
    std::function<void(const BencodedDict*)> reply;

    // An uploader over a cache folder of its own, its metadata read and
    // started, so that every input sees the same numbers from 0 on.
    std::shared_ptr<MCEventHandler> Start(const std::string& storage) {
        MCEventHandler::Services services;
        services.settings = settings;
        services.disk_io = core.disk;
        services.storage_path = storage;
        services.host = std::make_shared<HistoryHost>();
        services.clock.steady = [this] { return steady.load(); };
        services.clock.wall = [this] { return wall.load(); };
        services.clock.random = [] { return 4u; };
        auto handler = std::make_shared<MCEventHandler>(std::move(services));
        handler->Init();
        for (int i = 0; i < 600000 && !handler->IsInitialized(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!handler->IsInitialized()) __builtin_trap();
        handler->Start();
        return handler;
    }
};

HistoryWorld& World() {
    static HistoryWorld* world = new HistoryWorld();
    return *world;
}

void ReportRecords(MCEventHandler& handler, int64_t now, int count, int32_t first_level) {
    for (int i = 0; i < count; ++i) {
        BencodedDict data;
        data.SetText("path", "a.txt");
        handler.HandleEvent(std::make_shared<HistoryEvent>(7, now, (first_level + i) % 6 + 1, 0,
                                                           "msg", "src", data),
                            0);
    }
}

// The batch the uploader sends at its priority, gathered as it gathers it.
MCEventHandler::Batch NextBatch(MCEventHandler& handler) {
    MCEventHandler::Batch batch;
    std::lock_guard<std::recursive_mutex> hold(handler.GetMutex());
    const int32_t priority = handler.GetPriority();
    if (priority != 0 && priority != 1) return batch;
    handler.GetLists().GetEvents(1, &batch.errors, 30);
    if (priority == 0 && batch.errors.size() < 30)
        handler.GetLists().GetEvents(0, &batch.normal, 30);
    return batch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HistoryWorld& world = World();
    const std::string storage = world.scratch.Path() + "/" + std::to_string(world.inputs++);
    std::shared_ptr<MCEventHandler> made = world.Start(storage);
    MCEventHandler& handler = *made;
    fuzz_input::Reader input(data, size);
    for (int replies = 0; !input.Empty() && replies < 16; ++replies) {
        const uint8_t way = input.Byte();
        const std::string body = input.Value();
        // A cache the replies never empty stays small.
        ReportRecords(handler, world.wall.load(), 3, replies);
        // Past any pause an earlier answer asked for that a server would
        // keep to; a longer one stays.
        world.steady += 400;
        const uint64_t before = handler.GetCachedEventsCount(false);
        if ((way & 1) != 0) {
            const MCEventHandler::Batch batch = NextBatch(handler);
            const int32_t status = (way & 2) != 0 ? 200 : 400 + (way >> 2);
            handler.OnEventsServerResponse(status, body, batch);
            const uint64_t after = handler.GetCachedEventsCount(false);
            const uint64_t size_of_batch = batch.normal.size() + batch.errors.size();
            uint64_t last = 0;
            if (!batch.errors.empty())
                last = static_cast<uint64_t>(batch.errors.back()->GetInt64("id", 0));
            else if (!batch.normal.empty())
                last = static_cast<uint64_t>(batch.normal.back()->GetInt64("id", 0));
            BencJson parsed(body.data(), body.size());
            const BencodedDict* reply = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
            const bool confirms = status == 200 && reply != nullptr &&
                                  reply->Find("id") != nullptr &&
                                  static_cast<uint64_t>(reply->GetInt64("id", 0)) == last;
            if (after != (confirms ? before - size_of_batch : before)) __builtin_trap();
            if (confirms && size_of_batch != 0) g_server_confirmed.Hit();
            if (!confirms) g_server_refused.Hit();
            if (handler.IsBatchInFlight()) __builtin_trap();
            continue;
        }
        world.sent = false;
        world.reply = nullptr;
        handler.SetEventsSender([&world](const BencodedDict& message,
                                         std::function<void(const BencodedDict*)> reply,
                                         std::function<void()>) {
            world.sent = true;
            const BencodedList* events = message.GetList("events");
            world.batch_size = events != nullptr ? events->GetCount() : 0;
            world.reply = std::move(reply);
        });
        handler.SendEvents();
        if (!world.sent) continue;
        BencJson parsed(body.data(), body.size());
        const BencodedDict* reply = parsed.Succeeded() ? parsed.GetResultDict() : nullptr;
        const uint64_t sending = handler.GetCachedEventsCount(false);
        auto answer = std::move(world.reply);
        answer(reply);
        g_connection_answered.Hit();
        const BencEntity* rejected = reply != nullptr ? reply->Find("rejected") : nullptr;
        const bool refused = rejected != nullptr && rejected->GetBool(false);
        if (handler.GetCachedEventsCount(false) != (refused ? sending : sending - world.batch_size))
            __builtin_trap();
        if (handler.IsBatchInFlight()) __builtin_trap();
    }
    made.reset();
    // The saves still queued end before their folder goes.
    world.core.Run([] {});
    std::promise<void> drained;
    auto drain = std::make_unique<HistoryDrainJob>(&drained);
    drain->SetCompletionQueue(world.core.disk->GetCoreCompletionQueue());
    world.core.disk->QueueDbJob(std::move(drain));
    drained.get_future().wait();
    std::error_code ignored;
    std::filesystem::remove_all(storage, ignored);
    return 0;
}
