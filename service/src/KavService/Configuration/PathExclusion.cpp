// Path inclusion and exclusion over private copies of the configuration's expanded lists, so a
// read pass running meanwhile never waits on a long test and never changes a list under it.
#include "Configuration/PathExclusion.h"

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"

namespace {

bool StartsWithNoCase(const CString& sText, const CString& sPrefix, int nLength) {
    return sText.GetLength() >= nLength && sPrefix.GetLength() >= nLength &&
           sText.Left(nLength).CompareNoCase(sPrefix.Left(nLength)) == 0;
}
bool StartsWithNoCase(const CString& sText, const CString& sPrefix) {
    return StartsWithNoCase(sText, sPrefix, sPrefix.GetLength());
}
bool IsAbsolute(const CString& sEntry) {
    return sEntry.GetLength() >= 2 && sEntry[1] == ':';
}
bool HasPattern(const CString& sEntry) {
    return sEntry.FindOneOf(TEXT("?*")) >= 0;
}
CString Lower(CString s) {
    return s.MakeLower();
}
bool Wildcard(const CString& sPattern, const CString& sText) {
    return WildcardMatch(Lower(sPattern), Lower(sText)) == ERROR_SUCCESS;
}

// E names Z: the same folder. E contains Z: Z lies below E (a separator right after E).
bool Names(const CString& sEntry, const CString& sZ, bool bDirectory) {
    return bDirectory && sZ.CompareNoCase(sEntry) == 0;
}
bool Contains(const CString& sEntry, const CString& sZ) {
    return sZ.GetLength() > sEntry.GetLength() && StartsWithNoCase(sZ, sEntry) &&
           sZ[sEntry.GetLength()] == '\\';
}

bool StripBar(CString& sEntry) {
    if (sEntry.IsEmpty() || sEntry[sEntry.GetLength() - 1] != '|') return false;
    sEntry.Delete(sEntry.GetLength() - 1);
    return true;
}

// Position of the last backslash before the first wildcard; -1 when there is none.
int PatternFolderEnd(const CString& sEntry) {
    return sEntry.Left(sEntry.FindOneOf(TEXT("?*"))).ReverseFind('\\');
}

bool RelativePatternRule(CString sEntry, const CString& sZ) {
    const bool bBar = StripBar(sEntry);
    const int k = PatternFolderEnd(sEntry);
    if (k < 0) return false;
    const int s = sZ.ReverseFind('\\');
    return (!bBar || s == k) && StartsWithNoCase(sZ, sEntry, k) && Wildcard(sEntry.Mid(k + 1), sZ.Mid(s + 1));
}

bool FileExclusionRule(CString sEntry, const CString& sZ, bool bInside) {
    const CString sOriginal = sEntry;
    const bool bBar = StripBar(sEntry);
    if (!HasPattern(sEntry)) return sZ.CompareNoCase(sEntry) == 0;
    const int k = PatternFolderEnd(sEntry);
    const int s = sZ.ReverseFind('\\');
    if (k < 0) {
        if (s >= 0 && bBar) return false;
        return Wildcard(sEntry, sZ.Mid(s + 1));
    }
    if (k == 0) return bInside && s < 0 && Wildcard(sEntry.Mid(1), sZ);
    return RelativePatternRule(sOriginal, sZ);
}

bool AbsolutePatternRule(const CString& sEntry, const CString& sZ) {
    if (!HasPattern(sEntry)) return sZ.CompareNoCase(sEntry) == 0;
    const int k = PatternFolderEnd(sEntry);
    if (k < 0) return false;
    return StartsWithNoCase(sZ, sEntry, k) && Wildcard(sEntry.Mid(k + 1), sZ.Mid(k + 1));
}

bool CopyList(CStringArray& copy, const CStringArray& list, CCriticalSection& cs) {
    CSingleLock lock(&cs);
    if (!lock.Lock()) return false;
    copy.Copy(list);
    return true;
}

// The profiles directory as a folder: a path is inside only when a separator (or the end) follows.
bool IsBelowProfilesDirectory(const CString& sPath, const CString& sDirectory) {
    if (sDirectory.IsEmpty() || !StartsWithNoCase(sPath, sDirectory)) return false;
    return sPath.GetLength() == sDirectory.GetLength() || sPath[sDirectory.GetLength()] == '\\';
}

CString ExcludedByConfigurationLine(const CString& sPath) {
    return CString(TEXT("IsFSPathExcluded: Excluding file/directory <")) + sPath +
           TEXT("> because it is excluded by configuration (default/policy settings).");
}

struct ExclusionLists {
    CStringArray dirExclusions, fileInclusions, dirInclusions, fileExclusions;
    bool bFileExclusionsCopied = false;
};

}  // namespace

