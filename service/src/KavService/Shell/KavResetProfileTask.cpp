// Profile reset: the old profile goes to a backup folder at the user's next logon, the cached
// local profile is deleted, redirected network folders are renamed alongside, and seven standard
// folders are copied from the backup into the new profile.
#include "Shell/KavResetProfileTask.h"
#include "Common/KavConstants.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/ProfileMigration.h"
#include "Shell/ServiceMain.h"
#include "UserStore/RegistryHive.h"

namespace {
// The restore thread looks for the new profile every 200 ms for up to 300000 ms, which makes 1500
// sleeps or five minutes. Only the sleeps are counted, so slow registry reads lengthen the real
// wait.
constexpr DWORD kProfileWaitMs = 200;
constexpr DWORD kProfileWaitLimitMs = 300000;
// Distinct backup names tried before a reset gives up rather than overwrite an earlier backup.
constexpr int kMaxBackupVariants = 100;

// These are value names from the Shell Folders registry key, not paths; "personal" is the
// Documents folder. They are the counterpart of the list in FillResetProfileFolders, and the two
// must be changed together.
const WCHAR* const kKeptShellFolders[] = {TEXT("desktop"),  TEXT("cookies"),     TEXT("favorites"),
                                          TEXT("personal"), TEXT("my pictures"), TEXT("my music"),
                                          TEXT("my video")};

// Ignores case because registry value names do: "My Pictures" in the hive has to match "my
// pictures" here.
BOOL IsKeptShellFolder(const CString& sName) {
    for (const WCHAR* p : kKeptShellFolders)
        if (sName.CompareNoCase(p) == 0) return TRUE;
    return FALSE;
}

// Copies the seven folders from below sFromRoot into sToRoot, recording each outcome.
void RestoreFolders(KavResetProfileTask* pTask, const CString& sFromRoot, const CString& sToRoot,
                    const char* pszName) {
    // Must come before the loop, since the first caller finds the global list still empty.
    FillResetProfileFolders();
    for (INT_PTR i = 0; i < g_asResetProfileFolders.GetSize(); ++i) {
        const CString& sFolder = g_asResetProfileFolders[i];
        CString sFrom = sFromRoot + TEXT("\\") + sFolder;
        // A folder the backup does not have is neither restored nor failed. It is left out of both
        // lists, so a profile without Videos can still end in full success.
        if (!IsDirectoryExistent(sFrom, nullptr)) continue;
        // A failed copy does not end the loop; the remaining folders still get their turn and the
        // failure is kept for the final status.
        DWORD rc = CopyDirectory(sFrom, sToRoot + TEXT("\\") + sFolder, 0, 0, 0, pTask->GetUser(), 1, 0,
                                 nullptr, 0, 0, 0, nullptr);
        if (rc == ERROR_SUCCESS) {
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Restored folder '%s'"), pszName, (LPCWSTR)sFolder));
        } else {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(TEXT("%S: Failed to restore folder '%s', the original data can be found in: %s"),
                          pszName, (LPCWSTR)sFolder, (LPCWSTR)sFrom));
        }
        // The failed list decides the end of the task: one entry there turns its status into
        // ERROR_PARTIAL_COPY.
        pTask->RecordFolder(sFolder, rc == ERROR_SUCCESS);
    }
}

// A backup path that names no existing folder: the asked-for name, else the name with ".1", ".2", ...
DWORD ChooseBackupPath(const CString& sProfilePath, const CString& sSuffix, CString* psBackup) {
    // The backup becomes a sibling of the profile: "\\srv\store\anna" with suffix "old" gives
    // "\\srv\store\anna.old".
    CString sBase = sProfilePath + TEXT(".") + sSuffix;
    for (int i = 0; i < kMaxBackupVariants; ++i) {
        // Round 0 tries the plain name, round 1 "anna.old.1", and the last round "anna.old.99",
        // which makes 100 candidates.
        CString sCandidate = i == 0 ? sBase : Formatted(TEXT("%s.%d"), (LPCWSTR)sBase, i);
        // A plain file of that name would block the move just as a folder would, so both are ruled
        // out.
        if (!IsDirectoryExistent(sCandidate, nullptr) && !IsFileExistent(sCandidate, nullptr)) {
            *psBackup = sCandidate;
            return ERROR_SUCCESS;
        }
    }
    // With all candidates taken, psBackup is left untouched and the caller stops before it moves
    // the profile.
    return ERROR_ALREADY_EXISTS;
}

