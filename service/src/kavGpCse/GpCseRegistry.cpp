// Registry reads and writes of the extension, the policy-setting readers and the user-name
// wrapper. Every diagnostic is a trace record; nothing here writes an event.
#include "GpCseRegistry.h"

#include <vector>

#include "GpCseUtil.h"

namespace {

// Characters of string data: an odd count loses its last byte, one terminating null is dropped.
int StringLength(const std::vector<BYTE>& data, DWORD nBytes) {
    int n = static_cast<int>(nBytes / sizeof(WCHAR));
    // Ten bytes holding "abcd" and its null count as 5 and become 4. Seven bytes count as 3 and
    // skip the null test, since their last two bytes are not one character.
    if (nBytes % 2 == 0 && n > 0 && data[nBytes - 1] == 0 && data[nBytes - 2] == 0) --n;
    return n;
}

// The formats of one reader. The DWORD tables take %d and the string tables %s for the data, so a
// table must go to the trace function of its own kind. pszFailed takes name, code and data in that
// order.
struct SettingTexts {
    LPCWSTR pszRead;
    LPCWSTR pszDefaultUsed;  // 1629 for the machine DWORD reader; null elsewhere
    LPCWSTR pszNotSet;
    LPCWSTR pszFailed;
};

const SettingTexts kPolicyDword = {
    TEXT("ReadPolicy: Configuration value read from policy: %s=<%d>"),
    TEXT("ReadPolicy: Configuration value %s set to use default"),
    TEXT("ReadPolicy: Configuration value %s not set in policy. Defaulting to: <%d>"),
    TEXT("ReadPolicy: Configuration value %s could not be read from policy because: <0x%x>. Defaulting to: <%d>")};
const SettingTexts kPolicySz = {
    TEXT("ReadPolicy: Configuration value read from policy: %s=<%s>"), nullptr,
    TEXT("ReadPolicy: Configuration value %s not set in policy. Defaulting to: <%s>"),
    TEXT("ReadPolicy: Configuration value %s could not be read from policy because: <0x%x>. Defaulting to: <%s>")};
const SettingTexts kUserDword = {
    TEXT("ReadUserPolicy: Configuration value read from policy: %s=<%d>"), nullptr,
    TEXT("ReadUserPolicy: Configuration value %s not set in policy. Defaulting to: <%d>"),
    TEXT("ReadUserPolicy: Configuration value %s could not be read from policy because: <0x%x>. Defaulting to: <%d>")};
const SettingTexts kUserSz = {
    TEXT("ReadUserPolicy: Configuration value read from policy: %s=<%s>"), nullptr,
    TEXT("ReadUserPolicy: Configuration value %s not set in policy. Defaulting to: <%s>"),
    TEXT("ReadUserPolicy: Configuration value %s could not be read from policy because: <0x%x>. Defaulting to: "
         "<%s>")};

// The user forms count 1629 as "not set" in their DWORD text; the machine DWORD form has its own.
void TraceDword(const SettingTexts& texts, bool bUserForm, DWORD rc, const CString& sValue, DWORD nData) {
    CString s;
    // nData is the value now in effect, the stored one or the default. It is printed signed, so
    // 0xFFFFFFFF reads as -1.
    if (rc == ERROR_SUCCESS) {
        s.Format(texts.pszRead, sValue.GetString(), static_cast<int>(nData));
        GpTraceInfo(s);
    } else if (rc == ERROR_DATATYPE_MISMATCH && !bUserForm) {
        // A table reaches this branch only with bUserForm false, so it must then have
        // pszDefaultUsed set. kUserDword has none and is passed with true.
        s.Format(texts.pszDefaultUsed, sValue.GetString());
        GpTraceInfo(s);
    } else if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_DATATYPE_MISMATCH && bUserForm)) {
        s.Format(texts.pszNotSet, sValue.GetString(), static_cast<int>(nData));
        GpTraceInfo(s);
    } else {
        s.Format(texts.pszFailed, sValue.GetString(), rc, static_cast<int>(nData));
        GpTraceError(s);
    }
}

// Unlike the DWORD form, a value of another type (1629) is not singled out: it takes the last
// branch and is traced as an error with its code.
void TraceSz(const SettingTexts& texts, DWORD rc, const CString& sValue, const CString& sData) {
    CString s;
    if (rc == ERROR_SUCCESS) {
        s.Format(texts.pszRead, sValue.GetString(), sData.GetString());
        GpTraceInfo(s);
    } else if (rc == ERROR_FILE_NOT_FOUND) {
        s.Format(texts.pszNotSet, sValue.GetString(), sData.GetString());
        GpTraceInfo(s);
    } else {
        s.Format(texts.pszFailed, sValue.GetString(), rc, sData.GetString());
        GpTraceError(s);
    }
}

