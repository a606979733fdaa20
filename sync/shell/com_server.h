// What the two Explorer libraries share as COM in-process servers: their
// class identifiers, the module-wide state the library entry and the
// factories keep (module handle and path, registration hive, the optional
// log), the class factory template, and the registration tables with their
// writer and remover.
//
// Threads: Explorer calls each object on the thread that made it (threading
// model "Apartment"); the module's log is made and destroyed under the
// module's log lock, and ClassFactory objects are counted with interlocked
// operations.
#pragma once

#ifdef _WIN32

#include <unknwn.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sync/shell/shell_log.h"

namespace shell {

// Indices of the seven class identifiers.
enum ClassIndex : int {
    kContextMenuUserClass = 0,
    kFileIconUserClass = 1,
    kRWFolderOverlayClass = 2,
    kROFolderOverlayClass = 3,
    kDoneOverlayClass = 4,
    kContextMenuMachineClass = 5,
    kFileIconMachineClass = 6,
};
constexpr int kClassCount = 7;

// "{581FFA0n-FC33-0002-0103-95003A5CDE89}" for index n.
std::wstring ClassIdText(int index);
GUID ClassIdGuid(int index);

// "3.1.2"; the libraries answer 3 to GetExtVersion.
std::wstring ExtensionVersionText();
constexpr int kExtensionMajorVersion = 3;

// The in-process server path registered for a module file: a name ending in
// "_new.dll" (and longer than that) is registered under its ".dll" name.
std::wstring RegisteredServerPath(const std::wstring& module_path);

// The hive DllInstall chooses: HKEY_LOCAL_MACHINE for exactly "S" only.
HKEY HiveForInstallCommand(const wchar_t* command_line);

// One row of a registration table, its key already formed.
struct RegistryEntry {
    HKEY hive = nullptr;
    std::wstring key;
    std::wstring value_name;  // empty: the key's default value
    std::wstring data;        // REG_SZ
};

// Writes the rows in order; false at the first key that cannot be created
// (rows written so far stay). A value that cannot be set is passed over.
bool WriteRegistryEntries(const std::vector<RegistryEntry>& rows);
// Deletes the keys in order, ignoring every failure.
void DeleteRegistryKeys(HKEY hive, const std::vector<std::wstring>& keys);
// Tells the shell that file associations changed.
void NotifyAssociationsChanged();

// Kelvo's names for a hive.
struct ExtensionRegistryNames {
    std::wstring display_name;
    std::wstring all_files_handler_key;
    std::wstring shortcut_handler_key;
    std::wstring folder_handler_key;
    std::wstring icon_handler_key;
    std::wstring context_menu_class;
    std::wstring file_icon_class;
};
ExtensionRegistryNames KelvoRegistryNames(HKEY hive);
std::vector<RegistryEntry> KelvoRegistrationTable(HKEY hive, const std::wstring& server_path);
std::vector<std::wstring> KelvoRegisteredKeys(HKEY hive);

// Ostrun's overlay of one class index (2, 3 or 4).
std::wstring OverlayName(int class_index);
std::wstring OverlayIdentifierKey(int class_index);
std::vector<RegistryEntry> OstrunRegistrationTable(const std::wstring& server_path);
std::vector<std::wstring> OstrunRegisteredKeys();

// The reference count of a COM object that deletes itself at 0.
class ComCount {
public:
    ULONG Add() { return static_cast<ULONG>(InterlockedIncrement(&count_)); }
    template <class T>
    ULONG Drop(T* object) {
        const LONG left = InterlockedDecrement(&count_);
        if (left == 0) delete object;
        return static_cast<ULONG>(left);
    }

private:
    LONG count_ = 0;
};

// QueryInterface's answer: `found` with one reference more, or for null
// E_NOINTERFACE with a null result.
HRESULT AnswerInterface(IUnknown* found, void** ppv);

// DllInstall's work for one library: the keys removed (always first), then
// for an install the rows written and the shell told.
HRESULT InstallRegistryRows(bool install, HKEY hive, const std::vector<std::wstring>& keys,
                            const std::vector<RegistryEntry>& rows);

// The state one library keeps for its whole life in the process.
class ComModule {
public:
    explicit ComModule(const wchar_t* log_file_name) : log_file_name_(log_file_name) {}
    ComModule(const ComModule&) = delete;
    ComModule& operator=(const ComModule&) = delete;

    // DllMain: the module handle at attach, the log closed at detach.
    BOOL OnLibraryEntry(HMODULE module, DWORD reason);

    HMODULE Handle() const { return module_; }
    // The module file name (at most 260 characters), read once.
    const std::wstring& ModulePath();
    // The module path up to its last backslash.
    std::wstring ModuleFolder();

    // The start of every DllGetClassObject: the result cleared and, the
    // first time, the module path and log made. E_POINTER for no result.
    HRESULT StartClassObject(void** ppv);

    HKEY Hive() const { return hive_; }
    void SetHive(HKEY hive) { hive_ = hive; }

    // The log switch check, run at every construction and destruction of
    // the library's objects.
    void RefreshLogSwitch();
    void Log(const wchar_t* format, ...);

private:
    const wchar_t* log_file_name_;
    HMODULE module_ = nullptr;
    std::once_flag path_once_;
    std::wstring module_path_;
    std::once_flag first_use_once_;
    HKEY hive_ = HKEY_CURRENT_USER;
    std::mutex log_mutex_;
    std::unique_ptr<ShellLog> log_;
};

// Runs the body of a COM method: an exception (memory running out) becomes
// a result code instead of unwinding into the caller.
template <class F>
HRESULT NoThrow(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// IClassFactory of one class; T is made with `new T(module)` and must
// answer QueryInterface and delete itself when its count falls to 0.
template <class T, class Module>
class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(Module& module) : module_(module) { module_.RefreshLogSwitch(); }
    virtual ~ClassFactory() { module_.RefreshLogSwitch(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        const bool known = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory);
        return AnswerInterface(known ? this : nullptr, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return count_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return count_.Drop(this); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return NoThrow([&]() -> HRESULT {
            T* object = new (std::nothrow) T(module_);
            if (object == nullptr) return E_OUTOFMEMORY;
            const HRESULT result = object->QueryInterface(riid, ppv);
            if (result == E_NOINTERFACE) delete object;
            return result;
        });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Module& module_;
    ComCount count_;
};

// Hands out a new factory queried for riid; the factory is deleted again
// when the query is refused.
template <class T, class Module>
HRESULT CreateClassFactory(Module& module, REFIID riid, void** ppv) {
    auto* factory = new (std::nothrow) ClassFactory<T, Module>(module);
    if (factory == nullptr) return E_OUTOFMEMORY;
    const HRESULT result = factory->QueryInterface(riid, ppv);
    if (result == E_NOINTERFACE) delete factory;
    return result;
}

}  // namespace shell

#endif  // _WIN32
