// The pending area: root, store lock, stamps, emptiness, the change list and the pending file
// operations.
#include "UserStore/KavPendingArea.h"

#include "Common/DirectoryOps.h"
#include "CopyEngine/CopyEngine.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/StreamingPolicy.h"
#include "UserStore/KvCompatibility.h"
#include "SessionState/UserDataList.h"

namespace {

constexpr WCHAR kPending[] = TEXT("Pending");
constexpr WCHAR kProfile[] = TEXT("KAV_Profile");
constexpr WCHAR kStamp[] = TEXT("Stamp");
constexpr WCHAR kChangeList[] = TEXT("ItemChanges.txt");
// Lines the replay could not use, kept for whoever looks after the store.
constexpr WCHAR kSetAsideList[] = TEXT("ItemChanges.setaside.txt");

constexpr DWORD kLockRetryMs = 500;
// Each machine holds the change list only for one append or one read, so waiting longer than
// this means the holder or the share is gone.
constexpr DWORD kChangeListWaitMs = 10000;
constexpr DWORD kChangeListRetryMs = 50;
// A list of this size would hold hundreds of thousands of lines; anything larger is damage, not
// a session's changes, and is left untouched for a person to look at.
constexpr LONGLONG kChangeListMaxBytes = 64LL << 20;
// Stamps are renewed when an hour old.
constexpr ULONGLONG kStampRenewal = 3601ULL * 10000000ULL;
// Stamp times come from the writing machine's clock. A machine whose clock runs ahead of the
// stamp's writer must not take a live stamp for a stale one: a stamp counts as stale only this
// long after the time-out, which covers the renewal interval's worth of skew.
constexpr ULONGLONG kStampClockSkewAllowance = kStampRenewal;
constexpr ULONGLONG kDay = 24ULL * 3600ULL * 10000000ULL;

ULONGLONG Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

ULONGLONG ToValue(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void TrimBackslashes(CString& s) {
    while (!s.IsEmpty() && s[s.GetLength() - 1] == TEXT('\\')) s = s.Left(s.GetLength() - 1);
}

DWORD NoRoot(const WCHAR* pszOperation) {
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_WARNING,
               CString(pszOperation) + TEXT(": the pending area has no root"));
    return ERROR_INVALID_DATA;
}

// Opens the change list for this machine alone; other openers get 32 and wait their turn.
DWORD OpenChangeList(const CString& sPath, DWORD nAccess, DWORD nDisposition, HANDLE* phFile) {
    DWORD nWaited = 0;
    while (true) {
        DWORD rc =
            CreateFileAPIWrapper(sPath, phFile, nAccess, 0, nullptr, nDisposition, FILE_ATTRIBUTE_NORMAL,
                                 nullptr, kMissingIsError, kQuietFailure, kQuietMissing);
        if (rc != ERROR_SHARING_VIOLATION || nWaited >= kChangeListWaitMs) return rc;
        Sleep(kChangeListRetryMs);
        nWaited += kChangeListRetryMs;
    }
}

DWORD LastError() {
    DWORD rc = GetLastError();
    return rc == ERROR_SUCCESS ? ERROR_WRITE_FAULT : rc;
}

// Appends to an open list: a list whose end was cut by a killed writer (an odd byte, or no line
// feed at the end) is first closed off, so its cut line stays one line of its own that is set
// aside when read.
DWORD AppendToOpenList(HANDLE hFile, const CString& sText) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hFile, &size)) return LastError();
    CString sWrite;
    if (size.QuadPart % 2) {
        size.QuadPart -= 1;
        if (!SetFilePointerEx(hFile, size, nullptr, FILE_BEGIN) || !SetEndOfFile(hFile)) return LastError();
    }
    if (size.QuadPart >= 2) {
        LARGE_INTEGER last{};
        last.QuadPart = size.QuadPart - 2;
        WCHAR c = 0;
        DWORD nRead = 0;
        if (!SetFilePointerEx(hFile, last, nullptr, FILE_BEGIN) || !ReadFile(hFile, &c, 2, &nRead, nullptr))
            return LastError();
        // A control character, which no checked path holds, keeps the cut line from parsing:
        // completed by the line feed alone, the cut "DF>Desktop\rep" of "DF>Desktop\report.doc"
        // would delete another file.
        if (c != TEXT('\n')) sWrite = TEXT("\x01\n");
    }
    sWrite += sText;
    if (!SetFilePointerEx(hFile, size, nullptr, FILE_BEGIN)) return LastError();
    DWORD nBytes = static_cast<DWORD>(sWrite.GetLength() * sizeof(WCHAR)), nWritten = 0;
    if (!WriteFile(hFile, sWrite.GetString(), nBytes, &nWritten, nullptr)) return LastError();
    if (nWritten != nBytes) return ERROR_WRITE_FAULT;
    if (!FlushFileBuffers(hFile)) return LastError();
    return ERROR_SUCCESS;
}

