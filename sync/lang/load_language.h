// The built-in user-interface texts, loaded by the core's start before the
// settings. The texts this build carries are the English ones LocalizeString
// answers with; the front end's language table, which replaces them with a
// translation, arrives with the desktop front end.
//
// Threads: the start-up thread.
#pragma once

void LoadLanguage();
// Whether the texts were loaded in this process.
bool IsLanguageLoaded();
