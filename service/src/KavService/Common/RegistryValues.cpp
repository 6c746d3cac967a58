// Registry value operations with their exact codes and log lines.
#include "Common/RegistryValues.h"

#include <new>
#include <vector>

#include "Common/DefaultExclusions.h"
#include "Common/ErrorText.h"
#include "Common/ExpandEnvironment.h"
#include "Common/Log.h"

namespace {

// Closes a key it holds when it goes out of scope.
bool IsMissing(DWORD rc) {
    // The two delete functions treat either code as "already gone" when their caller ignores
    // missing items.
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

CString DataLine(LPCWSTR pszName, const CString& sKey, const CString& sValue, const CString& sData) {
    return CString(pszName) + TEXT(": Key: <") + sKey + TEXT(">, Value: <") + sValue + TEXT(">, Data: <") +
           sData + TEXT(">");
}

// The one-value readers of numbers: REG_DWORD and REG_QWORD.
template <class T>
DWORD ReadNumber(LPCWSTR pszName, LPCWSTR pszTypeWord, DWORD nType, bool bQuietOnEmptyNone, HKEY hRoot,
                 const CString& sKey, const CString& sValue, T* pData, BOOL bLogFailure, BOOL bLogSuccess,
                 LPCWSTR pszFormat) {
    // The output is zeroed before the key is opened, so a missing key or value leaves 0. Callers
    // must still go by the return code: after a type mismatch the output can hold the bytes of the
    // other type.
    if (!pData) return ERROR_INVALID_PARAMETER;
    *pData = 0;
    CRegKeyHolder key;
    DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(pszName) + TEXT(": RegOpenKeyEx of key: <") + sKey + TEXT("> failed with: ") +
                     GetErrorMessageText(rc));
        return rc;
    }
    // The size offered is that of the number, so a longer value fails in the query and never
    // reaches the type check. For a DWORD, the REG_SZ "1" takes 4 bytes with its terminator and
    // gives a type mismatch, while "12" takes 6 and gives ERROR_MORE_DATA.
    DWORD nFound = 0, nSize = sizeof(T);
    rc = RegQueryValueExW(key.Get(), sValue, nullptr, &nFound, reinterpret_cast<BYTE*>(pData), &nSize);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(pszName) + TEXT(": RegQueryValueEx of value <") + sValue + TEXT("> in key <") +
                     sKey + TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (nFound != nType) {
        // An empty REG_NONE value can be exempted from the log line, but the caller still gets
        // ERROR_DATATYPE_MISMATCH.
        bool bQuiet = bQuietOnEmptyNone && nFound == REG_NONE && nSize == 0;
        if (bLogFailure && !bQuiet)
            LogError(CString(pszName) + TEXT(": The data type of value <") + sValue + pszTypeWord);
        return ERROR_DATATYPE_MISMATCH;
    }
    if (bLogSuccess) {
        CString sData;
        // pszFormat has to fit the width of T; the two public readers pass the matching pair.
        sData.Format(pszFormat, *pData);
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, DataLine(pszName, sKey, sValue, sData));
    }
    return ERROR_SUCCESS;
}

// Characters of string data: an odd count drops its last byte, a final zero is not text.
int StringLength(const WCHAR* pData, DWORD nBytes) {
    // Registry strings may be stored with or without a terminator, so at most one final zero is
    // taken off. "ab" with its zero is 6 bytes, 3 units, length 2; 5 bytes give 2 units, and the
    // last of them is kept even if it is zero.
    int n = static_cast<int>(nBytes / sizeof(WCHAR));
    if ((nBytes % 2) == 0 && n > 0 && pData[n - 1] == 0) --n;
    return n;
}