DWORD ExtractProfileInformationFromFSPath(LPCWSTR pszPath, CString* psProfileFolder,
                                          unsigned* pnRelativeOffset, int bLogFailure, int bLogInformation) {
    if (!pszPath) {
        if (bLogFailure)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("ExtractProfileInformationFromFSPath: No path passed in!"));
        return ERROR_INVALID_PARAMETER;
    }
    if (!psProfileFolder && !pnRelativeOffset) {
        if (bLogFailure)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("ExtractProfileInformationFromFSPath: No out variable specified!"));
        return ERROR_INVALID_PARAMETER;
    }
    if (psProfileFolder) psProfileFolder->Empty();
    if (pnRelativeOffset) *pnRelativeOffset = 0;
    const CString sPath = pszPath;
    const CString sDirectory = KavConfig::GetInstance().GetProfilesDirectory();
    if (sDirectory.IsEmpty() || !StartsWithNoCase(sPath, sDirectory)) return ERROR_SUCCESS;
    const int n = sDirectory.GetLength();
    auto info = [&](LPCWSTR pszWhat) {
        if (bLogInformation)
            LogInfo(LOG_CLASS_FS_ACTIONS,
                    CString(TEXT("ExtractProfileInformationFromFSPath: The path <")) + sPath + pszWhat);
    };
    if (sPath.GetLength() == n || (sPath[n] == '\\' && sPath.GetLength() == n + 1)) {
        info(TEXT("> is identical to the profiles directory."));
        return ERROR_SUCCESS;
    }
    if (sPath[n] != '\\') {
        info(TEXT("> is outside the profiles directory."));
        return ERROR_SUCCESS;
    }
    const int nEnd = sPath.Find('\\', n + 1);
    const CString sFolder = nEnd < 0 ? sPath.Mid(n + 1) : sPath.Mid(n + 1, nEnd - n - 1);
    if (psProfileFolder) *psProfileFolder = sFolder;
    if (nEnd >= 0 && nEnd + 1 < sPath.GetLength()) {
        if (pnRelativeOffset) *pnRelativeOffset = static_cast<unsigned>(nEnd + 1);
        return ERROR_SUCCESS;
    }
    info(TEXT("> is identical to a user profile directory."));
    return ERROR_SUCCESS;
}

