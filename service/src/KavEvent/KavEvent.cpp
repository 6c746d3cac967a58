// KavEvent, the session-ready event utility: started as "WAIT" in a user's session, it finds the
// session's shell, waits until the shell runs in that session and is idle for input, then writes
// event 1000 with the session id as data. It waits at most a time-out and reports through its
// exit code: 0 for the event or nothing to do, non-zero for a time-out or a failed step.
#include <vector>

#include "kavplatform.h"

namespace {

const WCHAR kEventSource[] = TEXT("Varnel Kavelin");
const WCHAR kWinlogonKey[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon");
constexpr DWORD kSessionReadyEvent = 1000;
constexpr WORD kIconResource = 1000;
// How long the shell may take to start and become idle (seconds), unless the command line's
// second word says otherwise; and the most it may say (a day).
constexpr DWORD kDefaultTimeoutSeconds = 600;
constexpr DWORD kMaxTimeoutSeconds = 86400;
// How long the first query's answer is waited for before the creation notification takes over.
constexpr long kFirstResultMs = 500;

// Releases a COM interface when it leaves scope.
template <class T>
struct CReleaser {
    T* p = nullptr;
    ~CReleaser() {
        if (p) p->Release();
    }
};

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t';
}

// "WAIT" (any case) alone, or followed by one blank and the time-out in seconds; false for any
// other command line.
bool ParseCommandLine(LPCWSTR pszLine, DWORD* pnTimeoutMs) {
    CString sLine(pszLine ? pszLine : TEXT(""));
    CString sWord = sLine.Left(4);
    if (sWord.CompareNoCase(TEXT("WAIT")) != 0) return false;
    *pnTimeoutMs = kDefaultTimeoutSeconds * 1000;
    if (sLine.GetLength() == 4) return true;
    if (!IsBlank(sLine[4]) || sLine.GetLength() == 5) return false;
    DWORD nSeconds = 0;
    for (int i = 5; i < sLine.GetLength(); ++i) {
        if (sLine[i] < u'0' || sLine[i] > u'9') return false;
        nSeconds = nSeconds * 10 + static_cast<DWORD>(sLine[i] - u'0');
        if (nSeconds > kMaxTimeoutSeconds) return false;
    }
    if (nSeconds == 0) return false;
    *pnTimeoutMs = nSeconds * 1000;
    return true;
}

// The REG_SZ value's text up to its first NUL. 2 when the key or value is missing,
// ERROR_INVALID_DATA for another type or an empty text.
DWORD ReadRegistryString(HKEY hRoot, LPCWSTR pszSubkey, LPCWSTR pszValue, CString& sText) {
    HKEY hKey = nullptr;
    DWORD rc = static_cast<DWORD>(RegOpenKeyExW(hRoot, pszSubkey, 0, KEY_READ, &hKey));
    if (rc != ERROR_SUCCESS) return rc;
    DWORD nType = 0, cb = 0;
    rc = static_cast<DWORD>(RegQueryValueExW(hKey, pszValue, nullptr, &nType, nullptr, &cb));
    if (rc == ERROR_SUCCESS && nType != REG_SZ) rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) {
        std::vector<BYTE> data(cb + sizeof(WCHAR), 0);
        rc = static_cast<DWORD>(RegQueryValueExW(hKey, pszValue, nullptr, &nType, data.data(), &cb));
        if (rc == ERROR_SUCCESS) sText = reinterpret_cast<LPCWSTR>(data.data());  // ends at the first NUL
    }
    RegCloseKey(hKey);
    if (rc == ERROR_SUCCESS && sText.IsEmpty()) rc = ERROR_INVALID_DATA;
    return rc;
}

// The text as a WQL string literal's body: a quote or a backslash in a name cannot end the
// literal and change the query.
CString WqlLiteral(const CString& sText) {
    CString sOut;
    for (int i = 0; i < sText.GetLength(); ++i) {
        if (sText[i] == u'\'' || sText[i] == u'\\') sOut += TEXT("\\");
        sOut += sText[i];
    }
    return sOut;
}

// A Win32 code for a failed COM or WMI call: the HRESULT itself, never 0.
DWORD FromHResult(HRESULT hr) {
    return static_cast<DWORD>(hr);
}

DWORD ReadProcessId(IWbemClassObject* pObject, DWORD* pnProcessId) {
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = pObject->Get(TEXT("ProcessId"), 0, &v, nullptr, nullptr);
    if (FAILED(hr)) return FromHResult(hr);
    DWORD rc = ERROR_SUCCESS;
    if (v.vt == VT_I4)
        *pnProcessId = static_cast<DWORD>(v.lVal);
    else
        rc = ERROR_INVALID_DATA;  // a null process id
    VariantClear(&v);
    return rc;
}