// The list's text from the byte offset to its end.
DWORD ReadOpenList(HANDLE hFile, DWORD nOffset, std::u16string* pText) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hFile, &size)) return LastError();
    if (size.QuadPart > kChangeListMaxBytes) return ERROR_INVALID_DATA;
    if (nOffset % 2 || nOffset > size.QuadPart) return ERROR_INVALID_DATA;
    LARGE_INTEGER start{};
    start.QuadPart = nOffset;
    if (!SetFilePointerEx(hFile, start, nullptr, FILE_BEGIN)) return LastError();
    std::u16string& text = *pText;
    text.assign((static_cast<size_t>(size.QuadPart) - nOffset) / 2, u'\0');
    size_t nBytes = text.size() * 2, nDone = 0;
    while (nDone < nBytes) {
        DWORD nRead = 0;
        if (!ReadFile(hFile, reinterpret_cast<BYTE*>(text.data()) + nDone, static_cast<DWORD>(nBytes - nDone),
                      &nRead, nullptr))
            return LastError();
        if (nRead == 0) break;
        nDone += nRead;
    }
    text.resize(nDone / 2);
    return ERROR_SUCCESS;
}

// 0 when no folder of the pending tree lands on a junction or link of the store's mirror (or on
// the mirror itself being one). The copy engine refuses such folders too, but only once the
// replay and part of the copy are done; checked first, a refused migration changes nothing.
DWORD CheckDestinationHasNoLinks(const CString& sPendingFolder, const CString& sStoreFolder) {
    DWORD nAttributes = GetFileAttributesW(sStoreFolder);
    if (nAttributes == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
    if (nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("KavPendingArea::MigrateToUserStore: <")) + sStoreFolder +
                       TEXT("> is a junction or link; the pending data stay pending"));
        return ERROR_CANT_ACCESS_FILE;
    }
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sPendingFolder + TEXT("\\*"), &data);
    if (hFind == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    DWORD rc = ERROR_SUCCESS;
    do {
        CString sName = data.cFileName;
        bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                       !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (bFolder && sName != TEXT(".") && sName != TEXT(".."))
            rc = CheckDestinationHasNoLinks(sPendingFolder + TEXT("\\") + sName,
                                            sStoreFolder + TEXT("\\") + sName);
    } while (rc == ERROR_SUCCESS && FindNextFileW(hFind, &data));
    FindClose(hFind);
    return rc;
}

ULONGLONG PendingLockTimeout() {
    StreamingPolicyValues values;
    KavReadPassCallouts callouts = GetReadPassCallouts();
    if (callouts.pfnGetStreamingPolicy) {
        CStringArray groups;
        callouts.pfnGetStreamingPolicy(&values, &groups);
    }
    LONG nDays = values.PSPendingLockTimeout > 0 ? values.PSPendingLockTimeout : 1;
    return static_cast<ULONGLONG>(nDays) * kDay;
}

// A stamp's last-write time, read through its own name. A stamp is a plain file this system
// wrote; anything else under Stamp (a link, a device, a name the file API cannot reach, such as
// one ending in a dot or holding a colon, which the listing shows but a read answers with 2) is
// no machine's stamp: the reason is returned.
DWORD ReadStampTime(const CString& sPath, ULONGLONG* pnTime) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(sPath, GetFileExInfoStandard, &data)) {
        DWORD rc = GetLastError();
        return rc != ERROR_SUCCESS ? rc : DWORD{ERROR_FILE_NOT_FOUND};
    }
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return ERROR_INVALID_DATA;
    *pnTime = ToValue(data.ftLastWriteTime);
    return ERROR_SUCCESS;
}

