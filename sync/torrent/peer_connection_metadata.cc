// What a peer connection carries besides pieces: the file's metadata in
// 16 KiB blocks (asked of a peer that has it, at most two at a time, and
// served to peers that ask), the list of other devices connected to the
// same file, and the file's entry with the size of its metadata.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "sync/settings/global_settings.h"
#include "sync/torrent/peer_connection.h"
#include "sync/util/benc_entity.h"
#include "sync/util/net/peer_version.h"
#include "sync/util/util_helpers.h"

namespace {

// The peers of a list beyond this many are a random choice.
constexpr size_t kPexListLength = PeerWire::kMaxPexPeers;

}  // namespace

// Passes only when this connection may be the one to ask: the peer is thought to have the
// metadata, the transfer still expects it, the peer gave an extension id, and this connection is
// the chosen source or none is chosen yet. While another connection is the source, nothing is
// asked here.
void PeerConnection::MaybeRequestMetadata() {
    if (closed_ || !torrent_) return;
    if (peer_has_metadata_ && torrent_->IsMetadataExpected() && metadata_ext_id_ != 0 &&
        (metadata_source_ || !torrent_->IsMetadataSourceChosen())) {
        RequestMetadata();
    }
}

// Tops the outstanding requests up to the limit without the checks of MaybeRequestMetadata. With
// one block outstanding, the transfer is asked for at most one more.
void PeerConnection::RequestMetadata() {
    // The size check also keeps the unsigned subtraction below from wrapping round.
    if (closed_ || !torrent_ || metadata_requests_.size() >= kMaxMetadataRequests) return;
    uint64_t blocks[kMaxMetadataRequests] = {};
    const size_t count =
        torrent_->PickMetadataBlocks(blocks, kMaxMetadataRequests - metadata_requests_.size());
    const int64_t size = torrent_->GetMetadataSize();
    const uint64_t total = size > 0 ? PeerWire::MetadataBlockCount(static_cast<uint64_t>(size)) : 0;
    for (size_t i = 0; i < count; ++i) {
        metadata_requests_.push_back(blocks[i]);
        // One clock serves the whole connection, not one for each block, so every request sent
        // restarts the wait that CheckMetadataTimeout measures.
        last_metadata_request_ = GetCachedSteadySeconds();
        LogLine("Requesting metadata %d/%d", static_cast<int32_t>(blocks[i]),
                static_cast<int32_t>(total));
        Send(PeerWire::WriteMetadataMessage(metadata_ext_id_, PeerWire::kMetadataRequest,
                                            static_cast<uint32_t>(blocks[i]), 0, nullptr, 0));
    }
}

void PeerConnection::ReleaseMetadataRequests() {
    std::deque<uint64_t> requests;
    // Swapped out first, so that the connection holds no outstanding requests by the time the
    // transfer hears of the blocks.
    requests.swap(metadata_requests_);
    // Zero means that no wait is running.
    last_metadata_request_ = 0;
    if (!torrent_) return;
    for (uint64_t block : requests) torrent_->CancelMetadataRequest(block);
}

