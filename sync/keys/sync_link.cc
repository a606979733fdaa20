#include "sync/keys/sync_link.h"

#include <cstring>

#include "sync/core/folders_storage_path.h"
#include "sync/keys/sync_secret.h"
#include "sync/lang/localize.h"
#include "sync/settings/global_settings.h"
#include "sync/settings/sync_error.h"
#include "sync/util/base64.h"
#include "sync/util/files/file_names.h"
#include "sync/util/files/sync_file_info.h"
#include "sync/util/net/parsed_url.h"
#include "sync/util/strfmt.h"
#include "sync/util/string/string_parse.h"
#include "sync/util/util_helpers.h"

namespace {

constexpr char kUnsafeChars[] = "/\\<>;,%";
// Link types from this value on are unknown to this version.
constexpr int32_t kFirstUnknownType = 7;
// The link format version written into every link ("v").
constexpr int kLinkVersionMajor = 3;
constexpr int kLinkVersionMinor = 1;
// An "sz" exponent must be above this: the writer never goes below 1E3.
constexpr uint64_t kMinSizeExponent = 2;

// One parameter of the link: its decoded value and whether it was there.
struct LinkParam {
    bool present = false;
    std::string value;
};

LinkParam ReadParam(const ParsedUrl& url, const char* name) {
    LinkParam param;
    param.present = url.GetParam(name, param.value, true);
    return param;
}

bool HasUnsafeChars(const std::string& text) {
    return text.find_first_of(kUnsafeChars) != std::string::npos;
}

// strtol-style decimal with the value clamped to 32 bits; 0 when the text
// does not start with a number.
int32_t ReadInt32(const std::string& text) {
    const int64_t value = ParseLeadingInt64(text.c_str());
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// "<mantissa>E<exponent>" as mantissa times ten to the exponent; 0 for any
// other text, a zero mantissa, a small exponent, or a size beyond 64 bits
// (which would otherwise wrap around into a plausible small size).
uint64_t DecodeCompactSize(const std::string& text) {
    const size_t mark = text.find('E');
    if (mark == std::string::npos || mark == 0 || mark + 1 >= text.size()) return 0;
    uint64_t mantissa = 0;
    uint64_t exponent = 0;
    if (StrToUInt64(text.substr(0, mark).c_str(), &mantissa) != kStrToIntOk ||
        StrToUInt64(text.substr(mark + 1).c_str(), &exponent) != kStrToIntOk) {
        return 0;
    }
    if (mantissa == 0 || exponent <= kMinSizeExponent) return 0;
    uint64_t size = mantissa;
    for (uint64_t i = 0; i < exponent; ++i) {
        if (size > UINT64_MAX / 10) return 0;
        size *= 10;
    }
    return size;
}

// The parent folder, '/' and the name; while a directory of that path
// exists, the path with " (1)", " (2)" and so on.
std::string ProposeFolderPath(const std::string& parent, const std::string& name) {
    const std::string base = parent + "/" + name;
    std::string path = base;
    for (int counter = 1; SyncFileInfo::Create(path).IsDirectory(); ++counter) {
        path = Strfmt_String("%s (%d)", base.c_str(), counter);
    }
    return path;
}

}  // namespace

SyncLink::SyncLink(const std::string& link_text) : text(link_text) {
    error = SE_SL_INVALID_LINK;
    Parse();
}

bool SyncLink::IsValid() const {
    return error == 0 && type != 0;
}

bool SyncLink::IsExpired() const {
    return expiry > 0 && expiry < GetCachedWallSeconds();
}

std::string SyncLink::FormatFolderLink(const std::string& base_url, const FolderLinkFields& fields,
                                       bool in_fragment) {
    std::string link =
        Strfmt_String("%s%sf=%s%s&t=%d&s=%s&i=%s", base_url.c_str(), in_fragment ? "#" : "",
                      UrlEncodeUnreserved(fields.name).c_str(),
                      ("&sz=" + FormatCompactCount(fields.size)).c_str(), fields.type,
                      Base32Encode(fields.share_id).c_str(), fields.secret.c_str());
    if (fields.expiry != 0) link += Strfmt_String("&e=%lld", static_cast<long long>(fields.expiry));
    link += Strfmt_String("&v=%d.%d", kLinkVersionMajor, kLinkVersionMinor);
    link += Strfmt_String("&a=%d", fields.access);
    return link;
}

std::string SyncLink::FormatTransferJobLink(const std::string& base_url, const std::string& name,
                                            const std::string& secret, int64_t expiry) {
    std::string link =
        Strfmt_String("%s#f=%s&t=%d&i=%s", base_url.c_str(), UrlEncodeUnreserved(name).c_str(),
                      kTransferJobLink, secret.c_str());
    if (expiry != 0) link += Strfmt_String("&e=%lld", static_cast<long long>(expiry));
    link += Strfmt_String("&v=%d.%d", kLinkVersionMajor, kLinkVersionMinor);
    return link;
}

bool SyncLink::ReplaceUnsafeChars(std::string& text) {
    bool clean = true;
    for (char& c : text) {
        if (c != '\0' && strchr(kUnsafeChars, c)) {
            c = '_';
            clean = false;
        }
    }
    return clean;
}

void SyncLink::Parse() {
    // The application's own form carries its parameters straight after the
    // scheme ("vtlsync://f=...&i=..."), with neither host nor fragment: read
    // them as the web form's fragment.
    std::string readable = text;
    const size_t scheme_end = text.find("://");
    if (scheme_end != std::string::npos &&
        text.find_first_of("/?#", scheme_end + 3) == std::string::npos &&
        text.find('=', scheme_end + 3) != std::string::npos)
        readable = text.substr(0, scheme_end) + "://link/#" + text.substr(scheme_end + 3);
    const ParsedUrl url(readable);
    if (!url.valid) return;

    const LinkParam type_param = ReadParam(url, "t");
    const int32_t link_type = type_param.present ? ReadInt32(type_param.value) : kFolderLink;
    const LinkParam name_param = ReadParam(url, "f");
    const LinkParam share_param = ReadParam(url, "s");
    const LinkParam secret_param = ReadParam(url, "i");
    const LinkParam size_param = ReadParam(url, "sz");
    const LinkParam expiry_param = ReadParam(url, "e");
    const LinkParam peer_param = ReadParam(url, "p");
    const LinkParam version_param = ReadParam(url, "v");
    const LinkParam c_param = ReadParam(url, "c");
    const LinkParam access_param = ReadParam(url, "a");

    if (!secret_param.present) return;
    if (!share_param.present && link_type != kTransferJobLink) return;

    if (share_param.present) {
        if (HasUnsafeChars(share_param.value)) return;
        share_id = Base32Decode(share_param.value);
    }

    secret = secret_param.value;
    if (HasUnsafeChars(secret) || !SyncSecret::Create(secret)) return;

    if (peer_param.present) {
        if (HasUnsafeChars(peer_param.value)) return;
        const ByteVector bytes = Base32Decode(peer_param.value);
        if (!PeerID::FromBytes(bytes.data(), bytes.size(), &peer_id)) return;
    }

    if (expiry_param.present) {
        int64_t value = 0;
        if (StrToInt64(expiry_param.value.c_str(), &value) != kStrToIntOk) value = 0;
        if (value < 0) return;
        expiry = value;
    }

    if (size_param.present) {
        size_text = size_param.value;
        ReplaceUnsafeChars(size_text);
        size = DecodeCompactSize(size_text);
    }

    if (c_param.present) c = ReadInt32(c_param.value);

    if (name_param.present && !ReadName(name_param.value, link_type)) return;

    if (version_param.present) version = Version(version_param.value.c_str());

    uint64_t access = 0;
    if (access_param.present && StrToUInt64(access_param.value.c_str(), &access) == kStrToIntOk) {
        permissions = static_cast<int32_t>(static_cast<uint32_t>(access));
    }

    if ((link_type == kFolderLink || link_type == kManagedFolderLink) && !name_param.present)
        return;
    if (link_type >= kFirstUnknownType) {
        error = SE_SL_UNSUPPORTED_VERSION;
        return;
    }
    type = link_type;
    error = 0;
}

bool SyncLink::ReadName(const std::string& value, int32_t link_type) {
    // Checked before the unsafe characters are replaced: a name that would
    // climb out of its parent folder or into a subfolder is refused, not
    // repaired.
    if (!IsValidFileName(value)) return false;
    name = value;
    ReplaceUnsafeChars(name);
    if (name.empty()) name = LocalizeString("New folder");
    name = LimitFileNameLength(name);
    if (!IsValidFileName(name)) return false;
    // A link is read outside any core: it proposes the process's places.
    const GeneralSettings& places = *ProcessGeneralSettings();
    const std::string parent = link_type == kTransferJobLink ? GetDownloadsFolderPath(places)
                                                             : GetDefaultFoldersStoragePath(places);
    path = ProposeFolderPath(parent, name);
    return true;
}
