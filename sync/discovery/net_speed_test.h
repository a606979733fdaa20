// Measures the throughput between this device and one other device that
// holds the same folder key. The test runs a discovery of its own for the
// key that makes only third-generation UDP tunnels, waits for the first
// device found, opens one stream through that device's best tunnel (or takes
// the one the other device opens) and streams fixed-size blocks that the
// receiving side acknowledges one by one; the receiving side reports the
// bytes it received every second. Progress and the result are status texts,
// logged and emitted through the status signal with a finished flag.
//
// Each device runs its own test for the key and chooses its direction: 1
// download, 2 upload, 3 both. The side that uploads alone, or with both
// directions the side with the greater device id, opens the stream.
//
// On the stream: a block is `packet_size` bytes, byte 0 = 0, bytes 1-4 its
// index (big-endian), the rest one pseudo-random byte value; an
// acknowledgement is 5 bytes, byte 0 = 1 and the block's index.
//
// Threads: the core message thread only (callbacks, timers and the
// starter's calls). The status signal may be connected from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "sync/discovery/sync_discovery_callback.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/peer_id.h"
#include "sync/util/sigslot.h"

class DiscoverySettings;
class FolderDiscovery;
class FolderKey;
class ThreadTimer;
struct DataPipeThreadConfig;
struct RunContext;

class NetSpeedTest : public SyncDiscoveryCallback, public TunnelledSocket::Listener {
public:
    static constexpr uint64_t kDefaultSeconds = 20;
    static constexpr size_t kHeaderSize = 5;
    // Opens a stream to a device through its best tunnel; false when it
    // could not. The discovery's by default.
    using Opener =
        std::function<bool(const PeerID& peer, const std::shared_ptr<TunnelledSocket>& stream)>;

    NetSpeedTest();
    ~NetSpeedTest() override;
    NetSpeedTest(const NetSpeedTest&) = delete;
    NetSpeedTest& operator=(const NetSpeedTest&) = delete;

    // Set by the starter before Start.
    std::shared_ptr<FolderKey> folder_key;
    std::shared_ptr<RunContext> context;
    std::shared_ptr<DataPipeThreadConfig> config;
    int direction = 0;
    uint64_t packet_size = 1 << 20;
    uint64_t buffer_size = 300 << 20;
    uint64_t connect_timeout = 20;
    // Every status text, with true once the test has finished.
    sigslot::signal<const std::string&, bool> status;

    // Seconds; 0 gives the default 20.
    void SetDuration(uint64_t seconds) { duration_ = seconds == 0 ? kDefaultSeconds : seconds; }
    uint64_t duration() const { return duration_; }
    bool IsDownload() const { return direction == 1 || direction == 3; }
    bool IsUpload() const { return direction == 2 || direction == 3; }
    bool finished() const { return finished_; }
    // Replaces the discovery's opener (tests reach a tunnel directly).
    void SetOpener(Opener opener) { opener_ = std::move(opener); }

    // Makes the discovery, arms the overall time limit and reports the start.
    void Start();

    // SyncDiscoveryCallback.
    void OnPeerFound(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                     uint32_t version, const ByteVector& certificate_id,
                     bool encrypted_peer) override;
    void OnPeerLost(const PeerID& peer) override;
    void OnPeerError(const PeerID& peer, const SockAddr& address, TRANSPORT transport, int32_t code,
                     const std::string& message) override;
    void OnIncomingConnection(const PeerID& peer,
                              const std::shared_ptr<TunnelledSocket>& stream) override;

    // TunnelledSocket::Listener.
    void OnDataReceived(TunnelledSocket* stream) override;
    void OnStateChanged(TunnelledSocket* stream) override;

    // What the second timer does; public for tests that drive time.
    void OnSecond();

    uint64_t outstanding() const { return outstanding_.size(); }
    // The test's own discovery, made by Start.
    FolderDiscovery* discovery() const { return discovery_.get(); }
    uint32_t next_index() const { return next_index_; }

private:
    // On the thread the test runs on: its config's timer list, else the
    // core message thread's.
    void AddTimer(const std::shared_ptr<ThreadTimer>& timer);
    void ReportStatus(const std::string& text);
    void Complete(const std::string& text);
    void StartTransfer();
    void SendBlock();
    void SendAck(const uint8_t header[kHeaderSize]);
    // Handles one message header; false when the test ended on it.
    bool OnMessage(const uint8_t header[kHeaderSize]);

    bool finished_ = false;
    uint64_t duration_ = kDefaultSeconds;
    bool has_peer_ = false;
    PeerID peer_;
    std::unique_ptr<DiscoverySettings> settings_;
    std::unique_ptr<FolderDiscovery> discovery_;
    std::shared_ptr<ThreadTimer> second_timer_;
    std::shared_ptr<ThreadTimer> overall_timer_;
    std::shared_ptr<TunnelledSocket> socket_;
    Opener opener_;
    uint64_t received_ = 0;
    uint32_t next_index_ = 0;
    std::set<uint32_t> outstanding_;
    uint64_t skip_ = 0;
    uint32_t block_seed_ = 0x9E3779B9;
};
