/*
 * Maps socket-layer error codes to log text through one switch, so that the layer's own codes get
 * fixed wording and never reach the system's errno lookup.
 */
#include "sync/net/network_errors.h"

#include <cerrno>
#include <cstring>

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