DWORD IsFSPathExcluded(LPCWSTR pszPath, int bIsDirectory, DWORD nAttributes, int* pbExcluded, int* pbReparse,
                       CString* psProfileFolder, unsigned* pnRelativeOffset, int bLogFailure,
                       int bLogDecisions) {
    if (!pszPath || !pbExcluded) {
        if (bLogFailure)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("IsFSPathExcluded: Parameters invalid!"));
        return ERROR_INVALID_PARAMETER;
    }
    *pbExcluded = 1;
    if (pbReparse) *pbReparse = 0;
    if (psProfileFolder) psProfileFolder->Empty();
    unsigned nLocalOffset = 0;
    unsigned& nOffset = pnRelativeOffset ? *pnRelativeOffset : nLocalOffset;
    nOffset = 0;
    bool bDecided = false;
    const bool bDirectory = bIsDirectory != 0;
    const CString sPath = pszPath;
    KavConfig& config = KavConfig::GetInstance();

    const bool bInside = IsBelowProfilesDirectory(sPath, config.GetProfilesDirectory());
    CString sZ = sPath;
    if (bInside) {
        DWORD rc = ExtractProfileInformationFromFSPath(pszPath, psProfileFolder, &nOffset, bLogFailure,
                                                       bLogDecisions);
        if (rc != ERROR_SUCCESS) return rc;
        if (nOffset == 0) return ERROR_SUCCESS;
        sZ = sPath.Mid(static_cast<int>(nOffset));
        if (sZ.Find('\\') < 0 && !bDirectory && StartsWithNoCase(sZ, TEXT("NTUSER.DAT"))) {
            if (bLogDecisions)
                LogInfo(LOG_CLASS_FS_ACTIONS,
                        CString(TEXT("IsFSPathExcluded: Excluding <")) + sPath +
                            TEXT("> because it points to NTUSER.DAT* inside a profile directory."));
            return ERROR_SUCCESS;
        }
    }

    ExclusionLists lists;
    if (!CopyList(lists.dirExclusions, *config.GetSyncExclusionListDirExpanded(),
                  config.GetSyncExclusionListDirLock()) ||
        !CopyList(lists.fileInclusions, *config.GetSyncFileListExpanded(), config.GetSyncFileListLock()) ||
        !CopyList(lists.dirInclusions, *config.GetSyncDirListExpanded(), config.GetSyncDirListLock()))
        return ERROR_LOCK_FAILED;
    auto fileExclusions = [&]() -> const CStringArray* {
        if (!lists.bFileExclusionsCopied &&
            !CopyList(lists.fileExclusions, *config.GetSyncExclusionListFilesExpanded(),
                      config.GetSyncExclusionListFilesLock()))
            return nullptr;
        lists.bFileExclusionsCopied = true;
        return &lists.fileExclusions;
    };
    auto excludeByConfiguration = [&] {
        *pbExcluded = 1;
        if (bLogDecisions) LogInfo(LOG_CLASS_FS_ACTIONS, ExcludedByConfigurationLine(sPath));
        return ERROR_SUCCESS;
    };

    bool bJunctionOnly = false;  // an inclusion folder named the path: straight to the junction test
    if (!bInside) {
        int nInclusion = -1;
        for (INT_PTR i = 0; i < lists.dirInclusions.GetSize() && nInclusion < 0 && !bJunctionOnly; ++i) {
            const CString& sI = lists.dirInclusions[i];
            if (!IsAbsolute(sI)) continue;
            if (Names(sI, sZ, bDirectory)) {
                *pbExcluded = 0;
                bDecided = bJunctionOnly = true;
            } else if (Contains(sI, sZ)) {
                nInclusion = static_cast<int>(i);
            }
        }
        if (nInclusion >= 0) {
            const int nLength = lists.dirInclusions[nInclusion].GetLength();
            for (INT_PTR i = 0; i < lists.dirExclusions.GetSize(); ++i) {
                const CString& sE = lists.dirExclusions[i];
                if (IsAbsolute(sE) && sE.GetLength() > nLength &&
                    (Names(sE, sZ, bDirectory) || Contains(sE, sZ)))
                    return excludeByConfiguration();
            }
            *pbExcluded = 0;
            if (bDirectory) return ERROR_SUCCESS;
            const CStringArray* pFiles = fileExclusions();
            if (!pFiles) return ERROR_LOCK_FAILED;
            for (INT_PTR i = 0; i < pFiles->GetSize(); ++i) {
                if (IsAbsolute(pFiles->GetAt(i)) && AbsolutePatternRule(pFiles->GetAt(i), sZ)) {
                    *pbExcluded = 1;
                    break;
                }
            }
            return ERROR_SUCCESS;
        }
        if (!bJunctionOnly) bDecided = true;  // nothing outside the profile is synchronised unless listed
    } else {
        int nExclusion = -1;
        for (INT_PTR i = 0; i < lists.dirExclusions.GetSize() && nExclusion < 0; ++i) {
            const CString& sE = lists.dirExclusions[i];
            if (IsAbsolute(sE)) continue;
            if (Names(sE, sZ, bDirectory)) return excludeByConfiguration();
            if (Contains(sE, sZ)) nExclusion = static_cast<int>(i);
        }
        if (nExclusion >= 0) {
            const int nLength = lists.dirExclusions[nExclusion].GetLength();
            for (INT_PTR i = 0; i < lists.dirInclusions.GetSize() && !bDecided; ++i) {
                const CString& sI = lists.dirInclusions[i];
                if (sI.GetLength() > nLength && (Names(sI, sZ, bDirectory) || Contains(sI, sZ)))
                    *pbExcluded = 0, bDecided = true;
            }
            for (INT_PTR i = 0; i < lists.fileInclusions.GetSize() && !bDecided && !bDirectory; ++i) {
                CString sEntry = lists.fileInclusions[i];
                const bool bMatch = HasPattern(sEntry) ? RelativePatternRule(sEntry, sZ)
                                                       : (StripBar(sEntry), sZ.CompareNoCase(sEntry) == 0);
                if (bMatch) *pbExcluded = 0, bDecided = true;
            }
            if (!bDecided) return excludeByConfiguration();
        }
    }

    if (!bDirectory && !bJunctionOnly) {
        const CStringArray* pFiles = fileExclusions();
        if (!pFiles) return ERROR_LOCK_FAILED;
        for (INT_PTR i = 0; i < pFiles->GetSize(); ++i) {
            const CString& sEntry = pFiles->GetAt(i);
            if (!bInside && !IsAbsolute(sEntry)) continue;
            if (FileExclusionRule(sEntry, sZ, bInside)) {
                if (bLogDecisions)
                    LogInfo(LOG_CLASS_FS_ACTIONS,
                            CString(TEXT("IsFSPathExcluded: Excluding file <")) + sPath +
                                TEXT("> because it is excluded by configuration (default/policy settings)."));
                *pbExcluded = 1;
                return ERROR_SUCCESS;
            }
        }
        if (!bInside && *pbExcluded) {
            for (INT_PTR i = 0; i < lists.fileInclusions.GetSize(); ++i) {
                const CString& sEntry = lists.fileInclusions[i];
                if (IsAbsolute(sEntry) && AbsolutePatternRule(sEntry, sZ)) {
                    *pbExcluded = 0;
                    return ERROR_SUCCESS;
                }
            }
        }
    }

    if (pbReparse && bDirectory) {
        DWORD nAttr = nAttributes;
        if (nAttr == 0 || nAttr == INVALID_FILE_ATTRIBUTES) {
            DWORD rc = GetFileAttributesAPIWrapper(sPath, &nAttr, bLogFailure);
            if (rc != ERROR_SUCCESS) return rc;
        }
        if (nAttr & FILE_ATTRIBUTE_REPARSE_POINT) {
            BOOL bLink = FALSE;
            DWORD rc =
                IsDirectoryJunctionOrSymlink(sPath, &bLink, kMissingIsSuccess, bLogFailure, kQuietInfo);
            if (rc != ERROR_SUCCESS && rc != ERROR_ACCESS_DENIED) return rc;
            if (rc == ERROR_SUCCESS && bLink) {
                *pbReparse = 1;
                if (bLogDecisions)
                    LogInfo(LOG_CLASS_FS_ACTIONS, CString(TEXT("IsFSPathExcluded: Excluding directory <")) +
                                                      sPath +
                                                      TEXT("> because it is a junction or symbolic link."));
                if (!bDecided) *pbExcluded = 1;
                return ERROR_SUCCESS;
            }
        }
    }
    if (!bDecided) *pbExcluded = bInside ? 0 : 1;
    return ERROR_SUCCESS;
}

