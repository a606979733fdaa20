// The error codes and texts of the socket layer. Socket errors are errno
// values; the layer's own refusals use ECONNABORTED with a text, and a name
// that does not resolve uses kErrorNameNotResolved.
//
// Threads: any thread.
#pragma once

#include <string>

#include "sync/util/posix/util_posix.h"

// A host name that did not resolve, or resolved to no address.
constexpr int kErrorNameNotResolved = 1;
// The application closed the connection.
constexpr int kErrorClosedByApplication = 0x70000001;

// The text logged for an error that came without one: the layer's own
// wording for its own codes, the system's text for any other.
std::string Network_ErrorText(int code);