// A folder that holds anything but "." and ".." and the leftovers of copies a killed writer did
// not end (never pending data); a folder that cannot be listed counts as full.
bool FolderHoldsEntries(const CString& sFolder, bool* pbExists) {
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sFolder + TEXT("\\*"), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        *pbExists = !(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND);
        return *pbExists;
    }
    *pbExists = true;
    bool bFull = false;
    do {
        CString sName = data.cFileName;
        const bool bLeftover =
            !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsReplacementName(sName);
        if (sName != TEXT(".") && sName != TEXT("..") && !bLeftover) bFull = true;
    } while (!bFull && FindNextFileW(hFind, &data));
    FindClose(hFind);
    return bFull;
}

}  // namespace

KavPendingArea::KavPendingArea(CString sStorePath) {
    CString sComputer, sDomain;
    GetComputerNameAPIWrapper(&sComputer, FALSE);
    GetDomainNameAPIWrapper(&sDomain, FALSE);
    m_sStampName = sComputer + TEXT("@") + sDomain;

    TrimBackslashes(sStorePath);
    CString sProfiles = KavConfig::GetInstance().GetProfilesDirectory();
    TrimBackslashes(sProfiles);
    int n = sProfiles.GetLength();
    bool bInsideProfiles = n > 0 && sStorePath.GetLength() > n &&
                           sStorePath.Left(n).CompareNoCase(sProfiles) == 0 && sStorePath[n] == TEXT('\\');
    if (!bInsideProfiles) {
        if (!sStorePath.IsEmpty() && IsDirectoryExistent(sStorePath, nullptr))
            m_sRoot = sStorePath + TEXT("\\");
        return;
    }
    // A local profile folder: the store path is the one the session registry recorded for it.
    CPtr<CProfileDirData> pDir;
    if (GetUserDataList().GetProfileDirData(sStorePath.Mid(n + 1), CString(), FALSE, &pDir) !=
            ERROR_SUCCESS ||
        !pDir)
        return;
    CString sLocal, sStore;
    if (GetUserDataList().GetJitDataForProfileKey(pDir->m_nKey, &sLocal, &sStore, nullptr) != ERROR_SUCCESS)
        return;
    TrimBackslashes(sStore);
    if (!sStore.IsEmpty()) m_sRoot = sStore + TEXT("\\");
}

KavPendingArea::~KavPendingArea() {
    if (!m_recorded.empty() && FlushChangedItemList() != ERROR_SUCCESS) {
        for (const CString& sLine : m_recorded)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("KavPendingArea: Change line <")) + sLine.Left(sLine.GetLength() - 1) +
                           TEXT("> could not be written to <") + ChangeListPath() + TEXT(">"));
    }
    if (m_hLockFile != INVALID_HANDLE_VALUE) CloseHandle(m_hLockFile);
}

CString KavPendingArea::PendingPath(const CString& sRel) const {
    return m_sRoot + kPending + TEXT("\\") + kProfile + TEXT("\\") + sRel;
}

CString KavPendingArea::StorePath(const CString& sRel) const {
    return m_sRoot + kProfile + TEXT("\\") + sRel;
}

CString KavPendingArea::ChangeListPath() const {
    return m_sRoot + kPending + TEXT("\\") + kChangeList;
}

