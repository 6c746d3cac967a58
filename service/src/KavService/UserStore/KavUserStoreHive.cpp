// The stored hive's copies: locating it, restoring it from its last good copy, locking it, the
// copies between the store and the local profile, and the logon refresh of the local profile.
// Where several steps fail the first failure is the result: a later success never hides it.
#include "UserStore/KavUserStore.h"

#include <cstring>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileTimes.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "UserStore/KvCompatibility.h"
#include "UserStore/StoreStateRecord.h"

namespace {

constexpr WCHAR kHive[] = TEXT("NTUSER.DAT");
constexpr WCHAR kLastGoodLoad[] = TEXT(".LASTGOODLOAD");
constexpr WCHAR kBak[] = TEXT(".BAK");
constexpr WCHAR kStart[] = TEXT(".START");

// Seconds between 1601 (file times) and 1970.
constexpr ULONGLONG kUnixEpochSeconds = 11644473600ULL;

void KeepFirst(DWORD& rcFirst, DWORD rc) {
    if (rcFirst == ERROR_SUCCESS) rcFirst = rc;
}

DWORD ReadHiveStamp(const CString& sHive, StoredHiveStamp* pStamp) {
    *pStamp = StoredHiveStamp{};
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    const DWORD rc = FindFirstFileAPIWrapper(sHive, &data, &hFind, FALSE, TRUE);
    if (rc != ERROR_SUCCESS) return rc;
    FindClose(hFind);
    pStamp->ftLastWrite = data.ftLastWriteTime;
    pStamp->nSize = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    pStamp->bKnown = TRUE;
    return ERROR_SUCCESS;
}

constexpr WCHAR kNewSuffix[] = TEXT(".kav.new");
constexpr DWORD kReplaceRetryPauseMs = 1000;

// A sharing violation of the final rename gets the copy engine's patience: LoadRetries tries, a
// second apart, held to the engine's range.
DWORD ReplaceTries() {
    LONG n = KavConfig::GetInstance().GetLoadRetries();
    if (n < 1) return 1;
    return static_cast<DWORD>(n > KAV_COPY_MAX_TRIES ? KAV_COPY_MAX_TRIES : n);
}

// A file put in place by rename has the descriptor it was created with; the hive it replaces
// keeps its own (an administrator's access list on the stored hive must survive every logoff).
DWORD CarrySecurity(const CString& sFrom, const CString& sTo) {
    PSID pOwner = nullptr, pGroup = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(
        sFrom, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &pOwner, &pGroup,
        &pDacl, nullptr, &pSd);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    SECURITY_DESCRIPTOR_CONTROL nControl = 0;
    DWORD nRevision = 0;
    GetSecurityDescriptorControl(pSd, &nControl, &nRevision);
    // Both files are in one folder: what the list inherits comes out the same.
    const SECURITY_INFORMATION nDacl =
        DACL_SECURITY_INFORMATION | ((nControl & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
    CString sTarget = sTo;
    rc = SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT,
                               nDacl | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, pOwner,
                               pGroup, pDacl, nullptr);
    // Without the restore privilege (a store written as the user) the owner stays the writer's;
    // the access list is what keeps others out, and that must come across.
    if (rc != ERROR_SUCCESS)
        rc = SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT, nDacl, nullptr, nullptr, pDacl,
                                   nullptr);
    LocalFree(pSd);
    return rc;
}

// Where a copy lands. A local copy is made again from the store after any loss; the stored hive
// (and its last good copy) is the user's only lasting one, so its data reaches the disk before
// it takes the name, and the name before the call returns: a power cut after the logoff must
// not leave an empty or cut hive under the stored name.
enum class Landing { Local, Stored };

// Renames sNew over sTo in one step, whatever their times (the wrappers' move keeps a newer
// destination, which a forced copy must not), sTo's security carried over to sNew first.
DWORD RenameOver(const CString& sNew, const CString& sTo, Landing landing) {
    CString sFrom = sNew, sTarget = sTo;
    AddLongPathPrefix(sFrom);
    AddLongPathPrefix(sTarget);
    if (DWORD rc = CarrySecurity(sTarget, sFrom); rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("KavUserStore: Keeping the security of <")) + sTo + TEXT("> failed with: ") +
                       GetErrorMessageText(rc));
        return rc;
    }
    const DWORD nTries = ReplaceTries();
    for (DWORD nTry = 1;; ++nTry) {
        const DWORD nFlags =
            MOVEFILE_REPLACE_EXISTING | (landing == Landing::Stored ? DWORD{MOVEFILE_WRITE_THROUGH} : DWORD{0});
        if (MoveFileExW(sFrom, sTarget, nFlags)) return ERROR_SUCCESS;
        DWORD rc = GetLastError();
        if (rc != ERROR_SHARING_VIOLATION || nTry >= nTries) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       CString(TEXT("KavUserStore: Replacing <")) + sTo + TEXT("> failed with: ") +
                           GetErrorMessageText(rc));
            return rc;
        }
        Sleep(kReplaceRetryPauseMs);
    }
}

