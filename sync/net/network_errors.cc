#include "sync/net/network_errors.h"

#include <cerrno>
#include <cstring>

std::string ErrnoToString(int code) {
    char buffer[1024];
    buffer[0] = '\0';
    // The GNU form answers a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    return text != nullptr ? text : "";
}

std::string Network_ErrorText(int code) {
    switch (code) {
        case kErrorNameNotResolved:
            return "Host name could not be resolved";
        case EFBIG:
            return "Message too large";
        case ECONNABORTED:
            return "Connection aborted";
        case ETIMEDOUT:
            return "Connection timed out";
        case kErrorClosedByApplication:
            return "Connection closed";
        default:
            return ErrnoToString(code);
    }
}
