// What the agent learnt from its management server and must keep across a
// restart (the address, the pinned certificate, the client token, the last
// policy), with the working copies of the last reports. Saved in the core
// state under "context"; started over when the server changes or reports an
// authorisation error. Used on the core message thread or under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/util/benc_entity.h"
#include "sync/util/byte_vector.h"
#include "sync/util/net/sock_addr.h"

class SyncSerializer;

struct ManagedClientContext {
    ManagedClientContext() = default;
    explicit ManagedClientContext(std::string address) : server_address(std::move(address)) {}

    // Writes the keys of an open dictionary.
    void Save(SyncSerializer& out) const;
    // Reads what a saved dictionary holds; what it lacks keeps its value,
    // except that a missing "policy_id" reads as 0.
    void Load(const BencodedDict& saved);
    // Everything learnt from the previous server is forgotten.
    void Reset(const std::string& address);

    std::string server_address;
    std::shared_ptr<ByteVector> fingerprint;
    std::string client_token;
    std::string events_server_url;
    int64_t applied_policy_id = -1;
    BencodedDict stored_policy;
    std::vector<std::pair<std::string, std::string>> tag_environment;
    BencodedDict last_status;
    BencodedDict last_resources;
    SockAddr last_server_address;
};