// Empties the user's settings packages below a UE-V location that belongs to this user alone.
void CleanSettingsPackages(const CString& sLocation, const CString& sUser) {
    CString sRoot = sLocation;
    while (sRoot.Right(1) == TEXT("\\")) sRoot = sRoot.Left(sRoot.GetLength() - 1);
    // Without a backslash ReverseFind returns -1, so Mid(nSlash + 1) starts at 0 and compares the
    // whole string.
    int nSlash = sRoot.ReverseFind(TEXT('\\'));
    // A shared location holds every user's packages: only a folder named after the user is touched.
    if (sUser.IsEmpty() || sRoot.Mid(nSlash + 1).CompareNoCase(sUser) != 0) return;
    CString sPackages = sRoot + TEXT("\\SettingsPackages");
    if (!IsDirectoryExistent(sPackages, nullptr)) return;
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S: Deleting UE-V settings folder: <%s>."), "RenameRedirectedFolders",
                         (LPCWSTR)sPackages));
    // Only the contents go; the SettingsPackages folder itself stays. A failure is logged and the
    // reset carries on.
    DWORD rc = DeleteDirectory(sPackages, kMissingIsSuccess, kContentsOnly, kQuietFailure, kQuietSuccess,
                               kLiveHiveToo);
    if (rc != ERROR_SUCCESS)
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("%S: Failed to delete the UE-V settings folder <%s>. Error 0x%x: %s"),
                      "RenameRedirectedFolders", (LPCWSTR)sPackages, rc, (LPCWSTR)GetErrorMessageText(rc)));
}
}  // namespace

// Only the SID is known when the task is created. User and domain are filled in by Start, from the
// data of the session that runs the reset.
KavResetProfileTask::KavResetProfileTask(DWORD nMode, CString sSID, CString sBackupName)
    : KavTask(KAV_TASK_RESET_PROFILE), m_nMode(nMode), m_sSID(sSID), m_sBackupName(sBackupName) {}

// The returned copy is made while the lock is still held, so a caller on another thread cannot see
// a string that SetBackupPath is just replacing.
CString KavResetProfileTask::GetBackupPath() const {
    CSingleLock lock(&g_csTaskList, TRUE);
    return m_sBackupPath;
}

void KavResetProfileTask::SetBackupPath(const CString& sPath) {
    CSingleLock lock(&g_csTaskList, TRUE);
    m_sBackupPath = sPath;
}

// The result lists are changed under the task list lock because the restore may run on its own
// thread. Without a result object the outcome is dropped.
void KavResetProfileTask::RecordFolder(const CString& sFolder, BOOL bRestored) {
    CSingleLock lock(&g_csTaskList, TRUE);
    if (KavResetProfileResult* pResult = Result())
        (bRestored ? pResult->m_aRestored : pResult->m_aFailed).Add(sFolder);
}

// Returns 0 at once if the base class does not start the task. StartQueuedReset therefore goes by
// the state of the task and not by this return value.
DWORD KavResetProfileTask::Start(CImpersonator* pImpersonator, CTlsUserData* pTls) {
    if (KavTask::Start(nullptr) == 0) return 0;
    // The restore thread receives nothing but the task, so the names it needs are copied into it
    // here. A null pTls passes through to ResetProfile, which completes the task with
    // ERROR_INVALID_PARAMETER.
    if (pTls) {
        m_sUser = pTls->m_sUser;
        m_sDomain = pTls->m_sDomain;
    }
    KavResetProfileResult* pResult = new (std::nothrow) KavResetProfileResult;
    if (!pResult) {
        // Each exit after a successful start has to complete the task, or whoever polls it would
        // see it running forever.
        SetCompletedStatus(ERROR_OUTOFMEMORY);
        return ERROR_OUTOFMEMORY;
    }
    // Has to be set before the reset begins, because RecordFolder finds its lists through it.
    SetResult(pResult);
    return ResetProfile(pImpersonator, pTls, CPtr<KavResetProfileTask>(this));
}

// Turns the requested name into a suffix that stays within one path component. A slash would place
// the backup in a different folder, and "." would give "anna..", whose trailing dots Win32 strips,
// so that it names the profile itself. Such names, and an empty one, are replaced by a time stamp.
CString MakeResetBackupSuffix(const CString& sBackupName) {
    if (!sBackupName.IsEmpty() && sBackupName.Find(TEXT('\\')) < 0 && sBackupName.Find(TEXT('/')) < 0 &&
        sBackupName != TEXT(".") && sBackupName != TEXT(".."))
        return sBackupName;
    // If the first 19 characters read "2024-05-01;10:15:30", the suffix becomes
    // "kav_2024-05-01_10.15.30". The colons have to go because Windows does not allow them in file
    // names.
    CString sStamp = FormatLogTimestamp(FALSE).Left(19);
    sStamp.Replace(TEXT(';'), TEXT('_'));
    sStamp.Replace(TEXT(':'), TEXT('.'));
    return TEXT("kav_") + sStamp;
}

