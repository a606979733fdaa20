/*
 * Builds the registry rows and key lists that register two sets of COM classes, applies them, and
 * keeps the per-library state behind class creation. Each table and its key list take their names
 * from the same helpers, so a removal finds what an install wrote. InstallRegistryRows takes both
 * and removes before it writes. ComModule needs the handle from OnLibraryEntry before the path is
 * first read, and StartClassObject before Log has anything to write to. The log is reached under
 * log_mutex_, while a once flag settles the path.
 */
#ifdef _WIN32

#include "sync/shell/com_server.h"

#include <shlobj.h>

#include <cstdarg>

#include "sync/shell/win_format.h"

namespace shell {

namespace {

constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 2;
constexpr wchar_t kProductName[] = L"Vantrel Vudi";
constexpr wchar_t kNewSuffix[] = L"_new.dll";
// Counts kNewSuffix without its terminating null. The two must change together, since
// RegisteredServerPath compares and cuts by this number.
constexpr size_t kNewSuffixLength = 8;
constexpr wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\";
constexpr wchar_t kServerSubkey[] = L"\\InprocServer32";

std::wstring ClassKey(const std::wstring& class_id) {
    return kClassKey + class_id;
}
std::wstring ServerKey(const std::wstring& class_id) {
    return ClassKey(class_id) + kServerSubkey;
}

// The three rows of one class: its name, its server and threading model.
void AddClassRows(std::vector<RegistryEntry>& rows, HKEY hive, const std::wstring& class_id,
                  const std::wstring& name, const std::wstring& server_path) {
    rows.push_back({hive, ClassKey(class_id), L"", name});
    rows.push_back({hive, ServerKey(class_id), L"", server_path});
    rows.push_back({hive, ServerKey(class_id), L"ThreadingModel", L"Apartment"});
}

const wchar_t* OverlaySuffix(int class_index) {
    switch (class_index) {
        case kRWFolderOverlayClass:
            return L"RW";
        case kROFolderOverlayClass:
            return L"RO";
        // An index without a case of its own lands here, so a new overlay class would share this
        // suffix until it gets one.
        default:
            return L"Done";
    }
}

// Both the overlay table and its key list walk this array, so a class added here is registered and
// removed alike.
constexpr int kOverlayClasses[] = {kRWFolderOverlayClass, kROFolderOverlayClass, kDoneOverlayClass};

}  // namespace

// The index fills the last two hex digits of the first group: 5 gives
// {581FFA05-FC33-0002-0103-95003A5CDE89}. ClassIdGuid must yield the same identifier, or the
// registry would name a class the binary form does not match.
std::wstring ClassIdText(int index) {
    return FormatToWide(L"{581FFA%02X-FC33-%04X-%02X%02X-95003A5CDE89}", index, 2, 1, 3);
}

// The binary twin of ClassIdText: index 5 makes the first field 0x581FFA00 + 5 = 0x581FFA05. The
// fixed fields repeat the text's constants and have to be edited with them.
GUID ClassIdGuid(int index) {
    return GUID{0x581FFA00u + static_cast<unsigned long>(index),
                0xFC33,
                0x0002,
                {0x01, 0x03, 0x95, 0x00, 0x3A, 0x5C, 0xDE, 0x89}};
}

std::wstring ExtensionVersionText() {
    return FormatToWide(L"%d.%d.%d", kExtensionMajorVersion, kVersionMinor, kVersionPatch);
}

// The comparison is case-sensitive, so a name ending in "_NEW.DLL" is returned unchanged.
// "a_new.dll" has 9 characters, keeps the first 9 - 8 = 1 and becomes "a.dll"; a bare "_new.dll"
// fails the size test and stays.
std::wstring RegisteredServerPath(const std::wstring& module_path) {
    if (module_path.size() > kNewSuffixLength &&
        module_path.compare(module_path.size() - kNewSuffixLength, kNewSuffixLength, kNewSuffix) ==
            0) {
        return module_path.substr(0, module_path.size() - kNewSuffixLength) + L".dll";
    }
    return module_path;
}

// The tests run left to right, so null and the empty string stop before the second character is
// read. "s" and "SX" both give the current user's hive.
HKEY HiveForInstallCommand(const wchar_t* command_line) {
    return command_line != nullptr && command_line[0] == L'S' && command_line[1] == 0
               ? HKEY_LOCAL_MACHINE
               : HKEY_CURRENT_USER;
}

bool WriteRegistryEntries(const std::vector<RegistryEntry>& rows) {
    for (const RegistryEntry& row : rows) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(row.hive, row.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        // REG_SZ data is stored with its terminating null, hence the + 1: "Apartment" has 9
        // characters and takes 10 * 2 = 20 bytes.
        const DWORD bytes = static_cast<DWORD>((row.data.size() + 1) * sizeof(wchar_t));
        RegSetValueExW(key, row.value_name.empty() ? nullptr : row.value_name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(row.data.c_str()), bytes);
        RegCloseKey(key);
    }
    return true;
}

// RegDeleteKeyW refuses a key that still has subkeys, so callers must list children before their
// parents.
void DeleteRegistryKeys(HKEY hive, const std::vector<std::wstring>& keys) {
    for (const std::wstring& key : keys) RegDeleteKeyW(hive, key.c_str());
}

void NotifyAssociationsChanged() {
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

// The hive decides both the display name and the class indices, so a per-user and a machine-wide
// registration use different handler keys and classes. The version is part of the display name and
// thereby of the three handler keys: changing a version constant changes the keys that are written
// and removed.
ExtensionRegistryNames KelvoRegistryNames(HKEY hive) {
    const bool machine = hive == HKEY_LOCAL_MACHINE;
    ExtensionRegistryNames names;
    names.display_name =
        std::wstring(kProductName) + (machine ? L" Service " : L" ") + ExtensionVersionText();
    const std::wstring handlers = L"\\shellex\\ContextMenuHandlers\\" + names.display_name;
    names.all_files_handler_key = L"Software\\Classes\\*" + handlers;
    names.shortcut_handler_key = L"Software\\Classes\\lnkfile" + handlers;
    names.folder_handler_key = L"Software\\Classes\\Directory" + handlers;
    // This path is the same for both hives; only the hive it is opened under and the class stored
    // in it differ.
    names.icon_handler_key = L"Software\\Classes\\Vantrel Vudi\\shellex\\IconHandler";
    names.context_menu_class =
        ClassIdText(machine ? kContextMenuMachineClass : kContextMenuUserClass);
    names.file_icon_class = ClassIdText(machine ? kFileIconMachineClass : kFileIconUserClass);
    return names;
}

// Yields ten rows: three for each of the two classes, three handler keys pointing at the context
// menu class, and one icon handler key.
std::vector<RegistryEntry> KelvoRegistrationTable(HKEY hive, const std::wstring& server_path) {
    const ExtensionRegistryNames names = KelvoRegistryNames(hive);
    std::vector<RegistryEntry> rows;
    AddClassRows(rows, hive, names.context_menu_class, names.display_name, server_path);
    rows.push_back({hive, names.all_files_handler_key, L"", names.context_menu_class});
    rows.push_back({hive, names.shortcut_handler_key, L"", names.context_menu_class});
    rows.push_back({hive, names.folder_handler_key, L"", names.context_menu_class});
    AddClassRows(rows, hive, names.file_icon_class, names.display_name, server_path);
    rows.push_back({hive, names.icon_handler_key, L"", names.file_icon_class});
    return rows;
}

// The order matters: the server and Settings subkeys come before the class key that holds them,
// because a parent with subkeys cannot be deleted.
std::vector<std::wstring> KelvoRegisteredKeys(HKEY hive) {
    const ExtensionRegistryNames names = KelvoRegistryNames(hive);
    return {names.all_files_handler_key,
            names.shortcut_handler_key,
            names.folder_handler_key,
            ServerKey(names.context_menu_class),
            ClassKey(names.context_menu_class) + L"\\Settings",
            ClassKey(names.context_menu_class),
            names.icon_handler_key,
            ServerKey(names.file_icon_class),
            ClassKey(names.file_icon_class)};
}

// The suffix follows the version directly, so index 2 ends in "3.1.2RW" and index 4 in
// "3.1.2Done".
std::wstring OverlayName(int class_index) {
    return std::wstring(L" !") + kProductName + L" " + ExtensionVersionText() +
           OverlaySuffix(class_index);
}

std::wstring OverlayIdentifierKey(int class_index) {
    return L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers"
           L"\\" +
           OverlayName(class_index);
}

// The rows carry HKEY_LOCAL_MACHINE themselves, but the list from OstrunRegisteredKeys holds no
// hive, so its caller must pass that same one for the removal.
std::vector<RegistryEntry> OstrunRegistrationTable(const std::wstring& server_path) {
    std::vector<RegistryEntry> rows;
    for (const int index : kOverlayClasses) {
        const std::wstring class_id = ClassIdText(index);
        AddClassRows(rows, HKEY_LOCAL_MACHINE, class_id, OverlayName(index), server_path);
        rows.push_back({HKEY_LOCAL_MACHINE, OverlayIdentifierKey(index), L"", class_id});
    }
    return rows;
}

std::vector<std::wstring> OstrunRegisteredKeys() {
    std::vector<std::wstring> keys;
    for (const int index : kOverlayClasses) {
        const std::wstring class_id = ClassIdText(index);
        keys.push_back(OverlayIdentifierKey(index));
        keys.push_back(ServerKey(class_id));
        keys.push_back(ClassKey(class_id));
    }
    return keys;
}

// The result is cleared before the null test, so a refused query cannot leave a stale pointer. The
// reference added here belongs to the caller.
HRESULT AnswerInterface(IUnknown* found, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (found == nullptr) return E_NOINTERFACE;
    found->AddRef();
    *ppv = found;
    return S_OK;
}

HRESULT InstallRegistryRows(bool install, HKEY hive, const std::vector<std::wstring>& keys,
                            const std::vector<RegistryEntry>& rows) {
    DeleteRegistryKeys(hive, keys);
    // A failed write returns before the shell is told, with the old keys already removed. A plain
    // removal skips the write and still sends the notice.
    if (install && !WriteRegistryEntries(rows)) return E_FAIL;
    NotifyAssociationsChanged();
    return S_OK;
}

BOOL ComModule::OnLibraryEntry(HMODULE module, DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) module_ = module;
    if (reason == DLL_PROCESS_DETACH) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.reset();  // closing writes the end line
    }
    return TRUE;
}

