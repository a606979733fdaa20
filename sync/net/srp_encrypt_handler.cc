/*
 * Runs a connection's SRP handshake and then enciphers its application bytes. The connecting
 * side's first Encrypt sends a share request; the accepting side replies with salt and public
 * value, the connecting side with its public value and proof, and the accepting side with its own
 * proof and nonce. Decrypt cuts input into length-prefixed dictionaries, and HandleMessage moves
 * state_ through those steps in order. Data given to Encrypt meanwhile waits in staging_ until
 * Establish sends it. Afterwards each direction is XORed with its own keystream, unless plain mode
 * was chosen. Failures set failed_, after which Encrypt and Decrypt return false.
 */
#include "sync/net/srp_encrypt_handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sync/logging/pnlog.h"
#include "sync/net/folder_encryption_key.h"
#include "sync/net/sync_discovery.h"
#include "sync/settings/sync_error.h"
#include "sync/util/benc_entity.h"
#include "sync/util/digest/hmac256.h"
#include "sync/util/posix/thrsync_posix.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kSource[] = "RevoVezavedIzudora";
// Written once, ahead of the connecting side's first message, and skipped once by the accepting
// side in Decrypt.
constexpr uint8_t kMagic[RevoVezavedIzudora::kMagicPrefixSize] = {'V', 'A', 'N', 'S', 'N', 0};
constexpr char kPlainLabel[] = "plain mode";
// One direction's share of the session key: an AES key followed by the four bytes that start its
// counter.
constexpr size_t kKeyHalf = 20;
// A stream's first batch of keystream; each later one doubles up to
// kKeystreamSize. Most connections of a folder only prove a tunnel or carry
// a few messages, and a full batch for each direction of each of them held
// more memory than the folder itself.
constexpr size_t kFirstKeystreamSize = 4096;

uint32_t ReadBigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The bytes of a string value, or null when the key is missing or not a
// string.
const uint8_t* StringValue(const BencodedDict& dict, const char* key, size_t* length) {
    const BencEntity* value = dict.Find(key);
    // The length is left untouched on failure, so callers start it at 0 and test the pointer.
    if (value == nullptr || !value->IsString()) return nullptr;
    return reinterpret_cast<const uint8_t*>(value->GetStringBytes(length));
}

// The access type an opening message asks for: 0 when it names none, or 4
// (encrypted access), the only one a peer sends. False for anything else: a
// value the exchange does not know must not be taken for the default.
bool AskedType(const BencodedDict& message, int32_t* type) {
    const BencEntity* value = message.Find("type");
    *type = 0;
    if (value == nullptr) return true;
    if (!value->IsInt()) return false;
    // A type of 4 is accepted and a type of 3 refused, while a message without the key gives 0.
    const int64_t asked = value->GetInt64(-1);
    if (asked != 0 && asked != FolderEncryptionKey::kTypeEncrypted) return false;
    *type = static_cast<int32_t>(asked);
    return true;
}

}  // namespace

// The base class is initialized before the members, so it gets its copy of key before the move
// empties it. A null key is replaced by an empty one, because later code uses folder_key_ without
// a null test.
RevoVezavedIzudora::RevoVezavedIzudora(std::shared_ptr<FolderEncryptionKey> key, const PeerID& peer,
                                       bool encrypt_data)
    : EncryptHandler(key, peer), folder_key_(std::move(key)) {
    if (!folder_key_) folder_key_ = std::make_shared<FolderEncryptionKey>();
    mode_ = encrypt_data ? kModeEncrypted : kModePlain;
    Init();
}

// The folder is not known yet: the empty key stands in until OnShareRequest finds the one the peer
// names.
RevoVezavedIzudora::RevoVezavedIzudora(std::shared_ptr<SyncDiscovery> discovery)
    : folder_key_(std::make_shared<FolderEncryptionKey>()), discovery_(std::move(discovery)) {
    Init();
}

RevoVezavedIzudora::~RevoVezavedIzudora() {
    // The session key is wiped here; the session wipes its own secrets.
    std::fill(session_key_.begin(), session_key_.end(), 0);
}

// There is no sink to report through during construction, so a failure is recorded as the error
// and in failed_, and the first Encrypt or Decrypt then returns false.
void RevoVezavedIzudora::Init() {
    if (GetRandomBytes(own_nonce_, kNonceSize) != kNonceSize) {
        // Without fresh nonces two connections could share a keystream.
        failed_ = true;
        SetError(DataPipeError(SE_ENC_SRP_ERROR, kSource, std::string()));
    }
    send_.aes = CreateAes();
    receive_.aes = CreateAes();
    staging_.reserve(2048);
}

