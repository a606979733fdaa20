// Feeds arbitrary text to the job engine as "halvernCpu" messages of the
// management server: the input is split at NUL bytes and each part, read as
// JSON, goes through the dispatcher to a registered job (or waits for
// another). Whatever arrives, each message gets at most one reply, no script
// is started (the server side launches none), and the response cache's
// byte count matches its entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sync/jobs/job_engine_cache.h"
#include "sync/jobs/job_engine_dispatcher.h"
#include "sync/util/benc_json.h"

namespace {

class Server : public HalvernCpu::NullServerMsgCallback {
public:
    void SendResponse(BencodedDict& reply) override {
        ++replies;
        if (reply.Find("reqId") == nullptr) abort();
    }
    HalvernCpu::ICache* GetResponseCache() override { return cache.get(); }
    size_t replies = 0;
    std::shared_ptr<HalvernCpu::ICache> cache = std::make_shared<HalvernCpu::InMemoryResponseCache>(
        4096, [](std::unique_ptr<Worker::Job> job) {
            if (job->Run()) job->Complete();
        });
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto server = std::make_shared<Server>();
    HalvernCpu::DispatcherImpl::Hooks hooks;
    hooks.now = [] { return time_t{1700000000}; };
    auto dispatcher = std::make_shared<HalvernCpu::DispatcherImpl>(std::move(hooks));
    HalvernCpu::Job job("run1", server, dispatcher);
    dispatcher->RegisterJob(&job);
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        const std::string part = input.substr(start, end - start);
        start = end + 1;
        BencJson parsed(part.data(), part.size());
        BencodedDict* message = parsed.GetResultDict();
        if (message == nullptr) continue;
        const size_t before = server->replies;
        dispatcher->ProcessRequest(*message);
        if (server->replies > before + 1) abort();
    }
    auto* cache = static_cast<HalvernCpu::CacheBase*>(server->cache.get());
    uint64_t total = 0;
    for (const auto& entry : cache->GetIndex()) total += entry.size;
    if (total != cache->GetTotal()) abort();
    job.GetImpl().CancelAllRequests();
    return 0;
}
