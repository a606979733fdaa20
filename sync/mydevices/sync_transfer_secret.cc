/*
 * Passes one secret between two devices that share a temporary secret, with the role decided by
 * whether SendSecret stored a non-empty text. On the sending side OnPeerFound dials the device,
 * OnPeerConnected sends the message and OnPeerMessage ends the exchange when the answer comes. On
 * the receiving side OnIncomingConnection takes the stream, and OnPeerMessage hands the secret to
 * the delegate and answers. Both sides meet in Finish, which drops the connection and then tells
 * the delegate. The members connection_, exchange_peer_, sent_ and disconnected_ decide which
 * callbacks still count.
 */
#include "sync/mydevices/sync_transfer_secret.h"

#include <utility>

#include "sync/core/core_lock.h"
#include "sync/discovery/peers_policy.h"
#include "sync/discovery/tunnelled_socket.h"
#include "sync/keys/folder_key.h"
#include "sync/keys/sync_secret.h"
#include "sync/logging/pnlog.h"
#include "sync/transfer/folder_discovery_link.h"
#include "sync/transfer/folder_peer_discovery.h"
#include "sync/transfer/sync_peer.h"
#include "sync/util/benc_entity.h"

namespace {

const char kConnectionName[] = "secret transfer";
const char kCommandKey[] = "m";
const char kSecretCommand[] = "secret";
const char kDisconnectCommand[] = "disconnect";
// Same text as the command above but another role: here it is the key that the secret text is
// stored under.
const char kSecretKey[] = "secret";
const char kDataKey[] = "data";

// The exact bytes of a string value; empty when absent or of another type.
std::string StringOf(const BencodedDict& message, const char* key) {
    uint64_t length = 0;
    const char* bytes = message.GetString(key, &length);
    // Built from the reported length, so a value with zero bytes inside is kept whole.
    return bytes != nullptr ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

}  // namespace

SyncTransferSecret::ShareDiscovery SyncTransferSecret::CoreShareDiscovery(
    std::shared_ptr<RunContext> context, std::shared_ptr<DataPipeThreadConfig> config,
    const PeerID& own_peer) {
    // The callable holds its own references to context and config and a copy of the peer id, so it
    // can run after this function has returned, and more than once.
    return [context = std::move(context), config = std::move(config), own_peer](
               const std::shared_ptr<FolderKey>& key,
               SyncDiscoveryCallback* callback) -> std::shared_ptr<FolderPeerDiscovery> {
        // A key that already has a peer id keeps it; own_peer only fills an unset one.
        if (key && !key->GetPeerId().IsSet()) key->SetPeerId(own_peer);
        return FolderDiscoveryLink::Create(context, config, key, callback,
                                           std::make_shared<PeersPolicy>());
    };
}

std::shared_ptr<SyncTransferSecret> SyncTransferSecret::Create(
    const ShareDiscovery& share, const std::string& temporary_secret,
    SyncTransferSecretDelegate* delegate) {
    std::shared_ptr<FolderKey> key = FolderKey::CreateFromSecret(temporary_secret);
    SOFT_ASSERT(key != nullptr);
    if (!key) return nullptr;
    // Put under a shared_ptr before the discovery is made: share() gets the transfer as a raw
    // pointer, and the callbacks take their owning reference from weak_from_this.
    auto transfer = std::make_shared<SyncTransferSecret>(std::move(key), delegate);
    CoreLock lock;
    // With an empty share the transfer exists without a discovery, and OnPeerFound then dials
    // nobody.
    if (share) transfer->discovery_ = share(transfer->key_, transfer.get());
    return transfer;
}

std::shared_ptr<SyncTransferSecret> SyncTransferSecret::CreateWithNewSecret(
    const ShareDiscovery& share, SyncTransferSecretDelegate* delegate) {
    return Create(share, SyncSecret::GenerateA(), delegate);
}

SyncTransferSecret::SyncTransferSecret(std::shared_ptr<FolderKey> key,
                                       SyncTransferSecretDelegate* delegate)
    : key_(std::move(key)), delegate_(delegate) {}

SyncTransferSecret::~SyncTransferSecret() {
    // Closed first, while the discovery that a dialled connection was opened through still exists.
    if (connection_) connection_->Close();
    // The discovery calls back into the transfer until it is gone.
    discovery_.reset();
}

int32_t SyncTransferSecret::SendSecret(const std::string& secret, const std::string& data) {
    DebugLog(LOG_MYDEVICES, "Transfer Master Secret: send secret");
    // Nothing is sent here: the texts wait until OnPeerConnected puts them in a message. A
    // non-empty secret also makes this side the sender, so devices found before this call were
    // passed over and are dialled only when discovery reports them again.
    secret_ = secret;
    data_ = data;
    return 0;
}

std::string SyncTransferSecret::GetSecretText() const {
    SOFT_ASSERT(key_ != nullptr);
    std::shared_ptr<SyncSecret> secret = key_ ? key_->GetSecret() : nullptr;
    return secret ? secret->GetSecretText() : std::string();
}

void SyncTransferSecret::OnPeerFound(const PeerID& peer, const SockAddr& address,
                                     TRANSPORT transport, uint32_t version,
                                     const ByteVector& certificate_id, bool encrypted_peer) {
    // Without a secret to send, this side is the receiver and waits to be dialled.
    if (secret_.empty()) return;
    // Every device that holds the temporary secret is found, and each again
    // whenever its tunnels change: the secret goes to the first one only.
    if (connection_ || sent_ || disconnected_ || !discovery_) return;
    DebugLog(LOG_MYDEVICES, "Transfer Master Secret: peer found");
    auto record = std::make_shared<SyncPeer>(nullptr, peer, 0, nullptr);
    record->UpdateConnectionInfo(address, static_cast<int32_t>(transport), version, certificate_id,
                                 encrypted_peer);
    auto connection = std::make_shared<PeerMessageConnection>(record, this, kConnectionName);
    // A failed attempt leaves connection_ and exchange_peer_ untouched, so the next device found,
    // or the same one reported again, can be tried.
    if (!connection->Connect(*discovery_, nullptr)) {
        connection->Close();
        return;
    }
    connection_ = std::move(connection);
    exchange_peer_ = peer;
}

void SyncTransferSecret::OnPeerLost(const PeerID& peer) {
    // Once disconnected_ is set, a later loss is no longer reported to the delegate.
    if (disconnected_) return;
    // Once a device was chosen, only its going away ends the exchange.
    if (exchange_peer_.IsSet() && !(peer == exchange_peer_)) return;
    // Holds the transfer until the method returns, since the delegate may drop the last outside
    // reference inside OnTransferFinished.
    std::shared_ptr<SyncTransferSecret> self = weak_from_this().lock();
    DebugLog(LOG_MYDEVICES, "Transfer Master Secret: peer lost");
    // Set before the delegate is called, so IsDisconnected already answers true inside its
    // callback.
    disconnected_ = true;
    DropConnection();
    if (delegate_ != nullptr) delegate_->OnTransferFinished(this, kPeerLost);
}

void SyncTransferSecret::OnPeerError(const PeerID& peer, const SockAddr& address,
                                     TRANSPORT transport, int32_t code,
                                     const std::string& message) {
    (void)peer;
    (void)address;
    (void)transport;
    (void)code;
    (void)message;
}

void SyncTransferSecret::OnIncomingConnection(const PeerID& peer,
                                              const std::shared_ptr<TunnelledSocket>& stream) {
    if (!stream) return;
    // Only the receiving side takes up a stream, and only its first one: the
    // sender's secret arrives on it.
    if (!secret_.empty() || connection_ || disconnected_) {
        stream->Close();
        return;
    }
    auto record = std::make_shared<SyncPeer>(nullptr, peer, 0, nullptr);
    connection_ = std::make_shared<PeerMessageConnection>(record, this, kConnectionName);
    // Both members are in place before AcceptIncoming, because OnPeerMessage ignores a connection
    // that is not connection_.
    exchange_peer_ = peer;
    // What the stream already holds is read at once and may end the exchange.
    std::shared_ptr<PeerMessageConnection> connection = connection_;
    // The local reference keeps the connection alive through this call, as OnPeerMessage may run
    // inside it and reset connection_.
    connection->AcceptIncoming(stream);
}

void SyncTransferSecret::OnPeerConnected(PeerMessageConnection* connection) {
    // A connection that was dropped no longer counts, and sent_ stops a second send.
    if (connection != connection_.get() || sent_) return;
    BencodedDict message;
    message.SetText(kCommandKey, kSecretCommand);
    message.SetString(kSecretKey, secret_.data(), secret_.size());
    message.SetString(kDataKey, data_.data(), data_.size());
    connection->SendMessage(message);
    // From now on the end of the connection leaves exchange_peer_ set in OnPeerMessage, so if no
    // answer came, the loss of this device is still reported as kPeerLost.
    sent_ = true;
}

void SyncTransferSecret::OnPeerMessage(PeerMessageConnection* connection,
                                       const BencodedDict& message) {
    SOFT_ASSERT(delegate_ != nullptr);
    if (connection != connection_.get()) return;
    // Needed up to Finish at the end: the delegate may release the transfer in OnSecretReceived,
    // and members are still used after it.
    std::shared_ptr<SyncTransferSecret> self = weak_from_this().lock();
    const BencEntity* command_value = message.Find(kCommandKey);
    if (command_value == nullptr || command_value->GetStringBytes() == nullptr) {
        // Also how the end of the connection arrives. A device that got
        // nothing is not held to: the next one found may be chosen.
        DropConnection();
        if (!sent_) exchange_peer_ = PeerID();
        return;
    }
    const std::string command = StringOf(message, kCommandKey);
    DebugLog(LOG_MYDEVICES, "Transfer Master Secret: process request '%s'", command.c_str());
    // Receiving side. For example, m = "secret" with secret = "abc" calls OnSecretReceived with
    // "abc", sends back m = "disconnect" and finishes with 0; the sender gets that answer in the
    // next branch and finishes with 0 too.
    if (command == kSecretCommand) {
        if (delegate_ != nullptr)
            delegate_->OnSecretReceived(this, StringOf(message, kSecretKey),
                                        StringOf(message, kDataKey));
        // The delegate may have let the transfer go and closed it meanwhile.
        if (connection_.get() == connection) {
            BencodedDict end;
            end.SetText(kCommandKey, kDisconnectCommand);
            connection->SendMessage(end);
        }
        disconnected_ = true;
    } else if (command == kDisconnectCommand) {
        disconnected_ = true;
    } else {
        LogMessage(LOG_MYDEVICES, "Transfer Master Secret: incorrect command '%s'",
                   command.c_str());
        SOFT_ASSERT(false);
    }
    // A command of any kind ends the exchange here, an unknown one included.
    Finish(kFinished);
}

void SyncTransferSecret::DropConnection() {
    // Taken out of the member first, so a callback raised by Close finds connection_ null and
    // OnPeerMessage ignores it.
    std::shared_ptr<PeerMessageConnection> connection = std::move(connection_);
    connection_.reset();
    if (connection) connection->Close();
}

void SyncTransferSecret::Finish(int32_t code) {
    // The delegate is told last: HasConnection is already false by then, and no member is used
    // here after the call.
    DropConnection();
    if (delegate_ != nullptr) delegate_->OnTransferFinished(this, code);
}
