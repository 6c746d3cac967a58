// Large files named by LargeFileHandlingList stay in the store: the local profile holds a file
// symbolic link to the store copy, made at logon and removed before the profile is kept or deleted.
#include "CopyEngine/CopyEngine.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PathExclusion.h"
#include "CopyEngine/internal.h"

using namespace copyengine;

namespace {

// The profile-relative part of a path below the profile folder; false for a path outside it.
bool ProfileRelative(const CString& sPath, const CString& sProfile, CString* psRelative) {
    const int n = sProfile.GetLength();
    if (n == 0 || sPath.GetLength() <= n + 1 || sPath[n] != '\\' || sPath.Left(n).CompareNoCase(sProfile) != 0)
        return false;
    *psRelative = sPath.Mid(n + 1);
    return true;
}

bool IsFileSymbolicLink(const WIN32_FIND_DATAW& data) {
    return !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// Deletes the file symbolic links that match sPattern; 0 when none is left behind.
DWORD DeleteLinksMatching(const CString& sPattern) {
    const CString sFolder = sPattern.Left(sPattern.ReverseFind('\\'));
    WIN32_FIND_DATAW data{};
    CFindHandle hFind;
    DWORD rc = FindFirstFileAPIWrapper(sPattern, &data, hFind.Receive(), TRUE, FALSE);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    CStringArray links;
    do {
        if (IsFileSymbolicLink(data)) links.Add(sFolder + TEXT("\\") + data.cFileName);
    } while (FindNextFileW(hFind.Get(), &data));
    hFind.Close();
    DWORD result = ERROR_SUCCESS;
    for (INT_PTR i = 0; i < links.GetSize(); ++i) {
        rc = DeleteAnyFile(links[i], kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
        if (rc != ERROR_SUCCESS) result = rc;
    }
    return result;
}

}  // namespace

DWORD CreateSymbolicLinkForLargeFile(const CTlsUserData* pTls, const CString& sSource,
                                     const CString& sDestination, const CStringArray& patterns,
                                     CImpersonator* pImpersonator, BOOL* pbLinked) {
    *pbLinked = FALSE;
    CString sRelative;
    if (!pTls || !ProfileRelative(sDestination, pTls->m_sProfilePath, &sRelative)) return ERROR_SUCCESS;
    INT_PTR i = 0;
    while (i < patterns.GetSize() && !MatchesPathPattern(sRelative, patterns[i])) ++i;
    if (i == patterns.GetSize()) return ERROR_SUCCESS;
    // The link is made with the service's own rights: the user may not create symbolic links.
    if (pImpersonator && pImpersonator->ImpersonateClientStop() != ERROR_SUCCESS)
        LogError(TEXT("Failed to stop impersonation!"));
    // Looked at with those rights, just before they are used: the walk's own look at the folders
    // was earlier, and the user may have made one a junction since.
    const DWORD rcWay = CheckNoLinkOnTheWay(pTls->m_sProfilePath, sRelative);
    DWORD rc = rcWay;
    if (rc == ERROR_SUCCESS)
        rc = DeleteAnyFile(sDestination, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    if (rc == ERROR_SUCCESS) {
        CString sLink = sDestination, sTarget = sSource;
        AddLongPathPrefix(sLink);
        AddLongPathPrefix(sTarget);
        rc = CreateSymbolicLinkW(sLink, sTarget, 0) ? ERROR_SUCCESS : GetLastError();
    }
    if (rcWay != ERROR_SUCCESS)
        LogError(TEXT("CreateSymbolicLinkForLargeFile: <") + sDestination +
                 TEXT("> lies past a junction or link below the profile; no link is made."));
    else if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: CreateSymbolicLink failed with: %d"), "CreateSymbolicLinkForLargeFile", rc));
    if (pImpersonator) pImpersonator->ImpersonateClientStart();
    *pbLinked = rc == ERROR_SUCCESS;
    // A failed link leaves the file to be copied in full; past a junction nothing is brought.
    return rcWay;
}

DWORD DeleteSymbolLinkForLargeFile(const CTlsUserData* pTls) {
    if (!pTls) return ERROR_INVALID_PARAMETER;
    KavConfig& config = KavConfig::GetInstance();
    CStringArray patterns;
    if (!CopyLockedList(patterns, *config.GetLargeFileHandlingListExpanded(), config.GetLargeFileHandlingListLock()))
        return ERROR_LOCK_FAILED;
    DWORD result = ERROR_SUCCESS;
    for (INT_PTR i = 0; i < patterns.GetSize(); ++i) {
        DWORD rc = CheckNoLinkOnTheWay(pTls->m_sProfilePath, patterns[i]);
        if (rc == ERROR_SUCCESS) rc = DeleteLinksMatching(pTls->m_sProfilePath + TEXT("\\") + patterns[i]);
        if (rc == ERROR_SUCCESS) continue;
        result = rc;
        LogError(Formatted(TEXT("%S: Failed to symbol link for: %s 0x%x: %s"), "DeleteSymbolLinkForLargeFile",
                           (LPCWSTR)patterns[i], rc, (LPCWSTR)GetErrorMessageText(rc)));
    }
    return result;
}