// Copies a hive (or one of its copies) over sTo so that sTo is never without a whole hive: a
// copy that fails halfway deletes what it wrote, so the copy goes to a new file beside sTo,
// which then replaces sTo in one rename. Without bForce a current sTo is left alone. A local
// copy where there is none goes straight under its name (the logon makes it again); a stored
// one always goes through the sibling, as a kill must not leave part of a hive in the store.
DWORD ReplaceWhole(const CString& sFrom, const CString& sTo, BOOL bForce, Landing landing) {
    if (!bForce) {
        BOOL bOutOfSync = FALSE;
        DWORD rc = CheckIfMirroredFilesOutOfSync(sFrom, sTo, &bOutOfSync, kLogFailure, kQuietInfo,
                                                 kKeepOlderDestination, kStubByTimes);
        if (rc != ERROR_SUCCESS || !bOutOfSync) return rc;
    }
    if (landing == Landing::Local && !IsFileExistent(sTo, nullptr))
        return CopyFileWithRetries(sFrom, sTo, kLogFailure, kLogInfo, kForceCopy, kCopyFiles, nullptr,
                                   nullptr);
    const CString sNew = sTo + kNewSuffix;
    DWORD rc =
        CopyFileWithRetries(sFrom, sNew, kLogFailure, kLogInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) rc = RenameOver(sNew, sTo, landing);
    if (rc != ERROR_SUCCESS) DeleteAnyFile(sNew, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    return rc;
}

DWORD ForcedCopy(const CString& sFrom, const CString& sTo, Landing landing) {
    return ReplaceWhole(sFrom, sTo, TRUE, landing);
}

DWORD CopyWhenOutOfDate(const CString& sFrom, const CString& sTo, Landing landing) {
    return ReplaceWhole(sFrom, sTo, FALSE, landing);
}

LONGLONG NowSince1970() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    ULONGLONG n = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<LONGLONG>(n / 10000000ULL - kUnixEpochSeconds);
}

// The share (\\server\share) or drive root (X:\) of a store path; empty for a UNC path that
// names the share itself, which cannot be told from an unreachable server.
CString StoreRoot(const CString& sStore) {
    if (sStore.GetLength() < 2 || sStore[0] != TEXT('\\') || sStore[1] != TEXT('\\')) return sStore.Left(3);
    int nServerEnd = sStore.Find(TEXT('\\'), 2);
    if (nServerEnd < 0) return CString();
    int nShareEnd = sStore.Find(TEXT('\\'), nServerEnd + 1);
    return nShareEnd < 0 ? CString() : sStore.Left(nShareEnd);
}

}  // namespace

DWORD StampLogonCopy(const CString& sStart) {
    return TouchFile(sStart, nullptr, nullptr, kExistingOnly, kLogFailure, kQuietSuccess);
}

BOOL IsUsableHiveFile(const CString& sPath) {
    CString sLong = sPath;
    AddLongPathPrefix(sLong);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sLong, &data);
    if (hFind == INVALID_HANDLE_VALUE) return FALSE;
    FindClose(hFind);
    const BOOL bEmpty = data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || bEmpty) return FALSE;
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(sLong, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return TRUE;
    char signature[4] = {};
    DWORD nRead = 0;
    const BOOL bRead = ReadFile(h, signature, sizeof(signature), &nRead, nullptr);
    CloseHandle(h);
    return !bRead || (nRead == sizeof(signature) && memcmp(signature, "regf", sizeof(signature)) == 0);
}