// Moves the profile aside, switching between two identities: the profile is looked up and moved as
// the user, while the local copy is deleted as the service. A failure completes the task here.
// After a successful move the task stays running, and is completed by the restore thread in
// roaming mode or by RestoreResetKavProfileFolders otherwise.
DWORD ResetProfile(CImpersonator* pImpersonator, CTlsUserData* pTls, CPtr<KavResetProfileTask> pTask) {
    const char* kName = "ResetProfile";
    if (!pTask || !pImpersonator || !pTls) {
        if (pTask) pTask->SetCompletedStatus(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    BOOL bRoaming = pTask->GetMode() == KAV_RESET_MODE_ROAMING;
    LogMessage(
        LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
        Formatted(TEXT("%S: Called to reset %s profile for user %s\\%s, SID: %s, backupName: <%s>"), kName,
                  bRoaming ? TEXT("ROAMING") : TEXT("KAV"), (LPCWSTR)pTls->m_sDomain,
                  (LPCWSTR)pTask->GetUser(), (LPCWSTR)pTask->GetSID(), (LPCWSTR)pTask->GetBackupName()));
    // The steps below switch impersonation on and off and can break out in either state, so the
    // caller's state is kept here and put back after the loop.
    BOOL bWasImpersonating = pTls->m_bImpersonating;
    DWORD result = ERROR_SUCCESS;
    // Logs, completes the task and sets the return value, but does not leave the loop: in the
    // steps before the thread is created a break has to follow each call. The format must take the
    // function name, the code and its text, in that order.
    auto fail = [&](LPCWSTR pszFormat, DWORD rc) {
        LogCodeError(pszFormat, kName, rc);
        pTask->SetCompletedStatus(rc);
        result = rc;
    };
    do {
        DWORD rc;
        // The profile path is looked up and checked with the user's rights; a caller that already
        // impersonates is left as it is.
        if (!pTls->m_bImpersonating && (rc = pImpersonator->ImpersonateClientStart()) != ERROR_SUCCESS) {
            fail(TEXT("%S: Failed to impersonate user. Error: 0x%x, %s. Aborting."), rc);
            break;
        }
        CString sProfile;
        if (bRoaming) {
            rc = QueryRoamingProfile(1, pTls->m_bTSSession, pTls->m_sUser, pTls->m_sDomain, &sProfile, 1, 0);
            if (rc != ERROR_SUCCESS) {
                fail(TEXT("%S: Failed to Retrieve roaming profile path. Error: 0x%x, %s. Aborting."), rc);
                break;
            }
        } else {
            sProfile = pTls->m_sUserStoreDir;
        }
        if (sProfile.IsEmpty() || !IsDirectoryExistent(sProfile, nullptr)) break;
        // Deleting the local profile is done under the service's own account, so the user's
        // identity is dropped first.
        if ((rc = pImpersonator->ImpersonateClientStop()) != ERROR_SUCCESS) {
            fail(TEXT("%S: Failed to stop impersonation. Error: 0x%x, %s. Aborting."), rc);
            break;
        }
        BOOL bFound = FALSE;
        BOOL bOwn = FALSE;
        // The three conditions run in order: the delete happens only if the query succeeded and
        // found a profile, and a failed query does not stop the reset. Deleting comes before the
        // move, so if it fails the user's store is still in its old place. The query is also
        // handed m_sProfilePath, which is tested again further down.
        if (QueryLocalProfile(pTls->m_sUser, pTls->m_sDomain, pTls->m_sSID, &pTls->m_sProfilePath, &bFound,
                              &bOwn, nullptr) == ERROR_SUCCESS &&
            bFound &&
            (rc = DeleteLocalProfile(pTls->m_sProfilePath, pTls->m_sSID, 1, 0, 1)) != ERROR_SUCCESS) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(TEXT("%S: Failed to delete local profile '%s' for profile reset. Error: 0x%x, %s. "
                               "Aborting."),
                          kName, (LPCWSTR)pTls->m_sProfilePath, rc, (LPCWSTR)GetErrorMessageText(rc)));
            pTask->SetCompletedStatus(rc);
            result = rc;
            break;
        }
        // The name search and the move work on the user's own store, so they run as the user
        // again.
        if ((rc = pImpersonator->ImpersonateClientStart()) != ERROR_SUCCESS) {
            fail(TEXT("%S: Failed to impersonate user. Error: 0x%x, %s. Aborting."), rc);
            break;
        }
        CString sSuffix = MakeResetBackupSuffix(pTask->GetBackupName());
        CString sBackup;
        // An earlier backup of the same name is the user's data too: it is never deleted.
        if ((rc = ChooseBackupPath(sProfile, sSuffix, &sBackup)) != ERROR_SUCCESS) {
            fail(TEXT("%S: Failed to find a free backup profile folder name. Error 0x%x, %s. Aborting."), rc);
            break;
        }
        // Recorded before the move because the restore steps take the path from the task, not from
        // this function.
        pTask->SetBackupPath(sBackup);
        // The turning point of the reset: once this succeeds the old data is found under sBackup,
        // and the failures logged after it name that path.
        if ((rc = MoveFileAPIWrapper(sProfile, sBackup, FALSE, FALSE)) != ERROR_SUCCESS) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(
                    TEXT("%S: Failed to move the existing profile to the backup profile folder <%s>. Error "
                         "0x%x, %s. Aborting."),
                    kName, (LPCWSTR)sBackup, rc, (LPCWSTR)GetErrorMessageText(rc)));
            pTask->SetCompletedStatus(rc);
            result = rc;
            break;
        }
        // Looking for redirected folders needs a temporary profile at this path, so without a path
        // that step is skipped.
        if (!pTls->m_sProfilePath.IsEmpty()) {
            CString sHive =
                bRoaming ? sBackup + TEXT("\\ntuser.dat") : sBackup + TEXT("\\KAV_Profile\\ntuser.dat");
            CString sErrors;
            // The return value is not checked: trouble with redirected folders does not undo or
            // stop the reset. They get the plain suffix, so with a backup "anna.old.1" a
            // redirected folder is still renamed to "Downloads.old".
            RenameRedirectedFolders(pImpersonator, pTls, sHive, sSuffix, &sErrors);
        }
        if (bRoaming) {
            // The restore thread waits for Windows to create the new profile, as the user.
            HANDLE hToken = nullptr, hDuplicate = nullptr;
            // The thread carries a token only while it impersonates; otherwise this fails with
            // ERROR_NO_TOKEN. TRUE has access checked against the service process, as the user may
            // lack the right to open the token.
            if (!OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &hToken)) {
                fail(TEXT("%S: Failed to open thread token. Error: 0x%x, %s. Aborting."), GetLastError());
                break;
            }
            // The level must be SecurityImpersonation: with a token of mere identification level
            // the restore thread could not open files as the user.
            BOOL bDup = DuplicateTokenEx(hToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                         TokenImpersonation, &hDuplicate);
            CloseHandle(hToken);
            if (!bDup) {
                fail(TEXT("%S: Failed to duplicate thread token. Error: 0x%x, %s. Aborting."),
                     GetLastError());
                break;
            }
            // Taken before the thread exists, because the task must outlive this call. On success
            // the thread gives the reference back; each failure branch below has to do so itself.
            InterlockedIncrement(&pTask->m_nRefCount);  // the thread's own reference
            // Created suspended so that the user's token is in place before the first instruction
            // of the thread runs. It would otherwise start under the service account.
            HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(
                nullptr, 0, ResetProfileDataRestoreThread, pTask.Get(), CREATE_SUSPENDED, nullptr));
            if (!hThread) {
                // A bare decrement never deletes the task, which is fine here because pTask still
                // holds a reference.
                InterlockedDecrement(&pTask->m_nRefCount);
                fail(TEXT("%S: Failed to begin thread. Error: 0x%x, %s. Aborting."), GetLastError());
            } else if (!SetThreadToken(&hThread, hDuplicate)) {
                fail(TEXT("%S: Failed to set impersonation token for thread. Error: 0x%x, %s. Aborting."),
                     GetLastError());
                // The thread is still suspended and has run none of its own code, so ending it
                // cannot leave a lock held or a copy half done.
                TerminateThread(hThread, 0);
                CloseHandle(hThread);
                InterlockedDecrement(&pTask->m_nRefCount);
            } else if (ResumeThread(hThread) == static_cast<DWORD>(-1)) {
                fail(TEXT("%S: Failed to resume thread. Error: 0x%x, %s. Aborting."), GetLastError());
                TerminateThread(hThread, 0);
                CloseHandle(hThread);
                InterlockedDecrement(&pTask->m_nRefCount);
            } else {
                // This is the one branch that does not close hThread: the handle is passed on with
                // the running thread.
                RegisterServiceThread(hThread);
            }
            // Needed in every branch; a thread that was given the token keeps its own reference to
            // it.
            CloseHandle(hDuplicate);
            if (result != ERROR_SUCCESS)
                LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                           Formatted(TEXT("%s. User's original data should be available under: %s"),
                                     TEXT("ResetProfile"), (LPCWSTR)sBackup));
        } else if (!pTls->m_sCPSPath.IsEmpty() && IsDirectoryExistent(pTls->m_sCPSPath, nullptr)) {
            // Outside roaming mode the folder at m_sCPSPath goes as well, if it exists. A failure
            // is logged but leaves the result of the reset unchanged.
            DeleteDirectory(pTls->m_sCPSPath, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                            kLiveHiveToo);
        }
    } while (false);
    // Acts only if the state differs from the one at entry. A failure is logged and does not
    // replace the result.
    if (static_cast<BOOL>(pTls->m_bImpersonating) != bWasImpersonating) {
        DWORD rc = bWasImpersonating ? pImpersonator->ImpersonateClientStart()
                                     : pImpersonator->ImpersonateClientStop();
        if (rc != ERROR_SUCCESS)
            LogCodeError(TEXT("%S: Failed to restore impersonation state. Error: 0x%x, %s."), kName, rc);
    }
    // Success means the profile was handled this far, not that the seven folders are back; that is
    // told by the status of the task.
    return result;
}

