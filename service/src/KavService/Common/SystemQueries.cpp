// Machine facts, resources, the message pump and the INI writers.
#include "Common/SystemQueries.h"

#include <vector>

#include "Common/CommonSettings.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"

namespace {

// NetBIOS name plus terminator; DNS names of up to MAX_PATH characters.
constexpr DWORD NETBIOS_NAME_CHARS = 16;
constexpr DWORD DNS_NAME_CHARS = 261;
constexpr DWORD OSVERSIONINFOEX_BYTES = 284;
constexpr DWORD OSVERSIONINFO_BYTES = 276;
constexpr int LOCALE_NAME_CHARS = 85;
// A resource string is at most this long (the resource format stores a 16-bit length).
constexpr int RESOURCE_STRING_CHARS = 4096;

DWORD QueryIntoString(CString* psOut, DWORD nChars, BOOL (*query)(LPWSTR, LPDWORD)) {
    WCHAR* pBuffer = psOut->GetBuffer(static_cast<int>(nChars));
    pBuffer[0] = 0;
    DWORD nSize = nChars;
    DWORD rc = query(pBuffer, &nSize) ? ERROR_SUCCESS : GetLastError();
    pBuffer[nChars - 1] = 0;
    psOut->ReleaseBuffer();  // cut at the first zero
    return rc;
}

}  // namespace

DWORD GetComputerNameAPIWrapper(CString* psName, BOOL bLogFailure) {
    if (!psName) return ERROR_INVALID_PARAMETER;
    DWORD rc = QueryIntoString(psName, NETBIOS_NAME_CHARS,
                               [](LPWSTR p, LPDWORD n) { return GetComputerNameW(p, n); });
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(TEXT("GetComputerNameAPIWrapper: Querying the computer name failed with: ")) +
                 GetErrorMessageText(rc));
    return rc;
}

DWORD GetDomainNameAPIWrapper(CString* psName, BOOL bLogFailure) {
    if (!psName) return ERROR_INVALID_PARAMETER;
    DWORD rc = QueryIntoString(psName, DNS_NAME_CHARS, [](LPWSTR p, LPDWORD n) {
        return GetComputerNameExW(ComputerNameDnsDomain, p, n);
    });
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(TEXT("GetDomainNameAPIWrapper: Querying the computer name failed with: ")) +
                 GetErrorMessageText(rc));
    return rc;
}

DWORD GetComputerADDomainNameDNS(CString* psName) {
    if (!psName) return ERROR_INVALID_PARAMETER;
    psName->Empty();
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE hPolicy = nullptr;
    NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &hPolicy);
    if (status != 0) {
        DWORD rc = LsaNtStatusToWinError(status);
        LogError(CString(TEXT("GetComputerADDomainNameDNS: Opening the local LSA policy failed with: ")) +
                 GetErrorMessageText(rc));
        return rc;
    }
    PVOID pBuffer = nullptr;
    status = LsaQueryInformationPolicy(hPolicy, PolicyDnsDomainInformation, &pBuffer);
    DWORD rc = ERROR_SUCCESS;
    if (status != 0) {
        rc = LsaNtStatusToWinError(status);
        LogError(CString(TEXT("GetComputerADDomainNameDNS: Querying the LSA policy failed with: ")) +
                 GetErrorMessageText(rc));
    } else {
        const auto* pInfo = static_cast<const POLICY_DNS_DOMAIN_INFO*>(pBuffer);
        if (pInfo->DnsDomainName.Buffer)
            *psName = CString(pInfo->DnsDomainName.Buffer, pInfo->DnsDomainName.Length / sizeof(WCHAR));
    }
    if (pBuffer) LsaFreeMemory(pBuffer);
    LsaClose(hPolicy);
    return rc;
}