DWORD IsFSPathExcludedForLogon(const CTlsUserData* pTls, LPCWSTR pszPath, DWORD nAttributes, int* pbExcluded,
                               int bLogFailure, int bLogDecisions) {
    if (!pszPath || !pbExcluded) {
        if (bLogFailure)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("IsFSPathExcludedForLogon: Parameters invalid!"));
        return ERROR_INVALID_PARAMETER;
    }
    if (!pTls) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("IsFSPathExcludedForLogon: No user context on this thread."));
        return ERROR_INVALID_PARAMETER;
    }
    const bool bDirectory = (nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD rc = IsFSPathExcluded(pszPath, bDirectory, 0, pbExcluded, nullptr, nullptr, nullptr, bLogFailure,
                                bLogDecisions);
    KavConfig& config = KavConfig::GetInstance();
    CStringArray mirror;
    if (!CopyList(mirror, *config.GetMirrorFoldersListExpanded(), config.GetMirrorFoldersListLock()))
        return ERROR_LOCK_FAILED;
    if (rc != ERROR_SUCCESS || *pbExcluded != 1) return rc;
    const CString sPath = pszPath;
    const CString sR = sPath.Mid(pTls->m_sProfilePath.GetLength() + 1);
    if (bDirectory) {
        CStringArray files, dirs;
        if (!CopyList(files, *config.GetSyncFileListExpanded(), config.GetSyncFileListLock()) ||
            !CopyList(dirs, *config.GetSyncDirListExpanded(), config.GetSyncDirListLock()))
            return ERROR_LOCK_FAILED;
        // A folder that leads to an included or mirrored item is entered.
        for (const CStringArray* pList : {&dirs, &files, &mirror}) {
            for (INT_PTR i = 0; i < pList->GetSize() && *pbExcluded; ++i)
                if (StartsWithNoCase(pList->GetAt(i), sR)) *pbExcluded = 0;
        }
        if (*pbExcluded && IsPathInList(sR, mirror)) *pbExcluded = 0;
    } else {
        const CString sName = sPath.Mid(sPath.ReverseFind('\\') + 1);
        if (StartsWithNoCase(sName, TEXT("ntuser.dat"), 10)) *pbExcluded = 0;
        if (IsPathInList(sR, mirror)) *pbExcluded = 0;
    }
    return rc;
}

