// The members of std::string compiled once, in std_string_instance.cc,
// instead of in every file that calls them: the standard library declares
// its own compiled copy only up to C++17. Part of every target's
// precompiled headers (cmake/VudiTargets.cmake), so no file includes it.
// Clang's builds alone (the test build): GCC 12 takes the string copies it
// then inlines from the declared instance for overflows (-Warray-bounds, its
// bug 105329).
#pragma once

#include <string>

#if defined(__clang__)
extern template class std::basic_string<char>;
#endif
