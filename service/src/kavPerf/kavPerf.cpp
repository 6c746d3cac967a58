// The performance counter provider kavperf.dll: the version-1 entry points the performance
// library calls (open, collect, close) over the service's read-only shared memory, and the
// installation exports the service calls to write and remove the provider's registration.
#include "kavplatform.h"
#include "kavPerf/PerfData.h"
#include "Trace/QtfTrace.h"

#define KAVPERF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const WCHAR kPerformanceKey[] = TEXT("System\\CurrentControlSet\\Services\\Varnel Kav Service\\Performance");
const WCHAR kSectionName[] = TEXT("Global\\KAVPerf_FileMappingObject_");
const WCHAR kLibraryName[] = TEXT("kavperf.dll");
const WCHAR kTextFileName[] = TEXT("kavperf.ini");

const GUID kPerfTraceGuid = {0x3c1d0f6e, 0x51a2, 0x4b7d, {0x9e, 0x40, 0x6f, 0x21, 0xc8, 0x0b, 0x7a, 0x15}};
const QtfRegistration kPerfTraceRegistration = {&kPerfTraceGuid, TEXT("KAV_DLL_Perfmon")};

// Process-wide state, one copy per process that loads the provider. g_cs serialises collect,
// close and open's reading of the indexes; every field below is guarded by it.
CRITICAL_SECTION g_cs;
bool g_bOpen = false;
DWORD g_nFirstCounter = 0;
DWORD g_nFirstHelp = 0;
HANDLE g_hSection = nullptr;
const BYTE* g_pView = nullptr;

class CLock {
public:
    CLock() { EnterCriticalSection(&g_cs); }
    ~CLock() { LeaveCriticalSection(&g_cs); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
};

DWORD SetString(HKEY hKey, LPCWSTR pszName, const CString& sValue) {
    return static_cast<DWORD>(RegSetValueExW(hKey, pszName, 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(sValue)),
                                             (sValue.GetLength() + 1) * sizeof(WCHAR)));
}

DWORD SetDword(HKEY hKey, LPCWSTR pszName, DWORD nValue) {
    return static_cast<DWORD>(
        RegSetValueExW(hKey, pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nValue), sizeof(nValue)));
}

DWORD WriteRegistration(LPCWSTR pszFolder) {
    HKEY hKey = nullptr;
    DWORD rc = static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, 0, nullptr,
                                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &hKey, nullptr));
    if (rc != ERROR_SUCCESS) return rc;
    CString sLibrary = pszFolder ? CString(pszFolder) + TEXT("\\") + kLibraryName : CString(kLibraryName);
    if ((rc = SetString(hKey, TEXT("Library"), sLibrary)) == ERROR_SUCCESS &&
        (rc = SetString(hKey, TEXT("Open"), TEXT("KAVPerfMon_Open"))) == ERROR_SUCCESS &&
        (rc = SetString(hKey, TEXT("Close"), TEXT("KAVPerfMon_Close"))) == ERROR_SUCCESS &&
        (rc = SetString(hKey, TEXT("Collect"), TEXT("KAVPerfMon_Collect"))) == ERROR_SUCCESS &&
        (rc = SetDword(hKey, TEXT("First Counter"), 0)) == ERROR_SUCCESS)
        rc = SetDword(hKey, TEXT("First Help"), 0);
    RegCloseKey(hKey);
    return rc;
}

DWORD ReadIndex(HKEY hKey, LPCWSTR pszName, DWORD* pnValue) {
    DWORD nType = 0, cb = sizeof(*pnValue);
    DWORD rc = static_cast<DWORD>(
        RegQueryValueExW(hKey, pszName, nullptr, &nType, reinterpret_cast<BYTE*>(pnValue), &cb));
    if (rc == ERROR_SUCCESS && (nType != REG_DWORD || cb != sizeof(*pnValue))) rc = ERROR_INVALID_DATA;
    return rc;
}

DWORD ReadIndexes() {
    HKEY hKey = nullptr;
    DWORD rc = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, 0, KEY_QUERY_VALUE, &hKey));
    if (rc != ERROR_SUCCESS) return rc;
    rc = ReadIndex(hKey, TEXT("First Counter"), &g_nFirstCounter);
    if (rc == ERROR_SUCCESS) rc = ReadIndex(hKey, TEXT("First Help"), &g_nFirstHelp);
    RegCloseKey(hKey);
    return rc;
}

void UnmapLocked() {
    if (g_pView) UnmapViewOfFile(g_pView);
    if (g_hSection) CloseHandle(g_hSection);
    g_pView = nullptr;
    g_hSection = nullptr;
}

