// The receiver of an encryption handler's output on a real socket, for
// loopback tests: bytes for the peer are sent on the descriptor, decrypted
// bytes are kept for the test to read.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/net/encrypt_handler.h"

struct SocketReturnPipe : EncryptHandlerReturnPipe {
    int fd = -1;
    std::string plain;
    void SendToPeer(const uint8_t* data, size_t length) override {
        while (length > 0) {
            ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
            if (sent <= 0) return;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
    }
    void DeliverPlain(const uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
};