// PrepareSession gets its session here and treats null as a failed setup.
std::unique_ptr<SrpSession> RevoVezavedIzudora::MakeSession(SrpRole role) {
    return SrpSession::Create(role);
}

const char* RevoVezavedIzudora::Name() const {
    // The returned pointer refers to this per-thread string, so it is good only until the next
    // call of Name on the same thread. Use it at once, as the log calls do.
    thread_local std::string name;
    // Before the peer named a folder this core shares there is no key to
    // name; "undefined" read as a fault of ours.
    name = folder_key_->GetFolderKey() ? folder_key_->GetName() : std::string("no folder yet");
    return name.c_str();
}

// Ends the handshake for good: the session is dropped and failed_ stays set. The caller still has
// to return false itself.
void RevoVezavedIzudora::FailWith(int32_t code, EncryptHandlerReturnPipe* sink) {
    failed_ = true;
    session_.reset();
    Fail(code, kSource, sink);
}

// Nothing is sent from here; the exchange starts with the connecting side's first Encrypt.
bool RevoVezavedIzudora::Handshake(EncryptHandlerReturnPipe* sink) {
    (void)sink;
    return true;
}

// Returns 1 for a whole message, 0 when more bytes are needed and -1 for input that can never
// become a message. With a length prefix of 5, seven bytes in hand give 0, and nine give a message
// with consumed set to 9.
int RevoVezavedIzudora::ReadMessage(const uint8_t* input, size_t length, BencodedDict* out,
                                    size_t* consumed) {
    if (length < 4) return 0;
    uint32_t size = ReadBigEndian32(input);
    // Tested before waiting for the body, so an oversized prefix is refused at once and
    // pending_input_ does not grow toward it.
    if (size > kMaxMessageSize) return -1;
    // The subtraction cannot wrap, because length is at least 4 here.
    if (length - 4 < size) return 0;
    BencEntity parsed;
    const uint8_t* end = BencEntity::Parse(input + 4, &parsed, input + 4 + size);
    if (end == nullptr || !parsed.IsDict()) return -1;
    *out = std::move(*static_cast<BencodedDict*>(&parsed));
    *consumed = 4 + static_cast<size_t>(size);
    return 1;
}

