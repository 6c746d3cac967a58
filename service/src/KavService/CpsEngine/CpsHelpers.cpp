// The cross-platform engine's free helpers. The exclusion tests and change detection meet only
// here: definition entries carry variables and absolute or profile-relative paths, the change
// list holds profile-relative paths and key tests see paths below the user's hive root, so each
// side is brought to one form before two paths are compared, and "excluded" means at or below.
#include "CpsEngine/CpsHelpers.h"

#include <vector>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/ProfileVariables.h"

namespace {

constexpr WCHAR kSeparator = TEXT('\\');
// Matched as a prefix in either case. CPSNormalisePath replaces it with the user's profile before
// the general expansion runs.
const WCHAR kUserProfileVariable[] = TEXT("%userprofile%");

// The first code means the name is not in its folder, the second that a folder on the way is not
// there; both count as absent.
bool IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

bool HasWildcard(const CString& s) {
    return s.FindOneOf(TEXT("*?")) >= 0;
}

// Takes both cases, though ByteArrayToHexString writes lower case only: "b" gives 98 - 97 + 10 =
// 11. The -1 lies below every digit, so callers test for less than zero.
int HexDigit(WCHAR c) {
    if (c >= TEXT('0') && c <= TEXT('9')) return c - TEXT('0');
    if (c >= TEXT('a') && c <= TEXT('f')) return c - TEXT('a') + 10;
    if (c >= TEXT('A') && c <= TEXT('F')) return c - TEXT('A') + 10;
    return -1;
}

bool StartsWithNoCase(const CString& s, LPCWSTR pszPrefix) {
    const int n = static_cast<int>(wcslen(pszPrefix));
    return s.GetLength() >= n && s.Left(n).CompareNoCase(pszPrefix) == 0;
}

// Rooted: a drive ("c:..."), a UNC or device path ("\\...") or a path from the drive's root.
bool IsRooted(const CString& s) {
    // Two characters are enough for a drive here, since CleanPath reduces "C:\" to "C:";
    // IsAbsolutePath asks for four.
    return (s.GetLength() >= 1 && s[0] == kSeparator) || (s.GetLength() >= 2 && s[1] == TEXT(':'));
}

// Splits the text after its root into components, resolving "." and ".."; false for a ".."
// that would climb above the root.
bool SplitComponents(const CString& sRest, std::vector<CString>& parts) {
    int nStart = 0;
    // Runs one step past the end so that the last component is closed without a trailing
    // separator. "a\.\b\..\c" leaves "a" and "c".
    for (int i = 0; i <= sRest.GetLength(); ++i) {
        if (i < sRest.GetLength() && sRest[i] != kSeparator) continue;
        CString sPart = sRest.Mid(nStart, i - nStart);
        nStart = i + 1;
        // Empty parts come from doubled, leading or trailing separators and name nothing.
        if (sPart.IsEmpty() || sPart == TEXT(".")) continue;
        if (sPart == TEXT("..")) {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(sPart);
    }
    return true;
}

// The cleaned text without relating it to the profile.
DWORD CleanPath(CString s, CString* psOut) {
    // Done first, so that the prefix and root tests below need to know only one separator.
    s.Replace(TEXT('/'), kSeparator);
    // The longer prefix is tested first because it begins with the shorter one.
    // "\\?\UNC\srv\share" becomes "\\srv\share", and "\\?\C:\a" becomes "C:\a".
    if (StartsWithNoCase(s, TEXT("\\\\?\\UNC\\")))
        s = CString(TEXT("\\\\")) + s.Mid(8);
    else if (StartsWithNoCase(s, TEXT("\\\\?\\")))
        s = s.Mid(4);
    CString sRoot, sRest;
    // Two separators must be tested before one, or a UNC path would be taken for a path from the
    // drive's root.
    if (StartsWithNoCase(s, TEXT("\\\\"))) {
        sRoot = TEXT("\\\\");
        sRest = s.Mid(2);
    } else if (s.GetLength() >= 2 && s[1] == TEXT(':')) {
        sRoot = s.Left(2);
        sRest = s.Mid(2);
    } else if (s.GetLength() >= 1 && s[0] == kSeparator) {
        sRoot = TEXT("\\");
        sRest = s.Mid(1);
    } else {
        sRest = s;
    }
    std::vector<CString> parts;
    // Components are rejoined with single separators and no trailing one, so "C:\a\\b\" comes out
    // as "C:\a\b". CPSNormalisePath relies on that when it compares lengths and cuts the profile
    // off.
    if (!SplitComponents(sRest, parts)) return ERROR_INVALID_DATA;
    CString sOut = sRoot;
    for (const CString& sPart : parts) {
        // A root that already ends in a separator gets no second one, and a relative path gets
        // none in front.
        if (!sOut.IsEmpty() && sOut[sOut.GetLength() - 1] != kSeparator) sOut += kSeparator;
        sOut += sPart;
    }
    *psOut = sOut;
    return ERROR_SUCCESS;
}

// Empty on a thread without user data; paths are then cleaned but not made relative to any
// profile.
CString LocalProfileOfThread() {
    const CTlsUserData* pTls = g_pTlsUserData;
    return pTls ? pTls->m_sProfilePath : CString();
}

// When this is empty, CPSNormaliseKeyPath strips only the current-user root names.
CString SidOfThread() {
    const CTlsUserData* pTls = g_pTlsUserData;
    return pTls ? pTls->m_sSID : CString();
}

// The first entry of the list at or below which the normalised path lies.
template <class Normalise>
bool FindCoveringEntry(const CString& sPath, const CStringList* pList, Normalise normalise) {
    if (!pList) return false;
    for (POSITION pos = pList->GetHeadPosition(); pos;) {
        const CString& sEntry = pList->GetNext(pos);
        // An empty entry names nothing: it would otherwise stand for the whole profile.
        if (sEntry.IsEmpty()) continue;
        CString sBase;
        // An entry that cannot be normalised is passed over, so one bad definition does not switch
        // off the entries after it.
        if (!normalise(sEntry, &sBase)) continue;
        if (CPSIsPathAtOrBelow(sPath, sBase)) return true;
    }
    return false;
}

BOOL IsPathExcluded(const CString& sPath, const CStringList* pList, int nLog, LPCWSTR pszLine) {
    if (!pList || pList->IsEmpty()) return FALSE;
    const CString sProfile = LocalProfileOfThread();
    CString sNormal;
    // A path that cannot be normalised, such as one climbing above its root, counts as not
    // excluded.
    if (CPSNormalisePath(sPath, sProfile, kCPSAsGiven, &sNormal) != ERROR_SUCCESS) return FALSE;
    // Only the entries are expanded. The tested path is a real name, and a percent sign in it must
    // stay as it is.
    const bool bFound = FindCoveringEntry(sNormal, pList, [&](const CString& sEntry, CString* psBase) {
        return CPSNormalisePath(sEntry, sProfile, kCPSExpand, psBase) == ERROR_SUCCESS;
    });
    // Logs the path as the caller gave it, so the line can be matched with the caller's own
    // messages.
    if (bFound && nLog == 1) LogInfo(Formatted(pszLine, (LPCWSTR)sPath));
    return bFound ? TRUE : FALSE;
}

// What stands in a marker's place, by its find data: "" for a marker, else why it is none.
LPCWSTR NotAMarker(const WIN32_FIND_DATAW& data) {
    // The folder test comes first, so a junction, which carries both attributes, is reported as a
    // folder.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return TEXT("a folder");
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return TEXT("a link");
    // Both halves count: a file of exactly 4 GB has a low half of zero and is not empty.
    if (data.nFileSizeHigh || data.nFileSizeLow) return TEXT("a file with content");
    return TEXT("");
}

// The found entry's last-write time when it is a marker; anything else is logged and left.
bool TakeMarkerTime(const WIN32_FIND_DATAW& data, const CString& sMarker, FILETIME* pTime) {
    // On false the caller's time is left untouched. GetTimeStampFiles depends on this, having
    // zeroed its array beforehand, while GetTimeStampFile sets the zero itself.
    LPCWSTR pszWhat = NotAMarker(data);
    if (*pszWhat) {
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("GetTimeStampFile: <%s> is %s, not a marker; it is treated as missing."),
                             (LPCWSTR)sMarker, pszWhat));
        return false;
    }
    *pTime = data.ftLastWriteTime;
    return true;
}