// Lists the shell folders that point to a network share, read from a hive that must already be
// loaded below HKEY_USERS under sHiveKey. The list is emptied first, so old entries never mix with
// new ones.
DWORD EnumerateActiveFolderRedirections(CString sHiveKey, CList<KavFolderRedirection>& redirections) {
    const char* kName = "EnumerateActiveFolderRedirections";
    redirections.RemoveAll();
    HKEY hKey = nullptr;
    CString sKey = sHiveKey + TEXT("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, sKey, 0, KEY_READ, &hKey);
    if (rc != ERROR_SUCCESS) {
        LogCodeError(TEXT("%S: RegOpenKeyEx failed with error: 0x%x, %s"), kName, rc);
        return rc;
    }
    // The name length comes back in characters without the terminator, the data length in bytes;
    // the two buffers below are sized accordingly.
    DWORD nValues = 0, nMaxName = 0, nMaxData = 0;
    rc = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues, &nMaxName,
                          &nMaxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        LogCodeError(TEXT("%S: RegQueryInfoKey failed with error: 0x%x, %s"), kName, rc);
        RegCloseKey(hKey);
        return rc;
    }
    CArray<WCHAR> name, data;
    name.SetSize(nMaxName + 1);
    // Bytes become characters, with two to spare for the zero written below: 50 bytes give 27
    // elements.
    data.SetSize(nMaxData / sizeof(WCHAR) + 2);
    for (DWORD i = 0;; ++i) {
        // RegEnumValueW overwrites both sizes with the lengths it found, so they must be reset
        // each round or a longer value after a short one would fail with ERROR_MORE_DATA.
        DWORD nName = nMaxName + 1, nData = nMaxData, nType = 0;
        rc = RegEnumValueW(hKey, i, &name[0], &nName, nullptr, &nType, reinterpret_cast<BYTE*>(&data[0]),
                           &nData);
        // Running out of values is the normal end, so it is turned into success.
        if (rc == ERROR_NO_MORE_ITEMS) {
            rc = ERROR_SUCCESS;
            break;
        }
        // Entries found before the error stay in the list, and RenameRedirectedFolders still works
        // through them.
        if (rc != ERROR_SUCCESS) {
            LogCodeError(TEXT("%S: RegEnumValue failed with error: 0x%x, %s"), kName, rc);
            break;
        }
        // Four bytes are at most two characters, too short for a network path. Values of type
        // REG_EXPAND_SZ are passed over as well.
        if (nType != REG_SZ || nData <= 4) continue;
        // The registry does not guarantee a terminator on string data. With nData at 50 this
        // writes element 25, the first one after the data.
        data[nData / sizeof(WCHAR)] = 0;
        CString sPath(&data[0]);
        // Redirected here means a UNC path: "\\srv\home\anna\Downloads" is kept, while
        // "C:\Users\anna\Downloads" and paths on mapped drives are skipped.
        if (sPath.Left(2) != TEXT("\\\\")) continue;
        redirections.AddTail(KavFolderRedirection{CString(&name[0], nName), sPath});
    }
    // The key must be closed on every way out, as an open key would keep the caller from unloading
    // the hive.
    RegCloseKey(hKey);
    return rc;
}

