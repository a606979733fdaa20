// A request to add a folder to the manager, as the local API, the web UI, the
// configuration file and the device folder make it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class BaseTransfer;
class FolderKey;

struct AddFolderParams {
    std::string path;
    std::string link;
    std::string secret;  // never logged
    std::shared_ptr<FolderKey> key;
    // An existing folder of the same share when the new one is its local copy.
    BaseTransfer* source_folder = nullptr;
    std::string name;
    // The id the folder keeps (the one the user's other devices know it by);
    // 0 for a new one.
    uint64_t folder_id = 0;
    int32_t folder_type = 0;
    // The folder's files-controller type; 2: a folder of the one file the
    // path names.
    int32_t files_controller_type = 0;
    // 2 and 3 skip the path rules of the conflict check, 4 the nesting rules.
    int32_t kind = 0;
    bool managed = false;
    bool selective_sync = false;
    bool force = false;
    bool link_flag = false;
    bool key_decides = false;
    // A relative path is taken from the folder the program was started in
    // when no directory root is set: only the configuration file names its
    // folders so. From anyone else it is refused.
    bool relative_path_allowed = false;
    // When set, a refused place's reason goes here, for the caller's answer.
    std::string* refusal = nullptr;
};

// How a caller's "secret" parameter may carry a share link instead of a
// secret. The local API's command form names a link by its own "link"
// parameter; the web UI takes a text beginning "http" as a link; the REST form
// takes "http" or the application's own "pnsync" scheme.
enum class LinkInSecret {
    kNever,
    kHttp,
    kHttpOrAppScheme,
};

// Whether the text given as a secret is a share link under the rule.
bool SecretTextIsLink(const std::string& text, LinkInSecret rule);

// Where the new folder's key comes from, as the request gave it: a link, a
// secret, or neither (a new managed folder). `link` and `secret` are null when
// the request lacks the parameter; a link parameter goes before a secret.
void SetFolderSource(AddFolderParams& add, const std::string* link, const std::string* secret,
                     LinkInSecret rule);
