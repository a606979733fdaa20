// The whole-file transfer of a small file: the device that holds the file
// reads it whole and sends it, with what the receiver needs to check it, as
// one message on one tunnelled stream; the receiver gathers the message in
// memory, verifies it on a worker thread and hands the file part to the
// files controller, which writes it into place. DirectTorrent speaks the
// first version of the message, DirectTorrent_v2 the second.
//
// Version 1, after the login: M (32 bits), N (32 bits), M bytes of the
// file's metadata, the N bytes of the file. Its size fields limit it to
// files below 4 GiB. Version 2: a 32-bit length L and L bytes of one
// bencoded dictionary {"data": file, "entry": the sender's updated entry
// when it hashed the file itself, "meta": the metadata when it has any}.
//
// What a peer announces is gathered up to its announced length, and no
// further than the folder's direct_torrent_mem_limit; bytes beyond the
// announced length end the transfer. Nothing reaches the folder before the
// whole message is verified.
//
// Threads: the core message thread, except VerifyData and the second
// version's message build, which run on the core's worker pool while a
// file-system reference keeps the transfer alive; they touch only the
// transfer's buffers, metadata and piece table, which the core thread leaves
// alone until their completion runs. The entry copy is the core thread's,
// which reads it at any time (the unwritten bytes, the file's size): the
// workers only read it, and an entry they make waits beside it until their
// completion takes it over on the core thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/tunnelled_socket.h"
#include "sync/torrent/base_torrent_file.h"
#include "sync/torrent/peer_wire_transfer.h"

class DiskBuffer;
class TransferStreamOpener;