DWORD GetOSVersionInfo(OSVERSIONINFOEXW* pInfo) {
    if (!pInfo) return ERROR_INVALID_PARAMETER;
    ZeroMemory(pInfo, OSVERSIONINFOEX_BYTES);
    pInfo->dwOSVersionInfoSize = OSVERSIONINFOEX_BYTES;
    if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(pInfo))) return ERROR_SUCCESS;
    pInfo->dwOSVersionInfoSize = OSVERSIONINFO_BYTES;
    return GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(pInfo)) ? ERROR_SUCCESS : GetLastError();
}

DWORD GetDefaultUserProfileDirectoryAPIWrapper(CString* psPath, BOOL bLogFailure, BOOL bLogSuccess) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    DWORD nChars = 0;
    GetDefaultUserProfileDirectoryW(nullptr, &nChars);
    DWORD rc = ERROR_SUCCESS;
    if (nChars == 0) {
        rc = GetLastError();
    } else {
        WCHAR* pBuffer = psPath->GetBuffer(static_cast<int>(nChars));
        pBuffer[0] = 0;
        rc = GetDefaultUserProfileDirectoryW(pBuffer, &nChars) ? ERROR_SUCCESS : GetLastError();
        psPath->ReleaseBuffer();
    }
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT(
                         "GetDefaultUserProfileDirectoryAPIWrapper: GetDefaultUserProfileDirectory failed "
                         "with: ")) +
                     GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogMessage(
            LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
            CString(TEXT("GetDefaultUserProfileDirectoryAPIWrapper: Resolved the local default profile "
                         "directory to: ")) +
                *psPath);
    return ERROR_SUCCESS;
}

DWORD GetSystemLanguageISO639(CString* psName) {
    if (!psName) return ERROR_INVALID_PARAMETER;
    psName->Empty();
    WCHAR szName[LOCALE_NAME_CHARS] = {0};
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE | LOCALE_SISO639LANGNAME, szName,
                       LOCALE_NAME_CHARS) == 0)
        return GetLastError();
    *psName = szName;
    return ERROR_SUCCESS;
}

DWORD GetSystemLanguageName(CString* psName) {
    return GetSystemLanguageISO639(psName);
}

BOOL IsWindowsXPOrLater() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = 5;
    info.dwMinorVersion = 1;
    ULONGLONG mask = 0;
    VER_SET_CONDITION(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    VER_SET_CONDITION(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask);
}

BOOL LoadStringResourceWrapper(HMODULE hModule, UINT nId, CString* psText, LPCWSTR pszDefault,
                               BOOL bLogFailure) {
    if (!psText) return FALSE;
    WCHAR szText[RESOURCE_STRING_CHARS] = {0};
    int nLength = LoadStringW(hModule, nId, szText, RESOURCE_STRING_CHARS);
    if (nLength > 0) {
        *psText = CString(szText, nLength);
        return TRUE;
    }
    *psText = pszDefault ? CString(pszDefault) : CString();
    if (bLogFailure) {
        CString sLine;
        sLine.Format(TEXT("LoadStringResourceWrapper: Loading the resource string with ID %d failed!"), nId);
        LogError(sLine);
    }
    return FALSE;
}

BOOL PumpMessages() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return TRUE;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return FALSE;
}

DWORD SetSystemParametersInfo(UINT nAction, UINT nParam, PVOID pParam, UINT nUpdateFlags, BOOL bLogFailure) {
    if (SystemParametersInfoW(nAction, nParam, pParam, nUpdateFlags)) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    if (bLogFailure & 0xFF) {
        CString sLine;
        sLine.Format(TEXT("SetSystemParametersInfo: %ld: uiParam: %d: Fehler: %s"), nAction, nParam,
                     GetErrorMessageText(rc).GetString());
        LogError(sLine);
    }
    return rc;
}