BOOL ProfileFolderHoldsContent(const CString& sFolder) {
    CString sPattern = sFolder + TEXT("\\*");
    AddLongPathPrefix(sPattern);
    WIN32_FIND_DATAW data{};
    HANDLE hFind = FindFirstFileW(sPattern, &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        const DWORD rc = GetLastError();
        return rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND && rc != ERROR_NO_MORE_FILES;
    }
    BOOL bContent = FALSE;
    do {
        const CString sName = data.cFileName;
        if (sName == TEXT(".") || sName == TEXT("..") || sName.CompareNoCase(kMigrationMarker) == 0) continue;
        bContent = TRUE;
    } while (!bContent && FindNextFileW(hFind, &data));
    FindClose(hFind);
    return bContent;
}

BOOL KavUserStore::HoldsProfileContent() const {
    return ProfileFolderHoldsContent(m_sStorePath + TEXT("\\KAV_Profile")) ||
           ProfileFolderHoldsContent(m_sStorePath + TEXT("\\Pending\\KAV_Profile"));
}

DWORD KavUserStore::UpdateNtuserDatWithLastGoodLoad(const CString& sHive) {
    static const WCHAR kName[] = TEXT("KavUserStore::UpdateNtuserDatWithLastGoodLoad");
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("NTUSER.DAT not found in userstore, try to load NTUSER.DAT.LASTGOODLOAD."));
    const CString sLastGood = sHive + kLastGoodLoad;
    if (!IsFileExistent(sLastGood, nullptr)) {
        // A missing copy is a fault only where one is kept: with LastKnownGoodRegistry on, beside
        // a hive that was stored. A new user's store, or one served without last good copies,
        // has none to find.
        const CString sFolder = sHive.Left(sHive.ReverseFind(TEXT('\\')));
        const BOOL bExpected =
            KavConfig::GetInstance().GetLastKnownGoodRegistry() && IsDirectoryExistent(sFolder, nullptr);
        LogMessage(bExpected ? LOG_CLASS_ESSENTIAL : LOG_CLASS_INFORMATION,
                   bExpected ? LOG_SEVERITY_ERROR : LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%s: There is no NTUSER.DAT.LASTGOODLOAD in the path:%s 0x%x. %s"), kName,
                             (LPCWSTR)sLastGood, ERROR_FILE_NOT_FOUND,
                             (LPCWSTR)GetErrorMessageText(ERROR_FILE_NOT_FOUND)));
        return ERROR_FILE_NOT_FOUND;
    }
    DWORD rc = ForcedCopy(sLastGood, sHive, Landing::Stored);
    if (rc != ERROR_SUCCESS)
        LogCodeError(TEXT("%s: Failed to update NTUSER.DAT with LASTGOODLOAD with Error: 0x%x. %s"), kName,
                     rc);
    return rc;
}

DWORD KavUserStore::LocateNtuserDat(DWORD* pnError) {
    DWORD nError = ERROR_SUCCESS;
    DWORD nState = 0;
    const CString sHive = StorePath(kHive);
    const BOOL bUsable = IsUsableHiveFile(sHive);
    // A hive that is there but cannot be one (a folder in its place, an emptied file) is as good
    // as missing: its last good copy replaces it, and without one the store holds no hive.
    if (!bUsable && (IsFileExistent(sHive, nullptr) || IsDirectoryExistent(sHive, nullptr)))
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("KavUserStore::LocateNtuserDat: <")) + sHive +
                       TEXT("> is no usable registry hive."));
    if (!bUsable && UpdateNtuserDatWithLastGoodLoad(sHive) != ERROR_SUCCESS) {
        const CString sRoot = StoreRoot(m_sStorePath);
        nError = ERROR_BAD_NETPATH;
        if (!sRoot.IsEmpty() && IsDirectoryExistent(sRoot, &nError)) {
            nState = 1;
            nError = ERROR_SUCCESS;
        } else if (!sRoot.IsEmpty() && sRoot[0] == TEXT('\\') && nError == ERROR_ACCESS_DENIED) {
            nState = 1;  // a share that refuses this account is there all the same
        } else {
            nState = 2;
            if (nError == ERROR_SUCCESS) nError = ERROR_PATH_NOT_FOUND;
            LogWithCodeText(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("User store not found : "),
                            nError);
        }
    }
    if (pnError) *pnError = nError;
    return nState;
}