CString JoinMarker(CString sFolder, const CString& sName) {
    // Trimmed so that a folder given with a trailing separator does not produce a doubled one.
    sFolder.TrimRight(kSeparator);
    return sFolder + kSeparator + sName;
}

// The sibling takes the time, then the marker's name. A sibling a killed writer left, or one
// carrying attributes that refuse the overwrite, goes first.
DWORD WriteMarkerSibling(const CString& sSibling, const FILETIME& time) {
    // CREATE_ALWAYS cuts a leftover file to zero length, which NotAMarker demands of a marker. The
    // share mode of 0 keeps others from opening the sibling while its time is being set.
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sSibling, &h, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, kQuietFailure, kQuietMissing);
    // Only a refused access leads to removal and one more try; any other failure goes straight
    // back to the caller.
    if (rc == ERROR_ACCESS_DENIED && RemoveReplacementLeftover(sSibling) == ERROR_SUCCESS)
        rc = CreateFileAPIWrapper(sSibling, &h, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError,
                                  kQuietFailure, kQuietMissing);
    if (rc != ERROR_SUCCESS) return rc;
    // Flushed, so that the time the rename brings in is on the disk before the name is.
    if (!SetFileTime(h, nullptr, nullptr, &time) || !FlushFileBuffers(h)) {
        rc = GetLastError();
        // A failed call must not be reported as success, or the caller would rename a sibling with
        // the wrong time into place.
        if (rc == ERROR_SUCCESS) rc = ERROR_GEN_FAILURE;
    }
    // Closed before returning because the rename that follows cannot move a file held open without
    // sharing.
    CloseHandle(h);
    return rc;
}