// A frame is the optional magic, the size as four big-endian bytes and the encoded dictionary,
// handed to the sink in one write. When the message is too large nothing is written and the caller
// must fail the handler.
bool RevoVezavedIzudora::SendMessage(const BencodedDict& message, bool with_magic,
                                     EncryptHandlerReturnPipe* sink) {
    ByteVector encoded = BencEntity::SerializeToByteVector(message);
    if (encoded.size() > kMaxMessageSize) {
        SOFT_ASSERT(encoded.size() <= kMaxMessageSize);
        LogMessage(LOG_NET, "SRPEH[%s]: too large message", Name());
        return false;
    }
    std::vector<uint8_t> frame;
    frame.reserve(kMagicPrefixSize + 4 + encoded.size());
    if (with_magic) frame.insert(frame.end(), kMagic, kMagic + kMagicPrefixSize);
    uint32_t size = static_cast<uint32_t>(encoded.size());
    uint8_t prefix[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                         static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    frame.insert(frame.end(), prefix, prefix + 4);
    frame.insert(frame.end(), encoded.begin(), encoded.end());
    sink->WriteEncrypted(frame.data(), frame.size());
    return true;
}

// True before the connection is established means only that the data was accepted, not that it was
// sent. On the accepting side nothing but staging happens here until the handshake is over.
bool RevoVezavedIzudora::Encrypt(const uint8_t* data, size_t length,
                                 EncryptHandlerReturnPipe* sink) {
    if (failed_) return false;
    if (state_ == STATE_ESTABLISHED) {
        SendApplication(data, length, sink);
        return !failed_;
    }
    // Staged before the request goes out, so the data that triggered the handshake is the first to
    // be sent after it.
    staging_.insert(staging_.end(), data, data + length);
    if (state_ == STATE_BEGIN && GetRole() == kRoleConnecting) {
        BencodedDict request;
        ByteVector share = folder_key_->GetFolderId();
        request.SetString("share", share.data(), share.size());
        request.SetString("nonce", own_nonce_, kNonceSize);
        if (folder_key_->IsEncryptedAccess()) request.SetInt("type", 4);
        // An empty folder id leaves nothing to ask for, so it fails the handler just as a message
        // that cannot be sent does.
        if (share.empty() || !SendMessage(request, true, sink)) {
            LogMessage(LOG_NET, "SRPEH[%s]: bad message (STATE_BEGIN)", Name());
            FailWith(SE_ENC_SRP_ERROR, sink);
            return false;
        }
        state_ = STATE_WAITING_SERVER_PUB;
    }
    return true;
}

// On entry length holds the bytes given, on return the application bytes delivered. False
// therefore also covers an unfinished handshake and is not by itself an error; failed_ tells the
// two apart.
bool RevoVezavedIzudora::Decrypt(const uint8_t* data, size_t* length,
                                 EncryptHandlerReturnPipe* sink) {
    size_t given = *length;
    *length = 0;
    if (failed_) return false;
    if (state_ == STATE_ESTABLISHED) {
        *length = DeliverApplication(data, given, sink);
        return *length != 0;
    }
    // Messages may arrive split or several at once, so input is collected here and start marks how
    // much of it has been used.
    pending_input_.insert(pending_input_.end(), data, data + given);
    size_t start = 0;
    if (GetRole() == kRoleAccepting && state_ == STATE_BEGIN && !magic_dropped_) {
        // The factory has already recognised the magic.
        if (pending_input_.size() < kMagicPrefixSize) return false;
        start = kMagicPrefixSize;
        // Remembered in a flag because state_ can still be STATE_BEGIN on the next call, when the
        // magic is already erased from the buffer.
        magic_dropped_ = true;
    }
    while (state_ != STATE_ESTABLISHED) {
        BencodedDict message;
        size_t consumed = 0;
        int read = ReadMessage(pending_input_.data() + start, pending_input_.size() - start,
                               &message, &consumed);
        if (read == 0) {
            // Drops the handled messages and keeps the partial one for the next call.
            pending_input_.erase(pending_input_.begin(),
                                 pending_input_.begin() + static_cast<ptrdiff_t>(start));
            return false;
        }
        if (read < 0) {
            size_t available = pending_input_.size() - start;
            if (available >= 4 &&
                ReadBigEndian32(pending_input_.data() + start) > kMaxMessageSize) {
                LogMessage(LOG_NET, "SRPEH[%s]: bad msg len %d", Name(),
                           static_cast<int>(ReadBigEndian32(pending_input_.data() + start)));
            } else {
                LogMessage(LOG_NET, "SRPEH[%s]: bad dict", Name());
            }
            // Indexed by state_, so the texts must stay in the order of the state values.
            static const char* const kBadMessage[] = {
                "bad message (STATE_BEGIN)", "bad message (STATE_WAITING_SERVER_PUB)",
                "bad dict (STATE_WAITING_CLIENT_PUB)", "bad message (STATE_WAITING_SERVER_RESP)"};
            return Refuse(SE_NET_STREAM_ERROR, kBadMessage[std::min<int>(state_, 3)], sink);
        }
        start += consumed;
        if (!HandleMessage(message, sink)) return false;
    }
    // Application bytes that came with the last handshake message.
    ByteVector rest(pending_input_.begin() + static_cast<ptrdiff_t>(start), pending_input_.end());
    pending_input_.clear();
    pending_input_.shrink_to_fit();
    if (!rest.empty()) *length = DeliverApplication(rest.data(), rest.size(), sink);
    return *length != 0;
}

// Each handler either sends its answer and advances state_ or refuses. A message that does not fit
// the role and state ends the connection.
bool RevoVezavedIzudora::HandleMessage(const BencodedDict& message,
                                       EncryptHandlerReturnPipe* sink) {
    switch (state_) {
        case STATE_BEGIN:
            if (GetRole() != kRoleAccepting) break;
            return OnShareRequest(message, sink);
        case STATE_WAITING_SERVER_PUB:
            return OnServerPublic(message, sink);
        case STATE_WAITING_CLIENT_PUB:
            return OnClientPublic(message, sink);
        case STATE_WAITING_SERVER_RESP:
            return OnServerResponse(message, sink);
        default:
            break;
    }
    // A connecting side that has sent nothing yet expects no message.
    return Refuse(SE_NET_STREAM_ERROR, "bad message (STATE_BEGIN)", sink);
}

// Returns false in every case so that handlers can return its result directly. Without discovery_
// each refusal is logged; with it, lines are limited separately for each text in what.
bool RevoVezavedIzudora::Refuse(int32_t code, const char* what, EncryptHandlerReturnPipe* sink) {
    // A peer that is refused tries again, over each transport: an accepting
    // side writes the refusal once a minute, with the number left out.
    uint32_t left_out = 0;
    if (!discovery_ ||
        discovery_->refusal_lines().Admit(what, GetCachedSteadySeconds(), &left_out)) {
        if (left_out == 0) {
            LogMessage(LOG_NET, "SRPEH[%s]: %s", Name(), what);
        } else {
            LogMessage(LOG_NET, "SRPEH[%s]: %s (and %u more since the last such line)", Name(),
                       what, left_out);
        }
    }
    FailWith(code, sink);
    return false;
}

// The state moves on only once the message has been written; a message that cannot be sent fails
// the handler and leaves state_ as it was.
bool RevoVezavedIzudora::Send(const BencodedDict& message, HandshakeState next,
                              EncryptHandlerReturnPipe* sink) {
    if (!SendMessage(message, false, sink)) {
        FailWith(SE_ENC_SRP_ERROR, sink);
        return false;
    }
    state_ = next;
    return true;
}

// Both roles use the folder id as the SRP user and the folder key as the password, so only peers
// holding the same key arrive at the same session key. The salt is the accepting side's: made
// fresh there, and taken from its message on the connecting side.
bool RevoVezavedIzudora::PrepareSession(SrpRole role, const uint8_t* salt, size_t salt_length) {
    ByteVector identity = folder_key_->GetFolderId();
    ByteVector password = folder_key_->GetKeyBytes();
    const SrpGroup* group = GetSrpGroup(kSrpGroupIndex);
    ++sessions_made_;
    session_ = MakeSession(role);
    // The chain stops at the first failing step. An empty password counts as failure, so a folder
    // key without key bytes cannot complete a handshake.
    bool ready = !password.empty() && group != nullptr && session_ &&
                 session_->SetUser(identity.data(), identity.size()) == 0 &&
                 session_->SetParams(group->modulus, group->modulus_length, group->generator,
                                     group->generator_length, salt, salt_length) == 0 &&
                 session_->SetPassword(password.data(), password.size()) == 0;
    std::fill(password.begin(), password.end(), 0);
    return ready;
}

// Sets the state before sending, so later Encrypt calls go straight to SendApplication. Swapping
// the staged bytes into a local also releases staging_'s memory once they are sent.
bool RevoVezavedIzudora::Establish(EncryptHandlerReturnPipe* sink) {
    session_.reset();
    state_ = STATE_ESTABLISHED;
    if (!staging_.empty()) {
        std::vector<uint8_t> kept;
        kept.swap(staging_);
        SendApplication(kept.data(), kept.size(), sink);
    }
    return !failed_;
}

bool RevoVezavedIzudora::OnShareRequest(const BencodedDict& message,
                                        EncryptHandlerReturnPipe* sink) {
    int32_t type = 0;
    if (!AskedType(message, &type))
        return Refuse(SE_NET_STREAM_ERROR, "bad type (STATE_BEGIN)", sink);
    size_t share_length = 0;
    const uint8_t* share = StringValue(message, "share", &share_length);
    std::shared_ptr<EncryptionKey> found;
    if (share != nullptr && discovery_) {
        // The type is checked before this lookup because it is part of what selects the key.
        found = FolderEncryptionKey::CreateForShareId(*discovery_, ByteVector(share, share_length),
                                                      type);
    }
    // The cast gives null both when no key was found and when the key is of another class, so one
    // test refuses both.
    auto key = std::dynamic_pointer_cast<FolderEncryptionKey>(found);
    if (!key) return Refuse(SE_ENC_SRP_ERROR, "bad shareID (STATE_BEGIN)", sink);
    size_t nonce_length = 0;
    const uint8_t* nonce = StringValue(message, "nonce", &nonce_length);
    if (nonce == nullptr || nonce_length != kNonceSize) {
        return Refuse(SE_NET_STREAM_ERROR, "bad nonce (STATE_BEGIN)", sink);
    }
    // From here the handler works for the folder the peer named; the base class must be given the
    // same key.
    folder_key_ = key;
    SetKey(key);
    // The peer's nonce belongs to the stream it sends, which is this side's receiving stream. It
    // has to be in place before PlainModeProof runs in OnClientPublic.
    std::memcpy(receive_.nonce, nonce, kNonceSize);
    uint8_t salt[kSaltSize];
    if (GetRandomBytes(salt, kSaltSize) != kSaltSize ||
        !PrepareSession(SrpRole::kServer, salt, kSaltSize)) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP error (STATE_BEGIN)", sink);
    }
    std::vector<uint8_t> server_public;
    if (session_->GeneratePublic(&server_public) != 0) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP pub failed (STATE_BEGIN)", sink);
    }
    BencodedDict reply;
    reply.SetString("salt", salt, kSaltSize);
    reply.SetString("pub", server_public.data(), server_public.size());
    if (folder_key_->IsEncryptedAccess()) reply.SetInt("type", 4);
    return Send(reply, STATE_WAITING_CLIENT_PUB, sink);
}

