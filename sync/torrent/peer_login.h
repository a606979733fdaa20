// What an incoming peer connection's login packet asks for, as the core hands
// it to the folders to find the torrent it means: a file named by its path
// and version, or (the older handshake) by its 20-byte hash alone.
#pragma once

#include <string>

#include "sync/keys/peer_id.h"
#include "sync/torrent/file_version_id.h"
#include "sync/util/byte_vector.h"

struct PeerLogin {
    // The login names the file by path; else by `file_hash` alone.
    bool by_path = false;
    std::string path;
    FileVersionId version;
    // The handshake's file hash and the peer id it carries.
    ByteVector file_hash;
    PeerID peer;
};