DWORD KavPendingArea::GetPendingAreaPath(CString* psPath) {
    if (!HasRoot()) return ERROR_INVALID_DATA;
    CString sPending = m_sRoot + kPending;
    if (!m_nFoldersMade) {
        DWORD rc = CreateDirectoryTreeWithAttributes(sPending + TEXT("\\") + kProfile, CString(), TRUE, FALSE,
                                                     nullptr);
        if (rc == ERROR_SUCCESS)
            rc = CreateDirectoryTreeWithAttributes(sPending + TEXT("\\") + kStamp, CString(), TRUE, FALSE,
                                                   nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        m_nFoldersMade = 1;
    }
    *psPath = sPending;
    return ERROR_SUCCESS;
}

DWORD KavPendingArea::GetPendingProfilePath(CString* psPath) {
    DWORD rc = GetPendingAreaPath(psPath);
    if (rc == ERROR_SUCCESS) *psPath += CString(TEXT("\\")) + kProfile;
    return rc;
}

DWORD KavPendingArea::Lock(const CString& sCaller, BOOL bExclusive, DWORD nTimeoutMs) {
    if (m_hLockFile != INVALID_HANDLE_VALUE) return ERROR_ALREADY_EXISTS;
    m_nEmptinessCache = 0;
    CString sPath;
    DWORD rc = GetPendingAreaPath(&sPath);
    if (rc != ERROR_SUCCESS) return rc;
    sPath += TEXT("\\LockFile");
    DWORD nAccess = bExclusive ? GENERIC_WRITE : GENERIC_READ;
    DWORD nShare = bExclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_DELETE;
    DWORD nLeft = nTimeoutMs;
    while (true) {
        HANDLE h = INVALID_HANDLE_VALUE;
        rc = CreateFileAPIWrapper(sPath, &h, nAccess, nShare, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr, kMissingIsError, kQuietFailure, kQuietMissing);
        if (rc == ERROR_SUCCESS) {
            m_hLockFile = h;
            m_bExclusive = bExclusive;
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       sCaller + (bExclusive ? TEXT(": Locked <") : TEXT(": Locked (shared) <")) + sPath +
                           TEXT(">"));
            return ERROR_SUCCESS;
        }
        if ((rc != ERROR_SHARING_VIOLATION && rc != ERROR_ACCESS_DENIED) || nLeft == 0) {
            LogFailedWith(sCaller + TEXT(": Locking the user store"), sPath, rc);
            return rc;
        }
        DWORD nPause = nLeft > kLockRetryMs ? kLockRetryMs : nLeft;
        Sleep(nPause);
        nLeft -= nPause;
    }
}

DWORD KavPendingArea::Unlock(const CString& sCaller) {
    if (m_hLockFile != INVALID_HANDLE_VALUE) {
        FlushChangedItemList();
        CloseHandle(m_hLockFile);
        m_hLockFile = INVALID_HANDLE_VALUE;
        m_bExclusive = FALSE;
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                   sCaller + TEXT(": Unlocked the user store"));
    }
    m_nEmptinessCache = 0;
    return ERROR_SUCCESS;
}

DWORD KavPendingArea::StampPendingArea() {
    CString sPending;
    DWORD rc = GetPendingAreaPath(&sPending);
    CString sPath = sPending + TEXT("\\") + kStamp + TEXT("\\") + m_sStampName;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (rc == ERROR_SUCCESS)
        rc = CreateFileAPIWrapper(sPath, &h, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr, kMissingIsError, kQuietFailure, kQuietMissing);
    ULONGLONG nNow = Now();
    if (rc == ERROR_SUCCESS) {
        // The stamp is its last-write time; set it outright, as truncating an empty file may not.
        FILETIME ft{static_cast<DWORD>(nNow), static_cast<DWORD>(nNow >> 32)};
        if (!SetFileTime(h, nullptr, nullptr, &ft)) rc = LastError();
        CloseHandle(h);
    }
    if (rc != ERROR_SUCCESS) {
        LogFailedWith(TEXT("KavPendingArea::StampPendingArea"), sPath, rc);
        NetworkDetection::GetInstance().CheckForNetwork(TRUE);
        return rc;
    }
    m_nLastStampTime = nNow;
    return ERROR_SUCCESS;
}

DWORD KavPendingArea::RefreshStamp() {
    if (Now() - m_nLastStampTime < kStampRenewal) return ERROR_SUCCESS;
    return StampPendingArea();
}

DWORD KavPendingArea::RemoveStamp() {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::RemoveStamp"));
    CString sPath = m_sRoot + kPending + TEXT("\\") + kStamp + TEXT("\\") + m_sStampName;
    DWORD rc = DeleteFileAPIWrapper(sPath);
    m_nLastStampTime = 0;
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : rc;
}

