// The exports both Explorer libraries answer alike. Registration happens
// only through DllInstall, so the standard pair does nothing.
#ifdef _WIN32

#include <windows.h>

#include "sync/shell/com_server.h"

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return S_OK;
}
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE GetExtVersion(int* version) {
    if (version == nullptr) return E_POINTER;
    *version = shell::kExtensionMajorVersion;
    return S_OK;
}

#endif  // _WIN32
