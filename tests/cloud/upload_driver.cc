// A process that starts a cloud upload and is then killed, as a program cut
// off mid-transfer is: it loads the credentials store from the saved
// "cloud" state, begins an upload of the content file through the file
// layer's handle of the cloud path, writes the first parts, saving the
// store's state after each step the way the core saves its state, prints
// "written <n>" and waits to be killed.
//
// Usage: vudi_cloud_upload_driver <state file> <cloud path> <temporary cloud
// path> <content file> <part size> <parts to write>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sync/cloud/cloud_back_ends.h"
#include "sync/cloud/cloud_credentials.h"
#include "sync/cloud/cloud_services.h"
#include "sync/core/run_context.h"
#include "sync/core/work/worker_pool.h"
#include "sync/fs/handles/sync_handle.h"
#include "sync/http/http_connection_pool.h"
#include "sync/net/connection_pool.h"
#include "sync/net/dns_resolver.h"
#include "sync/net/network_thread.h"
#include "sync/util/benc_entity.h"
#include "sync/util/files/file_io.h"
#include "sync/util/util_helpers.h"

namespace {

int Fail(const char* what, int32_t error) {
    std::fprintf(stderr, "upload driver: %s failed: %d\n", what, error);
    return 1;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the store's state whole, then renames it over the old one.
bool SaveState(const CloudCredentialsStore& store, const std::string& path) {
    BencodedDict cloud;
    store.Save(cloud);
    const std::string text = cloud.SerializeToString();
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s <state file> <cloud path> <temporary cloud path> <content file> "
                     "<part size> <parts to write>\n",
                     argv[0]);
        return 2;
    }
    const std::string state_path = argv[1];
    const std::string path = argv[2];
    const std::string temp_path = argv[3];
    const std::string content = ReadWhole(argv[4]);
    const uint64_t part_size = std::strtoull(argv[5], nullptr, 10);
    const uint64_t parts = std::strtoull(argv[6], nullptr, 10);
    if (part_size == 0) return 2;

    auto store = std::make_shared<CloudCredentialsStore>();
    {
        const std::string saved = ReadWhole(state_path);
        BencodedDict cloud(ByteVector(saved.data(), saved.size()));
        store->Load(cloud);
    }

    RefreshCachedClocks();
    auto workers = std::make_shared<WorkerPool>(2);
    auto context = std::make_shared<RunContext>();
    context->worker_pool = workers;
    context->connection_pool = std::make_shared<ConnectionPool>();
    context->connection_pool->Enable(true);
    context->network_thread = std::make_shared<NetworkThread>(std::make_shared<DnsResolver>());
    context->network_thread->Start();
    auto pool = std::make_shared<HttpConnectionPool>(context, [] { return false; });

    CloudServices services;
    services.credentials = store;
    services.pool = pool;
    RegisterCloudStores(services);

    std::shared_ptr<SyncHandle> handle = CreateSyncHandle(path, kEntryFile);
    if (!handle->Open(kOpenReadWriteCreate, true, 0, 0, false)) {
        return Fail("open", handle->GetLastError());
    }
    int32_t error = 0;
    if (!handle->BeginUpload(content.size(), part_size, false, temp_path, &error)) {
        return Fail("begin upload", error);
    }
    if (!SaveState(*store, state_path)) return Fail("save", errno);
    for (uint64_t number = 1; number <= parts; ++number) {
        const uint64_t offset = (number - 1) * part_size;
        if (offset >= content.size()) break;
        const uint64_t length = std::min<uint64_t>(part_size, content.size() - offset);
        IoStatus status;
        if (handle->WriteAt(content.data() + offset, static_cast<uint32_t>(length), offset,
                            &status) != length) {
            return Fail("part", status.error);
        }
        if (!SaveState(*store, state_path)) return Fail("save", errno);
    }
    std::printf("written %llu\n", static_cast<unsigned long long>(parts));
    std::fflush(stdout);
    // Killed here, mid-upload: nothing is closed, completed or cleaned up.
    for (;;) pause();
}
