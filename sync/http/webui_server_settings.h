// What a web server does with its record of settings beyond reading values:
// the listen address kept in "settings.dat" under "webui.listen", and the
// password store that turns a typed password into a salt and a salted digest.
//
// Threads: every function takes the network lock for the values it touches.
#pragma once

#include <string>

class BencodedDict;
class WebuiSettings;

// Sets the listen text from the dictionary's "webui.listen" text; empty when
// the key is missing or not a string.
void LoadWebuiListen(WebuiSettings& webui, const BencodedDict& dict);
// Replaces "webui.listen" in the dictionary with the current listen text.
void SaveWebuiListen(const WebuiSettings& webui, BencodedDict& dict);

// Draws a new random 32-byte salt and stores its standard Base64 text (44
// characters) as webui.salt, the SHA-1 of the salt text followed by the
// password (20 bytes) as webui.hashword, and empties webui.password. False,
// with nothing changed but webui.password emptied, when no salt or digest
// could be made: the typed password is never kept.
bool SetWebuiPassword(WebuiSettings& webui, const std::string& password);
// Whether webui.hashword holds the digest of a password that is not empty:
// the digest an empty password leaves behind is no password.
bool HasStoredWebuiPassword(const WebuiSettings& webui);
// The settings were lost at this start (the file and its ".old" both
// damaged), and with them the web UI's login, and no login has been set
// since: until one is, the web UI serves only its first run, on this computer.
bool WebuiAwaitsCredentials(const WebuiSettings& webui);
// Whether a password is the web UI's: refused while the configuration sets a
// crypt(3) "password_hash" (which nothing here can check); against the
// configuration's salted SHA-256 when it sets one; against the stored
// digest; and with neither, only the empty password.
bool WebuiPasswordMatches(const WebuiSettings& webui, const std::string& password);
