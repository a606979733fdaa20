/*
 * Sorts a request's source into a link, a secret or a new managed folder, clearing earlier values
 * first.
 */
#include "sync/core/add_folder_params.h"

bool SecretTextIsLink(const std::string& text, LinkInSecret rule) {
    switch (rule) {
        case LinkInSecret::kNever:
            return false;
        case LinkInSecret::kHttp:
            // compare clips to the text's length, so "ht" is simply unequal; "https" passes as
            // well, since only four characters count.
            return text.compare(0, 4, "http") == 0;
        case LinkInSecret::kHttpOrAppScheme:
            return text.compare(0, 4, "http") == 0 || text.compare(0, 6, "pnsync") == 0;
    }
    return false;
}

void SetFolderSource(AddFolderParams& add, const std::string* link, const std::string* secret,
                     LinkInSecret rule) {
    add.link.clear();
    add.secret.clear();
    add.managed = false;
    if (link != nullptr) {
        // A link parameter that is present but empty still wins over the secret.
        add.link = *link;
    } else if (secret == nullptr) {
        add.managed = true;
    } else if (SecretTextIsLink(*secret, rule)) {
        add.link = *secret;
    } else {
        add.secret = *secret;
    }
}
