// Loopback helpers for tests of encryption handlers on real sockets: a
// listener on 127.0.0.1 and the receiver of a handler's output.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/net/encrypt_handler.h"

// A listening TCP socket on 127.0.0.1 at a port the system picks; -1 on
// failure.
inline int ListenOnLoopback(uint16_t* port, int backlog) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// Bytes for the peer are sent on the descriptor; decrypted bytes are kept
// for the test to read.
struct SocketReturnPipe : EncryptHandlerReturnPipe {
    int fd = -1;
    std::string plain;
    void WriteEncrypted(const uint8_t* data, size_t length) override {
        while (length > 0) {
            ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
            if (sent <= 0) return;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
    }
    void WriteDecrypted(const uint8_t* data, size_t length) override {
        plain.append(reinterpret_cast<const char*>(data), length);
    }
    // The handler's error stays on the handler; the test reads it there.
    void RaiseError() override { ++errors_raised; }
    int errors_raised = 0;
};