// Asks for type and size first, then reads the data into a buffer of that size. With hOpenKey
// given, hRoot is not used and sKey serves only for the log line.
DWORD ReadString(LPCWSTR pszName, bool bExpand, HKEY hRoot, const CString& sKey, const CString& sValue,
                 CString* psData, HKEY hOpenKey, BOOL bLogFailure, BOOL bLogSuccess) {
    if (!psData) return ERROR_INVALID_PARAMETER;
    psData->Empty();
    // Holds only a key opened here; a handle passed in by the caller stays open.
    CRegKeyHolder ownKey;
    HKEY hKey = hOpenKey;
    if (!hKey) {
        DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, ownKey.Receive());
        if (rc != ERROR_SUCCESS) {
            if (bLogFailure)
                LogError(CString(pszName) + TEXT(": Key: ") + sKey + TEXT(", RegOpenKeyEx failed with: ") +
                         GetErrorMessageText(rc));
            return rc;
        }
        hKey = ownKey.Get();
    }
    auto queryLine = [&](DWORD rc) {
        if (bLogFailure)
            LogError(CString(pszName) + TEXT(": RegQueryValueEx of value <") + sValue +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
    };
    DWORD nType = 0, nBytes = 0;
    // A null data pointer makes the registry return just the type and the byte count.
    DWORD rc = RegQueryValueExW(hKey, sValue, nullptr, &nType, nullptr, &nBytes);
    if (rc != ERROR_SUCCESS) {
        queryLine(rc);
        return rc;
    }
    const bool bString = nType == REG_SZ || nType == REG_EXPAND_SZ;
    // The plain reader accepts any empty value; the expanding one refuses other types first.
    if (bExpand) {
        // The type is checked before the size here, so an empty REG_BINARY value is a mismatch for
        // the expanding reader but an empty success for the plain one. REG_NONE is refused without
        // a log line.
        if (!bString) {
            if (bLogFailure && nType != REG_NONE)
                LogError(CString(pszName) + TEXT(": The data type of value <") + sValue +
                         TEXT("> is not string!"));
            return ERROR_DATATYPE_MISMATCH;
        }
        if (nBytes == 0) return ERROR_SUCCESS;
    } else {
        if (nBytes == 0) return ERROR_SUCCESS;
        if (!bString) {
            if (bLogFailure)
                LogError(CString(pszName) + TEXT(": The data type of value <") + sValue +
                         TEXT("> is not string!"));
            return ERROR_DATATYPE_MISMATCH;
        }
    }
    // The spare zero unit behind the data is not offered to the second query. A value that has
    // grown since the size was taken therefore fails with ERROR_MORE_DATA instead of being cut.
    std::vector<BYTE> data(nBytes + sizeof(WCHAR), 0);
    DWORD nRead = nBytes;
    rc = RegQueryValueExW(hKey, sValue, nullptr, &nType, data.data(), &nRead);
    if (rc != ERROR_SUCCESS) {
        queryLine(rc);
        psData->Empty();
        return rc;
    }
    const WCHAR* pText = reinterpret_cast<const WCHAR*>(data.data());
    *psData = CString(pText, StringLength(pText, nRead));
    // Percent signs in a REG_SZ value stay as they are; only REG_EXPAND_SZ is expanded. If the
    // expansion fails, *psData still holds the unexpanded text along with the error code.
    if (bExpand && nType == REG_EXPAND_SZ) {
        CString sExpanded;
        rc = ExpandEnvironmentStringsAPIWrapper(*psData, &sExpanded, FALSE);
        if (rc != ERROR_SUCCESS) {
            if (bLogFailure)
                LogError(CString(pszName) + TEXT(": ExpandEnvironmentStringsAPIWrapper failed with: ") +
                         GetErrorMessageText(rc));
            return rc;
        }
        *psData = sExpanded;
    }
    if (bLogSuccess) LogInfo(LOG_CLASS_REGISTRY_ACTIONS, DataLine(pszName, sKey, sValue, *psData));
    return ERROR_SUCCESS;
}

// Common part of the two raw-buffer readers; the type check is left to them. A key that cannot be
// opened returns its own code, while any failure of the query other than ERROR_MORE_DATA is
// reported as ERROR_FILE_NOT_FOUND.
DWORD ReadSized(HKEY hRoot, const CString& sKey, const CString& sValue, BYTE* pBuffer, DWORD* pnSize,
                DWORD& nType) {
    CRegKeyHolder key;
    DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) return rc;
    // Without pnSize the buffer counts as zero bytes long, so nothing is written into it.
    DWORD nSize = pnSize ? *pnSize : 0;
    rc = RegQueryValueExW(key.Get(), sValue, nullptr, &nType, pBuffer, &nSize);
    key.Close();
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return ERROR_FILE_NOT_FOUND;
    // The size is passed on for ERROR_MORE_DATA too: a 100-byte value read into 40 bytes sets
    // *pnSize to 100, and the caller can retry with that much room.
    if (pnSize) *pnSize = nSize;
    return rc;
}

