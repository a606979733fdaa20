/*
 * Splits cloud locations into store type, account, container and item path, puts them together
 * again, and tests whether one location lies under another.
 */
#include "sync/util/files/cloud_path.h"

#include <cstring>
#include <utility>

#include "sync/util/files/path_queries.h"
#include "sync/util/string/string_util.h"

const char* const CloudPath::delimiterT = "/";

bool IsCloudPath(const char* path) {
    // Only the prefix is tested, case-sensitively; the location may still fail IsValid.
    return path && strncmp(path, "cloud:", 6) == 0;
}

CloudPath::CloudPath(const std::string& text) {
    std::vector<std::string> pieces = SplitNonEmpty(text, '/');
    // With fewer than four pieces the fields are left as constructed, which IsValid then rejects.
    if (pieces.size() < 4 || pieces[0] != "cloud:") return;
    type = pieces[1];
    account = pieces[2];
    container = pieces[3];
    components.assign(pieces.begin() + 4, pieces.end());
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) path += '/';
        path += components[i];
    }
}

bool CloudPath::IsValid() const {
    if (account.empty() || container.empty()) return false;
    return type == "s3" || type == "azure" || type == "af" || type == "gs";
}

std::string CloudPath::ToRootString() const {
    return JoinStrings({"cloud:/", type, account, container}, '/');
}

std::string CloudPath::ToString() const {
    return JoinStrings({"cloud:/", type, account, container, path}, '/');
}

void CloudPath::SetPath(const std::string& new_path) {
    path = new_path;
    // Both forms of the item path must change together, since ToString uses `path` and
    // CloudPathBelow uses `components`.
    components = SplitNonEmpty(new_path, '/');
}

// Compares whole components, so root ".../x" contains ".../x/y/z" (giving "y/z") but not ".../xy".
// The root itself counts, with an empty result; `relative` is written only on success.
bool CloudPathBelow(const std::string& root, const std::string& path, std::string* relative) {
    const CloudPath folder(root);
    const CloudPath item(path);
    if (!folder.IsValid() || !item.IsValid() || folder.type != item.type ||
        folder.account != item.account || folder.container != item.container ||
        item.components.size() < folder.components.size()) {
        return false;
    }
    std::string below;
    for (size_t i = 0; i < item.components.size(); ++i) {
        const std::string& component = item.components[i];
        // Checked in the root's part as well, because ".." could lead the matched text out of the
        // folder.
        if (component == "." || component == "..") return false;
        if (i < folder.components.size()) {
            if (component != folder.components[i]) return false;
            continue;
        }
        if (!below.empty()) below += '/';
        below += component;
    }
    *relative = std::move(below);
    return true;
}

// `set` is a set of characters, not a suffix: "a/b//" with "/" gives "a/b", and "//" gives "".
std::string rtrim(const std::string& text, const std::string& set) {
    if (set.empty()) return text;
    size_t last = text.find_last_not_of(set);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}
