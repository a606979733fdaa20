// The configuration file's "management_server" section (with the start-up
// option "server" in its host).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sync/util/byte_vector.h"

struct ManagementServerConfig {
    std::string host;
    std::string bootstrap_token;
    std::map<std::string, std::string> tags;
    std::shared_ptr<ByteVector> cert_authority_fingerprint;
    bool disable_cert_check = false;
};
