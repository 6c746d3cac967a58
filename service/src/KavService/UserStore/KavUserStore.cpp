// The user store object: paths, the pending-area rule, the store lock, the file-operation table
// and the background-fill log.
#include "UserStore/KavUserStore.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "CopyEngine/CopyEngine.h"
#include "CopyEngine/KavDriverClient.h"

namespace {

// A bare file name: the log lies directly in Pending, beside Pending\KAV_Profile and not inside
// it, so it is never taken for a profile file. The writer and the deleter below both build their
// path from it.
constexpr WCHAR kBGThreadLog[] = TEXT("KavBGThread.log");

// Strips every trailing backslash, so "D:\Store\\" becomes "D:\Store". The path helpers below put
// their own backslash after the root and would otherwise produce doubled ones.
void TrimBackslashes(CString& s) {
    while (!s.IsEmpty() && s[s.GetLength() - 1] == TEXT('\\')) s = s.Left(s.GetLength() - 1);
}

// Gives an empty string when there is no backslash or the only one is the first character;
// "D:\S\a.txt" gives "D:\S".
CString ParentOf(const CString& sPath) {
    int n = sPath.ReverseFind(TEXT('\\'));
    return n > 0 ? sPath.Left(n) : CString();
}

// Tells a full path from a profile-relative one by its second character: "D:\x.txt" has a colon
// there, "Desktop\x.txt" does not.
bool IsDrivePath(const CString& sPath) {
    return sPath.GetLength() >= 2 && sPath[1] == TEXT(':');
}

}  // namespace

// The pending area is created here only when the store folder already exists. For a store folder
// made later, FindPendingArea creates it on demand.
KavUserStore::KavUserStore(CString sStorePath, CString sUserName, CString sLocalProfilePath)
    : m_sStorePath(sStorePath), m_sUserName(sUserName) {
    TrimBackslashes(m_sStorePath);
    SetLocalProfilePath(sLocalProfilePath);
    if (IsDirectoryExistent(m_sStorePath, nullptr)) m_pPendingArea = new KavPendingArea(m_sStorePath);
}

// Leaves the local profile path empty. SetLocalProfilePath must be called before any method that
// reads the local profile, or LocalPath yields just "\" plus the relative path.
KavUserStore::KavUserStore(CString sStorePath, CString sUserName)
    : KavUserStore(sStorePath, sUserName, CString()) {}

void KavUserStore::SetLocalProfilePath(CString sPath) {
    TrimBackslashes(sPath);
    m_sLocalProfilePath = sPath;
}

CString KavUserStore::StorePath(const CString& sRel) const {
    return m_sStorePath + TEXT("\\KAV_Profile\\") + sRel;
}

CString KavUserStore::PendingPath(const CString& sRel) const {
    return m_sStorePath + TEXT("\\Pending\\KAV_Profile\\") + sRel;
}

CString KavUserStore::LocalPath(const CString& sRel) const {
    return m_sLocalProfilePath + TEXT("\\") + sRel;
}

BOOL KavUserStore::Exists() const {
    return m_pPendingArea || !IsDirectoryExistent(m_sStorePath, nullptr);
}

BOOL KavUserStore::IsLockedExclusively() const {
    return m_pPendingArea && m_pPendingArea->IsLockedExclusively();
}

// Looks for the store folder again on each call until an area exists, then keeps returning that
// one object, so the lock and stamp state it carries stays in one place. Null means the store
// folder is still not there.
KavPendingArea* KavUserStore::FindPendingArea() {
    if (!m_pPendingArea && IsDirectoryExistent(m_sStorePath, nullptr))
        m_pPendingArea = new KavPendingArea(m_sStorePath);
    return m_pPendingArea.Get();
}

// Goes through FindPendingArea, so a store folder created after this object was constructed can
// still be locked.
DWORD KavUserStore::Lock(const CString& sCaller, BOOL bExclusive, DWORD nTimeoutMs) {
    KavPendingArea* pArea = FindPendingArea();
    if (!pArea) return ERROR_NOT_ENOUGH_MEMORY;
    return pArea->Lock(sCaller, bExclusive, nTimeoutMs);
}