// Finds the redirected folders through the old profile's ntuser.dat: a temporary local profile is
// created, the hive is copied into it and loaded under the user's SID, and the network folders it
// names get the suffix. UE-V packages are cleaned next and the temporary profile is removed. Many
// failures are only noted, so a return of ERROR_SUCCESS does not prove that each folder was
// renamed.
DWORD RenameRedirectedFolders(CImpersonator* pImpersonator, const CTlsUserData* pTls, CString sHivePath,
                              CString sSuffix, CString* psErrors) {
    const char* kName = "RenameRedirectedFolders";
    if (!pTls || !pImpersonator) return ERROR_INVALID_PARAMETER;
    BOOL bWasImpersonating = pTls->m_bImpersonating;
    // Logs the message and appends it to the caller's text if there is one. It does not set
    // result; a step that should fail the function does that itself.
    auto note = [&](LPCWSTR pszFormat, DWORD rc) {
        CString sLine = Formatted(pszFormat, kName, rc, (LPCWSTR)GetErrorMessageText(rc));
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
        if (psErrors) *psErrors += sLine + TEXT("\n");
    };
    DWORD result = ERROR_SUCCESS;
    // The temporary profile is created as the service. If the user's identity cannot be dropped,
    // nothing has been made yet and there is nothing to clean up.
    if (pTls->m_bImpersonating && (result = pImpersonator->ImpersonateClientStop()) != ERROR_SUCCESS) {
        note(
            TEXT(
                "%S: Failed to stop impersonating the user. Any redirected folders in the profile may not be "
                "correctly reset. Error 0x%x: %s"),
            result);
        return result;
    }
    do {
        if ((result = CreateLocalProfile(pTls->m_sProfilePath, pTls->m_sSID, 1, pTls)) != ERROR_SUCCESS) {
            note(TEXT("%S: Failed to create a temporary profile folder. Any redirected folders in the "
                      "profile may not "
                      "be correctly reset. Error 0x%x: %s"),
                 result);
            break;
        }
        // The hive lies in the user's backup, so it is read with the user's rights.
        if ((result = pImpersonator->ImpersonateClientStart()) != ERROR_SUCCESS) {
            note(TEXT("%S: Failed to impersonate the user. Any redirected folders in the profile may not be "
                      "correctly "
                      "reset. Error 0x%x: %s"),
                 result);
            break;
        }
        // Without a hive there are no redirections to find, but the UE-V step below still runs.
        if (IsFileExistent(sHivePath, nullptr)) {
            CString sLocalHive = pTls->m_sProfilePath + TEXT("\\ntuser.dat");
            // A copy is loaded rather than the original, because loading a hive locks the file and
            // can write to it, and the backup should stay as it was.
            DWORD rc = CopyFileWithRetries(sHivePath, sLocalHive, 1, 0, 1, 0, nullptr, nullptr);
            CList<KavFolderRedirection> folders(10);
            if (rc != ERROR_SUCCESS) {
                note(
                    TEXT(
                        "%S: Failed to copy the NTUSER.DAT file locally to check for folder redirection. Any "
                        "redirected folders in the profile may not be correctly reset. Error 0x%x: %s"),
                    rc);
            } else if ((rc = pImpersonator->ImpersonateClientStop()) != ERROR_SUCCESS) {
                result = rc;
                break;
            } else {
                // Loading a hive needs the backup and restore privileges, which is why
                // impersonation was stopped just before. The SID serves as the key name, and the
                // enumeration below opens the same key.
                CRegistryHive hive(HKEY_USERS, pTls->m_sSID, sLocalHive);
                rc = hive.Load(1, 0, 0, 1, 1, 0);
                if (rc != ERROR_SUCCESS) {
                    note(TEXT("%S: Failed to load the NTUSER.DAT file to check for folder redirection. Any "
                              "redirected "
                              "folders in the profile may not be correctly reset. Error 0x%x: %s"),
                         rc);
                } else {
                    rc = EnumerateActiveFolderRedirections(pTls->m_sSID, folders);
                    // Unloaded whether or not the enumeration succeeded: a loaded hive keeps
                    // ntuser.dat open, and the temporary profile could not be deleted.
                    hive.Unload(1, 0, 1);
                    if (rc != ERROR_SUCCESS)
                        note(TEXT("%S: Failed to retrieve redirected folders. Any redirected folders in the "
                                  "profile "
                                  "may not be correctly reset. Error 0x%x: %s"),
                             rc);
                }
                // The shares are accessed as the user. If that is not possible, the break also
                // skips the UE-V step but still reaches the cleanup.
                if ((result = pImpersonator->ImpersonateClientStart()) != ERROR_SUCCESS) break;
                for (POSITION pos = folders.GetHeadPosition(); pos;) {
                    const KavFolderRedirection& folder = folders.GetNext(pos);
                    // The folders on the kept list stay where they are on the network. A path that
                    // does not exist or cannot be reached is skipped without an error.
                    if (IsKeptShellFolder(folder.sName) || !IsDirectoryExistent(folder.sPath, nullptr))
                        continue;
                    // With suffix "old", "\\srv\home\anna\Downloads" becomes
                    // "\\srv\home\anna\Downloads.old".
                    CString sTarget = folder.sPath + TEXT(".") + sSuffix;
                    DWORD nError = MoveFileAPIWrapper(folder.sPath, sTarget, TRUE, FALSE);
                    if (nError != ERROR_SUCCESS && psErrors) {
                        *psErrors +=
                            Formatted(TEXT("Failed to rename redirected folder <%s>. Error: %d: %s"),
                                      (LPCWSTR)folder.sPath, nError, (LPCWSTR)GetErrorMessageText(nError)) +
                            TEXT("\n");
                    }
                    // A desktop.ini can give a folder a display name, so Explorer could show the
                    // renamed folder under its old one.
                    DeleteAnyFile(sTarget + TEXT("\\desktop.ini"), kMissingIsSuccess, kQuietFailure,
                                  kQuietSuccess, nullptr, 1);
                }
            }
        }
        static const WCHAR* const uevKeys[] = {
            TEXT("SOFTWARE\\Policies\\Microsoft\\UEV\\Agent\\Configuration"),
            TEXT("SOFTWARE\\Microsoft\\UEV\\Agent\\Configuration")};
        // Both keys are handled, not just the first that has a value, since policy and local
        // configuration may name different locations.
        for (const WCHAR* pszKey : uevKeys) {
            CString sLocation;
            if (GetRegStringData(HKEY_LOCAL_MACHINE, pszKey, TEXT("SettingsStoragePath"), &sLocation, nullptr,
                                 FALSE, FALSE) == ERROR_SUCCESS &&
                !sLocation.IsEmpty())
                CleanSettingsPackages(sLocation, pTls->m_sUser);
        }
    } while (false);
    // Each break above ends up here, in either identity; deleting the temporary profile is done as
    // the service.
    if (pTls->m_bImpersonating) pImpersonator->ImpersonateClientStop();
    // The temporary profile must not stay behind at the path meant for the user's new one.
    if (IsDirectoryExistent(pTls->m_sProfilePath, nullptr))
        DeleteLocalProfile(pTls->m_sProfilePath, pTls->m_sSID, 1, 0, 0);
    // ResetProfile counts on this: it opens the thread token right after the call, and that works
    // only while the user is impersonated.
    if (bWasImpersonating) {
        DWORD rc = pImpersonator->ImpersonateClientStart();
        if (rc != ERROR_SUCCESS) note(TEXT("%S: Failed to restore impersonation state. Error 0x%x: %s"), rc);
    }
    return result;
}