// Every Set function goes through here. It logs failures only; the success lines are left to the
// callers, which know how to show their data.
DWORD WriteValue(LPCWSTR pszName, HKEY hRoot, const CString& sKey, const CString& sValue, DWORD nType,
                 const void* pData, DWORD nBytes, BOOL bLogFailure) {
    CRegKeyHolder key;
    // Opens the key or creates it, along with missing parents. A key created here stays even if
    // setting the value then fails.
    DWORD rc = RegCreateKeyExW(hRoot, sKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                               key.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(pszName) + TEXT(": RegCreateKeyEx failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    // nBytes is stored as given, so for the string types it must already include the terminators.
    rc = RegSetValueExW(key.Get(), sValue, 0, nType, static_cast<const BYTE*>(pData), nBytes);
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(pszName) + TEXT(": RegSetValueEx failed with: ") + GetErrorMessageText(rc));
    return rc;
}

// Collects one entry per suitable value of the key, in two ways. With nKind 0 the entry is the
// data of a REG_SZ value. With the two exclusion kinds the value's name is looked up in a built-in
// table, and its data only tells whether it counts.
DWORD ReadAllStrings(HKEY hRoot, const CString& sKey, CStringArray* pArray, BOOL bLogFailure,
                     BOOL bLogSuccess, int nKind) {
    if (!pArray) return ERROR_INVALID_PARAMETER;
    pArray->RemoveAll();
    if (nKind != 0 && nKind != DEFAULT_EXCLUSION_DIRECTORIES && nKind != DEFAULT_EXCLUSION_REGISTRY)
        return ERROR_INVALID_PARAMETER;
    CRegKeyHolder key;
    DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT("GetRegMultipleStringsData: RegOpenKeyEx failed with: ")) +
                     GetErrorMessageText(rc));
        return rc;
    }
    DWORD nValues = 0, nMaxName = 0, nMaxData = 0;
    rc = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues,
                          &nMaxName, &nMaxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        if (bLogFailure)
            LogError(CString(TEXT("GetRegMultipleStringsData: RegQueryInfoKey failed with: ")) +
                     GetErrorMessageText(rc));
        return rc;
    }
    // No value in the key has any data, so the list stays empty and the read counts as a success.
    if (nKind == 0 && nMaxData == 0) return ERROR_SUCCESS;
    const DefaultExclusions* pTable = nKind == DEFAULT_EXCLUSION_DIRECTORIES
                                          ? &GetDefaultDirectoryExclusions()
                                      : nKind == DEFAULT_EXCLUSION_REGISTRY ? &GetDefaultRegistryExclusions()
                                                                            : nullptr;
    // The registry reports the longest name without its terminator, but the enumeration needs room
    // for it.
    std::vector<WCHAR> name(nMaxName + 2);
    // The spare unit also keeps the buffer from being empty when no value has data.
    std::vector<BYTE> data(nMaxData + sizeof(WCHAR));
    for (DWORD nIndex = 0;; ++nIndex) {
        // The buffer is shared by all values; clearing it keeps bytes of a longer earlier value
        // from showing behind a shorter one.
        std::fill(data.begin(), data.end(), 0);
        // Both sizes are overwritten with the actual lengths by each call, so they are set anew
        // for each index.
        DWORD nName = static_cast<DWORD>(name.size()), nData = nMaxData, nType = 0;
        rc = RegEnumValueW(key.Get(), nIndex, name.data(), &nName, nullptr, &nType, data.data(), &nData);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        // A value that outgrew the buffers after the info query also ends up here. The entries
        // gathered so far stay in the array, so callers must look at the code before using it.
        if (rc != ERROR_SUCCESS) {
            if (bLogFailure)
                LogError(CString(TEXT("GetRegMultipleStringsData: RegEnumValue failed with: ")) +
                         GetErrorMessageText(rc));
            return rc;
        }
        CString sName(name.data(), static_cast<int>(nName));
        CString sEntry;
        if (!pTable) {
            // Values of other types, REG_EXPAND_SZ included, are passed over without an error.
            if (nType != REG_SZ) continue;
            const WCHAR* pText = reinterpret_cast<const WCHAR*>(data.data());
            // The text ends at the first zero or at the end of the data, whichever comes first. An
            // empty REG_SZ value still adds an empty entry.
            int n = 0;
            while (n < static_cast<int>(nData / sizeof(WCHAR)) && pText[n]) ++n;
            sEntry = CString(pText, n);
        } else {
            // "Enabled" is never taken as the name of an exclusion. Other names count when the
            // first data byte is 1, so a name set to 0 can stay in the key without being added.
            if (nType != REG_DWORD || sName == TEXT("Enabled") || nData < 1 || data[0] != 1) continue;
            // A name the table does not know is skipped silently; for a known one the table
            // supplies the entry.
            if (!pTable->Lookup(sName, sEntry)) continue;
        }
        pArray->Add(sEntry);
        if (bLogSuccess)
            LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
                    DataLine(TEXT("GetRegMultipleStringsData"), sKey, sName, sEntry));
    }
}

}  // namespace

