/*
 * Turns the owner, group and access list of a file into SDDL text, with two-letter SID aliases
 * written out as numeric SIDs, and rewrites inherited entries in such text as explicit ones.
 * ReadFileSecurity fetches a descriptor and passes it to DescribeSecurity, which edits its access
 * list in place before converting each part. FlattenInheritedAceText works from text alone: it
 * parses, edits the binary list and converts back. Functions returning DWORD give a Win32 code, 0
 * for success.
 */
#ifdef _WIN32

#include "sync/shell/win_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <regex>

namespace shell {

// Skips five fields, each ended by a semicolon, and captures the sixth when it is all capitals:
// (A;;FA;;;BA) gives BA. A numeric SID such as S-1-5-18 does not match, because its hyphen follows
// the S.
const wchar_t* const kSddlAliasPattern = L"\\((?:[^;]*;){5}([A-Z]*)[;\\)]";

namespace {

constexpr BYTE kLowInheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

// A descriptor made from text, released with LocalFree. The out pointer is
// taken only when the conversion succeeds: a failed one may leave a pointer
// it has already freed there.
struct LocalDescriptor {
    PSECURITY_DESCRIPTOR value = nullptr;
    // Call once per object, since `value` holds a single allocation for the destructor to free.
    bool FromText(const std::wstring& text) {
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                  &made, nullptr)) {
            return false;
        }
        value = made;
        return true;
    }
    ~LocalDescriptor() {
        if (value != nullptr) LocalFree(value);
    }
};

// Accepts only a list that is present, not defaulted and not null; a list with no entries still
// passes. The returned pointer lies inside the descriptor, so it must not be freed or outlive it.
bool IsUsableDacl(PSECURITY_DESCRIPTOR descriptor, PACL* dacl) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    *dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, dacl, &defaulted)) return false;
    return present && !defaulted && *dacl != nullptr;
}

PSID AceSid(ACE_HEADER* ace) {
    // Allowed and denied entries share one layout: header, mask, SID.
    return &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
}

bool SameAce(ACE_HEADER* inherited, ACE_HEADER* known) {
    if (inherited->AceType != known->AceType || inherited->AceFlags != known->AceFlags)
        return false;
    if (inherited->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        inherited->AceType != ACCESS_DENIED_ACE_TYPE)
        return true;
    const auto* a = reinterpret_cast<ACCESS_ALLOWED_ACE*>(inherited);
    const auto* b = reinterpret_cast<ACCESS_ALLOWED_ACE*>(known);
    return a->Mask == b->Mask && EqualSid(AceSid(inherited), AceSid(known));
}

}  // namespace

// `kind` selects which part is written. On failure `out` keeps its old value.
DWORD SecurityDescriptorToString(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION kind,
                                 std::wstring& out) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, kind,
                                                              &text, nullptr)) {
        return ::GetLastError();
    }
    out = text != nullptr ? text : L"";
    LocalFree(text);
    return 0;
}

// Goes through the binary SID and back, which turns an alias into its numeric form: BA becomes
// S-1-5-32-544. Text that is no SID comes back unchanged.
std::wstring NormalizeSidString(const std::wstring& sid) {
    PSID binary = nullptr;
    if (!ConvertStringSidToSidW(sid.c_str(), &binary) || binary == nullptr) return sid;
    LPWSTR text = nullptr;
    std::wstring result = sid;
    if (ConvertSidToStringSidW(binary, &text)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(binary);
    return result;
}

// The first two characters are the SDDL tag, O: or G:, and are kept: O:BA becomes O:S-1-5-32-544.
std::wstring NormalizeOwnerString(const std::wstring& owner) {
    if (owner.size() < 2) return owner;
    return owner.substr(0, 2) + NormalizeSidString(owner.substr(2));
}

std::vector<std::wstring> FindRegexCaptures(const std::wstring& text, const std::wstring& pattern) {
    std::vector<std::wstring> captures;
    try {
        // Built inside the try block because a malformed pattern throws regex_error too.
        const std::wregex expression(pattern, std::regex_constants::ECMAScript);
        for (std::wsregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it)
            captures.push_back((*it)[1].matched ? (*it)[1].str() : std::wstring());
    } catch (const std::regex_error&) {
        // A text too complex for the matcher finds nothing rather than
        // throwing out of the libraries' C-style interfaces.
        captures.clear();
    }
    return captures;
}

bool NormalizeSddlSids(std::wstring& sddl) {
    std::wstring result = sddl;
    for (const std::wstring& alias : FindRegexCaptures(sddl, kSddlAliasPattern)) {
        if (alias.empty()) continue;
        const size_t at = result.find(alias);
        if (at != std::wstring::npos) result.replace(at, alias.size(), NormalizeSidString(alias));
    }
    // The new text replaces the caller's only if it still parses as a descriptor; otherwise `sddl`
    // stays as it was.
    LocalDescriptor check;
    if (!check.FromText(result)) return false;
    sddl = result;
    return true;
}

// The pointers lead into `acl` itself, so deleting an entry from the list makes them stale. A null
// list gives an empty result.
std::vector<ACE_HEADER*> CollectExplicitAces(PACL acl) {
    std::vector<ACE_HEADER*> aces;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) break;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (!(header->AceFlags & INHERITED_ACE)) aces.push_back(header);
    }
    return aces;
}