// Waits until Windows has registered a new profile for the SID, then copies the seven folders into
// it. It runs as the user from the start, through the token set by ResetProfile. The exit code is
// 0 in every case; the outcome is reported through the status of the task.
unsigned WINAPI ResetProfileDataRestoreThread(void* pParam) {
    const char* kName = "ResetProfileDataRestoreThread";
    auto* pTask = static_cast<KavResetProfileTask*>(pParam);
    if (!pTask) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Thread started with no parameters. Aborting!"), kName));
        return 0;
    }
    // The smart pointer has to take its reference before the handed-over one is dropped; in the
    // reverse order another holder could free the task between the two lines.
    CPtr<KavResetProfileTask> task(pTask);
    InterlockedDecrement(&pTask->m_nRefCount);  // the reference handed over by ResetProfile
    CString sBackup = pTask->GetBackupPath();
    CTlsUserData* pTls = new (std::nothrow) CTlsUserData;
    if (!pTls) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(
                TEXT("%S: Failed to allocate TLS structure for user %s\\%s! Aborting. The user's original "
                     "data should be available under: %s"),
                kName, (LPCWSTR)pTask->GetDomain(), (LPCWSTR)pTask->GetUser(), (LPCWSTR)sBackup));
        pTask->SetCompletedStatus(ERROR_OUTOFMEMORY);
        return 0;
    }
    pTls->m_sUser = pTask->GetUser();
    pTls->m_sDomain = pTask->GetDomain();
    pTls->m_sSID = pTask->GetSID();
    // No impersonator is used on this thread: the flag merely records that the thread already
    // carries the user's token.
    pTls->m_bImpersonating = 1;
    // Makes this data current for the thread. It is cleared before the object is deleted at the
    // end, so the pointer never refers to freed memory.
    g_pTlsUserData = pTls;
    CString sNewProfile;
    DWORD nWaited = 0;
    DWORD status = ERROR_SUCCESS;
    while (true) {
        // ERROR_FILE_NOT_FOUND means the profile has not been created yet and keeps the loop
        // going. Any other error ends the wait at once, as more polling would not cure it.
        DWORD rc = GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(pTask->GetSID()),
                                    TEXT("ProfileImagePath"), &sNewProfile, nullptr, FALSE, FALSE);
        if (rc == ERROR_SUCCESS) break;
        if (rc != ERROR_FILE_NOT_FOUND) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(
                    TEXT("%S: An error occurred reading the profile location for user %s\\%s, error 0x%x, "
                         "%s. Aborting. The user's original data should be available under: %s"),
                    kName, (LPCWSTR)pTls->m_sDomain, (LPCWSTR)pTls->m_sUser, rc,
                    (LPCWSTR)GetErrorMessageText(rc), (LPCWSTR)sBackup));
            status = rc;
            break;
        }
        // Tested after a failed read and before the next sleep, so one last read follows the
        // 1500th sleep before the thread gives up.
        if (nWaited >= kProfileWaitLimitMs) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(
                    TEXT("%S: Profile for user %s\\%s, does not seem to have been created. Aborting. The "
                         "user's original data should be available under: %s"),
                    kName, (LPCWSTR)pTls->m_sDomain, (LPCWSTR)pTls->m_sUser, (LPCWSTR)sBackup));
            status = ERROR_PATH_NOT_FOUND;
            break;
        }
        Sleep(kProfileWaitMs);
        nWaited += kProfileWaitMs;
    }
    if (status == ERROR_SUCCESS) {
        // A roaming backup is itself the profile root, so the folders lie directly below it,
        // without the KAV_Profile level used in the other mode.
        RestoreFolders(pTask, sBackup, sNewProfile, kName);
        KavResetProfileResult* pResult = pTask->Result();
        status = pResult && pResult->m_aFailed.GetSize() ? ERROR_PARTIAL_COPY : ERROR_SUCCESS;
    }
    // Reached on success, on error and on timeout alike, so a client polling the task sees it end.
    pTask->SetCompletedStatus(status);
    g_pTlsUserData = nullptr;
    delete pTls;
    return 0;
}