DWORD KavUserStore::LockNtuserDat(HANDLE* phFile) {
    if (!phFile) return ERROR_INVALID_PARAMETER;
    *phFile = INVALID_HANDLE_VALUE;
    const CString sHive = StorePath(kHive);
    if (!IsFileExistent(sHive, nullptr)) {
        DWORD rc = UpdateNtuserDatWithLastGoodLoad(sHive);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return CreateFileAPIWrapper(sHive, phFile, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsError, kQuietFailure,
                                kQuietMissing);
}

DWORD KavUserStore::FindStoredHive(BOOL bToLocal, CString* psHive, BOOL* pbFromStore) {
    psHive->Empty();
    KavPendingArea* pArea = FindPendingArea();
    if (pArea && !pArea->IsEmpty()) {
        pArea->MarkPendingAreaUsed();
        CString sPending;
        DWORD rc = pArea->GetPendingProfilePath(&sPending);
        if (rc != ERROR_SUCCESS) return rc;
        *psHive = sPending + TEXT("\\") + kHive;
        if (bToLocal && !IsFileExistent(*psHive, nullptr) && UpdateNtuserDatWithLastGoodLoad(*psHive) != ERROR_SUCCESS)
            psHive->Empty();
        else if (pbFromStore)
            *pbFromStore = FALSE;
    }
    if (!psHive->IsEmpty()) return ERROR_SUCCESS;
    *psHive = StorePath(kHive);
    if (IsFileExistent(*psHive, nullptr)) return ERROR_SUCCESS;
    return UpdateNtuserDatWithLastGoodLoad(*psHive);
}

DWORD KavUserStore::CopyNetworkRegistryFile(const CString& sTarget, BOOL bToLocal, BOOL* pbFromStore,
                                            BOOL bUseLastGoodCopy, BOOL bWriteBack) {
    static const WCHAR kName[] = TEXT("KavUserStore::CopyNetworkRegistryFile");
    CString sHive;
    DWORD rc = FindStoredHive(bToLocal, &sHive, pbFromStore);
    if (rc != ERROR_SUCCESS) return rc;

    DWORD rcFirst = ERROR_SUCCESS;
    if (bToLocal) {
        const CString sSource = bUseLastGoodCopy ? sHive + kLastGoodLoad : sHive;
        rc = ForcedCopy(sSource, sTarget, Landing::Local);
        if (rc != ERROR_SUCCESS)
            LogCodeError(TEXT("%s: Failed to copy to local. Error: 0x%x. %s"), kName, rc);
        KeepFirst(rcFirst, rc);
        rc = ForcedCopy(sSource, sTarget + kBak, Landing::Local);
        if (rc != ERROR_SUCCESS)
            LogCodeError(TEXT("%s: Failed to backup the network ntuser.dat. Error: 0x%x. %s"), kName, rc);
        KeepFirst(rcFirst, rc);
        return rcFirst;
    }

    if (KavConfig::GetInstance().GetLastKnownGoodRegistry()) {
        const CString sLocalLastGood = sTarget + kBak + kLastGoodLoad;
        // No local last good copy yet (the hive has not loaded since it was made): nothing to
        // bring to the store, which keeps the one it has.
        if (IsFileExistent(sLocalLastGood, nullptr)) {
            rc = CopyWhenOutOfDate(sLocalLastGood, sHive + kLastGoodLoad, Landing::Stored);
            if (rc != ERROR_SUCCESS)
                LogCodeError(TEXT("%s: Failed to update the NTUSER.DAT.LASTGOODLOAD. Error: 0x%x. %s"), kName,
                             rc);
            KeepFirst(rcFirst, rc);
        }
    }
    if (!bWriteBack) return rcFirst;
    // What is written back is the stored hive itself, copied under the store's lock and merged:
    // it replaces the stored one whatever the two times say, for the machine that saved the
    // stored hive may have a clock running ahead of this one's.
    m_lastStoredHive = StoredHiveStamp{};
    rc = ForcedCopy(sTarget, sHive, Landing::Stored);
    if (rc == ERROR_SUCCESS) {
        ReadHiveStamp(sHive, &m_lastStoredHive);
        WIN32_FIND_DATAW data{};
        HANDLE hFind = INVALID_HANDLE_VALUE;
        rc = FindFirstFileAPIWrapper(sTarget, &data, &hFind, FALSE, TRUE);
        if (rc == ERROR_SUCCESS) {
            FindClose(hFind);
            WriteVersionUpdateTimeStamp(m_sStorePath, data.ftLastWriteTime);
        }
    }
    KeepFirst(rcFirst, rc);
    return rcFirst;
}

DWORD KavUserStore::RefreshLocalHive(BOOL bForceHiveCopy, BOOL* pbFromStore) {
    const CString sLocalHive = LocalPath(kHive);
    const CString sStart = LocalPath(CString(kHive) + kStart);
    // A logon's copy still there from an earlier session means that session's logoff never put
    // its registry into the store: the local hive holds changes the store lacks. It is kept,
    // with that copy as the base, so the next logoff merges them; the stored hive would lose them.
    if (!bForceHiveCopy && IsFileExistent(sLocalHive, nullptr) && IsFileExistent(sStart, nullptr)) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   CString(TEXT("ProcessLogon: The local registry hive <")) + sLocalHive +
                       TEXT("> holds changes of an earlier session that are not in the user store yet; it is "
                            "kept and the next logoff merges them."));
        return ERROR_SUCCESS;
    }
    CString sStored = PendingPath(kHive);
    if (IsFileExistent(sStored, nullptr)) {
        if (pbFromStore) *pbFromStore = FALSE;
    } else {
        sStored = StorePath(kHive);
    }
    if (!bForceHiveCopy) {
        BOOL bOutOfSync = FALSE;
        DWORD rc;
        if (m_lastStoredHive.bKnown && IsFileExistent(sLocalHive, nullptr)) {
            // Another machine's clock may run behind this one's: a hive it saved since can be
            // dated before the local copy. Any change of the stored hive makes the local one old.
            StoredHiveStamp stored;
            rc = ReadHiveStamp(sStored, &stored);
            bOutOfSync = rc == ERROR_SUCCESS && !(stored == m_lastStoredHive);
            if (bOutOfSync)
                LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                           CString(TEXT("ProcessLogon: The stored registry hive <")) + sStored +
                               TEXT("> changed since this machine last copied or saved it; it replaces the local "
                                    "hive whatever the two times say."));
        } else {
            rc = CheckIfMirroredFilesOutOfSync(sStored, sLocalHive, &bOutOfSync, kLogFailure, kLogInfo,
                                               kKeepOlderDestination, kStubByTimes);
        }
        if (rc != ERROR_SUCCESS) {
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            TEXT("ProcessLogon: Comparing the NTUSER.DAT time stamps failed with: "), rc);
            return rc;
        }
        if (!bOutOfSync) return ERROR_SUCCESS;
    }
    // Under the shared store lock no machine replaces the stored hive: this is what the copy takes.
    StoredHiveStamp copied;
    ReadHiveStamp(sStored, &copied);
    DWORD rc = ReplaceWhole(sStored, sLocalHive, TRUE, Landing::Local);
    if (rc != ERROR_SUCCESS) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("ProcessLogon: Copying the user's registry hive failed with: "), rc);
        // The local hive is held (loaded by another session) or denied: the profile would start
        // from a hive older than the store's, and its logoff would write old values back.
        if (rc == ERROR_SHARING_VIOLATION || rc == ERROR_ACCESS_DENIED)
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       CString(TEXT("ProcessLogon: The local registry hive <")) + sLocalHive +
                           TEXT("> could not be replaced; the local profile is not refreshed."));
        return rc;
    }
    m_lastStoredHive = copied;
    // The logoff merge compares the session's hive with this copy: it goes with the hive it was
    // replaced with, never one an earlier logon left over a hive no longer there.
    rc = ForcedCopy(sLocalHive, sStart, Landing::Local);
    if (rc == ERROR_SUCCESS) rc = StampLogonCopy(sStart);
    if (rc != ERROR_SUCCESS)
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("ProcessLogon: Copying the registry hive for the logoff merge failed with: "),
                        rc);
    return rc;
}

