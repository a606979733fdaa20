#include "sync/lang/localize.h"

// No language table is loaded yet, so every text stands for itself.
const char* LocalizeString(const char* text) {
    return text;
}