// Uses only an area that already exists: without one, this object cannot have taken the lock.
DWORD KavUserStore::Unlock(const CString& sCaller) {
    if (!m_pPendingArea) return ERROR_NOT_ENOUGH_MEMORY;
    return m_pPendingArea->Unlock(sCaller);
}

BOOL KavUserStore::IsPendingAreaInUse() {
    // A streaming session writes to Pending even while nothing is pending yet, so the flag decides
    // before IsEmpty is asked. Without the flag, pending data or another machine's fresh stamp
    // still sends writes there.
    if (m_nFlags & 1) return TRUE;
    return m_pPendingArea && !m_pPendingArea->IsEmpty();
}

DWORD KavUserStore::MarkStreamedSession() {
    KavPendingArea* pArea = FindPendingArea();
    if (!pArea) return ERROR_NOT_ENOUGH_MEMORY;
    // Set before the stamp is written and kept if that fails, so this session's writes go to
    // Pending either way. The caller learns of the failure from the return value.
    m_nFlags |= 1;
    return pArea->StampPendingArea();
}

// Does nothing and reports success for a session that never marked itself as streamed, so it can
// be called without checking first.
DWORD KavUserStore::RefreshStamp() {
    if (!(m_nFlags & 1) || !m_pPendingArea) return ERROR_SUCCESS;
    return m_pPendingArea->RefreshStamp();
}

DWORD KavUserStore::RemoveSessionStamp() {
    // Clears only the streaming bit. From here on IsEmpty alone decides where writes go, even if
    // deleting the stamp fails.
    m_nFlags &= ~1u;
    return m_pPendingArea ? m_pPendingArea->RemoveStamp() : ERROR_SUCCESS;
}

DWORD KavUserStore::CopyFileToStore(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess,
                                    IAclCollector* pAcl) {
    // For "Desktop\a.txt" the target is Pending\KAV_Profile\Desktop\a.txt while the area is in
    // use, else KAV_Profile\Desktop\a.txt, both under the store path.
    CString sTarget = IsPendingAreaInUse() ? PendingPath(sRel) : StorePath(sRel);
    // The caller saves a change the session made: the store's copy may carry a later time from a
    // machine whose clock runs ahead, and would keep the old content.
    return CopyFileWithRetries(LocalPath(sRel), sTarget, bLogFailure, bLogSuccess, kForceCopy, kCopyFiles,
                               nullptr, pAcl);
}

DWORD KavUserStore::CopyFolderToStore(const CString& sRel, BOOL bIgnoreTimestamps, BOOL bLogFailure,
                                      BOOL bLogSuccess) {
    CString sTarget = IsPendingAreaInUse() ? PendingPath(sRel) : StorePath(sRel);
    // Only this branch asks for a mirror of the local folder; the other copies without mirroring
    // and respects file times.
    if (bIgnoreTimestamps)
        return CopyDirectory_IgnoringTimestamp(LocalPath(sRel), sTarget, kMakeMirror, kNoMirrorExclusionCheck,
                                               kKeepDesktopIniOwner, m_sUserName, bLogFailure, bLogSuccess);
    return CopyDirectory(LocalPath(sRel), sTarget, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                         m_sUserName, bLogFailure, bLogSuccess, nullptr, kKeepStubs, kCopyFiles,
                         kKeepFileTimes, nullptr);
}

DWORD KavUserStore::CreateFolder(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess,
                                 IAclCollector* pAcl) {
    CString sTarget = IsPendingAreaInUse() ? PendingPath(sRel) : StorePath(sRel);
    return CreateDirectoryTreeWithAttributes(sTarget, LocalPath(sRel), bLogFailure, bLogSuccess, pAcl);
}

DWORD KavUserStore::CopyFileAttributes(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess) {
    if (IsPendingAreaInUse())
        return m_pPendingArea ? m_pPendingArea->CopyFileAttributes(sRel, LocalPath(sRel))
                              : ERROR_INVALID_DATA;
    // The leading :: selects the free function; without it the name would resolve to this method.
    return ::CopyFileAttributes(StorePath(sRel), LocalPath(sRel), bLogFailure, bLogSuccess);
}