// Handles the salt and public value on the connecting side. The session key is computed before the
// proof, because the proof shows knowledge of that key. The accepting side's nonce is not here
// yet; that works since Refill reads a nonce only when it makes keystream, and none is made before
// Establish.
bool RevoVezavedIzudora::OnServerPublic(const BencodedDict& message,
                                        EncryptHandlerReturnPipe* sink) {
    int32_t type = 0;
    if (!AskedType(message, &type))
        return Refuse(SE_NET_STREAM_ERROR, "bad type (STATE_WAITING_SERVER_PUB)", sink);
    folder_key_->SetEffectiveAccessType(type);
    size_t salt_length = 0;
    size_t public_length = 0;
    const uint8_t* salt = StringValue(message, "salt", &salt_length);
    const uint8_t* server_public = StringValue(message, "pub", &public_length);
    if (salt == nullptr || server_public == nullptr) {
        return Refuse(SE_NET_STREAM_ERROR, "bad message (STATE_WAITING_SERVER_PUB)", sink);
    }
    if (!PrepareSession(SrpRole::kClient, salt, salt_length)) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP error (STATE_WAITING_SERVER_PUB)", sink);
    }
    std::vector<uint8_t> client_public;
    if (session_->GeneratePublic(&client_public) != 0) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP pub failed (STATE_WAITING_SERVER_PUB)", sink);
    }
    if (session_->ComputeKey(&session_key_, server_public, public_length) != 0 ||
        session_key_.size() != kSrpKeyLength) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP compute key failed (STATE_WAITING_SERVER_PUB)", sink);
    }
    std::vector<uint8_t> proof;
    if (!SetStreamKeys(session_key_) || session_->Respond(&proof) != 0) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP error (STATE_WAITING_SERVER_PUB)", sink);
    }
    BencodedDict answer;
    answer.SetString("pub", client_public.data(), client_public.size());
    answer.SetString("resp", proof.data(), proof.size());
    // The connecting side alone asks for plain mode, with a MAC under the new session key, so this
    // has to come after ComputeKey.
    if (mode_ == kModePlain) answer.SetByteVector("plain", PlainModeProof());
    return Send(answer, STATE_WAITING_SERVER_RESP, sink);
}