DWORD ReadFileSecurity(HANDLE file, std::wstring& owner, std::wstring& group,
                       std::wstring& permissions, bool is_file, bool keep_inherited) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The handle needs READ_CONTROL access. The descriptor returned is a separate allocation, so
    // the edits made by DescribeSecurity do not reach the file.
    const DWORD got = GetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (got != ERROR_SUCCESS) return got;
    const DWORD result =
        DescribeSecurity(descriptor, owner, group, permissions, is_file, keep_inherited);
    LocalFree(descriptor);
    return result;
}

// Changes the descriptor's access list in place, so the caller must pass one that is writable and
// that it no longer needs in its first form. The first failure stops the work, leaving the later
// strings unset.
DWORD DescribeSecurity(PSECURITY_DESCRIPTOR descriptor, std::wstring& owner, std::wstring& group,
                       std::wstring& permissions, bool is_file, bool keep_inherited) {
    PACL dacl = nullptr;
    if (!IsUsableDacl(descriptor, &dacl)) return ::GetLastError();
    // The index moves only past entries that are kept. DeleteAce shifts the next entry into
    // position i and lowers AceCount, so advancing there would skip one.
    for (DWORD i = 0; i < dacl->AceCount;) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return ::GetLastError();
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (keep_inherited || !(header->AceFlags & INHERITED_ACE)) {
            // A file has no children to inherit, so both inheritance flags go. An inherit-only
            // flag left alone would make the entry apply to nothing, so it goes too: on a file,
            // flags 0x0B become 0x08 and then 0. A folder entry with 0x0B keeps all three.
            if (is_file) header->AceFlags &= ~(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
            if ((header->AceFlags & kLowInheritFlags) == INHERIT_ONLY_ACE)
                header->AceFlags &= ~INHERIT_ONLY_ACE;
            ++i;
        } else {
            DeleteAce(dacl, i);
        }
    }
    DWORD error = SecurityDescriptorToString(descriptor, DACL_SECURITY_INFORMATION, permissions);
    if (error == 0) {
        // The result can be ignored because a failed normalization leaves the text as it was.
        NormalizeSddlSids(permissions);
        error = SecurityDescriptorToString(descriptor, OWNER_SECURITY_INFORMATION, owner);
        if (error == 0) {
            owner = NormalizeOwnerString(owner);
            error = SecurityDescriptorToString(descriptor, GROUP_SECURITY_INFORMATION, group);
            if (error == 0) group = NormalizeOwnerString(group);
        }
    }
    return error;
}

// Makes inherited entries explicit and drops those that repeat an explicit one:
// (A;ID;FA;;;BA)(A;;FA;;;BA) ends as a single entry. `permissions` is replaced only at the end, so
// a false return leaves it untouched.
bool FlattenInheritedAceText(std::wstring& permissions) {
    LocalDescriptor descriptor;
    if (!descriptor.FromText(permissions)) return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.value, &present, &dacl, &defaulted)) return false;
    // With no list to flatten, the text is already final and counts as success.
    if (!present || defaulted || dacl == nullptr) return true;
    // Compared against the explicit entries as they stood before the walk.
    std::vector<std::vector<uint8_t>> explicit_copies;
    for (ACE_HEADER* ace : CollectExplicitAces(dacl)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(ace);
        // The bytes are copied because DeleteAce moves entries within the list, which would leave
        // the collected pointers on the wrong data. AceSize covers the whole entry, with its
        // variable-length SID.
        explicit_copies.emplace_back(bytes, bytes + ace->AceSize);
    }
    for (DWORD i = 0; i < dacl->AceCount;) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (!(header->AceFlags & INHERITED_ACE)) {
            ++i;
            continue;
        }
        // Cleared before the comparison, since SameAce wants equal flags and the explicit copies
        // lack this one.
        header->AceFlags &= ~INHERITED_ACE;
        bool twin = false;
        for (auto& copy : explicit_copies) {
            if (SameAce(header, reinterpret_cast<ACE_HEADER*>(copy.data()))) {
                twin = true;
                break;
            }
        }
        // Only copies of the original explicit entries count as twins, so two equal inherited
        // entries with no explicit match both stay.
        if (twin) {
            DeleteAce(dacl, i);
        } else {
            ++i;
        }
    }
    std::wstring text;
    if (SecurityDescriptorToString(descriptor.value, DACL_SECURITY_INFORMATION, text) != 0)
        return false;
    NormalizeSddlSids(text);
    permissions = text;
    return true;
}

}  // namespace shell

#endif  // _WIN32