// An empty folder in the marker's place is a leftover nobody can use; anything in it stays.
DWORD ClearFolderInPlace(const CString& sMarker) {
    DWORD nAttributes = 0;
    // Attributes that cannot be read usually mean there is nothing in the way; if something is,
    // the later rename reports it.
    if (GetFileAttributesAPIWrapper(sMarker, &nAttributes, kQuietFailure) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    if (!(nAttributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_SUCCESS;
    CString sFolder = sMarker;
    // Windows refuses to remove a folder that is not empty, and that error stops SetTimeStampFile
    // before it writes anything.
    return RemoveDirectoryAPIWrapper(sFolder);
}

}  // namespace

// Writes two lower-case digits a byte with commas between: 0A FF becomes "0a,ff", which is 2 * 3 -
// 1 = 5 characters. The text is emptied first, so a zero count gives an empty string.
DWORD ByteArrayToHexString(const BYTE* pBytes, DWORD nCount, CString* psText) {
    if (!pBytes || !psText) return ERROR_INVALID_PARAMETER;
    psText->Empty();
    if (nCount == 0) return ERROR_SUCCESS;
    // Three characters a byte must fit a string's length.
    if (nCount > 0x7FFFFFF0u / 3) {
        LogError(TEXT("ByteArrayToHexString: HeapAlloc failed!"));
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    static const WCHAR kDigits[] = TEXT("0123456789abcdef");
    const int nLength = static_cast<int>(nCount) * 3 - 1;
    WCHAR* p = psText->GetBuffer(nLength + 1);
    for (DWORD i = 0; i < nCount; ++i) {
        p[3 * i] = kDigits[pBytes[i] >> 4];
        p[3 * i + 1] = kDigits[pBytes[i] & 0xF];
        // The last byte gets no comma; the length computed above has no room for one.
        if (i + 1 < nCount) p[3 * i + 2] = TEXT(',');
    }
    psText->ReleaseBuffer(nLength);
    return ERROR_SUCCESS;
}

DWORD HexStringToByteArray(const CString& sText, BYTE* pBuffer, DWORD nCount) {
    // Comes before the buffer check, so an empty text with a count of zero succeeds even with a
    // null buffer.
    if (nCount == 0) return sText.IsEmpty() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    if (!pBuffer) return ERROR_INVALID_PARAMETER;
    // The count is bounded first so that the multiplication cannot overflow an int. The length
    // must then fit exactly: two bytes need five characters, and a trailing comma fails.
    if (nCount > 0x7FFFFFF0u / 3 || sText.GetLength() != static_cast<int>(nCount) * 3 - 1)
        return ERROR_INVALID_DATA;
    // Checked whole before a byte is written: a bad text leaves the caller's buffer as it was.
    for (DWORD i = 0; i < nCount; ++i) {
        if (HexDigit(sText[3 * i]) < 0 || HexDigit(sText[3 * i + 1]) < 0) return ERROR_INVALID_DATA;
        if (i + 1 < nCount && sText[3 * i + 2] != TEXT(',')) return ERROR_INVALID_DATA;
    }
    // Every digit was checked above, so HexDigit cannot give -1 here. "3f" becomes 3 * 16 + 15 =
    // 63.
    for (DWORD i = 0; i < nCount; ++i)
        pBuffer[i] = static_cast<BYTE>(HexDigit(sText[3 * i]) * 16 + HexDigit(sText[3 * i + 1]));
    return ERROR_SUCCESS;
}

BOOL IsAbsolutePath(const CString& sPath) {
    // A UNC or device path passes on its two leading separators. A drive path needs something
    // beyond its root: "C:\a" passes, while "C:\" with three characters does not.
    if (sPath.GetLength() >= 2 && sPath[0] == kSeparator && sPath[1] == kSeparator) return TRUE;
    return sPath.GetLength() >= 4 && sPath[1] == TEXT(':');
}

DWORD CPSNormalisePath(const CString& sPath, const CString& sLocalProfile, BOOL bExpand, CString* psOut) {
    if (!psOut) return ERROR_INVALID_PARAMETER;
    CString sText = sPath;
    if (bExpand) {
        // The service's own environment would answer its own profile, never the user's.
        if (StartsWithNoCase(sText, kUserProfileVariable))
            sText = sLocalProfile + sText.Mid(static_cast<int>(wcslen(kUserProfileVariable)));
        CString sExpanded;
        DWORD rc = ReplaceProfileVariables(sText, &sExpanded, kQuietFailure);
        // The text could still hold an unresolved variable, so it is not compared;
        // FindCoveringEntry skips such an entry.
        if (rc != ERROR_SUCCESS) return rc;
        sText = sExpanded;
    }
    CString sClean;
    DWORD rc = CleanPath(sText, &sClean);
    if (rc != ERROR_SUCCESS) return rc;
    CString sProfile;
    // The profile must be rooted. One that cleaned to an empty string would count as the base of
    // every relative path, and the cut below would take off its first character.
    if (!sLocalProfile.IsEmpty() && CleanPath(sLocalProfile, &sProfile) == ERROR_SUCCESS &&
        IsRooted(sProfile) && CPSIsPathAtOrBelow(sClean, sProfile))
        sClean =
            sClean.GetLength() == sProfile.GetLength() ? CString() : sClean.Mid(sProfile.GetLength() + 1);
    *psOut = sClean;
    return ERROR_SUCCESS;
}

// Brings the spellings of one key to a path below the user's hive: "HKCU\Software\X",
// "HKEY_USERS\", the SID and "\Software\X", and plain "Software\X" all give "Software\X". Unlike
// file paths, "." and ".." are kept as ordinary names.
CString CPSNormaliseKeyPath(const CString& sKey, const CString& sSID) {
    // A "/" is a character of a key's name, never a separator.
    std::vector<CString> parts;
    int nStart = 0;
    for (int i = 0; i <= sKey.GetLength(); ++i) {
        if (i < sKey.GetLength() && sKey[i] != kSeparator) continue;
        CString sPart = sKey.Mid(nStart, i - nStart);
        nStart = i + 1;
        if (!sPart.IsEmpty()) parts.push_back(sPart);
    }
    // Only leading parts are skipped. A path under HKEY_USERS with another SID keeps its whole
    // text and so does not match this user's keys.
    size_t nSkip = 0;
    if (!parts.empty() && (parts[0].CompareNoCase(TEXT("HKEY_CURRENT_USER")) == 0 ||
                           parts[0].CompareNoCase(TEXT("HKCU")) == 0)) {
        nSkip = 1;
    } else if (!sSID.IsEmpty()) {
        if (parts.size() >= 2 && parts[0].CompareNoCase(TEXT("HKEY_USERS")) == 0 &&
            parts[1].CompareNoCase(sSID) == 0)
            nSkip = 2;
        else if (!parts.empty() && parts[0].CompareNoCase(sSID) == 0)
            nSkip = 1;
    }
    CString sOut;
    for (size_t i = nSkip; i < parts.size(); ++i) {
        if (!sOut.IsEmpty()) sOut += kSeparator;
        sOut += parts[i];
    }
    return sOut;
}

// Compares text only, so both sides must have been normalised already.
BOOL CPSIsPathAtOrBelow(const CString& sPath, const CString& sBase) {
    // The profile itself, in the relative form, holds every relative path and nothing rooted.
    if (sBase.IsEmpty()) return IsRooted(sPath) ? FALSE : TRUE;
    const int n = sBase.GetLength();
    if (sPath.GetLength() < n || sPath.Left(n).CompareNoCase(sBase) != 0) return FALSE;
    // The character after the base decides: with base "Docs", "Docs\a" lies below it and "Docs2"
    // does not. A base that is a bare root already ends in the separator, so the next character
    // belongs to a component.
    return sPath.GetLength() == n || sPath[n] == kSeparator || sBase[n - 1] == kSeparator;
}

// Differs from the folder test only in its log line. An entry of the file list therefore also
// covers whatever lies below it.
BOOL CPSIsFileExcluded(const CString& sPath, const CStringList* pList, int nLog) {
    return IsPathExcluded(sPath, pList, nLog, TEXT("CPSIsFileExcluded: Excluding file <%s>."));
}

BOOL CPSIsFolderExcluded(const CString& sPath, const CStringList* pList, int nLog) {
    return IsPathExcluded(sPath, pList, nLog, TEXT("CPSIsFolderExcluded: Excluding folder <%s>."));
}

BOOL CPSIsRegistryKeyExcluded(const CString& sKey, const CStringList* pList, int nLog) {
    if (!pList || pList->IsEmpty()) return FALSE;
    const CString sSID = SidOfThread();
    const CString sNormal = CPSNormaliseKeyPath(sKey, sSID);
    // An entry that names just the hive root, such as "HKCU", is not empty as text but normalises
    // to an empty base, which stands for the whole hive.
    const bool bFound = FindCoveringEntry(sNormal, pList, [&](const CString& sEntry, CString* psBase) {
        *psBase = CPSNormaliseKeyPath(sEntry, sSID);
        return true;
    });
    if (bFound && nLog == 1)
        LogInfo(Formatted(TEXT("CPSIsRegistryKeyExcluded: Excluding registry key <%s>."), (LPCWSTR)sKey));
    return bFound ? TRUE : FALSE;
}

BOOL CPSIsChangedPathExcluded(const CString& sPath, BOOL bIsFolder, const CStringList* pFolderList,
                              const CStringList* pFileList, int nLog) {
    // The folder list is applied to files as well, so a file below an excluded folder is dropped
    // without looking at the file list. A changed folder is never held against the file list.
    if (CPSIsFolderExcluded(sPath, pFolderList, nLog)) return TRUE;
    return !bIsFolder && CPSIsFileExcluded(sPath, pFileList, nLog);
}

BOOL CPSIsChangeAtOrBelowTarget(const CString& sChangedPath, const CString& sTarget) {
    // An empty text would normalise to the profile itself, and an empty target would then claim
    // every change below it.
    if (sChangedPath.IsEmpty() || sTarget.IsEmpty()) return FALSE;
    const CString sProfile = LocalProfileOfThread();
    CString sPath, sBase;
    // The target may carry variables, the change is a real path. Target "%userprofile%\AppData\X"
    // becomes "AppData\X", and the change "AppData\X\a.txt" lies below it.
    if (CPSNormalisePath(sChangedPath, sProfile, kCPSAsGiven, &sPath) != ERROR_SUCCESS ||
        CPSNormalisePath(sTarget, sProfile, kCPSExpand, &sBase) != ERROR_SUCCESS)
        return FALSE;
    return CPSIsPathAtOrBelow(sPath, sBase);
}

// The caller closes the key on success; on failure the handle is null, except that a null root or
// output pointer is refused before anything is written.
DWORD CPSOpenKeyNoCreate(HKEY hRoot, const CString& sKey, HKEY* phKey) {
    if (!hRoot || !phKey) return ERROR_INVALID_PARAMETER;
    *phKey = nullptr;
    LSTATUS rc = RegOpenKeyExW(hRoot, sKey, REG_OPTION_BACKUP_RESTORE, KEY_READ, phKey);
    // The first try asks for backup access, which depends on a privilege. A refusal on either
    // ground is followed by a plain open under the caller's ordinary rights, while other errors,
    // such as a missing key, are returned at once.
    if (rc == ERROR_ACCESS_DENIED || rc == ERROR_PRIVILEGE_NOT_HELD) {
        *phKey = nullptr;
        rc = RegOpenKeyExW(hRoot, sKey, 0, KEY_READ, phKey);
    }
    if (rc != ERROR_SUCCESS) *phKey = nullptr;
    return static_cast<DWORD>(rc);
}

DWORD GetTimeStampFile(const CString& sFolder, const CString& sName, FILETIME* pTime, BOOL bMissingIsZero) {
    if (!pTime) return ERROR_INVALID_PARAMETER;
    const CString sMarker = JoinMarker(sFolder, sName);
    // A search pattern must name this one file, never whatever a wildcard would match.
    if (HasWildcard(sMarker)) {
        LogError(CString(TEXT("GetTimeStampFile: The marker path <")) + sMarker +
                 TEXT("> holds a wildcard."));
        return ERROR_INVALID_NAME;
    }
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    DWORD rc = FindFirstFileAPIWrapper(sMarker, &data, &hFind, bMissingIsZero, kLogFailure);
    // With bMissingIsZero a zero time means no usable marker; without it the caller gets the error
    // code.
    if (IsMissing(rc) && bMissingIsZero) {
        *pTime = FILETIME{};
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    // The pattern names one file, so the first hit is the only one and the search can be closed
    // before the data is judged.
    FindClose(hFind);
    if (!TakeMarkerTime(data, sMarker, pTime)) {
        // A folder, link or filled file in the marker's place is answered like a missing marker in
        // both modes.
        if (!bMissingIsZero) return ERROR_FILE_NOT_FOUND;
        *pTime = FILETIME{};
    }
    return ERROR_SUCCESS;
}

DWORD GetTimeStampFiles(const CString& sFolder, const LPCWSTR* ppszNames, FILETIME* pTimes, int nCount) {
    if ((!ppszNames || !pTimes) && nCount > 0) return ERROR_INVALID_PARAMETER;
    // Zeroed before the search, so names that are not found, and failures from here on, leave zero
    // and not stale values.
    for (int i = 0; i < nCount; ++i) pTimes[i] = FILETIME{};
    if (HasWildcard(sFolder)) {
        LogError(CString(TEXT("GetTimeStampFiles: The folder <")) + sFolder + TEXT("> holds a wildcard."));
        return ERROR_INVALID_NAME;
    }
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    // One listing of the folder serves all the names, in place of a search for each marker.
    const DWORD rc = FindFirstFileAPIWrapper(JoinMarker(sFolder, TEXT("*")), &data, &hFind, kMissingIsSuccess,
                                             kLogFailure);
    // A missing folder, or a search that succeeds without a handle, simply has no markers; the
    // zeroes already stand for that.
    if (IsMissing(rc) || (rc == ERROR_SUCCESS && hFind == INVALID_HANDLE_VALUE)) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    do {
        // The loop does not stop at a match, so a name given twice gets its time in both places.
        for (int i = 0; i < nCount; ++i)
            if (CString(data.cFileName).CompareNoCase(ppszNames[i]) == 0)
                TakeMarkerTime(data, JoinMarker(sFolder, ppszNames[i]), &pTimes[i]);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return ERROR_SUCCESS;
}

DWORD SetTimeStampFile(const CString& sFolder, const CString& sName, const FILETIME& time) {
    // A zero time sets nothing, which would leave the marker at the moment it was made.
    if (IsZero(time)) return ERROR_INVALID_PARAMETER;
    CString sDirectory = sFolder;
    sDirectory.TrimRight(kSeparator);
    DWORD rc = ERROR_SUCCESS;
    // The sibling is made in the same folder as the marker, so the folder must exist before
    // anything is written.
    if (!IsDirectoryExistent(sDirectory, nullptr)) {
        rc = CreateDirectoryTreeWithAttributes(sDirectory, CString(), kLogFailure, kQuietSuccess, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
    }
    const CString sMarker = JoinMarker(sDirectory, sName);
    const CString sSibling = ReplacementPathOf(sMarker);
    // The order matters: the place is cleared, the sibling is written and dated, and only then
    // renamed over the marker. A failure while writing leaves the old marker with its old time.
    rc = ClearFolderInPlace(sMarker);
    if (rc == ERROR_SUCCESS) rc = WriteMarkerSibling(sSibling, time);
    if (rc == ERROR_SUCCESS) rc = CPSReplaceWithSibling(sSibling, sMarker);
    if (rc != ERROR_SUCCESS) {
        // Whatever step failed, no half-made sibling should stay beside the marker. The code of
        // that step is what gets logged and returned.
        RemoveReplacementLeftover(sSibling);
        LogWithCodeText(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            CString(TEXT("SetTimeStampFile: Could not write the marker <")) + sMarker + TEXT(">, reason: "),
            rc);
        return rc;
    }
    LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("SetTimeStampFile: Touched file <")) + sMarker + TEXT(">"));
    return ERROR_SUCCESS;
}

DWORD CPSReplaceWithSibling(const CString& sSibling, const CString& sTarget) {
    // Copies, because the long-path prefix is added in place and the caller's names must stay as
    // they are.
    CString sFrom = sSibling, sTo = sTarget;
    AddLongPathPrefix(sFrom);
    AddLongPathPrefix(sTo);
    DWORD rc = MoveFileReplacing(sFrom, sTo);
    if (rc != ERROR_ACCESS_DENIED) return rc;
    // A read-only file of ours refuses the rename over it; it loses the attribute and the rename
    // is tried once more. Anything else that refuses stays as it is.
    const DWORD nAttributes = GetFileAttributesW(sTo);
    // A missing target, a folder or a file that is not read-only was refused for some other
    // reason, so the first error stands.
    if (nAttributes == INVALID_FILE_ATTRIBUTES || (nAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(nAttributes & FILE_ATTRIBUTE_READONLY))
        return rc;
    const DWORD nWritable = nAttributes & ~FILE_ATTRIBUTE_READONLY;
    // Only the read-only bit goes: 0x21 (archive and read-only) becomes 0x20. If nothing is left,
    // FILE_ATTRIBUTE_NORMAL is written, which stands for no attributes.
    if (!SetFileAttributesW(sTo, nWritable ? nWritable : FILE_ATTRIBUTE_NORMAL)) return rc;
    return MoveFileReplacing(sFrom, sTo);
}

DWORD SetTimestampRegistryKey(HKEY hRoot, const CString& sKey, const CString& sValue, const FILETIME* pTime) {
    FILETIME now{};
    // A null time means now. The pointer is turned to the local value, which lives until the write
    // below is done.
    if (!pTime) {
        GetSystemTimeAsFileTime(&now);
        pTime = &now;
    }
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. A high half of 1
    // and a low half of 2 give 0x100000002.
    const ULONGLONG nTime = (static_cast<ULONGLONG>(pTime->dwHighDateTime) << 32) | pTime->dwLowDateTime;
    return SetRegQWORDData(hRoot, sKey, sValue, nTime, kLogFailure, kLogSuccess);
}

DWORD CPCheckIfMirroredFilesOutOfSync(const CString& sSource, const CString& sDestination, BOOL* pbOutOfSync,
                                      LONG* pnCompare, BOOL bLogAccessFailure, BOOL bLogResult) {
    if (sSource.IsEmpty() || sDestination.IsEmpty() || !pbOutOfSync) return ERROR_INVALID_PARAMETER;
    *pbOutOfSync = FALSE;
    if (HasWildcard(sSource) || HasWildcard(sDestination)) return ERROR_INVALID_NAME;
    // A missing destination is out of sync by itself. The source has not been looked at yet, so
    // TRUE here does not promise that it exists.
    if (!IsFileExistent(sDestination, nullptr)) {
        *pbOutOfSync = TRUE;
        return ERROR_SUCCESS;
    }
    WIN32_FIND_DATAW source{}, destination{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    DWORD rc = FindFirstFileAPIWrapper(sSource, &source, &hFind, kMissingIsError, kQuietFailure);
    // A source that is missing is an error, unlike a missing destination: there is nothing to copy
    // from.
    if (rc != ERROR_SUCCESS) {
        if (bLogAccessFailure)
            LogError(CString(TEXT("CPCheckIfMirroredFilesOutOfSync: Could not access source file: ")) +
                     sSource);
        return rc;
    }
    FindClose(hFind);
    hFind = INVALID_HANDLE_VALUE;
    rc = FindFirstFileAPIWrapper(sDestination, &destination, &hFind, kMissingIsSuccess, kQuietFailure);
    if (IsMissing(rc)) {  // gone since it was seen
        *pbOutOfSync = TRUE;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    FindClose(hFind);
    // Only a newer source counts as out of sync. A source written at 10:05 against a destination
    // of 10:00 compares as 1 and gives TRUE; equal times or a newer destination give FALSE.
    const LONG nCompare = CompareFileTime(&source.ftLastWriteTime, &destination.ftLastWriteTime);
    // Filled in only when both times were read, so on the early returns the caller's value is
    // unchanged.
    if (pnCompare) *pnCompare = nCompare;
    *pbOutOfSync = nCompare > 0 ? TRUE : FALSE;
    if (bLogResult)
        LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("CPCheckIfMirroredFilesOutOfSync: Destination file <")) +
                                          sDestination +
                                          (nCompare > 0 ? TEXT("> is older than source file <")
                                                        : TEXT("> is newer than or equal to source file <")) +
                                          sSource + TEXT(">"));
    return ERROR_SUCCESS;
}