BOOL KavPendingArea::LastSession() {
    CString sPending;
    if (GetPendingAreaPath(&sPending) != ERROR_SUCCESS) return FALSE;
    ULONGLONG nNow = Now(), nWindow = PendingLockTimeout() + kStampClockSkewAllowance;
    ULONGLONG nCutOff = nNow > nWindow ? nNow - nWindow : 0;
    CString sFolder = sPending + TEXT("\\") + kStamp;
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sFolder + TEXT("\\*"), &data);
    BOOL bLast = TRUE;
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            CString sName = data.cFileName;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || sName.CompareNoCase(m_sStampName) == 0)
                continue;
            CString sStale = sFolder + TEXT("\\") + sName;
            // An entry that cannot be read is no live machine: counting it would hold the pending
            // area for ever, as nothing renews or removes it.
            ULONGLONG nStamp = 0;
            if (DWORD rc = ReadStampTime(sStale, &nStamp)) {
                LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                           CString(TEXT("KavPendingArea::LastSession: The stamp <")) + sStale +
                               TEXT("> cannot be read and is ignored as stale: ") + GetErrorMessageText(rc));
                continue;
            }
            // A stamp dated after this machine's now is a live machine whose clock runs ahead.
            if (nStamp > nCutOff) {
                bLast = FALSE;
                break;
            }
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("KavPendingArea::LastSession: Deleting the stale stamp <")) + sStale +
                           TEXT(">"));
            DeleteFileAPIWrapper(sStale);
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    // The feature is written again the next time the area is used.
    if (bLast) m_bUsedFeatureWritten = FALSE;
    LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
               CString(TEXT("KavPendingArea::LastSession: ")) + (bLast ? TEXT("TRUE") : TEXT("FALSE")));
    return bLast;
}

BOOL KavPendingArea::IsEmpty() {
    if (m_nEmptinessCache == 1) return LastSession();
    if (m_nEmptinessCache == 2) return FALSE;
    CString sProfile;
    bool bEmpty = false;
    if (GetPendingProfilePath(&sProfile) == ERROR_SUCCESS) {
        bool bExists = false;
        bEmpty = !FolderHoldsEntries(sProfile, &bExists) && !IsFileExistent(ChangeListPath(), nullptr);
    }
    if (!bEmpty) MarkPendingAreaUsed();
    if (IsLocked()) m_nEmptinessCache = bEmpty ? 1 : 2;
    return bEmpty ? LastSession() : FALSE;
}

void KavPendingArea::MarkPendingAreaUsed() {
    if (m_bUsedFeatureWritten || !HasRoot()) return;
    m_bUsedFeatureWritten = SetPendingAreaUsedFeature(m_sRoot, FALSE) == ERROR_SUCCESS;
}

DWORD KavPendingArea::AppendLines(std::vector<CString>& lines) {
    if (lines.empty()) return ERROR_SUCCESS;
    CString sPending;
    DWORD rc = GetPendingAreaPath(&sPending);
    if (rc != ERROR_SUCCESS) return rc;
    CString sText;
    for (const CString& sLine : lines) sText += sLine;
    HANDLE h = INVALID_HANDLE_VALUE;
    rc = OpenChangeList(ChangeListPath(), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &h);
    if (rc == ERROR_SUCCESS) {
        rc = AppendToOpenList(h, sText);
        CloseHandle(h);
    }
    if (rc != ERROR_SUCCESS) {
        LogFailedWith(TEXT("KavPendingArea::FlushChangedItemList"), ChangeListPath(), rc);
        return rc;
    }
    lines.clear();
    return ERROR_SUCCESS;
}

DWORD KavPendingArea::RecordChangeItem(DWORD nKind, const CString& sFirst, const CString& sSecond) {
    CString sLine;
    if (FormatChangeLine(nKind, sFirst, sSecond, &sLine) != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("KavPendingArea::RecordChangeItem: Refused the change %u of <%s> <%s>"),
                             nKind, sFirst.GetString(), sSecond.GetString()));
        return ERROR_INVALID_PARAMETER;
    }
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::RecordChangeItem"));
    m_recorded.push_back(sLine);
    return AppendLines(m_recorded);
}

