// The application-server optimisation's item copies. Each failure is logged where it is met and
// the other items go on; nothing here fails the logon or the logoff.
#include "Features/PellamOptCopies.h"

#include <new>
#include <string>
#include <unordered_map>

#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Configuration/ProfileVariables.h"
#include "CopyEngine/CopyEngine.h"
#include "Common/RegistryValues.h"
#include "CopyEngine/KavDriverClient.h"
#include "Features/PellamOptDefinitions.h"

namespace {

// Key and value names are at most this long (the registry's own limit), so one buffer serves
// every enumeration.
constexpr DWORD kMaxNameChars = 16383;
// The registry nests keys at most 512 levels deep; a deeper walk can only be a loop of links.
constexpr int kMaxKeyDepth = 512;
// Appended to the SID, not to the path below it: the store's copy of the user's hive is addressed
// under HKEY_USERS as a sibling of the live one.
const WCHAR kTempMountSuffix[] = TEXT("_tmp_pellam");
const WCHAR kStoreProfile[] = TEXT("\\KAV_Profile");

void Info(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sText);
}
void Error(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_ERROR, sText);
}

// Owns one open registry key and closes it on every way out of a scope. It cannot be copied, since
// two owners would close the same handle twice.
class CKey {
public:
    CKey() = default;
    ~CKey() { Close(); }
    CKey(const CKey&) = delete;
    CKey& operator=(const CKey&) = delete;
    HKEY* Out() {
        // Whatever is still held is closed first, because the open call that receives this address
        // overwrites the handle.
        Close();
        return &m_h;
    }
    HKEY Get() const { return m_h; }
    LSTATUS Close() {
        LSTATUS rc = m_h ? RegCloseKey(m_h) : ERROR_SUCCESS;
        // Cleared whatever RegCloseKey answered, so the destructor does not close the handle again
        // after an explicit Close.
        m_h = nullptr;
        return rc;
    }

private:
    HKEY m_h = nullptr;
};

// Names of subkeys (bKeys) or values, in index order.
LSTATUS ListNames(HKEY hKey, DWORD nCount, BOOL bKeys, CStringArray& names) {
    std::vector<WCHAR> buffer(kMaxNameChars + 1);
    for (DWORD i = 0; i < nCount; ++i) {
        // Set anew on each pass: the call replaces the buffer size with the length of the name it
        // found, and a short name would otherwise leave too little room for the next.
        DWORD nChars = kMaxNameChars + 1;
        LSTATUS rc = bKeys
                         ? RegEnumKeyExW(hKey, i, buffer.data(), &nChars, nullptr, nullptr, nullptr, nullptr)
                         : RegEnumValueW(hKey, i, buffer.data(), &nChars, nullptr, nullptr, nullptr, nullptr);
        // nCount was taken before the walk. If entries have gone since then, the list is simply
        // shorter and this is not a failure.
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        names.Add(CString(buffer.data(), static_cast<int>(nChars)));
    }
    return ERROR_SUCCESS;
}

