// The base of connection-encryption layers and the receiver of their output.
//
// A handler sits between a socket and the layer above it: received bytes go
// through Decrypt, outgoing bytes through Encrypt; whatever the handler wants
// on the wire or hands upward leaves through an EncryptHandlerReturnPipe.
// A handler belongs to the thread that services its connection and is not
// safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/net/data_pipe.h"

class EncryptHandlerReturnPipe {
public:
    virtual ~EncryptHandlerReturnPipe() = default;
    // Bytes for the peer (an HTTP connection writes them to its socket).
    virtual void SendToPeer(const uint8_t* data, size_t length) = 0;
    // Decrypted bytes for the layer above (an HTTP connection parses them).
    virtual void DeliverPlain(const uint8_t* data, size_t length) = 0;
};

class EncryptHandler {
public:
    EncryptHandler() = default;
    virtual ~EncryptHandler() = default;
    EncryptHandler(const EncryptHandler&) = delete;
    EncryptHandler& operator=(const EncryptHandler&) = delete;

    virtual void SetRole(int32_t role) { role_ = role; }
    int32_t GetRole() const { return role_; }

    virtual const char* GetProtocolName() const = 0;
    // Turns plain bytes into wire bytes sent through `receiver`. False when
    // nothing could be sent; the handler's error then says why.
    virtual bool Encrypt(const uint8_t* data, size_t length,
                         EncryptHandlerReturnPipe* receiver) = 0;
    // Consumes received wire bytes; `length` comes back as the number of plain
    // bytes delivered. False when the handler failed (see GetError).
    virtual bool Decrypt(const uint8_t* data, size_t* length,
                         EncryptHandlerReturnPipe* receiver) = 0;
    // True once the handshake is complete.
    virtual bool Handshake(EncryptHandlerReturnPipe* receiver) = 0;

    // A raised error is sticky: the connection reads it and closes.
    virtual void RaiseError(int32_t code);
    virtual DataPipeError GetError() const { return error_; }

private:
    int32_t role_ = 1;
    DataPipeError error_;
};
