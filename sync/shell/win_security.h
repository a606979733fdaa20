// Owner, group and permissions of files as SDDL texts, normalised so that two
// descriptors that mean the same give the same text: SID aliases (BA, SY, ...)
// become numeric SIDs and inherited access entries are folded into explicit
// ones.
//
// Threads: no state; any thread.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

namespace shell {

// The trustee field of an ACE string written as an alias.
extern const wchar_t* const kSddlAliasPattern;

// 0 or a Win32 error; texts after a failed conversion stay empty.
DWORD ReadFileSecurity(HANDLE file, std::wstring& owner, std::wstring& group,
                       std::wstring& permissions, bool is_file, bool keep_inherited);
// The same over a self-relative descriptor, whose DACL it edits in place.
DWORD DescribeSecurity(PSECURITY_DESCRIPTOR descriptor, std::wstring& owner, std::wstring& group,
                       std::wstring& permissions, bool is_file, bool keep_inherited);
// One part (OWNER_, GROUP_ or DACL_SECURITY_INFORMATION) of a descriptor as
// text; `out` is untouched on failure.
DWORD SecurityDescriptorToString(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION kind,
                                 std::wstring& out);
// The numeric form of a SID text; the input when it does not convert.
std::wstring NormalizeSidString(const std::wstring& sid);
// "O:" or "G:" and the numeric SID.
std::wstring NormalizeOwnerString(const std::wstring& owner);
// Every alias trustee replaced by its numeric SID; false and the text kept
// when the result is no valid descriptor.
bool NormalizeSddlSids(std::wstring& sddl);
// Capture group 1 of every match, left to right.
std::vector<std::wstring> FindRegexCaptures(const std::wstring& text, const std::wstring& pattern);
// The ACEs of the list that are not inherited, in index order.
std::vector<ACE_HEADER*> CollectExplicitAces(PACL acl);
// Inherited entries lose their flag; those with an explicit twin go.
bool FlattenInheritedAceText(std::wstring& permissions);

}  // namespace shell

#endif  // _WIN32
