/*
 * Both text forms are the same hex string, empty for an empty buffer.
 */
#include "sync/util/byte_vector.h"

std::string ByteVector::ToTString() const {
    return to_hex_string<std::string>();
}

std::string ByteVector::ToString() const {
    return to_hex_string<std::string>();
}