bool RevoVezavedIzudora::OnClientPublic(const BencodedDict& message,
                                        EncryptHandlerReturnPipe* sink) {
    size_t public_length = 0;
    size_t proof_length = 0;
    const uint8_t* client_public = StringValue(message, "pub", &public_length);
    const uint8_t* client_proof = StringValue(message, "resp", &proof_length);
    if (client_public == nullptr || client_proof == nullptr) {
        return Refuse(SE_NET_STREAM_ERROR, "bad dict (STATE_WAITING_CLIENT_PUB)", sink);
    }
    if (session_->ComputeKey(&session_key_, client_public, public_length) != 0 ||
        session_key_.size() != kSrpKeyLength || !SetStreamKeys(session_key_)) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP compute key failed (STATE_WAITING_CLIENT_PUB)", sink);
    }
    // The client's proof is checked before this side's own proof is made, so a peer without the
    // folder key gets no answer to test guesses against.
    if (session_->Verify(client_proof, proof_length) != 0) {
        return Refuse(SE_ENC_SRP_ERROR, "failed to verify client hash (STATE_WAITING_CLIENT_PUB)",
                      sink);
    }
    std::vector<uint8_t> proof;
    if (session_->Respond(&proof) != 0) {
        return Refuse(SE_ENC_SRP_ERROR, "SRP error (STATE_WAITING_CLIENT_PUB)", sink);
    }
    // Plain mode only on the word of a holder of the session key: a MAC that
    // does not match leaves the connection encrypted.
    size_t plain_length = 0;
    const uint8_t* plain = StringValue(message, "plain", &plain_length);
    ByteVector expected = PlainModeProof();
    // The length is compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // buffers. Its running time does not depend on where they differ.
    mode_ = plain != nullptr && plain_length == expected.size() &&
                    CRYPTO_memcmp(plain, expected.data(), expected.size()) == 0
                ? kModePlain
                : kModeEncrypted;
    BencodedDict answer;
    answer.SetString("resp", proof.data(), proof.size());
    answer.SetString("nonce", own_nonce_, kNonceSize);
    // The answer must go out before Establish sends the staged bytes, since the peer reads this
    // message before any application data.
    return Send(answer, STATE_ESTABLISHED, sink) && Establish(sink);
}