// Shared body of both DWORD setting readers; the tables and bUserForm change only what is traced,
// not the result.
DWORD ReadDword(const SettingTexts& texts, bool bUserForm, HKEY hRoot, DWORD* pnData, const CString& sKey,
                const CString& sValue, DWORD nDefault) {
    if (!pnData) return ERROR_INVALID_PARAMETER;
    *pnData = nDefault;
    DWORD nRead = 0;
    // Read into a local, because GetRegDWORDData zeroes its out value first. With a default of 5
    // and a missing value, nRead is 0, the code is 2 and the caller still gets 5.
    DWORD rc = GetRegDWORDData(hRoot, sKey, sValue, &nRead);
    if (rc == ERROR_SUCCESS) *pnData = nRead;
    TraceDword(texts, bUserForm, rc, sValue, *pnData);
    return rc;
}

// Shared body of both string setting readers. A stored value that is empty or only blanks is a
// successful read, so it replaces the default with an empty string.
DWORD ReadSz(const SettingTexts& texts, HKEY hRoot, CString* psData, const CString& sKey, const CString& sValue,
             const CString& sDefault, BOOL bRemoveTrailingBackslashes) {
    if (!psData) return ERROR_INVALID_PARAMETER;
    *psData = sDefault;
    CString sRead;
    DWORD rc = GetRegStringData(hRoot, sKey, sValue, &sRead);
    if (rc == ERROR_SUCCESS) {
        sRead.Trim();
        if (bRemoveTrailingBackslashes) sRead.TrimRight(L'\\');
        *psData = sRead;
    }
    TraceSz(texts, rc, sValue, *psData);
    return rc;
}

}  // namespace

// Asks for type and size first, then reads into a buffer of that size. The out string is emptied
// at the start and filled only at the end, so it is empty after every failure. The key holder
// closes the key on each return.
DWORD GetRegStringData(HKEY hRoot, const CString& sKey, const CString& sValue, CString* psData) {
    if (!psData) return ERROR_INVALID_PARAMETER;
    psData->Empty();
    CGpKey key;
    DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) return rc;
    DWORD nType = 0, nBytes = 0;
    rc = RegQueryValueExW(key.Get(), sValue, nullptr, &nType, nullptr, &nBytes);
    if (rc != ERROR_SUCCESS) return rc;
    if (nType != REG_SZ && nType != REG_EXPAND_SZ) return ERROR_DATATYPE_MISMATCH;
    // One zeroed character more than the data, so the buffer is never empty, even for a value of 0
    // bytes.
    std::vector<BYTE> data(nBytes + sizeof(WCHAR), 0);
    // nBytes still holds the size from the first query. A value that has grown since then fails
    // with ERROR_MORE_DATA, which goes back to the caller; there is no retry.
    rc = RegQueryValueExW(key.Get(), sValue, nullptr, &nType, data.data(), &nBytes);
    if (rc != ERROR_SUCCESS) return rc;
    if (nType != REG_SZ && nType != REG_EXPAND_SZ) return ERROR_DATATYPE_MISMATCH;  // changed between reads
    int n = StringLength(data, nBytes);
    *psData = CString(reinterpret_cast<const WCHAR*>(data.data()), n);
    return ERROR_SUCCESS;
}

DWORD GetRegDWORDData(HKEY hRoot, const CString& sKey, const CString& sValue, DWORD* pnData) {
    if (!pnData) return ERROR_INVALID_PARAMETER;
    *pnData = 0;
    CGpKey key;
    DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) return rc;
    DWORD nType = 0, nBytes = 0;
    rc = RegQueryValueExW(key.Get(), sValue, nullptr, &nType, nullptr, &nBytes);
    if (rc != ERROR_SUCCESS) return rc;
    // The size test comes before the second read, which writes into a variable of exactly four
    // bytes.
    if (nType != REG_DWORD || nBytes != sizeof(DWORD)) return ERROR_DATATYPE_MISMATCH;
    DWORD nData = 0;
    // Goes into a local, so the caller's value stays 0 if this read fails or finds another type.
    rc = RegQueryValueExW(key.Get(), sValue, nullptr, &nType, reinterpret_cast<BYTE*>(&nData), &nBytes);
    if (rc != ERROR_SUCCESS) return rc;
    if (nType != REG_DWORD) return ERROR_DATATYPE_MISMATCH;
    *pnData = nData;
    return ERROR_SUCCESS;
}