DWORD KavUserStore::CopyFolderAttributes(const CString& sRel, BOOL bLogFailure, BOOL bLogSuccess) {
    if (IsPendingAreaInUse())
        return m_pPendingArea ? m_pPendingArea->CopyFolderAttributes(sRel, LocalPath(sRel))
                              : ERROR_INVALID_DATA;
    return ::CopyFileAttributes(StorePath(sRel), LocalPath(sRel), bLogFailure, bLogSuccess);
}

DWORD KavUserStore::DeleteFileW(const CString& sRel, BOOL bMissingIsSuccess, BOOL bLogFailure,
                                BOOL bLogSuccess, const FILETIME* pNotNewerThan) {
    if (!IsPendingAreaInUse())
        return DeleteAnyFile(StorePath(sRel), bMissingIsSuccess, bLogFailure, bLogSuccess, pNotNewerThan, 1);
    if (!m_pPendingArea) return ERROR_INVALID_DATA;
    if (!pNotNewerThan) return m_pPendingArea->DeleteFile(sRel, nullptr);
    // The pending copy is the newer state of the file, so its time counts when it exists; the
    // store's copy is examined only otherwise.
    CString sExamined = IsFileExistent(PendingPath(sRel), nullptr) ? PendingPath(sRel) : StorePath(sRel);
    ULONGLONG nWritten = 0;
    DWORD rc = GetFileLastWriteTime(sExamined, &nWritten, TRUE);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    // A file changed after the caller's limit is kept, and that counts as success. With a limit of
    // 10:00 and a pending copy written at 10:05, no deletion is recorded. If the time cannot be
    // read, the request goes on to the pending area, which gets the limit too.
    if (rc == ERROR_SUCCESS && WrittenSince(nWritten, *pNotNewerThan)) return ERROR_SUCCESS;
    return m_pPendingArea->DeleteFile(sRel, pNotNewerThan);
}

DWORD KavUserStore::DeleteFolder(const CString& sRel, BOOL bMissingIsSuccess, BOOL bLogFailure,
                                 BOOL bLogSuccess) {
    if (!IsPendingAreaInUse())
        return DeleteDirectory(StorePath(sRel), bMissingIsSuccess, kWholeFolder, bLogFailure, bLogSuccess,
                               kLiveHiveToo);
    return m_pPendingArea ? m_pPendingArea->DeleteFolder(sRel) : ERROR_INVALID_DATA;
}