// Passes true for the quiet case: an empty REG_NONE value under this name is a mismatch that
// leaves no log line.
DWORD GetRegDWORDData(HKEY hRoot, CString sKey, CString sValue, DWORD* pData, BOOL bLogFailure,
                      BOOL bLogSuccess) {
    return ReadNumber(TEXT("GetRegDWORDData"), TEXT("> is not a DWORD!"), REG_DWORD, true, hRoot, sKey,
                      sValue, pData, bLogFailure, bLogSuccess, TEXT("%d"));
}

// The type must be exactly REG_QWORD: a REG_DWORD value is refused, although its 4 bytes fit the
// output.
DWORD GetRegQWORDData(HKEY hRoot, CString sKey, CString sValue, ULONGLONG* pData, BOOL bLogFailure,
                      BOOL bLogSuccess) {
    return ReadNumber(TEXT("GetRegQWORDData"), TEXT("> is not a QWORD!"), REG_QWORD, false, hRoot, sKey,
                      sValue, pData, bLogFailure, bLogSuccess, TEXT("%I64u"));
}

// Returns REG_EXPAND_SZ data with its environment variables replaced; GetRegStringRawData returns
// the same value as stored.
DWORD GetRegStringData(HKEY hRoot, CString sKey, CString sValue, CString* psData, HKEY hOpenKey,
                       BOOL bLogFailure, BOOL bLogSuccess) {
    return ReadString(TEXT("GetRegStringData"), true, hRoot, sKey, sValue, psData, hOpenKey, bLogFailure,
                      bLogSuccess);
}

// For callers that need the text as it stands in the registry, for example to write it back
// unchanged.
DWORD GetRegStringRawData(HKEY hRoot, CString sKey, CString sValue, CString* psData, HKEY hOpenKey,
                          BOOL bLogFailure, BOOL bLogSuccess) {
    return ReadString(TEXT("GetRegStringRawData"), false, hRoot, sKey, sValue, psData, hOpenKey, bLogFailure,
                      bLogSuccess);
}

// Fills the caller's buffer with the raw block, which MultiStringToArray can take apart. *pnSize
// is the buffer's size in bytes on entry and the value's size on return. With a null buffer the
// call only fetches the size.
DWORD GetRegMultiStringDataByte(HKEY hRoot, CString sKey, CString sValue, BYTE* pBuffer, DWORD* pnSize,
                                BOOL bLogSuccess, DWORD* pnType) {
    DWORD nType = 0;
    DWORD rc = ReadSized(hRoot, sKey, sValue, pBuffer, pnSize, nType);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
    // Set before the type is checked, so that after ERROR_DATATYPE_MISMATCH the caller can see
    // which type was found. If the read itself failed, it is left untouched.
    if (pnType) *pnType = nType;
    if (nType != REG_MULTI_SZ) return ERROR_DATATYPE_MISMATCH;
    if (bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
                CString(TEXT("GetRegMultiStringDataByte: Key:")) + sKey + TEXT(", Value: ") + sValue);
    return rc;
}