DWORD SetRegDWORDData(HKEY hRoot, const CString& sKey, const CString& sValue, DWORD nData) {
    CGpKey key;
    // Opens the key if it exists and creates it otherwise, asking only for the right to set
    // values. A failure here skips the write and shares the one error trace below.
    DWORD rc = RegCreateKeyExW(hRoot, sKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Receive(), nullptr);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(key.Get(), sValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nData), sizeof(nData));
    if (rc != ERROR_SUCCESS)
        GpTraceError(TEXT("SetRegDWORDData: Key: <") + sKey + TEXT(">, Value: <") + sValue + TEXT("> failed with: ") +
                     CodeText(rc));
    return rc;
}

DWORD SetRegStringData(HKEY hRoot, const CString& sKey, const CString& sValue, const CString& sData) {
    CGpKey key;
    DWORD rc = RegCreateKeyExW(hRoot, sKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Receive(), nullptr);
    // The size counts the terminating null, so "abc" is stored as 8 bytes; GetRegStringData drops
    // that null again on reading.
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(key.Get(), sValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(sData.GetString()),
                            static_cast<DWORD>((sData.GetLength() + 1) * sizeof(WCHAR)));
    if (rc != ERROR_SUCCESS)
        GpTraceError(TEXT("SetRegStringData: Key: <") + sKey + TEXT(">, Value: <") + sValue + TEXT("> failed with: ") +
                     CodeText(rc));
    return rc;
}

// hRoot is the caller's choice here, while the user forms below read under HKEY_USERS, so their
// sKey has to begin with the user's SID.
DWORD ReadPolicySettingDWORD(HKEY hRoot, DWORD* pnData, const CString& sKey, const CString& sValue, DWORD nDefault) {
    return ReadDword(kPolicyDword, false, hRoot, pnData, sKey, sValue, nDefault);
}

DWORD ReadPolicySettingSZ(HKEY hRoot, CString* psData, const CString& sKey, const CString& sValue,
                          const CString& sDefault, BOOL bRemoveTrailingBackslashes) {
    return ReadSz(kPolicySz, hRoot, psData, sKey, sValue, sDefault, bRemoveTrailingBackslashes);
}

DWORD ReadUserPolicySettingDWORD(DWORD* pnData, const CString& sKey, const CString& sValue, DWORD nDefault) {
    return ReadDword(kUserDword, true, HKEY_USERS, pnData, sKey, sValue, nDefault);
}

DWORD ReadUserPolicySettingSZ(CString* psData, const CString& sKey, const CString& sValue, const CString& sDefault,
                              BOOL bRemoveTrailingBackslashes) {
    return ReadSz(kUserSz, HKEY_USERS, psData, sKey, sValue, sDefault, bRemoveTrailingBackslashes);
}

// Works for the calling thread, so under impersonation it names the impersonated user. KavShell
// relies on that: it asks for names only between ImpersonateLoggedOnUser and RevertToSelf.
DWORD GetUserNameExAPIWrapper(EXTENDED_NAME_FORMAT nFormat, CString* psName) {
    if (!psName) return ERROR_INVALID_PARAMETER;
    psName->Empty();
    ULONG nSize = 0;
    // Called without a buffer to learn the size. ERROR_MORE_DATA is the expected answer and leaves
    // the size in nSize; another code means there is no name to fetch.
    if (!GetUserNameExW(nFormat, nullptr, &nSize)) {
        DWORD rc = GetLastError();
        if (rc != ERROR_MORE_DATA) {
            GpTraceError(TEXT("GetUserNameExAPIWrapper: GetUserNameEx failed to return the buffer size with: ") +
                         CodeText(rc));
            return rc;
        }
    }
    // One zeroed character beyond the reported size, so the text is terminated whether or not that
    // size counts the null.
    std::vector<WCHAR> buffer(nSize + 1, 0);
    ULONG nChars = nSize + 1;
    // On failure the caller's string is still empty from the start of the function.
    if (!GetUserNameExW(nFormat, buffer.data(), &nChars)) return GetLastError();
    CString sName(buffer.data());
    // A distinguished name goes into a directory path, where each of its slashes is "\/" (empty
    // pieces between slashes are part of the name). Other forms are names as they stand.
    if (nFormat == NameFullyQualifiedDN) sName.Replace(TEXT("/"), TEXT("\\/"));
    *psName = sName;
    return ERROR_SUCCESS;
}