// Second half of a reset in the non-roaming mode, run during the logon once m_sProfilePath names
// the new profile. The return value only says whether the restore was carried out; folders that
// failed show up in the status of the task.
DWORD RestoreResetKavProfileFolders(CImpersonator* pImpersonator, CTlsUserData* pTls,
                                    CPtr<KavResetProfileTask> pTask) {
    if (!pTask || !pImpersonator || !pTls) return ERROR_INVALID_PARAMETER;
    BOOL bWasImpersonating = pTls->m_bImpersonating;
    if (!bWasImpersonating) {
        // Returning here leaves the task running; EndLogon later completes it with an error.
        DWORD rc = pImpersonator->ImpersonateClientStart();
        if (rc != ERROR_SUCCESS) return rc;
    }
    CString sStore = pTls->m_sUserStoreDir;
    // While the copy runs, pTls names the backup as the user's store. The real path is put back
    // right after, so no return may be added in between.
    pTls->m_sUserStoreDir = pTask->GetBackupPath();
    RestoreFolders(pTask, pTask->GetBackupPath() + TEXT("\\KAV_Profile"), pTls->m_sProfilePath,
                   "RestoreResetKavProfileFolders");
    pTls->m_sUserStoreDir = sStore;
    KavResetProfileResult* pResult = pTask->Result();
    // Folders that could not be restored are reported, not hidden behind a success.
    pTask->SetCompletedStatus(pResult && pResult->m_aFailed.GetSize() ? ERROR_PARTIAL_COPY : ERROR_SUCCESS);
    if (!bWasImpersonating) pImpersonator->ImpersonateClientStop();
    return ERROR_SUCCESS;
}