// Accepts REG_NONE besides REG_BINARY, so it reads what either SetRegBinaryData or SetRegNoneData
// wrote. *pnSize works as in GetRegMultiStringDataByte and is already updated when a type mismatch
// is returned.
DWORD GetBinaryValue(HKEY hRoot, CString sKey, CString sValue, BYTE* pBuffer, DWORD* pnSize) {
    DWORD nType = 0;
    DWORD rc = ReadSized(hRoot, sKey, sValue, pBuffer, pnSize, nType);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
    if (nType != REG_BINARY && nType != REG_NONE) return ERROR_DATATYPE_MISMATCH;
    LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
            CString(TEXT("GetBinaryValue: Key:")) + sKey + TEXT(", subvalue: ") + sValue);
    // A caller's buffer that is too small must not pass for a complete read.
    return rc;
}

// The overload without a kind returns the string data itself, not table entries.
DWORD GetRegMultipleStringsData(HKEY hRoot, CString sKey, CStringArray* pArray, BOOL bLogFailure,
                                BOOL bLogSuccess) {
    return ReadAllStrings(hRoot, sKey, pArray, bLogFailure, bLogSuccess, 0);
}

DWORD GetRegMultipleStringsData(HKEY hRoot, CString sKey, CStringArray* pArray, BOOL bLogFailure,
                                BOOL bLogSuccess, int nKind) {
    // Kind 0 is refused here, although ReadAllStrings knows it, so the plain read is reached only
    // through the other overload. The array is emptied as on that function's own failures.
    if (nKind != DEFAULT_EXCLUSION_DIRECTORIES && nKind != DEFAULT_EXCLUSION_REGISTRY) {
        if (pArray) pArray->RemoveAll();
        return ERROR_INVALID_PARAMETER;
    }
    return ReadAllStrings(hRoot, sKey, pArray, bLogFailure, bLogSuccess, nKind);
}

// Tests whether the key can be opened for reading: a key that exists but denies access gives FALSE
// as well.
BOOL RegKeyExists(HKEY hRoot, CString sKey) {
    CRegKeyHolder key;
    return RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, key.Receive()) == ERROR_SUCCESS;
}

// Creates the key if needed, as all the Set functions do through WriteValue, and replaces an
// existing value whatever its type was.
DWORD SetRegDWORDData(HKEY hRoot, CString sKey, CString sValue, DWORD nData, BOOL bLogFailure,
                      BOOL bLogSuccess) {
    DWORD rc = WriteValue(TEXT("SetRegDWORDData"), hRoot, sKey, sValue, REG_DWORD, &nData, sizeof(nData),
                          bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess) {
        CString sData;
        sData.Format(TEXT("%d"), nData);
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, DataLine(TEXT("SetRegDWORDData"), sKey, sValue, sData));
    }
    return rc;
}

DWORD SetRegQWORDData(HKEY hRoot, CString sKey, CString sValue, ULONGLONG nData, BOOL bLogFailure,
                      BOOL bLogSuccess) {
    DWORD rc = WriteValue(TEXT("SetRegQWORDData"), hRoot, sKey, sValue, REG_QWORD, &nData, sizeof(nData),
                          bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess) {
        CString sData;
        sData.Format(TEXT("%I64u"), nData);
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, DataLine(TEXT("SetRegQWORDData"), sKey, sValue, sData));
    }
    return rc;
}

// The size counts the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes, and an empty string as
// 2.
DWORD SetRegStringData(HKEY hRoot, CString sKey, CString sValue, CString sData, BOOL bLogFailure,
                       BOOL bLogSuccess) {
    DWORD rc = WriteValue(TEXT("SetRegStringData"), hRoot, sKey, sValue, REG_SZ, sData.GetString(),
                          (sData.GetLength() + 1) * sizeof(WCHAR), bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, DataLine(TEXT("SetRegStringData"), sKey, sValue, sData));
    return rc;
}

// Stores the text with its variables unexpanded; they are replaced each time GetRegStringData
// reads the value.
DWORD SetRegExpStringData(HKEY hRoot, CString sKey, CString sValue, CString sData, BOOL bLogFailure,
                          BOOL bLogSuccess) {
    DWORD rc = WriteValue(TEXT("SetRegExpStringData"), hRoot, sKey, sValue, REG_EXPAND_SZ, sData.GetString(),
                          (sData.GetLength() + 1) * sizeof(WCHAR), bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, DataLine(TEXT("SetRegExpStringData"), sKey, sValue, sData));
    return rc;
}

