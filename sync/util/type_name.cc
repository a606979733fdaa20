/*
 * Decodes a type's ABI name with __cxa_demangle and copies the result before freeing the malloc'd
 * text it returns.
 */
#include "sync/util/type_name.h"

#include <cxxabi.h>

#include <cstdlib>

std::string ReadableTypeName(const std::type_info& type) {
    const char* encoded = type.name();
    int status = 0;
    char* decoded = abi::__cxa_demangle(encoded, nullptr, nullptr, &status);
    std::string name = status == 0 && decoded != nullptr ? decoded : encoded;
    std::free(decoded);
    return name;
}