// The last step on the connecting side. The nonce's length is checked before the fixed-size copy,
// and the proof before anything is delivered or any staged data is sent.
bool RevoVezavedIzudora::OnServerResponse(const BencodedDict& message,
                                          EncryptHandlerReturnPipe* sink) {
    size_t proof_length = 0;
    size_t nonce_length = 0;
    const uint8_t* server_proof = StringValue(message, "resp", &proof_length);
    const uint8_t* nonce = StringValue(message, "nonce", &nonce_length);
    if (server_proof == nullptr || nonce == nullptr || nonce_length != kNonceSize) {
        return Refuse(SE_NET_STREAM_ERROR, "bad message (STATE_WAITING_SERVER_RESP)", sink);
    }
    if (session_->Verify(server_proof, proof_length) != 0) {
        return Refuse(SE_ENC_SRP_ERROR, "failed to verify server hash (STATE_WAITING_SERVER_RESP)",
                      sink);
    }
    std::memcpy(receive_.nonce, nonce, kNonceSize);
    return Establish(sink);
}

// The connecting side sends with bytes 0 to 19 of the session key and receives with the next 20;
// the accepting side takes them the other way round, so each sender's half is its peer's receiving
// half. The length check comes first because both halves are read at fixed places.
bool RevoVezavedIzudora::SetStreamKeys(const std::vector<uint8_t>& session_key) {
    if (session_key.size() != kSrpKeyLength) return false;
    bool connecting = GetRole() == kRoleConnecting;
    const uint8_t* outgoing = session_key.data() + (connecting ? 0 : kKeyHalf);
    const uint8_t* incoming = session_key.data() + (connecting ? kKeyHalf : 0);
    std::memcpy(send_.nonce, own_nonce_, kNonceSize);
    send_.offset = ReadBigEndian32(outgoing + kAesKeySize);
    receive_.offset = ReadBigEndian32(incoming + kAesKeySize);
    // Whatever keystream the old keys made is spent.
    send_.position = send_.keystream.size();
    receive_.position = receive_.keystream.size();
    return send_.aes && receive_.aes && send_.aes->SetKey(outgoing) &&
           receive_.aes->SetKey(incoming);
}

// Both sides must hash the same bytes: the label without its closing zero, then the connecting
// side's nonce. That is own_nonce_ on one side and the received nonce on the other.
ByteVector RevoVezavedIzudora::PlainModeProof() const {
    HMAC256 mac(ByteVector(session_key_.data(), session_key_.size()));
    mac.Update(kPlainLabel, sizeof(kPlainLabel) - 1);
    // Bound to the connecting side's nonce, so a proof cannot be replayed
    // into another connection.
    const uint8_t* connecting_nonce = GetRole() == kRoleConnecting ? own_nonce_ : receive_.nonce;
    mac.Update(connecting_nonce, kNonceSize);
    return mac.Final();
}

