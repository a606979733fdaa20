// The streams a folder's peers open to it, sorted by their first bytes: a
// message stream goes back to the folder, a whole-file stream (an ident and
// a login naming a file of the folder) to the transfer of that file, a piece
// stream to a new peer-wire connection. A stream whose first bytes do not
// tell yet waits for them, closed once it waited too long; a stream of a
// device the folder does not know is closed at once. The folder owns one.
//
// Threads: core message thread (under the core lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/peer_id.h"

class BufferQueue;
class FileTransfer;
class FolderKey;
class FolderTransferStreams;
class SyncPeer;
class TransferSettings;
struct FileVersionId;

// What the incoming streams ask of the folder they come to.
class IncomingStreamsFolder {
public:
    virtual ~IncomingStreamsFolder() = default;
    // The folder's peer with that id; empty when none.
    virtual std::shared_ptr<SyncPeer> FindStreamPeer(const PeerID& id) const = 0;
    // The folder's messages with the peer run over the stream.
    virtual void AcceptMessageStream(const std::shared_ptr<SyncPeer>& peer,
                                     const std::shared_ptr<TunnelledSocket>& stream) = 0;
    // Null when the folder's key is that of the share.
    virtual const FolderKey* GetStreamKey() const = 0;
    // Why the folder serves no file now (its state, its files controller);
    // null when it may.
    virtual const char* WhyNoFileService() const = 0;
    // The transfer of the file a login names by its path and version; null
    // when the folder has no such version.
    virtual std::shared_ptr<FileTransfer> LoadTransferForLogin(const std::string& path,
                                                               const FileVersionId& version,
                                                               uint32_t peer_version) = 0;
    virtual std::shared_ptr<TransferSettings> GetStreamSettings() const = 0;
    virtual std::string GetStreamsLogName() const = 0;
};

class IncomingStreams {
public:
    // A stream that has not said what it is within this time is closed.
    static constexpr int64_t kIdentTimeoutSeconds = 30;
    // The longest whole-file login read from a stream that opens with it.
    static constexpr uint32_t kMaxDirectLoginBytes = 1u << 20;

    explicit IncomingStreams(IncomingStreamsFolder& folder);
    IncomingStreams(const IncomingStreams&) = delete;
    IncomingStreams& operator=(const IncomingStreams&) = delete;
    ~IncomingStreams();

    // A stream the peer opened.
    void OnIncomingConnection(const PeerID& peer, const std::shared_ptr<TunnelledSocket>& stream);
    // Closes the streams that waited for their ident too long (by the cached
    // steady clock).
    void ExpirePending();
    // Closes every waiting stream.
    void ClosePending();
    size_t GetPendingCount() const { return pending_.size(); }
    // The hand-over of whole-file and piece streams; the null one refuses.
    void SetTransferStreams(std::shared_ptr<FolderTransferStreams> streams);

private:
    enum class StreamKind { kUndecided, kMessages, kDirect, kPieces };
    struct PendingStream {
        PeerID peer;
        std::shared_ptr<TunnelledSocket> stream;
        int64_t since = 0;
    };
    // Waiting streams report here.
    class PendingListener : public TunnelledSocket::Listener {
    public:
        explicit PendingListener(IncomingStreams& owner) : owner_(owner) {}
        void OnDataReceived(TunnelledSocket* stream) override { owner_.OnPendingChanged(stream); }
        void OnStateChanged(TunnelledSocket* stream) override { owner_.OnPendingChanged(stream); }

    private:
        IncomingStreams& owner_;
    };

    static StreamKind Classify(const BufferQueue& queue, uint32_t* login_length);
    // Sorts a stream once its first bytes tell what it is; keeps it waiting
    // (with a time-out) while they do not yet.
    void Sort(const PeerID& peer, const std::shared_ptr<TunnelledSocket>& stream);
    void OnPendingChanged(TunnelledSocket* stream);
    void AcceptDirectLogin(const std::shared_ptr<TunnelledSocket>& stream);

    IncomingStreamsFolder& folder_;
    std::shared_ptr<FolderTransferStreams> transfer_streams_;
    std::vector<PendingStream> pending_;
    PendingListener pending_listener_{*this};
};
