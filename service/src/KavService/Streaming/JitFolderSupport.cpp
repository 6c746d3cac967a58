// On-demand fill of one stub for a driver fetch request. A fill that does not complete keeps the
// stub and fails the held open: an open that went on would read the stub's zeros as the file, and
// the next write-back would carry them to the store.
#include "Streaming/JitFolderSupport.h"

#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "CopyEngine/KavDriverClient.h"
#include "UserStore/KavUserStore.h"

namespace {

// Codes by which a copy says that the store, not the file, is out of reach.
bool IsUnreachableCode(DWORD rc) {
    switch (rc) {
        case ERROR_REM_NOT_LIST:
        case ERROR_BAD_NETPATH:
        case ERROR_NETWORK_BUSY:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_UNEXP_NET_ERR:
        case ERROR_NETNAME_DELETED:
        case ERROR_BAD_NET_NAME:
        case ERROR_NO_NETWORK:
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_HOST_UNREACHABLE:
        case ERROR_FILE_OFFLINE:
            return true;
        default:
            return false;
    }
}

// A failed copy is the store's fault when its code says so or the store folder cannot be found:
// a file missing from a store that answers is the file's own 2.
bool StoreUnreachable(const KavUserStore& store, DWORD rc) {
    if (IsUnreachableCode(rc)) return true;
    return !IsDirectoryExistent(store.StorePath(CString()), nullptr);
}

// sPath lies below sBase when it continues past it with a separator.
bool RelativeTo(const CString& sBase, const CString& sPath, CString* psRelative) {
    const int n = sBase.GetLength();
    if (n == 0 || sPath.GetLength() <= n + 1 || sPath[n] != TEXT('\\')) return false;
    if (sPath.Left(n).CompareNoCase(sBase) != 0) return false;
    *psRelative = sPath.Mid(n + 1);
    return true;
}

// "..", "." or an empty name would lead the store path out of the profile.
bool HasOnlyPlainNames(const CString& sRelative) {
    int start = 0;
    for (;;) {
        int end = sRelative.Find(TEXT('\\'), start);
        const CString name = sRelative.Mid(start, (end < 0 ? sRelative.GetLength() : end) - start);
        if (name.IsEmpty() || name == TEXT(".") || name == TEXT("..")) return false;
        if (end < 0) return true;
        start = end + 1;
    }
}

CString WithoutTrailingBackslashes(CString sPath) {
    while (!sPath.IsEmpty() && sPath[sPath.GetLength() - 1] == TEXT('\\')) sPath = sPath.Left(sPath.GetLength() - 1);
    return sPath;
}

}  // namespace

DWORD CJitFolderSupport::CacheFillFile(KavUserStore* pStore, KavJitRequestContext* pRequest) {
    if (!pStore || !pRequest) return ERROR_INVALID_PARAMETER;
    LPCWSTR pszSource = CallGetRequestOrigName(pRequest);
    CString sRelative;
    if (!pszSource || GetRelativePath(pStore, pszSource, &sRelative) != ERROR_SUCCESS)
        return ERROR_INVALID_PARAMETER;
    DWORD rc = pStore->CopyFileForDriverRequest(pRequest, sRelative);
    if (rc == ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: request for <%s> succeeded."), "CJitFolderSupport::CacheFillFile",
                             (LPCWSTR)sRelative));
        return ERROR_SUCCESS;
    }
    if (StoreUnreachable(*pStore, rc)) {
        NetworkDetection::GetInstance().FlagNetworkIssue();
        rc = ERROR_FILE_OFFLINE;
    }
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S: request for <%s> failed with error 0x%x: %s."), "CJitFolderSupport::CacheFillFile",
                         (LPCWSTR)sRelative, rc, (LPCWSTR)GetErrorMessageText(rc)));
    return rc;
}

DWORD CJitFolderSupport::GetRelativePath(const KavUserStore* pStore, const CString& sPath, CString* psRelative) {
    if (!psRelative) return ERROR_INVALID_PARAMETER;
    psRelative->Empty();
    if (!pStore) return ERROR_INVALID_PARAMETER;
    CString sRelative;
    const bool bFound = RelativeTo(WithoutTrailingBackslashes(pStore->GetLocalProfilePath()), sPath, &sRelative) ||
                        RelativeTo(WithoutTrailingBackslashes(pStore->StorePath(CString())), sPath, &sRelative);
    if (!bFound || !HasOnlyPlainNames(sRelative)) return ERROR_INVALID_PARAMETER;
    *psRelative = sRelative;
    return ERROR_SUCCESS;
}
