// The base of connection-encryption layers and the sink of their output.
//
// A handler is a pure transformer between a connection's upper layers and the
// network: plaintext comes in through Encrypt, received bytes through
// Decrypt, and whatever the handler produces (bytes for the peer, plaintext
// for the layers above, the news that it failed) leaves through the
// EncryptHandlerReturnPipe the caller passes on every call. It never touches
// sockets or threads itself.
//
// Roles: 0 this side opened the connection (TLS or SRP client), 1 this side
// accepted it (server). The factories set it right after construction.
//
// Threads: a handler belongs to the thread that services its connection (an
// encryption pipe's worker, the web server's connection thread) and is not
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/keys/peer_id.h"
#include "sync/net/data_pipe.h"

class EncryptionKey;

class EncryptHandlerReturnPipe {
public:
    virtual ~EncryptHandlerReturnPipe() = default;
    // Bytes for the peer, in order.
    virtual void WriteEncrypted(const uint8_t* data, size_t length) = 0;
    // Plaintext for the layers above, in order.
    virtual void WriteDecrypted(const uint8_t* data, size_t length) = 0;
    // The handler has recorded an error; the implementer reads it with the
    // handler's GetError.
    virtual void RaiseError() = 0;
    // Room for up to `length` bytes of output written in place, then passed
    // on with the matching Commit call (the first bytes, in order, as a
    // Write call would); null when the sink has none, and the handler
    // writes through its own buffer instead.
    virtual uint8_t* ReserveEncrypted(size_t length) {
        (void)length;
        return nullptr;
    }
    virtual void CommitEncrypted(size_t length) { (void)length; }
    virtual uint8_t* ReserveDecrypted(size_t length) {
        (void)length;
        return nullptr;
    }
    virtual void CommitDecrypted(size_t length) { (void)length; }
};

class EncryptHandler {
public:
    static constexpr int32_t kRoleConnecting = 0;
    static constexpr int32_t kRoleAccepting = 1;

    // An empty folder key of type 0 and an unset peer.
    EncryptHandler();
    EncryptHandler(std::shared_ptr<EncryptionKey> key, const PeerID& peer);
    virtual ~EncryptHandler();
    EncryptHandler(const EncryptHandler&) = delete;
    EncryptHandler& operator=(const EncryptHandler&) = delete;

    // The connection's key type (0, 1 or 4; 4 when the peer was admitted with
    // the encrypted-access form of the folder secret).
    virtual int32_t GetKeyType() const;
    virtual void SetRole(int32_t role) { role_ = role; }
    int32_t GetRole() const { return role_; }

    // "TLS-PSK", "SRP", "TLS" (or the web server's "HTTPS"); a constant.
    virtual const char* GetProtocolName() const = 0;
    // Takes plaintext; ciphertext, possibly none yet, leaves through the
    // sink's WriteEncrypted. Plaintext given before the handshake is done is
    // kept and sent once it is. False when the handler failed.
    virtual bool Encrypt(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* sink) = 0;
    // Takes received bytes. On return `length` is the number of plaintext
    // bytes delivered through the sink's WriteDecrypted during this call.
    // True when plaintext was delivered; false is an error only when GetError
    // says so.
    virtual bool Decrypt(const uint8_t* data, size_t* length, EncryptHandlerReturnPipe* sink) = 0;
    // Advances the handshake; true once application data can be encrypted.
    virtual bool Handshake(EncryptHandlerReturnPipe* sink) = 0;
    // Asked once Handshake has answered true: whether the exchange with the
    // peer is over (the peer proved itself and the keys are agreed). A
    // handler whose Handshake answers true only then keeps this default; one
    // that takes plaintext earlier, to send it once the exchange is over,
    // answers for itself.
    virtual bool IsHandshakeOver() const { return true; }

    // A raised error is sticky: the connection reads it and closes.
    virtual void RaiseError(int32_t code);
    virtual DataPipeError GetError() const { return error_; }

    const std::shared_ptr<EncryptionKey>& GetKey() const { return key_; }
    const PeerID& GetPeer() const { return peer_; }

protected:
    // Records an error with the handler's own source text and tells the sink.
    void Fail(int32_t code, const char* source, EncryptHandlerReturnPipe* sink);
    void SetError(const DataPipeError& error) { error_ = error; }
    void SetKey(std::shared_ptr<EncryptionKey> key);

private:
    std::shared_ptr<EncryptionKey> key_;
    PeerID peer_;
    int32_t role_ = kRoleAccepting;
    DataPipeError error_;
};
