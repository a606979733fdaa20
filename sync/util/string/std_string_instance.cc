/*
 * Explicitly instantiates std::string, supplying the definitions behind the header's extern
 * declaration.
 */
#include "sync/util/string/std_string_instance.h"

template class std::basic_string<char>;