// Answers are matched by block number with the outstanding requests, and only a match is stored.
// Requests from the peer are served from the transfer's loaded metadata or answered with a reject.
void PeerConnection::OnMetadataMessage(const PeerWire::Extension& extension) {
    if (metadata_ext_id_ == 0) {
        LogLine("received metadata message from peer that didn't advertise support");
        return;
    }
    const BencodedDict& dict = extension.dict;
    const int64_t type = dict.GetInt64("msg_type", -1);
    const int64_t block = dict.GetInt64("piece", -1);
    LogLine("Reading msg %d piece %d", static_cast<int32_t>(type), static_cast<int32_t>(block));
    torrent_->TouchActivity();
    const int64_t size = torrent_->GetMetadataSize();
    const int32_t count =
        size > 0 ? static_cast<int32_t>(PeerWire::MetadataBlockCount(static_cast<uint64_t>(size)))
                 : 0;
    auto requested = std::find(metadata_requests_.begin(), metadata_requests_.end(),
                               static_cast<uint64_t>(block));
    // A missing block number reads as -1, which the cast turns into a huge value, so the sign is
    // checked too. The iterator may be erased only when this is true.
    const bool was_requested = block >= 0 && requested != metadata_requests_.end();
    switch (type) {
        case PeerWire::kMetadataReject:
            if (!was_requested) {
                LogLine("Got reject for unrequested metadata %d %d %d/%d",
                        static_cast<int32_t>(type), static_cast<int32_t>(block),
                        static_cast<int32_t>(metadata_requests_.size()), count);
                return;
            }
            metadata_requests_.erase(requested);
            LogLine("Got reject for metadata %d %d/%d", static_cast<int32_t>(type),
                    static_cast<int32_t>(block), count);
            if (metadata_requests_.empty()) last_metadata_request_ = 0;
            // One reject stops MaybeRequestMetadata from asking this peer again, until an accepted
            // block or a file info message sets the flag once more. Another outstanding request
            // stays and may still be answered.
            peer_has_metadata_ = false;
            torrent_->CancelMetadataRequest(static_cast<uint64_t>(block));
            return;
        case PeerWire::kMetadataData: {
            const int64_t total = dict.GetInt64("total_size", -1);
            // Only an explicit zero ends the asking here. A missing total reads as -1 and skips
            // both size checks, leaving the block to be judged by whether it was requested.
            if (total == 0) {
                LogLine("Got zero metadata size. %d/%d", static_cast<int32_t>(block), count);
                peer_has_metadata_ = false;
                ReleaseMetadataRequests();
                return;
            }
            if (total > 0 && !torrent_->OfferMetadataSize(static_cast<uint64_t>(total))) {
                peer_has_metadata_ = false;
                ReleaseMetadataRequests();
                return;
            }
            // An answer that comes after CheckMetadataTimeout gave its block up lands here too,
            // unless the block was asked for again, and gives back whatever else is outstanding.
            if (!was_requested) {
                LogLine("Got unrequested or cancelled metadata! %d %d %d/%d",
                        static_cast<int32_t>(type), static_cast<int32_t>(block),
                        static_cast<int32_t>(metadata_requests_.size()), count);
                peer_has_metadata_ = false;
                ReleaseMetadataRequests();
                return;
            }
            LogLine("Got metadata %d/%d", static_cast<int32_t>(block), count);
            // Taken off the list before the transfer gets the block, so its slot is already free
            // by then.
            metadata_requests_.erase(requested);
            // Each block received restarts the wait for the one still outstanding.
            last_metadata_request_ = metadata_requests_.empty() ? 0 : GetCachedSteadySeconds();
            peer_has_metadata_ = true;
            torrent_->StoreMetadataBlock(static_cast<uint64_t>(block), extension.block,
                                         extension.block_size);
            return;
        }
        case PeerWire::kMetadataRequest: {
            const uint8_t* info = torrent_->GetInfoBytes();
            // A peer that reads nothing gets no more blocks to wait with the
            // rest; one that asks for them on and on is let go.
            const bool held = SendBacklogged();
            // Asked only while held, because the call counts a refusal. Once it lets the peer go,
            // no answer is sent.
            if (held && LetGoOfPeerAskingWhileHeld()) return;
            // The block bound keeps the offset inside the metadata: 40000 bytes make 3 blocks, so
            // block 2 is the last, starting at 32768 with 7232 bytes left.
            if (!held && torrent_->IsMetadataLoaded() && info && block >= 0 && block < count) {
                LogLine("Got request for metadata which I have %d/%d", static_cast<int32_t>(block),
                        count);
                const uint64_t begin = static_cast<uint64_t>(block) * PeerWire::kMetadataBlockSize;
                Send(PeerWire::WriteMetadataMessage(
                    metadata_ext_id_, PeerWire::kMetadataData, static_cast<uint32_t>(block), size,
                    info + begin,
                    PeerWire::MetadataBlockLength(static_cast<uint64_t>(size),
                                                  static_cast<uint64_t>(block))));
                return;
            }
            if (held) {
                LogLine("Refusing metadata while the peer is behind %d/%d",
                        static_cast<int32_t>(block), count);
            } else {
                LogLine("Got request for metadata which I do not have %d %d/%d",
                        static_cast<int32_t>(type), static_cast<int32_t>(block), count);
            }
            // Negative values are raised to 0 for the wire: a request without a block number is
            // refused as block 0, and an unknown size goes out as 0.
            Send(PeerWire::WriteMetadataMessage(metadata_ext_id_, PeerWire::kMetadataReject,
                                                static_cast<uint32_t>(std::max<int64_t>(block, 0)),
                                                std::max<int64_t>(size, 0), nullptr, 0));
            return;
        }
        default:
            return;
    }
}