// Maps the service's shared memory when it exists. 87 for a header beyond what the service writes.
DWORD MapSectionLocked() {
    g_hSection = OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName);
    if (!g_hSection) return ERROR_SUCCESS;  // the service is not running: the object has no instances
    // A view of the whole layout: a smaller section cannot be the service's and is not read.
    g_pView = static_cast<const BYTE*>(MapViewOfFile(g_hSection, FILE_MAP_READ, 0, 0, kavperf::kViewSize));
    if (!g_pView) {
        UnmapLocked();
        return ERROR_SUCCESS;
    }
    if (!kavperf::IsHeaderValid(g_pView)) {
        UnmapLocked();
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

void AnswerNothing(LPDWORD pcbTotalBytes, LPDWORD pNumObjectTypes) {
    *pcbTotalBytes = 0;
    *pNumObjectTypes = 0;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD nReason, LPVOID) {
    if (nReason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_cs);
        QtfRegisterModule(&kPerfTraceRegistration);  // once per process: the client guards it
    } else if (nReason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&g_cs);
    }
    return TRUE;
}

// Writes the registration, then loads the counter texts from the folder's kavperf.ini, which
// gives the real First Counter and First Help. A failed load removes the registration again.
KAVPERF_EXPORT DWORD KAVPerfMon_Install(LPCWSTR pszFolder) {
    DWORD rc = WriteRegistration(pszFolder);
    if (rc != ERROR_SUCCESS) return rc;
    // The text file is named by its full path: a bare name would be read from whatever folder
    // the installing process happens to run in.
    CString sCommand = pszFolder ? CString(TEXT("UNUSEDTXT \"")) + pszFolder + TEXT("\\") + kTextFileName + TEXT("\"")
                                 : CString(TEXT("UNUSEDTXT ")) + kTextFileName;
    rc = LoadPerfCounterTextStringsW(sCommand.GetBuffer(), FALSE);
    sCommand.ReleaseBuffer();
    if (rc != ERROR_SUCCESS) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPerformanceKey);
    return rc;
}

KAVPERF_EXPORT DWORD KAVPerfMon_Uninstall() {
    WCHAR szCommand[] = TEXT("UNUSEDTXT \"Varnel Kav Service\"");
    UnloadPerfCounterTextStringsW(szCommand, TRUE);
    return static_cast<DWORD>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPerformanceKey));
}

// Never fails towards the performance library, except for a damaged shared-memory header (87):
// unreadable indexes leave the provider closed, a missing shared memory leaves it open with no
// instances.
KAVPERF_EXPORT DWORD WINAPI KAVPerfMon_Open(LPWSTR) {
    CLock lock;
    if (g_bOpen) return ERROR_SUCCESS;
    if (ReadIndexes() != ERROR_SUCCESS) return ERROR_SUCCESS;
    DWORD rc = MapSectionLocked();
    g_bOpen = rc == ERROR_SUCCESS;
    return rc;
}

KAVPERF_EXPORT DWORD WINAPI KAVPerfMon_Collect(LPWSTR pszValueName, LPVOID* ppData, LPDWORD pcbTotalBytes,
                                               LPDWORD pNumObjectTypes) {
    if (!pszValueName || !ppData || !*ppData || !pcbTotalBytes || !pNumObjectTypes) return ERROR_SUCCESS;
    CLock lock;
    if (!g_bOpen || !kavperf::IsRequestForObject(pszValueName, g_nFirstCounter)) {
        AnswerNothing(pcbTotalBytes, pNumObjectTypes);
        return ERROR_SUCCESS;
    }
    DWORD cbWritten = 0;
    DWORD rc = kavperf::WriteObject(g_pView, g_nFirstCounter, g_nFirstHelp, static_cast<BYTE*>(*ppData),
                                    *pcbTotalBytes, &cbWritten);
    if (rc != ERROR_SUCCESS) {
        // A damaged header answers nothing; a short buffer asks for a larger one.
        AnswerNothing(pcbTotalBytes, pNumObjectTypes);
        return rc == ERROR_MORE_DATA ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    *pcbTotalBytes = cbWritten;
    *pNumObjectTypes = 1;
    *ppData = static_cast<BYTE*>(*ppData) + cbWritten;
    return ERROR_SUCCESS;
}

KAVPERF_EXPORT DWORD WINAPI KAVPerfMon_Close() {
    CLock lock;
    g_bOpen = false;
    UnmapLocked();
    return ERROR_SUCCESS;
}