DWORD KavUserStore::UpdateLocalProfile(BOOL bUsedOffline, BOOL bForceHiveCopy, BOOL bExistingLocalProfile,
                                       KavJitContext* pJitContext, const CStringArray& folders,
                                       LONGLONG* pnHiveTime, CopyStatistics* pAfterFolderCopy,
                                       CopyStatistics* pAfterPendingCopy, BOOL* pbFromStore,
                                       CImpersonator* pImpersonator, CTlsUserData* pTls) {
    KavPendingArea* pArea = FindPendingArea();
    if (!pArea) return ERROR_NOT_ENOUGH_MEMORY;
    if (bUsedOffline) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("ProcessLogon: The registry has not been updated during logon as the profile has been used "
                        "offline. The registry changes will be merged at the next (online) logoff."));
    } else {
        DWORD rc = RefreshLocalHive(bForceHiveCopy, pbFromStore);
        if (rc != ERROR_SUCCESS) return rc;
        if (pnHiveTime) *pnHiveTime = NowSince1970();
    }
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("ProcessLogon: Starting to restore directories and files."));
    if (pTls) {
        pTls->m_nFlags |= TLS_FLAG_COUNT_COPIES;
        pTls->m_nFoldersCopied = 0;
        pTls->m_nFilesCopied = 0;
        pTls->m_nBytesCopied = 0;
    }
    const CString sStoreProfile = m_sStorePath + TEXT("\\KAV_Profile");
    // The folders whose store and local sides are as the last sync left them are not compared.
    // A streamed user's files become stubs and keep no record: the next logon compares all.
    CStoreStateRecord record(sStoreProfile, m_sLocalProfilePath);
    if (pJitContext)
        record.Remove();
    else if (record.Read())
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("ProcessLogon: Comparing only the folders changed since the last sync."));
    const ProfileCopyOptions copy{.bMirror = bExistingLocalProfile,
                                  .bMirrorExclusionCheck = bExistingLocalProfile,
                                  .bLogErrors = TRUE,
                                  .bLogInfo = TRUE,
                                  .bReplaceStubs = TRUE,
                                  .pKnown = pJitContext ? nullptr : &record};
    DWORD rc =
        CopyProfileFolderLeavingHive(sStoreProfile, m_sLocalProfilePath, copy, pJitContext, pImpersonator);
    if (rc == ERROR_SUCCESS) {
        // Mirrored folders hold real files even for a streamed user. The copy above left stubs
        // here with the store's times, so only replacing stubs makes them out of date.
        for (INT_PTR i = 0; i < folders.GetSize(); ++i) {
            if (!IsDirectoryExistent(LocalPath(folders[i]), nullptr)) continue;
            KeepFirst(rc, CopyDirectory(StorePath(folders[i]), LocalPath(folders[i]), kNoMirror,
                                        kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(), kLogFailure,
                                        kLogInfo, nullptr, kReplaceStubs, kCopyFiles, kKeepFileTimes,
                                        pImpersonator));
        }
    }
    auto counters = [pTls](CopyStatistics* pOut) {
        if (pOut && pTls) *pOut = {pTls->m_nFoldersCopied, pTls->m_nFilesCopied, pTls->m_nBytesCopied};
    };
    counters(pAfterFolderCopy);
    if (rc != ERROR_SUCCESS) return rc;

    rc = pArea->CopyToProfile(m_sLocalProfilePath, folders, pImpersonator, pTls);
    counters(pAfterPendingCopy);
    if (rc != ERROR_SUCCESS) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("ProcessLogon: Copy pending area failed."), rc);
        return rc;
    }
    if (pJitContext) {
        // A stamp that cannot be written has the network tested again; the logon goes on.
        pArea->StampPendingArea();
        m_nFlags |= 1;
        return ERROR_SUCCESS;
    }
    m_nFlags &= ~1u;
    // Under the shared lock still: no other machine changed the store since its folders were read.
    record.Write();
    if (pArea->IsEmpty()) SetPendingAreaUsedFeature(m_sStorePath, TRUE);
    return ERROR_SUCCESS;
}

BOOL KavUserStore::CheckCompatibility(BOOL bReport) {
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    if (FindFirstFileAPIWrapper(StorePath(kHive), &data, &hFind, FALSE, TRUE) != ERROR_SUCCESS) return TRUE;
    FindClose(hFind);
    FILETIME ftHive = data.ftLastWriteTime;
    WIN32_FIND_DATAW pending{};
    if (m_pPendingArea && IsFileExistent(PendingPath(kHive), nullptr) &&
        FindFirstFileAPIWrapper(PendingPath(kHive), &pending, &hFind, TRUE, FALSE) == ERROR_SUCCESS) {
        FindClose(hFind);
        if (CompareFileTime(&pending.ftLastWriteTime, &ftHive) > 0) ftHive = pending.ftLastWriteTime;
    }
    return CheckKvCompatibility(m_sStorePath, ftHive, bReport);
}
