// Translation of user-visible words and formats through the user interface's
// language table. Safe to call from any thread.
#pragma once

// The translated text, or the input pointer itself when the table has none.
// The result belongs to the table: callers neither free nor keep it.
const char* LocalizeString(const char* text);
