// The SRP connection encryption: two devices that hold the same folder
// secret prove it to each other with an SRP-6a exchange of four bencoded
// messages, then (unless the connection is in plain mode) encrypt the stream
// with AES-128 in counter mode, keyed from the exchange's session key.
// Neither side sends the secret or anything it could be read from.
//
// Wire form of a handshake message: the connecting side's first one starts
// with "VANSN" and a zero byte; then a 4-byte big-endian length L (at most
// 1,024) and a bencoded dictionary of L bytes.
//   1  connecting -> accepting: "share" (folder id), "nonce" (16 bytes),
//      "type" 4 when the sender's secret grants only encrypted access
//   2  accepting -> connecting: "salt" (16 bytes), "pub" (B), "type" as above
//   3  connecting -> accepting: "pub" (A), "resp" (M1), and in plain mode
//      "plain": a MAC of the session key, so that plain mode is decided only
//      from what a holder of the key sent
//   4  accepting -> connecting: "resp" (M2), "nonce" (16 bytes)
// Session key K (40 bytes): 0-15 the AES key and 16-19 the big-endian start
// offset of the connecting -> accepting direction, 20-35 and 36-39 those of
// the other one; each direction's counter blocks come from its sender's
// nonce.
//
// The handshake runs inside Encrypt and Decrypt; Handshake answers true at
// once, and plaintext given before the session is ready is kept and sent,
// in order, once it is. A failure is final: nothing after it is read, and no
// second SRP session is ever made.
//
// Threads: one handler is driven by one thread at a time (its pipe's
// worker). SRP sessions share nothing but their own guarded group table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sync/crypto/aes.h"
#include "sync/net/encrypt_handler.h"
#include "sync/net/srp_session.h"
#include "sync/util/byte_vector.h"

class BencodedDict;
class FolderEncryptionKey;
class SyncDiscovery;

class RevoVezavedIzudora : public EncryptHandler {
public:
    enum HandshakeState : int32_t {
        STATE_BEGIN = 0,
        STATE_WAITING_SERVER_PUB = 1,
        STATE_WAITING_CLIENT_PUB = 2,
        STATE_WAITING_SERVER_RESP = 3,
        STATE_ESTABLISHED = 4,
    };
    enum Mode : int32_t { kModeUndecided = 0, kModeEncrypted = 1, kModePlain = 2 };

    static constexpr size_t kNonceSize = 16;
    static constexpr size_t kSaltSize = 16;
    static constexpr size_t kMaxMessageSize = 1024;
    // The largest batch of keystream a direction computes at once.
    static constexpr size_t kKeystreamSize = 65536;
    static constexpr size_t kMagicPrefixSize = 6;

    // The connecting side: plain mode when `encrypt_data` is false.
    RevoVezavedIzudora(std::shared_ptr<FolderEncryptionKey> key, const PeerID& peer,
                       bool encrypt_data);
    // The accepting side: the folder is found through `discovery` once the
    // peer names it.
    explicit RevoVezavedIzudora(std::shared_ptr<SyncDiscovery> discovery);
    ~RevoVezavedIzudora() override;

    const char* GetProtocolName() const override { return "SRP"; }
    bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) override;
    bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) override;
    bool Handshake(EncryptHandlerReturnPipe* sink) override;
    bool IsHandshakeOver() const override { return state_ == STATE_ESTABLISHED; }

    HandshakeState GetState() const { return state_; }
    Mode GetMode() const { return mode_; }
    // Keystream bytes held for both directions: none before the first byte
    // is encrypted or decrypted, and the batches grow with the traffic.
    size_t GetKeystreamBytes() const { return send_.keystream.size() + receive_.keystream.size(); }
    // Sessions made so far; never more than one.
    int GetSessionCount() const { return sessions_made_; }

    // Reads one framed handshake message from the front of `input`:
    // 1 complete (the dictionary in `out`, its frame length in `consumed`),
    // 0 more bytes needed, -1 unreadable (too long or not a dictionary).
    static int ReadMessage(const uint8_t* input, size_t length, BencodedDict* out,
                           size_t* consumed);

protected:
    // The SRP session of the exchange; a hook for tests.
    virtual std::unique_ptr<SrpSession> MakeSession(SrpRole role);

private:
    // The keystream of one direction.
    struct Stream {
        std::unique_ptr<BaseAes> aes;
        uint8_t nonce[kNonceSize] = {};
        uint64_t offset = 0;
        // Made on first use; its size is the size of the current batch.
        std::vector<uint8_t> keystream;
        size_t position = 0;
    };

    void Init();
    const char* Name() const;
    bool SendMessage(const BencodedDict& message, bool with_magic, EncryptHandlerReturnPipe* sink);
    void FailWith(int32_t code, EncryptHandlerReturnPipe* sink);
    // One complete message for the current state; false after a failure.
    bool HandleMessage(const BencodedDict& message, EncryptHandlerReturnPipe* sink);
    // Logs "SRPEH[<key>]: <what>" and fails with `code`; false.
    bool Refuse(int32_t code, const char* what, EncryptHandlerReturnPipe* sink);
    bool Send(const BencodedDict& message, HandshakeState next, EncryptHandlerReturnPipe* sink);
    // Makes the SRP session with the folder id, the key bytes and the salt.
    bool PrepareSession(SrpRole role, const uint8_t* salt, size_t salt_length);
    // Ready: the kept plaintext goes out.
    bool Establish(EncryptHandlerReturnPipe* sink);
    bool OnShareRequest(const BencodedDict& message, EncryptHandlerReturnPipe* sink);
    bool OnServerPublic(const BencodedDict& message, EncryptHandlerReturnPipe* sink);
    bool OnClientPublic(const BencodedDict& message, EncryptHandlerReturnPipe* sink);
    bool OnServerResponse(const BencodedDict& message, EncryptHandlerReturnPipe* sink);
    // Keys both directions from K; `connecting` tells which half is ours.
    bool SetStreamKeys(const std::vector<uint8_t>& session_key);
    ByteVector PlainModeProof() const;
    void SendApplication(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink);
    size_t DeliverApplication(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink);
    bool Xor(Stream& stream, const uint8_t* data, size_t length, uint8_t* out);
    bool Refill(Stream& stream);

    std::shared_ptr<FolderEncryptionKey> folder_key_;
    std::shared_ptr<SyncDiscovery> discovery_;
    HandshakeState state_ = STATE_BEGIN;
    Mode mode_ = kModeUndecided;
    bool failed_ = false;
    bool magic_dropped_ = false;
    int sessions_made_ = 0;
    uint8_t own_nonce_[kNonceSize] = {};
    Stream send_;
    Stream receive_;
    std::vector<uint8_t> session_key_;
    std::unique_ptr<SrpSession> session_;
    // Plaintext kept until the session is ready.
    std::vector<uint8_t> staging_;
    std::vector<uint8_t> output_;
    ByteVector pending_input_;
};