DWORD KavPendingArea::FlushChangedItemList() {
    if (m_recorded.empty()) return ERROR_SUCCESS;
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::FlushChangedItemList"));
    return AppendLines(m_recorded);
}

DWORD KavPendingArea::LoadChangeItemList(std::vector<CChangeItemEntry>* pList, DWORD* pnOffset,
                                         std::vector<CString>* pSetAside) {
    pList->clear();
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::LoadChangeItemList"));
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD rc = OpenChangeList(ChangeListPath(), GENERIC_READ, OPEN_EXISTING, &h);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        *pnOffset = 0;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        LogFailedWith(TEXT("KavPendingArea::LoadChangeItemList"), ChangeListPath(), rc);
        return rc;
    }
    std::u16string text;
    rc = ReadOpenList(h, *pnOffset, &text);
    CloseHandle(h);
    if (rc != ERROR_SUCCESS) {
        LogFailedWith(TEXT("KavPendingArea::LoadChangeItemList"), ChangeListPath(), rc);
        return rc;
    }
    ParseChangeText(text, *pnOffset, pList, pSetAside, pnOffset);
    return ERROR_SUCCESS;
}

void KavPendingArea::SetAside(const std::vector<CString>& lines) {
    if (lines.empty()) return;
    CString sText;
    for (const CString& sLine : lines) sText += sLine + TEXT("\n");
    CString sPath = m_sRoot + kPending + TEXT("\\") + kSetAsideList;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD rc = OpenChangeList(sPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &h);
    if (rc == ERROR_SUCCESS) {
        rc = AppendToOpenList(h, sText);
        CloseHandle(h);
    }
    if (rc != ERROR_SUCCESS) LogFailedWith(TEXT("KavPendingArea::SetAside"), sPath, rc);
}

DWORD KavPendingArea::DeleteFile(const CString& sRel, const FILETIME* pNotNewerThan) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::DeleteFile"));
    MarkPendingAreaUsed();
    DWORD rc =
        DeleteAnyFile(PendingPath(sRel), kMissingIsSuccess, kLogFailure, kLogSuccess, pNotNewerThan, 1);
    if (rc == ERROR_SUCCESS) rc = RecordChangeItem(CHANGE_ITEM_DELETE_FILE, sRel, CString());
    return rc;
}

DWORD KavPendingArea::DeleteFolder(const CString& sRel) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::DeleteFolder"));
    MarkPendingAreaUsed();
    DWORD rc = DeleteDirectory(PendingPath(sRel), kMissingIsSuccess, kWholeFolder, kLogFailure, kLogSuccess,
                               kLiveHiveToo);
    if (rc == ERROR_SUCCESS) rc = RecordChangeItem(CHANGE_ITEM_DELETE_FOLDER, sRel, CString());
    return rc;
}

DWORD KavPendingArea::MoveFile(const CString& sOld, const CString& sNew) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::MoveFile"));
    MarkPendingAreaUsed();
    CString sNewPending = PendingPath(sNew);
    DWORD rc = CreateDirectoryTreeWithAttributes(sNewPending.Left(sNewPending.ReverseFind(TEXT('\\'))),
                                                 CString(), TRUE, FALSE, nullptr);
    if (rc == ERROR_SUCCESS) {
        CString sOldPending = PendingPath(sOld);
        if (IsFileExistent(sOldPending, nullptr)) {
            rc = MoveFileAPIWrapperEx(sOldPending, sNewPending, MOVEFILE_REPLACE_EXISTING, TRUE, TRUE,
                                      nullptr);
        } else {
            CString sStore = StorePath(sOld);
            rc = CopyFileAPIWrapper(sStore, sNewPending, FALSE, nullptr);
        }
    }
    if (rc != ERROR_SUCCESS) {
        LogFailedWith(TEXT("KavPendingArea::MoveFile"), sOld, rc);
        return rc;
    }
    return RecordChangeItem(CHANGE_ITEM_RENAME_FILE, sOld, sNew);
}

