// The least of the performance counter provider: its installation exports and an open/collect/
// close that map the service's shared memory read-only and check its header. Publishing the
// per-session instances comes with the provider's own subsystem; until then Collect reports none.
#include "kavplatform.h"

namespace {
const WCHAR kPerformanceKey[] = TEXT("System\\CurrentControlSet\\Services\\Varnel Kav Service\\Performance");
const WCHAR kSectionName[] = TEXT("Global\\KAVPerf_FileMappingObject_");
constexpr DWORD kMaxRecords = 10000;
constexpr DWORD kMaxNameLength = 35;

HANDLE g_hSection = nullptr;
const BYTE* g_pView = nullptr;

LSTATUS SetString(HKEY hKey, LPCWSTR pszName, LPCWSTR pszValue) {
    DWORD n = 0;
    while (pszValue[n]) ++n;
    return RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue),
                          (n + 1) * sizeof(WCHAR));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD KAVPerfMon_Install(LPCWSTR pszDirectory) {
    if (!pszDirectory) return ERROR_INVALID_PARAMETER;
    HKEY hKey = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &hKey, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    CString sLibrary = CString(pszDirectory) + TEXT("\\kavperf.dll");
    DWORD nZero = 0;
    if ((rc = SetString(hKey, TEXT("Library"), sLibrary)) == ERROR_SUCCESS &&
        (rc = SetString(hKey, TEXT("Open"), TEXT("KAVPerfMon_Open"))) == ERROR_SUCCESS &&
        (rc = SetString(hKey, TEXT("Close"), TEXT("KAVPerfMon_Close"))) == ERROR_SUCCESS &&
        (rc = SetString(hKey, TEXT("Collect"), TEXT("KAVPerfMon_Collect"))) == ERROR_SUCCESS &&
        (rc = RegSetValueExW(hKey, TEXT("First Counter"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nZero),
                             4)) == ERROR_SUCCESS)
        rc = RegSetValueExW(hKey, TEXT("First Help"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nZero), 4);
    RegCloseKey(hKey);
    if (rc != ERROR_SUCCESS) return rc;
    CString sCommand = CString(TEXT("lodctr \"")) + pszDirectory + TEXT("\\kavperf.ini\"");
    return LoadPerfCounterTextStringsW(sCommand.GetBuffer(), TRUE);
}

extern "C" __attribute__((visibility("default"))) DWORD KAVPerfMon_Uninstall() {
    WCHAR szCommand[] = TEXT("unlodctr \"Varnel Kav Service\"");
    UnloadPerfCounterTextStringsW(szCommand, TRUE);
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPerformanceKey);
}

extern "C" __attribute__((visibility("default"))) DWORD WINAPI KAVPerfMon_Open(LPWSTR) {
    if (g_pView) return ERROR_SUCCESS;
    g_hSection = OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName);
    if (!g_hSection) return GetLastError();
    g_pView = static_cast<const BYTE*>(MapViewOfFile(g_hSection, FILE_MAP_READ, 0, 0, 0));
    if (!g_pView) {
        DWORD rc = GetLastError();
        CloseHandle(g_hSection);
        g_hSection = nullptr;
        return rc;
    }
    DWORD header[2];
    CopyMemory(header, g_pView, sizeof(header));
    if (header[0] > kMaxRecords || header[1] > kMaxNameLength) {
        UnmapViewOfFile(g_pView);
        CloseHandle(g_hSection);
        g_pView = nullptr;
        g_hSection = nullptr;
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) DWORD WINAPI KAVPerfMon_Collect(LPWSTR, LPVOID* ppData,
                                                                                  LPDWORD pcbTotalBytes,
                                                                                  LPDWORD pNumObjectTypes) {
    if (pcbTotalBytes) *pcbTotalBytes = 0;
    if (pNumObjectTypes) *pNumObjectTypes = 0;
    (void)ppData;
    return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) DWORD WINAPI KAVPerfMon_Close() {
    if (g_pView) UnmapViewOfFile(g_pView);
    if (g_hSection) CloseHandle(g_hSection);
    g_pView = nullptr;
    g_hSection = nullptr;
    return ERROR_SUCCESS;
}