// The process id of the first creation event's TargetInstance.
DWORD ReadEventProcessId(IWbemClassObject* pEvent, DWORD* pnProcessId) {
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = pEvent->Get(TEXT("TargetInstance"), 0, &v, nullptr, nullptr);
    if (FAILED(hr)) return FromHResult(hr);
    DWORD rc = ERROR_INVALID_DATA;
    if (v.vt == VT_UNKNOWN && v.punkVal) {
        CReleaser<IWbemClassObject> target;
        hr = v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&target.p));
        rc = FAILED(hr) ? FromHResult(hr) : ReadProcessId(target.p, pnProcessId);
    }
    VariantClear(&v);
    return rc;
}

class CDeadline {
public:
    explicit CDeadline(DWORD nMs) : m_nEnd(GetTickCount64() + nMs) {}
    DWORD Left() const {
        ULONGLONG now = GetTickCount64();
        return now >= m_nEnd ? 0 : static_cast<DWORD>(m_nEnd - now);
    }

private:
    ULONGLONG m_nEnd;
};

// The shell's process id in the session: from a query of the running processes, else from the
// first creation notification before the deadline. WAIT_TIMEOUT when none comes in time.
DWORD FindShellProcess(IWbemServices* pServices, const CString& sShell, DWORD nSessionId, const CDeadline& deadline,
                       DWORD* pnProcessId) {
    CString sName = WqlLiteral(sShell);
    CString sQuery;
    sQuery.Format(TEXT("SELECT * FROM Win32_Process where Name = '%s' AND SessionId = %u"),
                  static_cast<LPCWSTR>(sName), nSessionId);
    BSTR bstrWql = SysAllocString(TEXT("WQL"));
    BSTR bstrQuery = SysAllocString(sQuery);
    CReleaser<IEnumWbemClassObject> running;
    HRESULT hr = pServices->ExecQuery(bstrWql, bstrQuery, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                      nullptr, &running.p);
    SysFreeString(bstrQuery);
    DWORD rc = FAILED(hr) ? FromHResult(hr) : ERROR_NOT_FOUND;
    if (SUCCEEDED(hr)) {
        CReleaser<IWbemClassObject> first;
        ULONG nReturned = 0;
        if (running.p->Next(kFirstResultMs, 1, &first.p, &nReturned) == WBEM_S_NO_ERROR && nReturned == 1)
            rc = ReadProcessId(first.p, pnProcessId);
    }
    if (rc == ERROR_NOT_FOUND) {
        CString sNotify;
        sNotify.Format(TEXT("SELECT TargetInstance  FROM __InstanceCreationEvent WITHIN 1 WHERE TargetInstance isa "
                            "'Win32_Process' and TargetInstance.Name = '%s' AND TargetInstance.SessionId = %u"),
                       static_cast<LPCWSTR>(sName), nSessionId);
        bstrQuery = SysAllocString(sNotify);
        CReleaser<IEnumWbemClassObject> events;
        hr = pServices->ExecNotificationQuery(bstrWql, bstrQuery,
                                              WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                              &events.p);
        SysFreeString(bstrQuery);
        if (FAILED(hr)) {
            rc = FromHResult(hr);
        } else {
            CReleaser<IWbemClassObject> event;
            ULONG nReturned = 0;
            hr = events.p->Next(static_cast<long>(deadline.Left()), 1, &event.p, &nReturned);
            if (hr == WBEM_S_TIMEDOUT)
                rc = WAIT_TIMEOUT;
            else if (FAILED(hr) || nReturned != 1)
                rc = FAILED(hr) ? FromHResult(hr) : ERROR_INVALID_DATA;
            else
                rc = ReadEventProcessId(event.p, pnProcessId);
        }
    }
    SysFreeString(bstrWql);
    return rc;
}

// Whether the session runs a published application instead of a desktop.
bool HasInitialProgram() {
    LPWSTR pszProgram = nullptr;
    DWORD cb = 0;
    bool bHas = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSInitialProgram,
                                            &pszProgram, &cb) &&
                pszProgram && pszProgram[0];
    if (pszProgram) WTSFreeMemory(pszProgram);
    return bHas;
}