DWORD KavUserStore::MoveFile(const CString& sFrom, const CString& sTo, BOOL bLogFailure, BOOL bLogSuccess,
                             IAclCollector* pAcl) {
    // A target with a drive letter lies outside the profile, so for the store the move is a
    // deletion of the source. Moving "Desktop\a.txt" to "D:\a.txt" just removes Desktop\a.txt, and
    // a source already missing is fine.
    if (IsDrivePath(sTo)) return DeleteFileW(sFrom, kMissingIsSuccess, bLogFailure, bLogSuccess, nullptr);
    if (IsPendingAreaInUse())
        return m_pPendingArea ? m_pPendingArea->MoveFile(sFrom, sTo) : ERROR_INVALID_DATA;
    CString sTarget = StorePath(sTo);
    // A rename fails when the target's parent folder is missing, so the parent tree is made first.
    // The empty second argument means no local folder is named as the source of attributes.
    DWORD rc =
        CreateDirectoryTreeWithAttributes(ParentOf(sTarget), CString(), bLogFailure, bLogSuccess, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return MoveFileAPIWrapperEx(StorePath(sFrom), sTarget, MOVEFILE_REPLACE_EXISTING, bLogFailure,
                                bLogSuccess, pAcl);
}

DWORD KavUserStore::MoveFolder(const CString& sFrom, const CString& sTo, BOOL bLogFailure, BOOL bLogSuccess,
                               IAclCollector* pAcl) {
    if (IsDrivePath(sTo)) return DeleteFolder(sFrom, kMissingIsSuccess, bLogFailure, bLogSuccess);
    if (IsPendingAreaInUse())
        return m_pPendingArea ? m_pPendingArea->MoveFolder(sFrom, sTo) : ERROR_INVALID_DATA;
    return MoveFileAPIWrapperEx(StorePath(sFrom), StorePath(sTo), MOVEFILE_REPLACE_EXISTING, bLogFailure,
                                bLogSuccess, pAcl);
}

// Looks only in the place the caller picks and does not fall back to the other one. The path is
// handed out even when the file is missing.
BOOL KavUserStore::FileExists(const CString& sRel, BOOL bPending, CString* psPath) {
    CString sPath = bPending ? PendingPath(sRel) : StorePath(sRel);
    if (psPath) *psPath = sPath;
    return IsFileExistent(sPath, nullptr);
}

BOOL KavUserStore::FolderExists(const CString& sRel, CString* psPath) {
    CString sPending = PendingPath(sRel);
    if (psPath) *psPath = sPending;
    if (IsDirectoryExistent(sPending, nullptr)) return TRUE;
    return IsDirectoryExistent(StorePath(sRel), nullptr);
}

// The caller must hold the exclusive store lock, because the merge changes KAV_Profile and then
// deletes the pending data.
DWORD KavUserStore::MigrateToUserStore(const CStringArray& folders) {
    if (!m_pPendingArea) return ERROR_NOT_ENOUGH_MEMORY;
    return m_pPendingArea->MigrateToUserStore(folders);
}

void KavUserStore::UpdateBGThreadLogFile(int nFilled, int nStubs) {
    if (!m_pPendingArea) return;
    CString sPath;
    DWORD rc = m_pPendingArea->GetPendingAreaPath(&sPath);
    sPath += CString(TEXT("\\")) + kBGThreadLog;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Append access puts each line at the end of the file, and the file is created when missing.
    // Sharing only for reading means a second writer fails to open it at the same moment; that
    // ends in the warning below.
    if (rc == ERROR_SUCCESS)
        rc = CreateFileAPIWrapper(sPath, &h, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, kQuietFailure,
                                  kQuietMissing);
    if (rc == ERROR_SUCCESS) {
        CString sLine = Formatted(TEXT("BG thread exited. %d / %d cache fills.\n"), nFilled, nStubs);
        // The length is in bytes, without the terminating null: for 3 of 5 fills the line has 37
        // characters, so 74 bytes are written.
        DWORD nBytes = static_cast<DWORD>(sLine.GetLength() * sizeof(WCHAR)), nWritten = 0;
        // The error code is taken before CloseHandle, which could overwrite it.
        if (!WriteFile(h, sLine.GetString(), nBytes, &nWritten, nullptr)) rc = GetLastError();
        CloseHandle(h);
    }
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_WARNING,
                   CString(TEXT("KavUserStore::UpdateBGThreadLogFile: <")) + sPath + TEXT("> failed with: ") +
                       GetErrorMessageText(rc));
        NetworkDetection::GetInstance().FlagNetworkIssue();
    }
}

DWORD KavUserStore::DeleteBGThreadLogFile() {
    if (!m_pPendingArea) return ERROR_NOT_ENOUGH_MEMORY;
    // The log stays as long as data are pending or another machine's stamp is fresh, and keeping
    // it counts as success.
    if (!m_pPendingArea->IsEmpty()) return ERROR_SUCCESS;
    // The path is put together by hand because GetPendingAreaPath may create the Pending folders,
    // which a deletion should not do.
    return DeleteAnyFile(m_sStorePath + TEXT("\\Pending\\") + kBGThreadLog, kMissingIsSuccess, kLogFailure,
                         kQuietSuccess, nullptr, 1);
}

DWORD KavUserStore::CopyFileForDriverRequest(KavJitRequestContext* pRequest, const CString& sRel) {
    // An empty relative path would name the KAV_Profile folder itself, not a file, so it is
    // refused.
    if (!pRequest || sRel.IsEmpty()) return ERROR_INVALID_PARAMETER;
    LPCWSTR pszStub = CallGetRequestFileName(pRequest);
    if (!pszStub || !*pszStub) return ERROR_INVALID_PARAMETER;
    // The stub stands for the file the logon copy found in KAV_Profile: that copy fills it.
    return CopyFileWithRetries(StorePath(sRel), pszStub, kLogFailure, kQuietInfo, kForceCopy, kCopyFiles,
                               pRequest, nullptr);
}