void CreateUnicodeIniFile(CString sPath) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (CreateFileAPIWrapper(sPath, &h, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr, kMissingIsError, kLogFailure, kQuietMissing) != ERROR_SUCCESS)
        return;
    static const BYTE bom[2] = {0xFF, 0xFE};
    static const WCHAR marker[] = TEXT("// UNICODE INI FILE\r\n");
    DWORD written = 0;
    WriteFile(h, bom, sizeof(bom), &written, nullptr);
    WriteFile(h, marker, (ARRAYSIZE(marker) - 1) * sizeof(WCHAR), &written, nullptr);
    CloseHandle(h);
}

DWORD BuildConfigFilePath(CString* psPath) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    if (!psPath->IsEmpty()) return ERROR_SUCCESS;
    *psPath = CommonSettings().GetInstallationDirectory() + TEXT("\\KAVPolicyDefaults_all") + TEXT(".ini");
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               CString(TEXT("BuildConfigFilePath: Built the path to the INI settings file: <")) + *psPath +
                   TEXT(">"));
    return ERROR_SUCCESS;
}

namespace {
// The failure of a single value's write and of a batch's is the same line.
DWORD IniWriteFailed(BOOL bLogFailure) {
    DWORD rc = GetLastError();
    if (bLogFailure)
        LogMessage(
            LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
            CString(TEXT("WriteINIValue: Writing ini settings failed with: ")) + GetErrorMessageText(rc));
    return rc;
}
}  // namespace

DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKey, const CString& sValue,
                    BOOL bLogFailure) {
    if (WritePrivateProfileStringW(sSection, sKey, sValue, sFile)) return ERROR_SUCCESS;
    return IniWriteFailed(bLogFailure);
}

void CIniValues::Set(const CString& sSection, const CString& sKey, const CString& sValue) {
    m_values.AddTail(Value{sSection, sKey, sValue});
}

void CIniValues::Set(const CString& sSection, const CString& sKey, INT nValue) {
    CString sValue;
    sValue.Format(TEXT("%d"), nValue);
    Set(sSection, sKey, sValue);
}

void CIniValues::Set(const CString& sSection, const CString& sKey, UINT nValue) {
    Set(sSection, sKey, static_cast<INT>(nValue));
}

DWORD CIniValues::Write(const CString& sFile, BOOL bLogFailure) const {
    std::vector<PROFILE_VALUE_W> values;
    values.reserve(static_cast<size_t>(m_values.GetCount()));
    for (POSITION pos = m_values.GetHeadPosition(); pos;) {
        const Value& v = m_values.GetNext(pos);
        values.push_back(PROFILE_VALUE_W{v.sSection.GetString(), v.sKey.GetString(), v.sValue.GetString()});
    }
    if (WritePrivateProfileValuesW(values.data(), static_cast<DWORD>(values.size()), sFile)) return ERROR_SUCCESS;
    return IniWriteFailed(bLogFailure);
}

DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKey, INT nValue,
                    BOOL bLogFailure) {
    CString sValue;
    sValue.Format(TEXT("%d"), nValue);
    return WriteINIValue(sFile, sSection, sKey, sValue, bLogFailure);
}

DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKey, UINT nValue,
                    BOOL bLogFailure) {
    return WriteINIValue(sFile, sSection, sKey, static_cast<INT>(nValue), bLogFailure);
}

DWORD WriteINIValue(const CString& sFile, const CString& sSection, const CString& sKeyPrefix,
                    const CStringArray& values, CCriticalSection* pLock, BOOL bLogFailure) {
    if (!pLock) {
        if (bLogFailure) LogError(TEXT("WriteINIValue: No critical section delivered!"));
        return ERROR_INVALID_PARAMETER;
    }
    CSingleLock lock(pLock);
    if (!lock.Lock(INFINITE)) return ERROR_SEM_TIMEOUT;
    for (INT_PTR i = 0; i < values.GetSize(); ++i) {
        CString sKey;
        sKey.Format(TEXT("%s%d"), sKeyPrefix.GetString(), static_cast<int>(i));
        DWORD rc = WriteINIValue(sFile, sSection, sKey, values.GetAt(i), bLogFailure);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}