// 0 once the shell runs in the session and is idle for input; ERROR_CANCELLED for a session of a
// published application (nothing to do); WAIT_TIMEOUT, or the failing step's code, otherwise.
DWORD WaitForShellProcess(const CString& sShell, DWORD nSessionId, DWORD nTimeoutMs) {
    if (HasInitialProgram()) return ERROR_CANCELLED;
    CDeadline deadline(nTimeoutMs);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return FromHResult(hr);
    DWORD rc;
    {
        CReleaser<IWbemLocator> locator;
        CReleaser<IWbemServices> services;
        hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator.p));
        if (SUCCEEDED(hr))
            hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        if (SUCCEEDED(hr)) {
            BSTR bstrNamespace = SysAllocString(TEXT("ROOT\\CIMV2"));
            hr = locator.p->ConnectServer(bstrNamespace, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                          &services.p);
            SysFreeString(bstrNamespace);
        }
        DWORD nProcessId = 0;
        rc = FAILED(hr) ? FromHResult(hr) : FindShellProcess(services.p, sShell, nSessionId, deadline, &nProcessId);
        if (rc == ERROR_SUCCESS) {
            // A shell that cannot be opened is taken as ready: it runs, and nothing tells otherwise.
            HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, nProcessId);
            if (hProcess) {
                if (WaitForInputIdle(hProcess, deadline.Left()) == WAIT_TIMEOUT) rc = WAIT_TIMEOUT;
                CloseHandle(hProcess);
            }
        }
    }
    CoUninitialize();
    return rc;
}

DWORD ReportSessionReady(DWORD nSessionId) {
    HANDLE hSource = RegisterEventSourceW(nullptr, kEventSource);
    if (!hSource) return GetLastError();
    // The data is the session id as a little-endian 32-bit number.
    BYTE data[4] = {static_cast<BYTE>(nSessionId), static_cast<BYTE>(nSessionId >> 8),
                    static_cast<BYTE>(nSessionId >> 16), static_cast<BYTE>(nSessionId >> 24)};
    DWORD rc = ReportEventW(hSource, EVENTLOG_INFORMATION_TYPE, 0, kSessionReadyEvent, nullptr, 0, sizeof(data),
                            nullptr, data)
                   ? ERROR_SUCCESS
                   : GetLastError();
    DeregisterEventSource(hSource);
    return rc;
}

}  // namespace

class CKavEventApp : public CWinApp {
public:
    BOOL InitInstance() override;
    // The program's result: 0 for the event or nothing to do, else the failing step's code.
    int ExitInstance() override { return static_cast<int>(m_nExitCode); }
    BOOL ProcessMessageFilter(int code, LPMSG lpMsg) override;

private:
    DWORD Run(DWORD nTimeoutMs);

    HICON m_hBigIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    bool m_bIconsGiven = false;
    DWORD m_nExitCode = 0;
};

static CKavEventApp theApp;

BOOL CKavEventApp::InitInstance() {
    CWinApp::InitInstance();
    m_hBigIcon = static_cast<HICON>(
        LoadImageW(m_hInstance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
    m_hSmallIcon = static_cast<HICON>(
        LoadImageW(m_hInstance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    DWORD nTimeoutMs = 0;
    // Any other command line: nothing to do; the framework's loop ends the program with 0.
    if (!ParseCommandLine(m_lpCmdLine, &nTimeoutMs)) return TRUE;
    m_nExitCode = Run(nTimeoutMs);
    if (m_hBigIcon) DestroyIcon(m_hBigIcon);
    if (m_hSmallIcon) DestroyIcon(m_hSmallIcon);
    m_hBigIcon = m_hSmallIcon = nullptr;
    return FALSE;
}

DWORD CKavEventApp::Run(DWORD nTimeoutMs) {
    DWORD nSessionId = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &nSessionId)) return GetLastError();
    CString sShell;
    DWORD rc = ReadRegistryString(HKEY_LOCAL_MACHINE, kWinlogonKey, TEXT("Shell"), sShell);
    if (rc != ERROR_SUCCESS) return rc;
    rc = WaitForShellProcess(sShell, nSessionId, nTimeoutMs);
    if (rc == ERROR_CANCELLED) return ERROR_SUCCESS;  // a published application's session
    if (rc != ERROR_SUCCESS) return rc;
    return ReportSessionReady(nSessionId);
}

// Hands the icons to the first window a message is for; the message goes on as usual.
BOOL CKavEventApp::ProcessMessageFilter(int, LPMSG lpMsg) {
    if (m_bIconsGiven || !lpMsg || !lpMsg->hwnd || !m_hSmallIcon) return FALSE;
    m_bIconsGiven = true;
    PostMessageW(lpMsg->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    if (m_hBigIcon) PostMessageW(lpMsg->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hBigIcon));
    return FALSE;
}

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) {
    return AfxWinMain(argc, argv);
}
