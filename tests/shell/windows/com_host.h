// The tests' stand-in for Explorer: loads a fresh copy of one of the two
// libraries (its own file in a fresh folder, so every test starts with the
// library's process-wide state new), calls its exports, creates its objects
// through the class factory, hands them a CF_HDROP data object, and reads
// and cleans registry keys.
#pragma once

#ifdef _WIN32

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sync/shell/com_server.h"

namespace shell_test {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
using PlainFn = HRESULT(STDAPICALLTYPE*)();
using VersionFn = HRESULT(STDAPICALLTYPE*)(int*);

// The folder of the test program, where the build puts the libraries.
inline std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

class LoadedLibrary {
public:
    // Copies `name` (Kelvo.dll or Ostrun.dll) into `folder` as `file_name`
    // and loads that copy.
    LoadedLibrary(const std::wstring& name, const std::wstring& folder,
                  const std::wstring& file_name) {
        path_ = folder + L"\\" + file_name;
        const std::wstring source = ProgramFolder() + L"\\" + name;
        EXPECT_TRUE(CopyFileW(source.c_str(), path_.c_str(), FALSE)) << GetLastError();
        module_ = LoadLibraryW(path_.c_str());
        EXPECT_NE(module_, nullptr) << GetLastError();
    }
    // Never unloaded: a sender thread of a test may still hold it.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const std::wstring& Path() const { return path_; }
    template <class F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    HRESULT Install(BOOL install, const wchar_t* command_line) const {
        return Export<InstallFn>("DllInstall")(install, command_line);
    }
    HRESULT GetClassObject(int index, REFIID riid, void** ppv) const {
        const GUID clsid = shell::ClassIdGuid(index);
        return Export<GetClassObjectFn>("DllGetClassObject")(clsid, riid, ppv);
    }
    // A new object of class `index`, queried for `riid`; null on failure.
    template <class I>
    I* Create(int index, REFIID riid) const {
        IClassFactory* factory = nullptr;
        if (FAILED(GetClassObject(index, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
            return nullptr;
        I* object = nullptr;
        factory->CreateInstance(nullptr, riid, reinterpret_cast<void**>(&object));
        factory->Release();
        return object;
    }

private:
    std::wstring path_;
    HMODULE module_ = nullptr;
};

// A data object holding one CF_HDROP list of paths, as Explorer hands it.
class DropDataObject final : public IDataObject {
public:
    explicit DropDataObject(const std::vector<std::wstring>& paths) : paths_(paths) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject)) {
            *ppv = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override { return --count_; }  // owned by the test
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        ++get_data_calls_;
        if (fail_ || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL))
            return DV_E_FORMATETC;
        size_t chars = 1;
        for (const auto& path : paths_) chars += path.size() + 1;
        HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
        if (memory == nullptr) return E_OUTOFMEMORY;
        auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
        drop->pFiles = sizeof(DROPFILES);
        drop->fWide = TRUE;
        auto* text = reinterpret_cast<wchar_t*>(drop + 1);
        for (const auto& path : paths_) {
            path.copy(text, path.size());
            text += path.size() + 1;
        }
        GlobalUnlock(memory);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = memory;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

    void Fail() { fail_ = true; }
    int References() const { return count_; }

private:
    std::vector<std::wstring> paths_;
    int count_ = 0;
    int get_data_calls_ = 0;
    bool fail_ = false;
};

// A registry value as text; "<none>" when missing or not REG_SZ.
inline std::wstring ReadRegistryText(HKEY hive, const std::wstring& key, const wchar_t* value) {
    wchar_t buffer[1024] = {};
    DWORD bytes = sizeof(buffer);
    if (RegGetValueW(hive, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS) {
        return L"<none>";
    }
    return buffer;
}

inline bool RegistryKeyExists(HKEY hive, const std::wstring& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

inline void SetRegistryText(HKEY hive, const std::wstring& key, const wchar_t* value,
                            const std::wstring& data, DWORD type = REG_SZ) {
    HKEY opened = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(opened, value, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
}

inline void SetRegistryDword(HKEY hive, const std::wstring& key, const wchar_t* value, DWORD data) {
    HKEY opened = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(opened, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
    RegCloseKey(opened);
}

constexpr wchar_t kSettingsKeyPath[] = L"Software\\Vantrel\\Vudi";
constexpr wchar_t kUninstallKeyPath[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantrel Vudi";

}  // namespace shell_test

#endif  // _WIN32
