// A share link: the text a user passes on so that another device can join a
// folder through an invitation, or receive the files of a transfer job.
// Parsing only decodes the text, checks the secret's form and proposes a
// local place for the new folder; it never touches the network.
//
// Threads: a parsed record is a plain value; parse on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "sync/keys/peer_id.h"
#include "sync/util/byte_vector.h"
#include "sync/util/version.h"

class SyncLink {
public:
    // Link types ("t").
    static constexpr int32_t kFolderLink = 1;
    static constexpr int32_t kManagedFolderLink = 2;
    static constexpr int32_t kTransferJobLink = 6;

    // Parses; never fails: the outcome is in error and type.
    explicit SyncLink(const std::string& link_text);

    // error is 0 and type is not 0.
    bool IsValid() const;
    // The expiry is set and already passed (by the core's cached clock).
    bool IsExpired() const;

    // The texts that the folder's invitations and the transfer jobs hand out;
    // the base URL is the share-link server's address. An expiry of 0 means
    // the link never expires. The expiry is written in full 64 bits, so that
    // links made to outlast 2038 still carry their real end.
    struct FolderLinkFields {
        std::string name;
        uint64_t size = 0;
        int32_t type = kFolderLink;
        ByteVector share_id;
        std::string secret;
        int64_t expiry = 0;
        int32_t access = 0;
    };
    // `in_fragment` false: the parameters follow the base directly, as in
    // the application's own link form ("vtlsync://f=...").
    static std::string FormatFolderLink(const std::string& base_url, const FolderLinkFields& fields,
                                        bool in_fragment = true);
    static std::string FormatTransferJobLink(const std::string& base_url, const std::string& name,
                                             const std::string& secret, int64_t expiry);

    // Replaces every '/', '\\', '<', '>', ';', ',' and '%' by '_' in place;
    // true only when there was none.
    static bool ReplaceUnsafeChars(std::string& text);

    std::string text;         // the link text as given
    std::string name;         // "f", made safe; "New folder" when empty
    std::string size_text;    // "sz" as given, made safe
    std::string path;         // proposed local path of the new folder
    std::string secret;       // "i"; never logged
    ByteVector share_id;      // "s" decoded
    int64_t expiry = 0;       // "e"; 0: never expires
    PeerID peer_id;           // "p"; all zero when absent
    int32_t type = 0;         // "t"
    Version version;          // "v"
    int32_t error = 0;        // 0 parsed; 800 not a usable link; 801 unknown type
    uint64_t size = 0;        // "sz" decoded; 0 when absent or malformed
    int32_t c = 0;            // "c", kept and unused
    int32_t permissions = 0;  // "a"; 6 offers read-only access

private:
    void Parse();
    // "f": the safe name and the proposed path under the parent folder for
    // the link's type; false when the name is not usable.
    bool ReadName(const std::string& value, int32_t link_type);
};