// The outcome of the first call is kept, even an empty path after a failure. The handle must be
// stored by then, since GetModuleFileNameW answers a null module with the path of the process's
// executable.
const std::wstring& ComModule::ModulePath() {
    std::call_once(path_once_, [this] {
        wchar_t path[MAX_PATH + 1] = {};
        const DWORD length = GetModuleFileNameW(module_, path, MAX_PATH);
        // A name cut to the buffer is no name: registering or searching
        // beside a cut path would name another file.
        if (length > 0 && length < MAX_PATH) module_path_.assign(path, length);
    });
    return module_path_;
}

// Empty when the path is unknown or has no backslash; the backslash itself is not part of the
// result.
std::wstring ComModule::ModuleFolder() {
    const std::wstring& path = ModulePath();
    const size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

HRESULT ComModule::StartClassObject(void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The log receives the hive as it stands at the first class request, so a later SetHive does
    // not reach a log already made.
    std::call_once(first_use_once_, [this] {
        ModulePath();
        std::lock_guard<std::mutex> lock(log_mutex_);
        if (log_ == nullptr) log_ = std::make_unique<ShellLog>(hive_, log_file_name_);
    });
    return S_OK;
}

void ComModule::RefreshLogSwitch() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    if (log_ != nullptr) log_->RefreshLogSwitch();
}

// The lock is held from the check through the write, so lines from several threads do not mix and
// the log cannot be destroyed midway. The mutex is not recursive: nothing called from here may
// call Log again.
void ComModule::Log(const wchar_t* format, ...) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    if (log_ == nullptr || !log_->IsEnabled()) return;
    va_list args;
    va_start(args, format);
    const std::wstring message = VFormatToWide(format, args);
    va_end(args);
    log_->WriteLine(message);
}

}  // namespace shell

#endif  // _WIN32