// Gives up at most one request a call and restarts the wait for the next, so two unanswered
// requests run out one after the other, not together.
void PeerConnection::CheckMetadataTimeout() {
    if (last_metadata_request_ == 0 || !torrent_) return;
    const int64_t now = GetCachedSteadySeconds();
    const int64_t waited = now - last_metadata_request_;
    if (waited < 0) {
        // The clock went back: the wait starts again.
        last_metadata_request_ = now;
        return;
    }
    // A wait of exactly the limit is not yet overdue.
    if (waited <= torrent_->GetPeerDataTimeout() || metadata_requests_.empty()) return;
    const uint64_t oldest = metadata_requests_.front();
    metadata_requests_.pop_front();
    torrent_->CancelMetadataRequest(oldest);
    last_metadata_request_ = metadata_requests_.empty() ? 0 : now;
    // The source role is given up only with the last outstanding request, and the flag is cleared
    // before the transfer chooses again.
    if (metadata_source_ && metadata_requests_.empty()) {
        metadata_source_ = false;
        torrent_->ChooseMetadataPeer(false);
    }
}

void PeerConnection::SendPeers() {
    if (!general_->pex.load() || !PeerVersion::SupportsPeerExchange(peer_.version)) return;
    std::vector<PeerID> peers = torrent_->GetOtherPeerIds(this);
    if (peers.empty()) return;
    if (peers.size() > kPexListLength) {
        // Which devices a peer hears of is left to chance, so that a large
        // swarm spreads instead of every peer learning the same few.
        constexpr uint32_t kModulus = 2147483647u;
        uint32_t seed = static_cast<uint32_t>(std::rand()) % kModulus;
        // A multiplicative generator cannot work from a state of 0, hence the 1.
        std::minstd_rand random(seed == 0 ? 1 : seed);
        for (size_t i = 0; i + 1 < peers.size(); ++i) {
            // Draws from the places not yet settled, the current one included, so every order is
            // equally likely. With 5 peers and i = 1, the draw is 0 to 3 and the swap partner is
            // one of places 1 to 4.
            std::uniform_int_distribution<size_t> draw(0, peers.size() - 1 - i);
            std::swap(peers[i], peers[i + draw(random)]);
        }
        peers.resize(kPexListLength);
    }
    Send(PeerWire::WritePeers(peers));
}

// A list that arrives while peer exchange is off is refused with false, just like one that cannot
// be parsed.
bool PeerConnection::OnPeers(const PeerWire::Message& message) {
    if (!general_->pex.load()) {
        LogLine("got PEX message while it's disabled locally");
        return false;
    }
    std::vector<PeerID> peers;
    if (!PeerWire::ParsePeers(message.data, message.size, &peers)) return false;
    LogLine("Got PEX message with %d peers", static_cast<int32_t>(peers.size()));
    torrent_->OnPexPeers(peer_, peers);
    return true;
}

// Sends nothing before the handshake is done, or when the transfer has no entry to give this peer.
void PeerConnection::SendFileInfo() {
    if (closed_ || !torrent_ || !handshake_done_) return;
    BencodedDict entry;
    if (!torrent_->GetPeerFileEntry(peer_, &entry)) return;
    // An unknown metadata size goes out as 0, which OnFileInfo on the receiving side does not
    // offer to its transfer.
    Send(PeerWire::WriteFileInfo(entry, std::max<int64_t>(torrent_->GetMetadataSize(), 0)));
}

bool PeerConnection::OnFileInfo(const PeerWire::Message& message) {
    BencodedDict entry;
    int64_t info_size = 0;
    if (!PeerWire::ParseFileInfo(message.data, message.size, &entry, &info_size)) return false;
    peer_has_metadata_ = true;
    // The size is settled before the entry is passed on: when the transfer refuses it, the entry
    // never reaches the transfer.
    if (info_size > 0 && !torrent_->OfferMetadataSize(static_cast<uint64_t>(info_size)))
        return false;
    return torrent_->OnFileEntryFromPeer(peer_, entry);
}