// pBuffer must be a complete block in which each string ends in a zero and one more zero ends the
// list. nBytes counts bytes, whereas ArrayToMultiString reports characters, so its length has to
// be multiplied by sizeof(WCHAR).
DWORD SetRegMultiStringData(HKEY hRoot, CString sKey, CString sValue, const void* pBuffer, DWORD nBytes,
                            BOOL bLogFailure, BOOL bLogSuccess) {
    if (!pBuffer) return ERROR_INVALID_PARAMETER;
    DWORD rc = WriteValue(TEXT("SetRegMultiStringData"), hRoot, sKey, sValue, REG_MULTI_SZ, pBuffer, nBytes,
                          bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, CString(TEXT("SetRegMultiStringData: Key: <")) + sKey +
                                                TEXT(">, Value: <") + sValue + TEXT(">"));
    return rc;
}

DWORD SetRegBinaryData(HKEY hRoot, CString sKey, CString sValue, const void* pBuffer, DWORD nBytes,
                       BOOL bLogFailure, BOOL bLogSuccess) {
    // A null buffer is refused even with nBytes 0; to store an empty value, pass any valid pointer
    // and a size of 0.
    if (!pBuffer) return ERROR_INVALID_PARAMETER;
    DWORD rc =
        WriteValue(TEXT("SetRegBinaryData"), hRoot, sKey, sValue, REG_BINARY, pBuffer, nBytes, bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
                CString(TEXT("SetRegBinaryData: Key: <")) + sKey + TEXT(">, Value: <") + sValue + TEXT(">."));
    return rc;
}

// With nBytes 0 this writes the empty REG_NONE value that GetRegDWORDData turns down without a log
// line.
DWORD SetRegNoneData(HKEY hRoot, CString sKey, CString sValue, const void* pBuffer, DWORD nBytes,
                     BOOL bLogFailure, BOOL bLogSuccess) {
    if (!pBuffer) return ERROR_INVALID_PARAMETER;
    DWORD rc =
        WriteValue(TEXT("SetRegNoneData"), hRoot, sKey, sValue, REG_NONE, pBuffer, nBytes, bLogFailure);
    if (rc == ERROR_SUCCESS && bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
                CString(TEXT("SetRegNoneData: Key: <")) + sKey + TEXT(">, Value: <") + sValue + TEXT(">"));
    return rc;
}

