// Setting readers over the two policy keys and the defaults INI file, and the INI readers.
// Registry access goes through the registry value operations with their own logging off.
#include "Configuration/PolicyReaders.h"

#include <new>
#include <vector>

#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"

const WCHAR g_szPolicyKey[] = TEXT("Software\\Policies\\Varnel\\KavService");
const WCHAR g_szPolicyKeyZRB[] = TEXT("Software\\Policies\\Varnel\\KavServiceZRB");

namespace {

const WCHAR kSourcePolicy[] = TEXT("Policy");
const WCHAR kSourceZRB[] = TEXT("ZRB policy");
const WCHAR kSourceIni[] = TEXT("INI file");
const WCHAR kGeneralSettings[] = TEXT("General Settings");

constexpr DWORD kIniBufferStep = 4096;
// An INI value or key list larger than this is hostile or corrupt; refusing it keeps a broken
// defaults file from making the reader allocate without bound.
constexpr DWORD kIniBufferLimit = 1024 * 1024;

CString ReadFromLine(LPCWSTR pszSource, const CString& sName, LONG nValue) {
    CString s;
    s.Format(TEXT("ReadPolicy: Configuration value read from %s: %s=<%d>"), pszSource, sName.GetString(),
             nValue);
    return s;
}
CString ReadFromLine(LPCWSTR pszSource, const CString& sName, const CString& sValue) {
    CString s;
    s.Format(TEXT("ReadPolicy: Configuration value read from %s: %s=<%s>"), pszSource, sName.GetString(),
             sValue.GetString());
    return s;
}
CString CouldNotReadLine(const CString& sName, LPCWSTR pszSource, const CString& sReason, LONG nDefault) {
    CString s;
    s.Format(TEXT("ReadPolicy: Configuration value %s could not be read from %s because: <%s>. Defaulting "
                  "to: <%d>"),
             sName.GetString(), pszSource, sReason.GetString(), nDefault);
    return s;
}
CString CouldNotReadLine(const CString& sName, LPCWSTR pszSource, const CString& sReason,
                         const CString& sDefault) {
    CString s;
    s.Format(TEXT("ReadPolicy: Configuration value %s could not be read from %s because: <%s>. Defaulting "
                  "to: <%s>"),
             sName.GetString(), pszSource, sReason.GetString(), sDefault.GetString());
    return s;
}
CString NotSetLine(const CString& sName, LONG nDefault) {
    CString s;
    s.Format(
        TEXT("ReadPolicy: Configuration value %s set neither in policy nor in INI file. Defaulting to: <%d>"),
        sName.GetString(), nDefault);
    return s;
}
CString NotSetLine(const CString& sName, const CString& sDefault) {
    CString s;
    s.Format(
        TEXT("ReadPolicy: Configuration value %s set neither in policy nor in INI file. Defaulting to: <%s>"),
        sName.GetString(), sDefault.GetString());
    return s;
}

// Signed decimal as the C library reads it: leading white space and a sign accepted, stops at the
// first non-digit. A text without any digit is an error here (it would otherwise read as 0).
bool ParseInteger(const CString& sText, LONG* pnValue) {
    int i = 0;
    const int n = sText.GetLength();
    while (i < n && (sText[i] == ' ' || (sText[i] >= 9 && sText[i] <= 13))) ++i;
    bool bNegative = false;
    if (i < n && (sText[i] == '+' || sText[i] == '-')) bNegative = sText[i++] == '-';
    long long nValue = 0;
    int nDigits = 0;
    for (; i < n && sText[i] >= '0' && sText[i] <= '9'; ++i, ++nDigits) {
        nValue = nValue * 10 + (sText[i] - '0');
        if (nValue > 0x80000000LL) return false;
    }
    if (nDigits == 0) return false;
    if (bNegative) nValue = -nValue;
    if (nValue > 0x7FFFFFFFLL || nValue < -0x80000000LL) return false;
    *pnValue = static_cast<LONG>(nValue);
    return true;
}

void TrimSetting(CString& sValue, BOOL bStripBackslashes) {
    sValue.Trim();
    if (bStripBackslashes) sValue.TrimRight(TEXT('\\'));
}

// A REG_SZ/REG_EXPAND_SZ value as the string reader sees it; 1629 for another type.
DWORD ReadRegistryString(LPCWSTR pszKey, const CString& sName, CString* psValue) {
    return GetRegStringData(HKEY_LOCAL_MACHINE, pszKey, sName, psValue, nullptr, FALSE, FALSE);
}

// Profile-relative list entries: a drive or UNC path, or a one- or two-character root path.
bool IsAbsoluteListEntry(const CString& sEntry) {
    if (sEntry.GetLength() >= 2 && sEntry[1] == ':') return true;
    if (sEntry.GetLength() >= 2 && sEntry[0] == '\\' && sEntry[1] == '\\') return true;
    return sEntry.GetLength() <= 2 && sEntry[0] == '\\';
}

// Trims, drops empty, absolute (when asked) and mid-wildcard registry entries; one line each.
void FilterListEntries(CStringArray* pArray, const CString& sName, LPCWSTR pszSource, BOOL bStripBackslashes,
                       BOOL bRelativeOnly) {
    const bool bRegistryExclusions = sName.CompareNoCase(TEXT("ExclusionListRegistry")) == 0;
    for (INT_PTR i = 0; i < pArray->GetSize();) {
        CString sEntry = pArray->GetAt(i);
        TrimSetting(sEntry, bStripBackslashes);
        if (sEntry.IsEmpty()) {
            pArray->RemoveAt(i);
            continue;
        }
        pArray->SetAt(i, sEntry);
        CString sLine;
        sLine.Format(TEXT("ReadPolicy: Configuration value read from %s: %s+=<%s>"), pszSource,
                     sName.GetString(), sEntry.GetString());
        bool bRemove = false;
        if (bRelativeOnly && IsAbsoluteListEntry(sEntry)) {
            sLine.Format(
                TEXT("ReadPolicy: Ignoring configuration value read from %s: %s <%s> as paths must be "
                     "relative to the profile."),
                pszSource, sName.GetString(), sEntry.GetString());
            bRemove = true;
        }
        const int nStar = sEntry.Find(TEXT('*'));
        if (!bRemove && bRegistryExclusions && nStar >= 0 && nStar != sEntry.GetLength() - 1) {
            sLine.Format(
                TEXT("ReadPolicy: Ignoreing configuration value : %s as it contains wildchar in middle."),
                sEntry.GetString());
            bRemove = true;
        }
        if (bRemove)
            pArray->RemoveAt(i);
        else
            ++i;
        LogInfo(LOG_CLASS_POLICY, sLine);
    }
}

CString EnabledLine(LPCWSTR pszSource, const CString& sName) {
    CString s;
    s.Format(TEXT("ReadPolicy: %s %s enabled. Reading list values..."), pszSource, sName.GetString());
    return s;
}
CString DisabledLine(LPCWSTR pszSource, const CString& sName) {
    CString s;
    s.Format(TEXT("ReadPolicy: %s %s disabled. Using an empty list."), pszSource, sName.GetString());
    return s;
}
CString ListFailedLine(const CString& sName, LPCWSTR pszSource, DWORD rc) {
    CString s;
    s.Format(
        TEXT(
            "ReadPolicy: Configuration value %s could not be read from %s because: <%s>. Defaulting to empty "
            "list."),
        sName.GetString(), pszSource, GetErrorMessageText(rc).GetString());
    return s;
}

// The REG_MULTI_SZ value N of subkey N of the second policy key; REG_NONE is an empty list.
DWORD ReadZRBMultiString(const CString& sKey, const CString& sName, CStringArray* pArray) {
    DWORD nSize = 0, nType = 0;
    DWORD rc = GetRegMultiStringDataByte(HKEY_LOCAL_MACHINE, sKey, sName, nullptr, &nSize, FALSE, &nType);
    if (rc == ERROR_DATATYPE_MISMATCH && nType == REG_NONE) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
    std::vector<BYTE> buffer;
    try {
        buffer.assign(static_cast<size_t>(nSize) + 2, 0);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    DWORD nRead = nSize;
    rc = GetRegMultiStringDataByte(HKEY_LOCAL_MACHINE, sKey, sName, buffer.data(), &nRead, FALSE, &nType);
    if (rc != ERROR_SUCCESS) return rc == ERROR_MORE_DATA ? ERROR_INVALID_DATA : rc;
    MultiStringToArray(reinterpret_cast<const WCHAR*>(buffer.data()), nRead, *pArray);
    return ERROR_SUCCESS;
}

DWORD ReadListSources(CStringArray* pArray, const CString& sName, BOOL bStripBackslashes, BOOL bRelativeOnly,
                      int nMode) {
    const CString sPolicySubkey = CString(g_szPolicyKey) + TEXT("\\") + sName;
    DWORD nEnabled = 0;
    DWORD rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, sPolicySubkey, TEXT("Enabled"), &nEnabled, FALSE, FALSE);
    LPCWSTR pszSource = kSourcePolicy;
    if (rc == ERROR_SUCCESS && nEnabled == 0) {
        LogInfo(LOG_CLASS_POLICY, DisabledLine(kSourcePolicy, sName));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_SUCCESS) {
        LogInfo(LOG_CLASS_POLICY, EnabledLine(kSourcePolicy, sName));
        rc = nMode == LIST_ORDINARY
                 ? GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, sPolicySubkey + TEXT("\\List"), pArray,
                                             FALSE, FALSE)
                 : GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, sPolicySubkey, pArray, FALSE, FALSE, nMode);
        if (rc == ERROR_FILE_NOT_FOUND) {
            pArray->RemoveAll();
            CString s;
            s.Format(TEXT("ReadPolicy: Configuration value %s is empty in %s. Using an empty list."),
                     sName.GetString(), kSourcePolicy);
            LogInfo(LOG_CLASS_POLICY, s);
            return ERROR_SUCCESS;
        }
        if (rc != ERROR_SUCCESS) {
            pArray->RemoveAll();
            LogError(ListFailedLine(sName, kSourcePolicy, rc));
            return rc;
        }
    } else if (rc != ERROR_FILE_NOT_FOUND) {
        LogError(ListFailedLine(sPolicySubkey + TEXT("\\Enabled"), kSourcePolicy, rc));
        return rc;
    } else {
        const CString sZRBSubkey = CString(g_szPolicyKeyZRB) + TEXT("\\") + sName;
        pszSource = kSourceZRB;
        rc = nMode == LIST_ORDINARY
                 ? ReadZRBMultiString(sZRBSubkey, sName, pArray)
                 : GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, sZRBSubkey, pArray, FALSE, FALSE, nMode);
        if (rc == ERROR_SUCCESS) {
            if (pArray->GetSize() == 0) {
                LogInfo(LOG_CLASS_POLICY, DisabledLine(kSourceZRB, sName));
                return ERROR_SUCCESS;
            }
            LogInfo(LOG_CLASS_POLICY, EnabledLine(kSourceZRB, sName));
        } else if (rc != ERROR_FILE_NOT_FOUND) {
            pArray->RemoveAll();
            LogError(ListFailedLine(sName, kSourceZRB, rc));
            return rc;
        } else {
            pArray->RemoveAll();
            pszSource = kSourceIni;
            rc = ReadINIKeys(KavConfig::GetInstance().GetIniFilePath(), sName, pArray, nullptr, FALSE, FALSE);
            if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) {
                CString s;
                s.Format(
                    TEXT(
                        "ReadPolicy: Configuration value %s is configured neither in policy nor in INI file. "
                        "Using an empty list."),
                    sName.GetString());
                LogInfo(LOG_CLASS_POLICY, s);
                return ERROR_SUCCESS;
            }
            if (rc != ERROR_SUCCESS) {
                pArray->RemoveAll();
                LogError(ListFailedLine(sName, kSourceIni, rc));
                return rc;
            }
            LogInfo(LOG_CLASS_POLICY, EnabledLine(kSourceIni, sName));
        }
    }
    FilterListEntries(pArray, sName, pszSource, bStripBackslashes, bRelativeOnly);
    return ERROR_SUCCESS;
}