// Builds the counter blocks in the keystream buffer and encrypts them in place. Batches grow from
// 4096 bytes by doubling, so quiet streams stay small and busy ones need fewer refills.
bool RevoVezavedIzudora::Refill(Stream& stream) {
    // The counter runs on from the last batch whatever the batch sizes, so
    // the stream is the same one.
    const size_t size = stream.keystream.empty()
                            ? kFirstKeystreamSize
                            : std::min(stream.keystream.size() * 2, kKeystreamSize);
    stream.keystream.resize(size);
    uint8_t* out = stream.keystream.data();
    uint64_t first = 0;
    // Reads the first eight nonce bytes as a little-endian number; the loop below writes each
    // counter back in the same byte order.
    for (int b = 7; b >= 0; --b) first = first << 8 | stream.nonce[b];
    for (size_t i = 0; i < size / kAesBlockSize; ++i) {
        // The offset counts bytes, so it rises by 16 for each block. From offset 100, a batch of
        // 4096 bytes uses 100 to 4180, and the next starts at 4196. Both peers must step it alike
        // or everything after the first difference decrypts wrongly.
        uint64_t counter = first ^ (stream.offset + 16 * static_cast<uint64_t>(i));
        uint8_t* block = out + i * kAesBlockSize;
        for (int b = 0; b < 8; ++b) block[b] = static_cast<uint8_t>(counter >> (8 * b));
        std::memcpy(block + 8, stream.nonce + 8, 8);
    }
    size_t produced = size;
    if (!stream.aes->EncryptBlock(out, size, out, &produced) || produced != size) return false;
    stream.offset += size;
    stream.position = 0;
    return true;
}

// Enciphers and deciphers alike, since XOR with the same keystream undoes itself. The position
// carries over between calls, so the peers may cut the data differently: 5000 bytes on a fresh
// stream take 4096 from the first batch and 904 from the second.
bool RevoVezavedIzudora::Xor(Stream& stream, const uint8_t* data, size_t length, uint8_t* out) {
    size_t done = 0;
    while (done < length) {
        if (stream.position >= stream.keystream.size() && !Refill(stream)) return false;
        size_t take = std::min(length - done, stream.keystream.size() - stream.position);
        const uint8_t* key = stream.keystream.data() + stream.position;
        size_t i = 0;
        // Works in words of eight bytes, copied with memcpy because the pointers may be unaligned.
        // The loop after it does the rest: 20 bytes are two words and four single bytes.
        for (; i + 8 <= take; i += 8) {
            uint64_t word = 0;
            uint64_t pad = 0;
            std::memcpy(&word, data + done + i, 8);
            std::memcpy(&pad, key + i, 8);
            word ^= pad;
            std::memcpy(out + done + i, &word, 8);
        }
        for (; i < take; ++i) out[done + i] = data[done + i] ^ key[i];
        stream.position += take;
        done += take;
    }
    return true;
}

void RevoVezavedIzudora::SendApplication(const uint8_t* data, size_t length,
                                         EncryptHandlerReturnPipe* sink) {
    if (length == 0) return;
    if (mode_ == kModePlain) {
        sink->WriteEncrypted(data, length);
        return;
    }
    // Cutting the data into pieces keeps output_ from growing past kKeystreamSize on account of a
    // large send. If a later piece fails, the earlier ones have already been written.
    while (length > 0) {
        size_t piece = std::min(length, kKeystreamSize);
        if (output_.size() < piece) output_.resize(piece);
        if (!Xor(send_, data, piece, output_.data())) {
            LogMessage(LOG_NET, "SRPEH[%s]: SRP error (encrypt)", Name());
            FailWith(SE_ENC_SRP_ERROR, sink);
            return;
        }
        sink->WriteEncrypted(output_.data(), piece);
        data += piece;
        length -= piece;
    }
}

// Returns the number of bytes delivered, which Decrypt reports through length. On failure it
// returns 0 and passes nothing to the sink as decrypted data.
size_t RevoVezavedIzudora::DeliverApplication(const uint8_t* data, size_t length,
                                              EncryptHandlerReturnPipe* sink) {
    if (length == 0) return 0;
    if (mode_ == kModePlain) {
        sink->WriteDecrypted(data, length);
        return length;
    }
    // The buffer grows to the largest input seen and is kept for later calls, so most of them need
    // no allocation.
    if (output_.size() < length) output_.resize(length);
    if (!Xor(receive_, data, length, output_.data())) {
        LogMessage(LOG_NET, "SRPEH[%s]: SRP error (decrypt)", Name());
        FailWith(SE_ENC_SRP_ERROR, sink);
        return 0;
    }
    sink->WriteDecrypted(output_.data(), length);
    return length;
}