// SHDeleteKey removes the key together with its values and its whole tree of subkeys, so sKey has
// to name exactly the branch meant.
DWORD DeleteRegKey(HKEY hRoot, CString sKey, BOOL bIgnoreMissing, BOOL bLogFailure, BOOL bLogSuccess) {
    if (!hRoot) return ERROR_INVALID_PARAMETER;
    DWORD rc = SHDeleteKeyW(hRoot, sKey);
    if (rc != ERROR_SUCCESS) {
        // This comes before the logging, so an ignored missing key leaves no line, not even a
        // success line.
        if (bIgnoreMissing && IsMissing(rc)) return ERROR_SUCCESS;
        if (bLogFailure)
            LogError(CString(TEXT("DeleteRegKey: SHDeleteKey of key <")) + sKey + TEXT("> failed with: ") +
                     GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS,
                CString(TEXT("DeleteRegKey: Key: <")) + sKey + TEXT("> deleted."));
    return ERROR_SUCCESS;
}

// Either the key or the value may be missing, at the open or at the delete; bIgnoreMissing turns
// both into ERROR_SUCCESS.
DWORD DeleteRegValue(HKEY hRoot, CString sKey, CString sValue, BOOL bIgnoreMissing, BOOL bLogFailure,
                     BOOL bLogSuccess) {
    CRegKeyHolder key;
    // Deleting a value needs no more than the right to set values.
    DWORD rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_SET_VALUE, key.Receive());
    if (rc != ERROR_SUCCESS) {
        if (bIgnoreMissing && IsMissing(rc)) return ERROR_SUCCESS;
        if (bLogFailure)
            LogError(CString(TEXT("DeleteRegValue: RegOpenKeyEx of key: <")) + sKey +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    rc = RegDeleteValueW(key.Get(), sValue);
    if (rc != ERROR_SUCCESS) {
        // The key was there but the value was not, which counts as already deleted, just like a
        // missing key.
        if (bIgnoreMissing && IsMissing(rc)) return ERROR_SUCCESS;
        if (bLogFailure)
            LogError(CString(TEXT("DeleteRegValue: Deleting the value <")) + sKey + TEXT("\\") + sValue +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    if (bLogSuccess)
        LogInfo(LOG_CLASS_REGISTRY_ACTIONS, CString(TEXT("DeleteRegValue: Deleted the value <")) + sKey +
                                                TEXT("\\") + sValue + TEXT(">."));
    return ERROR_SUCCESS;
}

// Splits a block of zero-terminated strings and stops at the first empty one. "ab", zero, "c",
// zero, zero is 12 bytes or 6 characters: strings start at 0 and 3, and the zero at position 5
// ends the list.
void MultiStringToArray(const WCHAR* pBuffer, DWORD nBytes, CStringArray& array) {
    array.RemoveAll();
    if (!pBuffer || nBytes < sizeof(WCHAR)) return;
    const DWORD nChars = nBytes / sizeof(WCHAR);
    DWORD nPos = 0;
    while (nPos < nChars && pBuffer[nPos] != 0) {
        DWORD nEnd = nPos;
        while (nEnd < nChars && pBuffer[nEnd] != 0) ++nEnd;
        // A last string without its terminator is kept, cut at the buffer's end.
        array.Add(CString(pBuffer + nPos, static_cast<int>(nEnd - nPos)));
        // Steps over the terminator; behind an unterminated last string this lands past nChars and
        // ends the loop.
        nPos = nEnd + 1;
    }
}

// Builds the block that MultiStringToArray reads, in memory from LocalAlloc that the caller must
// release with LocalFree. An empty entry would end the list early when read back: "a", "", "b"
// returns as "a" alone.
void ArrayToMultiString(const CStringArray& array, WCHAR** ppBuffer, DWORD* pnLength) {
    // Counted in characters: one for the closing zero, then each string and its terminator. "ab"
    // and "c" give 1 + 3 + 2 = 6, or 12 bytes.
    DWORD nLength = 1;
    for (INT_PTR i = 0; i < array.GetSize(); ++i)
        nLength += static_cast<DWORD>(array.GetAt(i).GetLength()) + 1;
    if (pnLength) *pnLength = nLength;
    // Without ppBuffer the call serves only to get the length.
    if (!ppBuffer) return;
    *ppBuffer = static_cast<WCHAR*>(LocalAlloc(LPTR, nLength * sizeof(WCHAR)));
    // When memory runs out *ppBuffer is null although *pnLength is already set, so callers must
    // test the pointer.
    if (!*ppBuffer) return;
    WCHAR* p = *ppBuffer;
    for (INT_PTR i = 0; i < array.GetSize(); ++i) {
        const CString& s = array.GetAt(i);
        CopyMemory(p, s.GetString(), s.GetLength() * sizeof(WCHAR));
        // No zero is written here: LPTR memory starts zeroed, so skipping one character leaves the
        // terminator in place, and the last character of the block closes the list.
        p += s.GetLength() + 1;
    }
}

// Reads a value of any type and size from a key the caller has opened. The vector's content counts
// only after ERROR_SUCCESS; on other codes it can still have its working size.
DWORD GetRegValueWhole(HKEY hKey, const CString& sValue, DWORD* pnType, std::vector<BYTE>* pData) {
    // Most values fit the first read; a larger one is read at the size the registry reports.
    constexpr DWORD kFirstBytes = 16383;
    // The value may grow between two reads, so the size reported by one can be too small for the
    // next. The limit keeps a value that changes constantly from holding the caller here.
    constexpr int kTries = 4;
    try {
        pData->resize(kFirstBytes);
        for (int nTry = 0; nTry < kTries; ++nTry) {
            DWORD nBytes = static_cast<DWORD>(pData->size());
            const LSTATUS rc = RegQueryValueExW(hKey, sValue, nullptr, pnType, pData->data(), &nBytes);
            if (rc == ERROR_SUCCESS) {
                // Cuts the vector from its working size to the bytes actually read; an empty value
                // leaves it empty.
                pData->resize(nBytes);
                return ERROR_SUCCESS;
            }
            if (rc != ERROR_MORE_DATA) return rc;
            // A 40 000-byte value fails the first read at 16 383 bytes, which reports 40 000; the
            // second read then fits.
            pData->resize(nBytes);
        }
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    // Reached when all four reads found the value larger than the buffer.
    return ERROR_MORE_DATA;
}