// Asks the profile API with a growing buffer until the answer is shorter than the buffer allows.
// bKeyList: the answer is a double-terminated key list. 0, 1168 (nothing or too large), 14.
DWORD ReadIniGrowing(const CString& sFile, LPCWSTR pszSection, LPCWSTR pszKey, std::vector<WCHAR>& buffer,
                     DWORD* pnLength) {
    for (DWORD nSize = kIniBufferStep; nSize <= kIniBufferLimit; nSize += kIniBufferStep) {
        try {
            buffer.assign(nSize, 0);
        } catch (const std::bad_alloc&) {
            return ERROR_OUTOFMEMORY;
        }
        DWORD n = GetPrivateProfileStringW(pszSection, pszKey, TEXT(""), buffer.data(), nSize, sFile);
        if (n == 0) return ERROR_NOT_FOUND;
        // A value cut short comes back as nSize - 1, a key list as nSize - 2; an answer of exactly
        // nSize - 2 may be complete or cut, so it is asked again with more room.
        if (n < nSize - 2) {
            *pnLength = n;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NOT_FOUND;
}

}  // namespace

DWORD ReadINIValue(const CString& sFile, const CString& sSection, const CString& sKey, CString* psResult,
                   BOOL bLogMissingFile, BOOL bLogValue) {
    if (!psResult) return ERROR_INVALID_PARAMETER;
    psResult->Empty();
    if (!IsFileExistent(sFile, nullptr)) {
        if (bLogMissingFile)
            LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                       CString(TEXT("ReadINIValue: Settings file <")) + sFile + TEXT("> not found."));
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<WCHAR> buffer;
    DWORD nLength = 0;
    DWORD rc = ReadIniGrowing(sFile, sSection, sKey, buffer, &nLength);
    if (rc != ERROR_SUCCESS) return rc;
    *psResult = CString(buffer.data(), static_cast<int>(nLength));
    if (bLogValue)
        LogInfo(LOG_CLASS_POLICY,
                CString(TEXT("ReadINIValue: Read: <")) + sKey + TEXT(">=<") + *psResult + TEXT(">."));
    return ERROR_SUCCESS;
}

DWORD ReadINIKeys(const CString& sFile, const CString& sSection, CStringArray* pArray,
                  CCriticalSection* pLock, BOOL bLogMissingFile, BOOL bLogCount) {
    if (!pArray) return ERROR_INVALID_PARAMETER;
    pArray->RemoveAll();
    if (!IsFileExistent(sFile, nullptr)) {
        if (bLogMissingFile)
            LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                       CString(TEXT("ReadINIKeys: Settings file <")) + sFile + TEXT("> not found."));
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<WCHAR> buffer;
    DWORD nLength = 0;
    DWORD rc = ReadIniGrowing(sFile, sSection, nullptr, buffer, &nLength);
    if (rc != ERROR_SUCCESS) return rc;
    CSingleLock lock(pLock);
    if (pLock && !lock.Lock()) return ERROR_SEM_TIMEOUT;
    int nCount = 0;
    for (DWORD i = 0; i < nLength;) {
        const WCHAR* p = buffer.data() + i;
        DWORD n = 0;
        while (i + n < nLength && p[n]) ++n;
        if (n) {
            pArray->Add(CString(p, static_cast<int>(n)));
            ++nCount;
        }
        i += n + 1;
    }
    if (bLogCount) {
        CString s;
        s.Format(TEXT("ReadINIKeys: Read %d keys in section %s"), nCount, sSection.GetString());
        LogInfo(LOG_CLASS_POLICY, s);
    }
    return ERROR_SUCCESS;
}

DWORD ReadPolicy(LONG* pnValue, const CString& sName, LONG nDefault) {
    if (!pnValue) return ERROR_INVALID_PARAMETER;
    *pnValue = nDefault;
    DWORD nValue = 0;
    LPCWSTR pszSource = kSourcePolicy;
    DWORD rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, sName, &nValue, FALSE, FALSE);
    if (rc == ERROR_FILE_NOT_FOUND) {
        pszSource = kSourceZRB;
        rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKeyZRB, sName, &nValue, FALSE, FALSE);
    }
    if (rc == ERROR_SUCCESS) {
        *pnValue = static_cast<LONG>(nValue);
        LogInfo(LOG_CLASS_POLICY, ReadFromLine(pszSource, sName, *pnValue));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_DATATYPE_MISMATCH) {
        LogInfo(LOG_CLASS_POLICY, ReadFromLine(pszSource, sName, nDefault));
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND) {
        LogError(CouldNotReadLine(sName, pszSource, GetErrorMessageText(rc), nDefault));
        return rc;
    }
    CString sText;
    rc = ReadINIValue(KavConfig::GetInstance().GetIniFilePath(), kGeneralSettings, sName, &sText, FALSE,
                      FALSE);
    if (rc == ERROR_SUCCESS) {
        LONG nParsed = 0;
        if (!ParseInteger(sText, &nParsed)) {
            LogError(CouldNotReadLine(sName, kSourceIni, TEXT("Error converting value read to integer"),
                                      nDefault));
            return ERROR_SUCCESS;
        }
        *pnValue = nParsed;
        LogInfo(LOG_CLASS_POLICY, ReadFromLine(kSourceIni, sName, nParsed));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) {
        LogInfo(LOG_CLASS_POLICY, NotSetLine(sName, nDefault));
        return ERROR_SUCCESS;
    }
    LogError(CouldNotReadLine(sName, kSourceIni, GetErrorMessageText(rc), nDefault));
    return rc;
}

