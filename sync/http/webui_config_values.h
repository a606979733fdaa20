// The web server's values that the configuration file gives and that have no
// entry in a settings table: certificate and key paths, stored password
// digests and the HTTPS switch. Kept in the server's record (WebuiSettings).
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