// Filled once and not changed afterwards in this code, which is why RestoreFolders can read it
// without the lock.
CStringArray g_asResetProfileFolders;

CCriticalSection g_csResetProfileFolders;

void FillResetProfileFolders() {
    static const WCHAR* const folders[] = {
        TEXT("Desktop"),   TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies"),
        TEXT("Favorites"), TEXT("Documents"),
        TEXT("Pictures"),  TEXT("Music"),
        TEXT("Videos")};
    // Readers only look after this returns, so filling under the lock is enough.
    CSingleLock lock(&g_csResetProfileFolders, TRUE);
    // Later calls find the list filled and leave, so repeated resets never add the seven entries
    // twice.
    if (!g_asResetProfileFolders.IsEmpty()) return;
    for (const WCHAR* folder : folders) g_asResetProfileFolders.Add(CString(folder));
}

// ---- resets at logon ---------------------------------------------------------------------------------

void CLogonResetTasks::StartQueuedReset(CTlsUserData* pTls) {
    CList<CPtr<KavResetProfileTask>> tasks(10);
    // With nothing queued the logon goes on without a reset.
    if (!EnumerateProfileResetTasks(tasks)) return;
    for (POSITION pos = tasks.GetHeadPosition(); pos;) {
        CPtr<KavResetProfileTask> task = tasks.GetNext(pos);
        // Only the first task for this user is handled: each path below returns, and further ones
        // stay queued.
        if (task->GetSID().CompareNoCase(pTls->m_sSID) != 0) continue;
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Received reset %s profile command for user: %s\\%s"), "ProcessLogon",
                             task->GetMode() != KAV_RESET_MODE_MANAGED ? TEXT("ROAMING") : TEXT("KAV"),
                             (LPCWSTR)pTls->m_sDomain, (LPCWSTR)pTls->m_sUser));
        if (task->GetMode() == KAV_RESET_MODE_ROAMING) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(
                    TEXT("%S: Received a reset ROAMING profile command for KAV user %s\\%s. Reset command "
                         "ignored."),
                    "ProcessLogon", (LPCWSTR)pTls->m_sDomain, (LPCWSTR)pTls->m_sUser));
            // Completed rather than just skipped, so that the client learns of the refusal and the
            // task does not stay open.
            task->SetCompletedStatus(ERROR_INVALID_PARAMETER);
            return;
        }
        CImpersonator impersonator(nullptr, TRUE, FALSE);
        task->Start(&impersonator, pTls);
        // Remembered only while the second half is still to come. A reset that failed in Start is
        // already completed and needs no restore.
        if (task->GetState() == KAV_TASK_RUNNING) m_pRunning = task;
        return;
    }
}

// Hands out this object itself as the interface, or null when there is nothing to restore. The
// caller gets no ownership.
ILocalProfileReset* CLogonResetTasks::RunningReset() {
    return m_pRunning && m_pRunning->GetState() == KAV_TASK_RUNNING ? this : nullptr;
}

DWORD CLogonResetTasks::RestoreResetKavProfileFolders(CImpersonator* pImpersonator, CTlsUserData* pTls) {
    // Checked again because the task may have been completed since RunningReset was asked.
    if (!m_pRunning || m_pRunning->GetState() != KAV_TASK_RUNNING) return ERROR_INVALID_FUNCTION;
    // The leading :: is required: inside the class the name alone finds this two-parameter method
    // and hides the free function.
    return ::RestoreResetKavProfileFolders(pImpersonator, pTls, m_pRunning);
}

// Catches a reset whose restore never came, for example because impersonation failed. After a
// finished restore the state is no longer running and this does nothing.
void CLogonResetTasks::EndLogon() {
    if (m_pRunning && m_pRunning->GetState() == KAV_TASK_RUNNING)
        m_pRunning->SetCompletedStatus(ERROR_UNIDENTIFIED_ERROR);
}

// For a logon that will not run the restore. It tells the administrator where the data is and
// completes the task with its own error code, so a later EndLogon finds nothing left to do.
void CLogonResetTasks::EndLogonWithoutRestore() {
    if (!m_pRunning || m_pRunning->GetState() != KAV_TASK_RUNNING) return;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S: This logon does not restore the kept folders of a reset profile; the "
                              "user's original data stays under: %s"),
                         "EndLogonWithoutRestore", (LPCWSTR)m_pRunning->GetBackupPath()));
    m_pRunning->SetCompletedStatus(ERROR_CALL_NOT_IMPLEMENTED);
}