DWORD ReadPolicy(CString* psValue, const CString& sName, const CString& sDefault, BOOL bStripBackslashes) {
    if (!psValue) return ERROR_INVALID_PARAMETER;
    *psValue = sDefault;
    CString sValue;
    LPCWSTR pszSource = kSourcePolicy;
    DWORD rc = ReadRegistryString(g_szPolicyKey, sName, &sValue);
    if (rc == ERROR_FILE_NOT_FOUND) {
        pszSource = kSourceZRB;
        rc = ReadRegistryString(g_szPolicyKeyZRB, sName, &sValue);
    }
    if (rc == ERROR_SUCCESS) {
        TrimSetting(sValue, bStripBackslashes);
        *psValue = sValue;
        LogInfo(LOG_CLASS_POLICY, ReadFromLine(pszSource, sName, sValue));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_DATATYPE_MISMATCH) {
        LogInfo(LOG_CLASS_POLICY, ReadFromLine(pszSource, sName, sDefault));
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND) {
        LogError(CouldNotReadLine(sName, pszSource, GetErrorMessageText(rc), sDefault));
        return rc;
    }
    rc = ReadINIValue(KavConfig::GetInstance().GetIniFilePath(), kGeneralSettings, sName, &sValue, FALSE,
                      FALSE);
    if (rc == ERROR_SUCCESS) {
        TrimSetting(sValue, bStripBackslashes);
        *psValue = sValue;
        LogInfo(LOG_CLASS_POLICY, ReadFromLine(kSourceIni, sName, sValue));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) {
        LogInfo(LOG_CLASS_POLICY, NotSetLine(sName, sDefault));
        return ERROR_SUCCESS;
    }
    LogError(CouldNotReadLine(sName, kSourceIni, GetErrorMessageText(rc), sDefault));
    return rc;
}

DWORD ReadPolicySetting_List(CStringArray* pArray, const CString& sName, CCriticalSection* pLock,
                             BOOL bStripBackslashes, BOOL bRelativeOnly, int nDefaultRowMode) {
    if (!pArray || !pLock) return ERROR_INVALID_PARAMETER;
    CSingleLock lock(pLock);
    if (!lock.Lock()) return ERROR_SEM_TIMEOUT;
    pArray->RemoveAll();
    return ReadListSources(pArray, sName, bStripBackslashes, bRelativeOnly, nDefaultRowMode);
}