// Without Merge the destination keeps only what the source gives: its values go first, its
// subkeys stay.
void EmptyValues(HKEY hKey) {
    DWORD nValues = 0;
    if (RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    std::vector<WCHAR> buffer(kMaxNameChars + 1);
    // The names are gathered before any value is deleted. Deleting during the enumeration would
    // move later values down an index: with A, B and C, removing A at index 0 puts B there, and
    // index 1 would then give C.
    CStringArray names;
    for (DWORD i = 0; i < nValues; ++i) {
        DWORD nChars = kMaxNameChars + 1;
        LSTATUS rc = RegEnumValueW(hKey, i, buffer.data(), &nChars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            Info(Formatted(TEXT("RegOpenKeyEx failed, %ld"), (long)rc));
            continue;
        }
        names.Add(CString(buffer.data(), static_cast<int>(nChars)));
    }
    for (INT_PTR i = 0; i < names.GetSize(); ++i) {
        LSTATUS rc = RegDeleteValueW(hKey, names[i]);
        if (rc != ERROR_SUCCESS)
            Info(Formatted(TEXT("delete value %s, returned %ld"), (LPCWSTR)names[i], (long)rc));
    }
}

// Copies one key and, with bRecurse, the keys below it. FALSE means that this level could not be
// opened, listed or prepared; a single value or subkey that fails is only logged, and the result
// stays TRUE.
BOOL CopyKey(HKEY hSourceRoot, const CString& sSource, HKEY hDestinationRoot, const CString& sDestination,
             BOOL bRecurse, BOOL bMerge, const CStringArray& exclusions, int nDepth) {
    if (nDepth > kMaxKeyDepth) {
        Error(Formatted(TEXT("RegOpenKeyEx failed, %ld"), (long)ERROR_CANTOPEN));
        return FALSE;
    }
    // All names are listed and the source closed before the destination is touched. A source that
    // cannot be listed therefore creates no key and, without bMerge, costs the destination none of
    // its values.
    CStringArray keys, values;
    {
        CKey source;
        LSTATUS rc = RegOpenKeyExW(hSourceRoot, sSource, 0, KEY_READ, source.Out());
        if (rc != ERROR_SUCCESS) {
            Error(Formatted(TEXT("RegOpenKeyEx failed, %ld"), (long)rc));
            return FALSE;
        }
        DWORD nKeys = 0, nValues = 0;
        rc = RegQueryInfoKeyW(source.Get(), nullptr, nullptr, nullptr, &nKeys, nullptr, nullptr, &nValues,
                              nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            Error(Formatted(TEXT("RegQueryInfoKey failed, %ld"), (long)rc));
            return FALSE;
        }
        if ((rc = ListNames(source.Get(), nKeys, TRUE, keys)) != ERROR_SUCCESS) {
            Error(Formatted(TEXT("RegEnumKeyEx failed, %ld"), (long)rc));
            return FALSE;
        }
        if ((rc = ListNames(source.Get(), nValues, FALSE, values)) != ERROR_SUCCESS) {
            Error(Formatted(TEXT("RegEnumValue failed, %ld"), (long)rc));
            return FALSE;
        }
        if ((rc = source.Close()) != ERROR_SUCCESS) {
            Info(Formatted(TEXT("RegCloseKey failed, %ld"), (long)rc));
            return FALSE;
        }
    }
    // One exclusion list serves subkeys and values alike, and it is handed down unchanged to each
    // deeper level.
    RemoveExcludedNames(keys, exclusions);
    RemoveExcludedNames(values, exclusions);
    // The whole destination path is made here, so the open below can expect the key, and a source
    // key without values still gets its counterpart.
    if (!PellamCreateSubKey(hDestinationRoot, sDestination)) {
        Error(TEXT("PellamCreateSubKey failed"));
        return FALSE;
    }
    {
        CKey destination, source;
        LSTATUS rc =
            RegOpenKeyExW(hDestinationRoot, sDestination, 0, KEY_READ | KEY_WRITE, destination.Out());
        // The source is only read: write access to it would serve nothing.
        if (rc == ERROR_SUCCESS) rc = RegOpenKeyExW(hSourceRoot, sSource, 0, KEY_READ, source.Out());
        if (rc != ERROR_SUCCESS) {
            Info(Formatted(TEXT("RegOpenKeyEx failed, %ld"), (long)rc));
            return FALSE;
        }
        // Emptied only once both keys are open, so a source that vanished after the listing does
        // not leave the destination stripped.
        if (!bMerge) EmptyValues(destination.Get());
        for (INT_PTR i = 0; i < values.GetSize(); ++i) {
            DWORD nType = REG_NONE;
            std::vector<BYTE> data;
            // Type and bytes are carried over as they are, without expanding or converting them. A
            // value that cannot be read, for instance one deleted since the listing, is skipped
            // and the others go on.
            rc = PellamReadRegistryValue(source.Get(), values[i], &nType, &data);
            if (rc != ERROR_SUCCESS) {
                Info(Formatted(TEXT("RegQueryValueEx result: %ld"), (long)rc));
                continue;
            }
            rc = RegSetValueExW(destination.Get(), values[i], 0, nType, data.data(),
                                static_cast<DWORD>(data.size()));
            if (rc != ERROR_SUCCESS) Info(Formatted(TEXT("RegSetKeyValue result: %ld"), (long)rc));
        }
    }
    if (!bRecurse) return TRUE;
    // The handles of this level were closed with the block above, so a deep tree does not hold a
    // pair of open keys for each level of the recursion.
    for (INT_PTR i = 0; i < keys.GetSize(); ++i) {
        // Source and destination grow by the same name: from X_tmp\Software to X\Software, the
        // subkey Run is copied from X_tmp\Software\Run to X\Software\Run, one level deeper.
        if (!CopyKey(hSourceRoot, sSource + TEXT("\\") + keys[i], hDestinationRoot,
                     sDestination + TEXT("\\") + keys[i], bRecurse, bMerge, exclusions, nDepth + 1))
            Info(
                Formatted(TEXT("PellamCopyRegistryKey returned false when copying subkey: %s, skiping it..."),
                          (LPCWSTR)keys[i]));
    }
    return TRUE;
}

// File names compare without case, as the file system compares them.
std::u16string FoldedName(LPCWSTR pszName) {
    // Used both for storing and for looking up, so Report.TXT in the source finds report.txt in
    // the destination's listing.
    CString sName = pszName;
    sName.MakeLower();
    return std::u16string(static_cast<LPCWSTR>(sName));
}

// The files of a folder by folded name; folders are left out.
DWORD ListFiles(const CString& sFolder, std::unordered_map<std::u16string, WIN32_FIND_DATAW>& files) {
    WIN32_FIND_DATAW data;
    HANDLE hFind = INVALID_HANDLE_VALUE;
    DWORD rc =
        FindFirstFileAPIWrapper(sFolder + TEXT("\\*.*"), &data, &hFind, kMissingIsSuccess, kLogFailure);
    // A folder that is missing or has no match counts as holding nothing: the map stays empty and
    // the caller goes on.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    // The first entry is already in data from the opening call, so it is handled before the search
    // is moved on.
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files[FoldedName(data.cFileName)] = data;
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return ERROR_SUCCESS;
}

BOOL IsDriveOnly(const CString& sPath) {
    // True for "C:" but not for "C:\", which has three characters. The length is tested first, so
    // the index is never beyond the text.
    return sPath.GetLength() == 2 && sPath[1] == TEXT(':');
}

// Definition paths name places inside the profile: one that is absolute or climbs out with ".."
// would copy files no definition author can have meant into or out of the profile.
BOOL IsInsideProfile(const CString& sRelative) {
    // A colon is refused anywhere, not only after a drive letter, since in a file name it would
    // also address an alternate stream.
    if (sRelative.Find(TEXT(':')) >= 0 || sRelative.Left(1) == TEXT("\\") || sRelative.Left(1) == TEXT("/"))
        return FALSE;
    CString sPath = sRelative;
    // Forward slashes separate names for Windows too; without this, "a/../b" would be seen as one
    // harmless-looking part.
    sPath.Replace(TEXT('/'), TEXT('\\'));
    // Windows drops trailing dots and blanks of a name, so any name of dots and blanks alone may
    // be a climb.
    for (int nStart = 0; nStart <= sPath.GetLength();) {
        int nEnd = sPath.Find(TEXT('\\'), nStart);
        if (nEnd < 0) nEnd = sPath.GetLength();
        CString sPart = sPath.Mid(nStart, nEnd - nStart);
        sPart.Trim(TEXT(". "));
        if (nEnd > nStart && sPart.IsEmpty()) return FALSE;
        nStart = nEnd + 1;
    }
    return TRUE;
}

// The file copy of a streamed user: a file of the store's own copy becomes a stub, any other is
// copied whole with its times. A failed stub is logged and the walk goes on.
DWORD StubOrCopy(CTlsUserData* pTls, const WIN32_FIND_DATAW& data, const CString& sFrom, const CString& sTo,
                 KavJitContext* pContext) {
    CString sRelative = sTo;
    sRelative.Replace(pTls->m_sProfilePath, TEXT(""));
    if (sFrom.CompareNoCase(pTls->m_sUserStoreDir + kStoreProfile + sRelative) == 0) {
        DWORD rc = CallCreateReparseTaggedFile(sTo, &data, pContext);
        if (rc != ERROR_SUCCESS)
            Info(Formatted(TEXT("%s: Failed to create reparse file for '%s', error: %s"),
                           TEXT("CopyDirectoryWithExlucsions"), (LPCWSTR)sTo,
                           (LPCWSTR)GetErrorMessageText(rc)));
        return ERROR_SUCCESS;
    }
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               TEXT("CopyDirectory: Destination file <") + sTo + TEXT("> will coping without streaming."));
    // The copy is forced, without asking whether the two sides already agree.
    DWORD rc =
        CopyFileWithRetries(sFrom, sTo, kLogFailure, kLogInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    auto quad = [](const FILETIME& t) {
        // Joins the two halves into one 64-bit count; the cast comes before the shift, as shifting
        // a 32-bit value by 32 is undefined. High 1 and low 5 give 4294967301.
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Setting the times comes after the copy, which writes the file. A failure here is logged but
    // does not fail the copy.
    SetFileTimeAPIWrapper(sTo, quad(data.ftCreationTime), quad(data.ftLastAccessTime),
                          quad(data.ftLastWriteTime), kLogFailure, kQuietSuccess);
    return ERROR_SUCCESS;
}

// One item either way: bLogon copies from the store side to the local side.
BOOL CopyItem(CTlsUserData* pTls, CImpersonator* pImpersonator, KavJitContext* pContext,
              const PellamOptItem& item, BOOL bLogon) {
    if (!pTls) return FALSE;
    // The same path under two roots of HKEY_USERS: for the SID S-1-5-21-7 and the path Software\X,
    // the live key is S-1-5-21-7\Software\X and the store side S-1-5-21-7_tmp_pellam\Software\X.
    // bLogon decides which of them is the source.
    const CString sLiveKey = pTls->m_sSID + TEXT("\\") + item.sPath;
    const CString sTempKey = pTls->m_sSID + kTempMountSuffix + TEXT("\\") + item.sPath;
    // Registry items return before any impersonation starts: the keys are addressed by SID under
    // HKEY_USERS, so they do not depend on whose context the thread has.
    if (item.sType == TEXT("RegKey"))
        return PellamCopyRegistryKey(HKEY_USERS, bLogon ? sTempKey : sLiveKey, HKEY_USERS,
                                     bLogon ? sLiveKey : sTempKey, pImpersonator, pTls, item.bRecurse,
                                     item.bMerge, item.exclusions);
    if (item.sType == TEXT("RegValue"))
        return PellamCopyRegistryValue(HKEY_USERS, bLogon ? sTempKey : sLiveKey, HKEY_USERS,
                                       bLogon ? sLiveKey : sTempKey, item.sName);
    const BOOL bFolder = item.sType == TEXT("Folder");
    // An item of an unknown type is passed over and counts as done, so it is not reported as a
    // failure.
    if (!bFolder && item.sType != TEXT("File")) return TRUE;
    // From here on there is no early return, because each path has to reach the
    // ImpersonateClientStop at the end.
    if (!pImpersonator || pImpersonator->ImpersonateClientStart() != ERROR_SUCCESS) return FALSE;
    CString sPath;
    ReplaceProfileVariables(item.sPath, &sPath, kLogFailure);
    sPath.TrimRight(TEXT('\\'));
    sPath.TrimLeft(TEXT('\\'));
    DWORD rc = ERROR_SUCCESS;
    // Checked after the variables are replaced, so a variable that brings in a drive or a climb is
    // caught as well. A file item also needs a name, without which the path would mean the folder
    // itself.
    if (!IsInsideProfile(sPath) || (!bFolder && (item.sName.IsEmpty() || !IsInsideProfile(item.sName)))) {
        Error(Formatted(TEXT("The item <%s\\%s> does not name a place inside the profile; it is not copied"),
                        (LPCWSTR)item.sPath, (LPCWSTR)item.sName));
        rc = ERROR_BAD_PATHNAME;
    } else {
        // An empty path means the whole profile; leaving out the separator then avoids a trailing
        // backslash on both sides.
        const CString sTail = sPath.IsEmpty() ? CString() : TEXT("\\") + sPath;
        const CString sLocal = pTls->m_sProfilePath + sTail;
        const CString sStore = pTls->m_sUserStoreDir + kStoreProfile + sTail;
        // With the path App\X, logon copies from <store>\KAV_Profile\App\X to <profile>\App\X, and
        // logoff the other way round.
        const CString& sFrom = bLogon ? sStore : sLocal;
        const CString& sTo = bLogon ? sLocal : sStore;
        // The context goes along at logon only, so files copied to the store are always whole
        // files and not stubs.
        if (bFolder)
            rc = CopyDirectoryWithExlucsions(pTls, sFrom, sTo, item.bRecurse, item.bMerge, item.exclusions,
                                             bLogon ? pContext : nullptr);
        else
            rc = CopyFileWithRetries(sFrom + TEXT("\\") + item.sName, sTo + TEXT("\\") + item.sName,
                                     kLogFailure, kLogInfo, kCopyIfOutOfSync, kCopyFiles, nullptr, nullptr);
    }
    pImpersonator->ImpersonateClientStop();
    return rc == ERROR_SUCCESS;
}

}  // namespace

DWORD PellamReadRegistryValue(HKEY hKey, const CString& sValue, DWORD* pnType, std::vector<BYTE>* pData) {
    return GetRegValueWhole(hKey, sValue, pnType, pData);
}

BOOL PellamCreateSubKey(HKEY hRoot, const CString& sPath) {
    CStringArray levels;
    for (int nStart = 0; nStart <= sPath.GetLength();) {
        int nEnd = sPath.Find(TEXT('\\'), nStart);
        if (nEnd < 0) nEnd = sPath.GetLength();
        // Empty parts are dropped, so leading, trailing and doubled backslashes do no harm:
        // "\A\\B\" gives the levels A and B.
        if (nEnd > nStart) levels.Add(sPath.Mid(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    CString sPrefix;
    for (INT_PTR i = 0; i < levels.GetSize(); ++i) {
        const CString sParent = sPrefix;
        // Grows the path level by level. For A\B the passes look at "A" and then "A\B", with
        // sParent empty and then "A".
        sPrefix += (i ? TEXT("\\") : TEXT("")) + levels[i];
        CKey key;
        LSTATUS rc = RegOpenKeyExW(hRoot, sPrefix, 0, KEY_READ | KEY_WRITE, key.Out());
        if (rc == ERROR_SUCCESS) continue;
        // Only a missing key leads to creation. With any other code, such as denied access, the
        // key may well exist, so the walk stops.
        if (rc != ERROR_FILE_NOT_FOUND) {
            Info(Formatted(TEXT("RegOpenKeyEx failed, %ld"), (long)rc));
            return FALSE;
        }
        CKey parent;
        // The first level has no parent path and is created directly below hRoot; each later one
        // is created through its freshly opened parent.
        if (!sParent.IsEmpty() &&
            (rc = RegOpenKeyExW(hRoot, sParent, 0, KEY_READ | KEY_WRITE, parent.Out())) != ERROR_SUCCESS) {
            Info(Formatted(TEXT("RegOpenKeyEx failed: %ld"), (long)rc));
            return FALSE;
        }
        Info(Formatted(TEXT("We will create subkey: %s"), (LPCWSTR)levels[i]));
        CKey created;
        rc = RegCreateKeyExW(sParent.IsEmpty() ? hRoot : parent.Get(), levels[i], 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, created.Out(), nullptr);
        if (rc != ERROR_SUCCESS) Info(Formatted(TEXT("create key result: %ld"), (long)rc));
    }
    return TRUE;
}

BOOL PellamCopyRegistryKey(HKEY hSourceRoot, const CString& sSource, HKEY hDestinationRoot,
                           const CString& sDestination, CImpersonator*, CTlsUserData*, BOOL bRecurse,
                           BOOL bMerge, const CStringArray& exclusions) {
    return CopyKey(hSourceRoot, sSource, hDestinationRoot, sDestination, bRecurse, bMerge, exclusions, 0);
}

BOOL PellamCopyRegistryValue(HKEY hSourceRoot, const CString& sSource, HKEY hDestinationRoot,
                             const CString& sDestination, const CString& sValue) {
    CKey source;
    LSTATUS rc = RegOpenKeyExW(hSourceRoot, sSource, 0, KEY_READ, source.Out());
    if (rc != ERROR_SUCCESS) {
        Error(Formatted(TEXT("RegOpenKeyEx failed, %ld"), (long)rc));
        return FALSE;
    }
    DWORD nType = REG_NONE;
    std::vector<BYTE> data;
    // Read before the destination key is made, so a value that the source does not have leaves no
    // new empty key behind.
    if ((rc = PellamReadRegistryValue(source.Get(), sValue, &nType, &data)) != ERROR_SUCCESS) {
        Error(Formatted(TEXT("RegQueryValueEx failed, %ld"), (long)rc));
        return FALSE;
    }
    if (!PellamCreateSubKey(hDestinationRoot, sDestination)) {
        Error(TEXT("PellamCreateSubKey failed"));
        return FALSE;
    }
    rc = RegSetKeyValueW(hDestinationRoot, sDestination, sValue, nType, data.data(),
                         static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) {
        Error(Formatted(TEXT("RegSetKeyValue failed, %ld"), (long)rc));
        return FALSE;
    }
    // Closed by hand only to learn the code; the destructor then finds nothing left to close.
    if ((rc = source.Close()) != ERROR_SUCCESS) {
        Error(Formatted(TEXT("RegCloseKey failed, %ld"), (long)rc));
        return FALSE;
    }
    return TRUE;
}

namespace {

// What stays the same throughout one folder copy. Level prepares one folder and hands its open
// search to Entries, which copies the files and calls Level again for each subfolder. The
// exclusions are held by reference, so the object must not outlive the caller's list.
struct FolderCopy {
    CTlsUserData* pTls;
    BOOL bRecurse;
    BOOL bMerge;
    const CStringArray& exclusions;
    KavJitContext* pContext;

    // bBuilt: sDestination lies in a folder being built under its sibling name, where nothing
    // else writes.
    DWORD Level(const CString& sSource, const CString& sDestination, bool bBuilt) const;
    DWORD Entries(HANDLE hFind, WIN32_FIND_DATAW& data, const CString& sSource, const CString& sDestination,
                  const std::unordered_map<std::u16string, WIN32_FIND_DATAW>& existing, bool bBuilt) const;
};

DWORD FolderCopy::Level(const CString& sSource, const CString& sDestination, bool bBuilt) const {
    const CString sName = TEXT("CopyDirectoryWithExlucsions");
    WIN32_FIND_DATAW data;
    HANDLE hFind = INVALID_HANDLE_VALUE;
    // The source is looked at first, so a missing one leaves no empty folder on the other side.
    DWORD rc =
        FindFirstFileAPIWrapper(sSource + TEXT("\\*.*"), &data, &hFind, kMissingIsError, kQuietFailure);
    // A missing source is returned without a log line, since an item need not exist for every
    // user; other failures are logged.
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
            Error(Formatted(TEXT("%s: FindFirstFileAPIWrapper <%s> failed: 0x%x"), (LPCWSTR)sName,
                            (LPCWSTR)sSource, rc));
        return rc;
    }
    // What the destination holds, listed once: a folder made here holds nothing, and a file the
    // listing lacks is copied without a look of its own. A folder missing is built whole under its
    // sibling name, unless its files become stubs (a stub is made for its place in the profile).
    std::unordered_map<std::u16string, WIN32_FIND_DATAW> existing;
    CNewFolderBuild build;
    // bBuilt says that some level above, or this one, is building; bOwnBuild marks the single
    // level that began it and alone may publish. For a missing B with a subfolder s, the top level
    // starts the build, s is made inside it by the plain creation below, and only the top level
    // renames.
    bool bOwnBuild = false;
    // An existing destination is listed and filled in place. A bare drive counts as existing
    // without a look.
    if (!bBuilt && (IsDriveOnly(sDestination) || IsDirectoryExistent(sDestination, nullptr))) {
        rc = ListFiles(sDestination, existing);
    } else if (!bBuilt && !pContext) {
        rc = build.BeginTop(sDestination, sSource, kLogFailure);
        bOwnBuild = bBuilt = true;
    } else {
        // Reached for a subfolder of a build, and for a missing folder whose files may become
        // stubs; both are made directly under the name given.
        rc = CreateDirectoryTreeWithAttributes(sDestination, sSource, kLogFailure, kLogSuccess, nullptr);
    }
    if (rc != ERROR_SUCCESS) {
        FindClose(hFind);
        Info(Formatted(TEXT("%s: making or listing <%s> failed: 0x%x"), (LPCWSTR)sName, (LPCWSTR)sDestination,
                       rc));
        return rc;
    }
    // data already holds the first entry of the search, so Entries must use it before asking for
    // the next. In a build the files go below the sibling name and not below sDestination.
    rc = Entries(hFind, data, sSource, bOwnBuild ? build.Path() : sDestination, existing, bBuilt);
    FindClose(hFind);
    // A build takes its name whatever its copies met, as a folder copied in place keeps them.
    if (bOwnBuild) {
        const DWORD rcPublish = build.Publish();
        if (rcPublish != ERROR_SUCCESS)
            Error(Formatted(TEXT("%s: renaming <%s> into place failed: 0x%x"), (LPCWSTR)sName,
                            (LPCWSTR)build.Path(), rcPublish));
        // The rename's code counts only when the copies had none, so the earlier failure is the
        // one returned.
        if (rc == ERROR_SUCCESS) rc = rcPublish;
    }
    return rc;
}

DWORD FolderCopy::Entries(HANDLE hFind, WIN32_FIND_DATAW& data, const CString& sSource,
                          const CString& sDestination,
                          const std::unordered_map<std::u16string, WIN32_FIND_DATAW>& existing,
                          bool bBuilt) const {
    const CString sName = TEXT("CopyDirectoryWithExlucsions");
    DWORD rc = ERROR_SUCCESS;
    CStringArray folders;
    do {
        const CString sEntry = data.cFileName;
        if (sEntry == TEXT(".") || sEntry == TEXT("..") || IsReplacementName(sEntry)) continue;
        BOOL bExcluded = FALSE;
        // Compared with the bare name of the entry, not its path, so an exclusion applies to files
        // and folders alike and at every depth.
        for (INT_PTR i = 0; i < exclusions.GetSize() && !bExcluded; ++i) bExcluded = sEntry == exclusions[i];
        if (bExcluded) continue;
        const CString sFrom = sSource + TEXT("\\") + sEntry;
        const CString sTo = sDestination + TEXT("\\") + sEntry;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // dwReserved0 holds a reparse tag only when this attribute is set, so it is tested
            // first. Mount points and symbolic links are not entered, as they could lead out of
            // the source or back into it; folders with other tags are walked as usual.
            const BOOL bReparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (bReparse && data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)
                Info(Formatted(TEXT("%s: Source directory <%s> is a mount point. Ignoring..."),
                               (LPCWSTR)sName, (LPCWSTR)sFrom));
            else if (bReparse && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK)
                Error(Formatted(TEXT("%s: Source directory <%s> is a symbolic link. Ignoring..."),
                                (LPCWSTR)sName, (LPCWSTR)sFrom));
            else
                folders.Add(sEntry);
            continue;
        }
        if (pContext) {
            rc = StubOrCopy(pTls, data, sFrom, sTo, pContext);
        } else {
            // A null pointer tells the copy that the destination has no such file. In a folder
            // made by this walk the map is empty, so that holds for each of its files.
            const auto found = existing.find(FoldedName(data.cFileName));
            rc = CopyWalkedFile(sFrom, sTo, data, found == existing.end() ? nullptr : &found->second,
                                bBuilt ? kIntoFolderBeingBuilt : kIntoFolderInPlace, kLogFailure, kLogInfo);
        }
        // The first file that fails ends this folder: its remaining files and all its subfolders
        // are left uncopied.
        if (rc != ERROR_SUCCESS) return rc;
    } while (FindNextFileW(hFind, &data));
    // Subfolders wait until the files are done. Without bRecurse they are not even created on the
    // other side.
    if (!bRecurse) return rc;
    for (INT_PTR i = 0; i < folders.GetSize(); ++i)
        rc = Level(sSource + TEXT("\\") + folders[i], sDestination + TEXT("\\") + folders[i], bBuilt);
    return rc;
}

}  // namespace

DWORD CopyDirectoryWithExlucsions(CTlsUserData* pTls, const CString& sSource, const CString& sDestination,
                                  BOOL bRecurse, BOOL bMerge, const CStringArray& exclusions,
                                  KavJitContext* pContext) {
    Info(Formatted(TEXT("%s: from <%s> to <%s>, Jit support: %d"), TEXT("CopyDirectory"), (LPCWSTR)sSource,
                   (LPCWSTR)sDestination, pContext ? 1 : 0));
    // Deciding between stub and copy needs the user's profile and store paths, so a context
    // without user data is refused; a plain copy does without them.
    if (pContext && !pTls) return ERROR_INVALID_PARAMETER;
    // The top level starts with bBuilt false, so it looks at the destination itself and may begin
    // a build.
    return FolderCopy{pTls, bRecurse, bMerge, exclusions, pContext}.Level(sSource, sDestination, false);
}

BOOL PellamOptLogonItemCallback(CTlsUserData* pTls, CImpersonator* pImpersonator, KavJitContext* pContext,
                                const PellamOptItem& item) {
    return CopyItem(pTls, pImpersonator, pContext, item, TRUE);
}

BOOL PellamOptLogoffItemCallback(CTlsUserData* pTls, CImpersonator* pImpersonator, KavJitContext*,
                                 const PellamOptItem& item) {
    // The context is dropped here, whatever the caller passed.
    return CopyItem(pTls, pImpersonator, nullptr, item, FALSE);
}
