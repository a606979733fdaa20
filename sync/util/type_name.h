// The readable name of a type, for log lines that name the object writing
// them: the compiler's own encoding of a name means nothing to a reader.
#pragma once

#include <string>
#include <typeinfo>

// "TcpSocketWrapper" for the type of that name; the encoded name itself
// when it cannot be decoded.
std::string ReadableTypeName(const std::type_info& type);