DWORD KavPendingArea::CopyFileAttributes(const CString& sRel, const CString& sLocalSource) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::CopyFileAttributes"));
    MarkPendingAreaUsed();
    CString sPending = PendingPath(sRel), sStore = StorePath(sRel);
    DWORD rc = ERROR_SUCCESS;
    bool bPending = IsFileExistent(sPending, nullptr);
    if (bPending) rc = ::CopyFileAttributes(sPending, sLocalSource, FALSE, FALSE);
    if ((!bPending || rc == ERROR_SUCCESS) && IsFileExistent(sStore, nullptr))
        ::CopyFileAttributes(sStore, sLocalSource, FALSE, FALSE);
    return rc;
}

DWORD KavPendingArea::CopyFolderAttributes(const CString& sRel, const CString& sLocalSource) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::CopyFolderAttributes"));
    MarkPendingAreaUsed();
    CString sPending = PendingPath(sRel), sStore = StorePath(sRel);
    DWORD rc = IsDirectoryExistent(sPending, nullptr)
                   ? ::CopyFileAttributes(sPending, sLocalSource, FALSE, FALSE)
                   : CreateDirectoryTreeWithAttributes(sPending, sLocalSource, FALSE, FALSE, nullptr);
    if (rc == ERROR_SUCCESS && IsDirectoryExistent(sStore, nullptr))
        ::CopyFileAttributes(sStore, sLocalSource, FALSE, FALSE);
    return rc;
}

DWORD KavPendingArea::MoveFolder(const CString& sOld, const CString& sNew) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::MoveFolder"));
    MarkPendingAreaUsed();
    CString sOldPending = PendingPath(sOld), sNewPending = PendingPath(sNew), sOldStore = StorePath(sOld);
    if (IsDirectoryExistent(sOldPending, nullptr)) {
        CreateDirectoryTreeWithAttributes(sNewPending.Left(sNewPending.ReverseFind(TEXT('\\'))), CString(),
                                          TRUE, FALSE, nullptr);
        MoveFileAPIWrapperEx(sOldPending, sNewPending, MOVEFILE_REPLACE_EXISTING, TRUE, TRUE, nullptr);
    }
    DWORD rc = ERROR_SUCCESS;
    if (IsDirectoryExistent(sOldStore, nullptr))
        rc = CopyDirectory(sOldStore, sNewPending, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                           CString(), kLogFailure, kLogInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes,
                           nullptr);
    if (rc != ERROR_SUCCESS) {
        LogFailedWith(TEXT("KavPendingArea::MoveFolder"), sOld, rc);
        return rc;
    }
    return RecordChangeItem(CHANGE_ITEM_RENAME_FOLDER, sOld, sNew);
}

DWORD KavPendingArea::CopyToProfile(const CString& sLocalProfile, const CStringArray& folders,
                                    CImpersonator* pImpersonator, CTlsUserData* pTls) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::CopyToProfile"));
    CString sLocal = sLocalProfile;
    TrimBackslashes(sLocal);
    std::vector<CChangeItemEntry> list;
    DWORD rcFirst = LoadChangeItemList(&list, &m_nReplayOffset);
    if (rcFirst == ERROR_SUCCESS) rcFirst = ProcessChangedItemList(list, sLocal);
    CString sPendingProfile;
    DWORD rc = GetPendingProfilePath(&sPendingProfile);
    if (rc != ERROR_SUCCESS) return rcFirst != ERROR_SUCCESS ? rcFirst : rc;
    for (int i = 0; i < folders.GetSize(); ++i) {
        CString sFolder = sPendingProfile + TEXT("\\") + folders[i];
        if (!IsDirectoryExistent(sFolder, nullptr)) continue;
        rc = CopyDirectory(sFolder, sLocal + TEXT("\\") + folders[i], kMakeMirror, kNoMirrorExclusionCheck,
                           kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs,
                           kCopyFiles, kSetFileTimes, pImpersonator);
        if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
    }
    if (pTls) {
        pTls->m_nFoldersCopied = 0;
        pTls->m_nFilesCopied = 0;
        pTls->m_nBytesCopied = 0;
    }
    // The pending hive reached the local profile through the hive refresh, or was left out on
    // purpose (offline changes wait in the local hive).
    rc = CopyProfileFolderLeavingHive(sPendingProfile, sLocal, {.bLogErrors = TRUE}, nullptr, pImpersonator);
    return rcFirst != ERROR_SUCCESS ? rcFirst : rc;
}