// The bytes held by the received payloads of a core's whole-file transfers;
// the folders compare it with their direct_torrent_mem_limit before they
// start more of them. Changed on the core message thread, read anywhere.
class DirectTransferMemory {
public:
    void Add(uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void Subtract(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    uint64_t GetHeld() const { return held_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> held_{0};
};

class DirectTorrent : public BaseTorrentFile, public TunnelledSocket::Listener {
public:
    // File-error kinds of this transfer.
    static constexpr int32_t kErrorConnection = 8;
    static constexpr int32_t kErrorReadFile = 9;
    static constexpr int32_t kErrorData = 10;
    // The first version's header: M and N.
    static constexpr uint64_t kHeaderSize = 8;
    // The first version's size fields hold no more.
    static constexpr uint64_t kMaxV1FileSize = 0xFFFFFFFFull;
    // What a payload may hold beyond its file without room in the bound:
    // the entry and metadata an honest sender adds.
    static constexpr uint64_t kPayloadSlack = 64 * 1024;

    DirectTorrent(std::shared_ptr<TransferSettings> settings,
                  std::shared_ptr<DirectTransferMemory> memory);
    ~DirectTorrent() override;

    // ---- BaseTorrentFile ----
    void OnMetadataLoaded() override;
    void StartLoading() override;
    void Remove(const std::string& reason) override;
    void OnTick() override;
    void LogStatus() override;
    bool WantsConnections() const override { return false; }
    bool CanUnload() override;
    bool IsActive() const override;
    bool ConnectPeer(const PeerWirePeer& peer, TransferStreamOpener& opener) override;
    const ByteVector* GetMemoryBuffer() const override;
    void KillPeers(const std::string& reason) override;
    std::vector<std::shared_ptr<SyncPeer>> GetConnections() const override;
    int32_t GetKind() const override { return kFileTransferDirect; }
    uint64_t GetUnwrittenBytes() const override;

    // A stream a peer opened whose login named this file; false when it was
    // closed already. (A piece connection handed in is refused, as the base
    // does.)
    using BaseTorrentFile::OnIncomingConnection;
    bool OnIncomingConnection(const PeerWirePeer& peer,
                              const std::shared_ptr<TunnelledSocket>& stream);

    // ---- FinishedTransfer ----
    // The post-download job is done with the file: once nothing else holds
    // the transfer, it goes in the next pass of the core thread.
    void ReleaseFromPostDownload() override;

    // ---- TunnelledSocket::Listener ----
    void OnDataReceived(TunnelledSocket* stream) override;
    void OnStateChanged(TunnelledSocket* stream) override;

    // What deletes the transfer once it is removed and unreferenced (the
    // torrent controller's DeleteIfDone); the seeding side calls it when its
    // last stream is gone, the receiving side when its file is written.
    void SetDeleteIfDone(std::function<void(BaseTorrentFile*)> call) {
        delete_if_done_ = std::move(call);
    }

    // ---- what tests and the folder read ----
    uint64_t GetPayloadLength() const { return payload_length_; }
    uint64_t GetMemoryCounted() const { return memory_counted_; }
    size_t GetStreamCount() const { return peers_.size(); }
    const ByteVector& GetSendBuffer() const { return send_buffer_; }

protected:
    struct Connection {
        PeerWirePeer peer;
        std::shared_ptr<TunnelledSocket> stream;
        bool sent = false;
    };

    // The read of the whole file (sender).
    virtual void OnDoneReadingFromFile(int32_t status, const std::shared_ptr<DiskBuffer>& buffer);
    // Checks the received payload; runs on a worker thread.
    virtual void VerifyData();
    // The announced length of the payload once `queue` holds the header;
    // false while it does not. `error` is set when the header is refused.
    virtual bool ReadHeader(BufferQueue& queue, const char** error);
    // What the process-wide counter takes for a complete payload.
    virtual uint64_t CountedMemory() const;
    // Sets what this transfer counts in the process-wide counter.
    void HoldMemory(uint64_t bytes);
    // Drops what a download on the way received, and its count.
    void ReleaseReceived();

    // Sends the message on each stream that has not had it.
    void SendToPeers();
    // Runs `work` on the core's worker pool and `done` on the core message
    // thread, with a file-system reference held from now until `done`.
    void RunOnWorker(std::function<void()> work, std::function<void()> done);
    // Checks each piece of `data` (the file part, entry-sized) against the
    // metadata's piece hashes; false at the first mismatch.
    bool CheckPieces(const SyncFileEntry& entry, const uint8_t* data, uint64_t size);
    // Parses the metadata in `bytes` into the piece table; false, logged,
    // when it is not this entry's.
    bool ParseAndCheckMetadata(const SyncFileEntry& entry, const uint8_t* bytes, size_t size);
    // Tells the folder's traffic meter, while the transfer is not removed.
    void ReportTraffic(uint64_t downloaded, uint64_t uploaded);
    // Records a file error of the kind and ends the streams for `reason`.
    void Fail(int32_t kind, int32_t code, const std::string& reason);
    uint64_t GetMemoryLimit() const;
    uint64_t GetEntrySize() const;
    static uint64_t EntrySize(const SyncFileEntry& entry);

    ByteVector& MutableReceived() { return received_; }
    ByteVector& MutableSendBuffer() { return send_buffer_; }
    void MarkSendReady() { send_ready_ = true; }
    void SetVerifyFailed() { verify_failed_ = true; }
    // The sender's entry the verification checked the file against; the
    // completion makes it the entry copy.
    void SetVerifiedEntry(std::unique_ptr<SyncFileEntry> entry) {
        verified_entry_ = std::move(entry);
    }
    void SetPayloadLength(uint64_t length) { payload_length_ = length; }

private:
    void GatherPayload(TunnelledSocket* stream);
    void OnPayloadComplete();
    void OnFileVerified();
    void Finish();
    void SendLogin(Connection& connection);
    void DropStream(TunnelledSocket* stream);
    void OnLastStreamClosed();
    // Deletes the removed transfer in the next pass when nothing holds it.
    void PostDeleteIfDone();
    // The stream closed before any byte of the answer: the connection ends,
    // reported to the folder as closed but not failed, and no file error
    // is recorded.
    void EndUnanswered(bool broken);
    void PostConnectionChanged(const PeerWirePeer& peer, bool failed, const std::string& reason,
                               bool disconnect);
    Connection* FindConnection(TunnelledSocket* stream);

    std::shared_ptr<DirectTransferMemory> memory_;
    // First version: the metadata's length M; the header is read once
    // `header_read_` is set.
    uint64_t meta_length_ = 0;
    bool header_read_ = false;
    // Receiver: the payload after its header; sender: the file size.
    uint64_t payload_length_ = 0;
    ByteVector received_;
    // Bytes of the stream's queue already counted as downloaded.
    uint64_t counted_ = 0;
    bool payload_complete_ = false;
    // First version: the received payload holds the verified file part.
    bool file_ready_ = false;
    // Sender: the message after the login. Second-version receiver: the
    // file part once verified.
    ByteVector send_buffer_;
    bool send_ready_ = false;
    int64_t last_activity_ = 0;
    // The peer this side downloads from.
    PeerWirePeer peer_;
    bool verify_failed_ = false;
    std::unique_ptr<SyncFileEntry> verified_entry_;
    std::vector<Connection> peers_;
    bool reported_ = false;
    uint64_t memory_counted_ = 0;
    // Closed streams, released at the next tick.
    std::vector<std::shared_ptr<TunnelledSocket>> retired_;
    std::function<void(BaseTorrentFile*)> delete_if_done_;
};

class DirectTorrent_v2 final : public DirectTorrent {
public:
    using DirectTorrent::DirectTorrent;

    bool CanCreateMetadata() override;
    const ByteVector* GetMemoryBuffer() const override;

protected:
    void OnDoneReadingFromFile(int32_t status, const std::shared_ptr<DiskBuffer>& buffer) override;
    void VerifyData() override;
    bool ReadHeader(BufferQueue& queue, const char** error) override;
    uint64_t CountedMemory() const override;

private:
    // Hashes the file when it may and builds the message; worker thread.
    void BuildMessage(const std::shared_ptr<DiskBuffer>& buffer);
    void SendBuilt();

    ByteVector built_;
    // What the build made for SendBuilt to take over: the metadata of a
    // file it hashed, and the entry of a new hash.
    ByteVector built_metadata_;
    std::unique_ptr<SyncFileEntry> built_entry_;
    bool may_create_ = false;
    // The verification kept the file part in the send buffer.
    bool data_kept_ = false;
};
