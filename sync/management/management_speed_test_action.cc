// "testNetworkSpeed": the agent measures the network between itself and
// another agent the server gave the same secret. The measurement is the
// discovery's speed test, which runs on the core message thread; a job on
// the disk pools only keeps it alive until it ends or is cancelled, and each
// of its status lines goes to the server as a progress reply.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "sync/discovery/net_speed_test.h"
#include "sync/fs/disk_io.h"
#include "sync/keys/folder_key.h"
#include "sync/management/managed_client.h"
#include "sync/management/management_actions.h"

namespace {

// Blocks are allocated whole and those in flight are sent at once: a server
// could otherwise have the agent take gigabytes or hold its thread for days.
constexpr int64_t kMaxPacketSize = 64 << 20;
constexpr int64_t kMaxBufferSize = int64_t{1} << 30;
constexpr int64_t kMaxBlocksInFlight = 4096;
constexpr int64_t kMaxSeconds = 7 * 24 * 3600;

class SpeedTestHolderJob : public ManagementActions::Job {
public:
    SpeedTestHolderJob(const std::shared_ptr<ManagementActions>& handler, std::string token,
                       std::shared_ptr<NetSpeedTest> test, std::weak_ptr<ManagedClient> client,
                       std::weak_ptr<DiskIO> disk, int64_t drive_id)
        : Job(handler, std::move(token)),
          test_(std::move(test)),
          client_(std::move(client)),
          disk_(std::move(disk)),
          drive_id_(drive_id) {}

    void Attach() { connection_ = test_->status.connect(this, &SpeedTestHolderJob::OnStatus); }

    bool Run() override {
        if (completed_.load() || IsCancelled()) return true;
        std::shared_ptr<DiskIO> disk = disk_.lock();
        if (!disk) return true;
        // The worker lets go of the job; it runs again at the drive's next
        // wake-up.
        std::unique_ptr<Worker::Job> self(this);
        if (!disk->QueueJob(std::move(self), drive_id_, false)) return false;
        return false;
    }

    void Complete() override {
        // The last progress reply went out with the test's final line.
        Leave();
    }

private:
    void OnStatus(const std::string& text, bool final) {
        if (final) completed_.store(true);
        std::shared_ptr<ManagedClient> client = client_.lock();
        if (!client) return;
        BencodedDict reply;
        reply.SetText("m", "action");
        reply.SetText("token", GetToken());
        reply.SetText("info", text);
        reply.SetInt("complete", final ? 1 : 0);
        client->SendMessage(reply, false);
    }

    std::shared_ptr<NetSpeedTest> test_;
    std::atomic<bool> completed_{false};
    std::weak_ptr<ManagedClient> client_;
    std::weak_ptr<DiskIO> disk_;
    int64_t drive_id_;
    sigslot::scoped_connection connection_;
};

// The non-negative integer of the key; -1 for a negative one.
int64_t ReadCount(const BencodedDict& request, const char* key) {
    const int64_t value = request.GetInt64(key, 0);
    return value < 0 ? -1 : value;
}

}  // namespace

bool ManagementActions::ActionTestNetSpeed(const std::string& token, const BencodedDict& request) {
    for (const char* key : {"secret", "direction"}) {
        if (request.Find(key) == nullptr) {
            // Built by appending: GCC's release build warns (falsely) on
            // the inlined copy of "'" + std::string(key).
            std::string message = "'";
            message += key;
            message += "' key is missing";
            SendActionReply(token, std::string(), message);
            return false;
        }
    }
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (!client) return false;
    const int64_t duration = ReadCount(request, "duration");
    const int64_t connect_timeout = ReadCount(request, "connectTimeout");
    const int64_t packet_size = ReadCount(request, "packetSize");
    const int64_t buffer_size = ReadCount(request, "bufferSize");
    const int64_t block = packet_size > 0 ? packet_size : 1 << 20;
    const int64_t in_flight = buffer_size > 0 ? buffer_size : 300 << 20;
    if (duration < 0 || connect_timeout < 0 || packet_size < 0 || buffer_size < 0 ||
        packet_size > kMaxPacketSize || buffer_size > kMaxBufferSize ||
        in_flight / block > kMaxBlocksInFlight || duration > kMaxSeconds ||
        connect_timeout > kMaxSeconds) {
        SendActionReply(token, std::string(), "Speed test sizes or times are out of range");
        return false;
    }
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(request.GetText("secret"));
    // Without a key the test would have nothing to find its peer by.
    if (!key) {
        SendActionReply(token, std::string(), "Invalid secret");
        return false;
    }
    std::shared_ptr<NetSpeedTest> test = host_->NewSpeedTest(key, request.GetDict("preferences"));
    std::shared_ptr<DiskIO> disk = disk_.lock();
    if (!test || !disk) {
        SendActionReply(token, std::string(),
                        "can't acquire thread pool, seems like I'm about to shutdown");
        return false;
    }
    test->SetDuration(static_cast<uint64_t>(duration));
    test->direction = static_cast<int>(request.GetInt64("direction", 0));
    if (packet_size != 0) test->packet_size = static_cast<uint64_t>(packet_size);
    if (buffer_size != 0) test->buffer_size = static_cast<uint64_t>(buffer_size);
    if (connect_timeout != 0) test->connect_timeout = static_cast<uint64_t>(connect_timeout);
    auto job = std::make_unique<SpeedTestHolderJob>(shared_from_this(), token, test, client_, disk_,
                                                    drive_id_);
    // A cancel wakes the drive, so that the job's next run comes at once and
    // ends it.
    std::weak_ptr<DiskIO> weak_disk = disk_;
    const int64_t drive = drive_id_;
    running_[token]->on_cancel = [weak_disk, drive] {
        if (std::shared_ptr<DiskIO> pools = weak_disk.lock()) pools->WakeDrive(drive);
    };
    job->Attach();
    test->Start();
    job->SetCompletionQueue(disk->GetCoreCompletionQueue());
    if (!disk->QueueJob(std::move(job), DiskIO::kDatabaseDrive, false)) {
        running_.erase(token);
        return false;
    }
    return true;
}