BOOL MatchesPathPattern(const CString& sPath, const CString& sPattern) {
    const int nWildcard = sPattern.FindOneOf(TEXT("?*"));
    if (nWildcard < 0) return sPath.GetLength() == sPattern.GetLength() && sPath.CompareNoCase(sPattern) == 0;
    if (sPattern.Find('\\', nWildcard) >= 0) return FALSE;
    const int q = sPattern.ReverseFind('\\'), p = sPath.ReverseFind('\\');
    if (p != q) return FALSE;
    if (q >= 0 && sPath.Left(p).CompareNoCase(sPattern.Left(q)) != 0) return FALSE;
    return Wildcard(sPattern.Mid(q + 1), sPath.Mid(p + 1));
}

BOOL IsPathInList(const CString& sPath, const CStringArray& list) {
    for (INT_PTR i = 0; i < list.GetSize(); ++i)
        if (StartsWithNoCase(sPath, list.GetAt(i))) return TRUE;
    return FALSE;
}

BOOL IsRegistryInclusionListEmpty() {
    KavConfig& config = KavConfig::GetInstance();
    CSingleLock lock(&config.GetInclusionListRegistryLock());
    if (!lock.Lock()) return TRUE;
    return config.GetInclusionListRegistry()->GetSize() == 0;
}

DWORD IsInRegistryExclusionList(const CString& sKeyPath) {
    KavConfig& config = KavConfig::GetInstance();
    CSingleLock lock(&config.GetExclusionListRegistryLock());
    if (!lock.Lock()) return ERROR_SEM_TIMEOUT;
    const auto pList = config.GetExclusionListRegistry();
    const CStringArray& list = *pList;
    const CString sKeyLower = Lower(sKeyPath);
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        const CString& sEntry = list.GetAt(i);
        if (!sEntry.IsEmpty() && sEntry[sEntry.GetLength() - 1] == '*') {
            // A star entry names a key and whatever lies below or beside it by prefix: the same
            // text deeper in another key's path is another key. Registry names ignore case.
            if (sKeyLower.Left(sEntry.GetLength() - 1) == Lower(sEntry.Left(sEntry.GetLength() - 1)))
                return 1;
        } else if (sEntry.CompareNoCase(sKeyPath) == 0) {
            return 1;
        }
    }
    return 0;
}

BOOL IsInRegistryInclusionList(const CString& sKeyPath) {
    KavConfig& config = KavConfig::GetInstance();
    CSingleLock lock(&config.GetInclusionListRegistryLock());
    if (!lock.Lock()) return TRUE;
    const auto pList = config.GetInclusionListRegistry();
    const CStringArray& list = *pList;
    for (INT_PTR i = 0; i < list.GetSize(); ++i)
        if (list.GetAt(i).CompareNoCase(sKeyPath) == 0) return TRUE;
    return FALSE;
}