DWORD KavPendingArea::ReplayChangeListIntoStore() {
    HANDLE h = INVALID_HANDLE_VALUE;
    // Held for this machine alone from reading to deleting, so no line appended meanwhile is lost.
    DWORD rc = OpenChangeList(ChangeListPath(), GENERIC_READ | GENERIC_WRITE | DELETE, OPEN_EXISTING, &h);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        m_nReplayOffset = 0;
        return ERROR_SUCCESS;
    }
    std::u16string text;
    if (rc == ERROR_SUCCESS) rc = ReadOpenList(h, 0, &text);
    if (rc != ERROR_SUCCESS) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        LogFailedWith(TEXT("KavPendingArea::MigrateToUserStore: Reading the change list"), ChangeListPath(),
                      rc);
        return rc;
    }
    std::vector<CChangeItemEntry> list;
    std::vector<CString> setAside;
    ParseChangeText(text, 0, &list, &setAside, nullptr);
    rc = ProcessChangedItemList(list, m_sRoot + kProfile, &setAside);
    if (rc == ERROR_SUCCESS) {
        SetAside(setAside);
        FILE_DISPOSITION_INFO disposition{TRUE};
        if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition))) {
            rc = LastError();
            LogFailedWith(TEXT("KavPendingArea::MigrateToUserStore: Deleting the change list"),
                          ChangeListPath(), rc);
        }
    }
    CloseHandle(h);
    if (rc == ERROR_SUCCESS) m_nReplayOffset = 0;
    return rc;
}

DWORD KavPendingArea::MigrateToUserStore(const CStringArray& folders) {
    if (!HasRoot()) return NoRoot(TEXT("KavPendingArea::MigrateToUserStore"));
    if (!IsLockedExclusively()) return ERROR_NOT_LOCKED;
    RemoveStamp();
    DWORD rc = FlushChangedItemList();
    if (rc != ERROR_SUCCESS || !LastSession()) return rc;
    CString sPendingProfile;
    rc = GetPendingProfilePath(&sPendingProfile);
    if (rc != ERROR_SUCCESS) return rc;
    CString sStoreProfile = m_sRoot + kProfile;
    rc = CheckDestinationHasNoLinks(sPendingProfile, sStoreProfile);
    if (rc == ERROR_SUCCESS) rc = ReplayChangeListIntoStore();
    if (rc != ERROR_SUCCESS) return rc;  // everything stays pending for the next last session
    // Everything pending was written after the mirror last changed (the mirror stays as it is
    // while the area is in use), so it replaces the store's copy whatever the times say: times
    // written by another machine's clock cannot make a pending change look old and be dropped.
    DWORD rcFirst = ERROR_SUCCESS;
    for (int i = 0; i < folders.GetSize(); ++i) {
        CString sFolder = sPendingProfile + TEXT("\\") + folders[i];
        if (!IsDirectoryExistent(sFolder, nullptr)) continue;
        rc = CopyDirectory_IgnoringTimestamp(sFolder, sStoreProfile + TEXT("\\") + folders[i], kMakeMirror,
                                             kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                                             kLogFailure, kQuietInfo);
        if (rc == ERROR_SUCCESS)
            rc = DeleteDirectory(sFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                 kLiveHiveToo);
        if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
    }
    rc = CopyDirectory_IgnoringTimestamp(sPendingProfile, sStoreProfile, kNoMirror, kNoMirrorExclusionCheck,
                                         kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo);
    if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
    // Only a complete copy lets the pending data go: anything else must reach the store later.
    if (rcFirst == ERROR_SUCCESS)
        rcFirst = DeleteDirectory(sPendingProfile, kMissingIsSuccess, kContentsOnly, kLogFailure,
                                  kQuietSuccess, kLiveHiveToo);
    if (rcFirst == ERROR_SUCCESS) SetPendingAreaUsedFeature(m_sRoot, TRUE);
    return rcFirst;
}
