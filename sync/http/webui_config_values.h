// The web server's values that the configuration file gives and that have no
// entry in a settings table: certificate and key paths, stored password
// digests, the HTTPS switch, and whether an empty password may log in.
// Written during start-up, read by the server afterwards; guarded by one mutex.
#pragma once

#include <string>

struct WebuiConfigValues {
    std::string certificate_path;
    std::string private_key_path;
    std::string crypt_password_hash;
    std::string unified_password_hash;
    std::string unified_password_salt;
    bool force_https = false;
};

WebuiConfigValues GetWebuiConfigValues();
void SetWebuiConfigValues(const WebuiConfigValues& values);

// True until the configuration file says otherwise.
bool GetAllowEmptyPassword();
void SetAllowEmptyPassword(bool allow);
