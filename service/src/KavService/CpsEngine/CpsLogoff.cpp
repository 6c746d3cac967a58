// The export of the session's changes at logoff, for the logon's offline changes and during the
// session: the groups whose monitored registry keys, files or folders changed since the logon are
// written to the store, each under its own exclusive lock, and stamped only when their export
// succeeded; the user's LastApply markers follow. Change detection compares every path in the
// helpers' one normalised, profile-relative form and opens keys without ever creating them.
#include "Common/CallSwitches.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsSchema.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsUserData.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryHive.h"

namespace {

CString GroupText(const CCPSCompartment* pGroup) {
    return TEXT("<") + pGroup->GetName() + TEXT("> GUID=<") + pGroup->GetGUID() + TEXT(">");
}

// Compares without regard to case, so a GUID matches however the schema or a state spells it. The
// fill step asks this before it adds, which keeps each group in the list once.
BOOL InArray(const CStringArray& array, const CString& sValue) {
    for (INT_PTR i = 0; i < array.GetSize(); ++i)
        if (array[i].CompareNoCase(sValue) == 0) return TRUE;
    return FALSE;
}

// A group whose export did not happen (it failed, or its lock could not be taken) is marked in the
// user's metadata folder of this machine until an export succeeds: the changes that run carried
// are out of sight of later runs, whose change detection looks at their own session only.
const TCHAR kExportPendingMarker[] = TEXT("ExportPending.Timestamp");

// An empty result means no folder could be worked out for the group. Both users of it then leave
// the mark alone: MarkExportPending writes and deletes nothing, and the fill step does not add the
// group on that ground.
CString ExportPendingFolder(const CpsUserData* pUser, const CCPSCompartment* pGroup) {
    CString sFolder;
    if (CPSAppliedFolderOf(pUser->GetMetadataFolder(), pGroup->GetGUID(), &sFolder) != ERROR_SUCCESS)
        return CString();
    return sFolder;
}

// Sets or removes the mark. A failure here is logged and not returned, so it never alters the
// result of the export it accompanies.
void MarkExportPending(const CpsUserData* pUser, const CCPSCompartment* pGroup, BOOL bPending) {
    const CString sFolder = ExportPendingFolder(pUser, pGroup);
    if (sFolder.IsEmpty()) return;
    const CString sFile = sFolder + TEXT("\\") + kExportPendingMarker;
    // Later runs look at whether the marker exists and not at its time; the current time serves
    // because SetTimeStampFile refuses a zero one. On removal, a missing file or folder simply
    // means the group was not marked, so those two codes are not logged.
    if (bPending) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        if (SetTimeStampFile(sFolder, kExportPendingMarker, now) != ERROR_SUCCESS)
            LogError(TEXT("CCPSSchema::DoLogOff: The group ") + GroupText(pGroup) +
                     TEXT(" could not be marked for the next export: <") + sFile + TEXT(">"));
    } else if (!DeleteFileW(sFile) && GetLastError() != ERROR_FILE_NOT_FOUND &&
               GetLastError() != ERROR_PATH_NOT_FOUND) {
        LogError(TEXT("CCPSSchema::DoLogOff: The mark of an export still to do could not be deleted: <") + sFile +
                 TEXT(">, reason: ") + GetErrorMessageText(GetLastError()));
    }
}

}  // namespace

// Walks the schema's groups and takes those named in changedGroups, so the schema decides the
// order and a GUID it does not know is ignored. One group's failure does not stop the others, and
// the last failure is what the caller gets: if the first group fails with 5, the second succeeds
// and the third fails with 32, the result is 32.
DWORD CCPSSchema::DoLogOff(CpsUserData* pUser, const CStringArray& changedGroups) {
    if (!pUser) return ERROR_INVALID_PARAMETER;
    DWORD rcAll = ERROR_SUCCESS;
    for (POSITION pos = m_lCompartments.GetHeadPosition(); pos;) {
        CCPSCompartment* pGroup = m_lCompartments.GetNext(pos);
        if (!pGroup || !InArray(changedGroups, pGroup->GetGUID())) continue;
        const CString sFolder = pGroup->GetCompartmentFolder(pUser);
        CCPSGroupLock lock;
        // The exclusive lock is held from before the export until after the stamp, so that both
        // happen under one lock. A group that cannot be locked is left through continue, before
        // the Unlock at the end of the loop.
        DWORD rc = lock.Lock(sFolder, pGroup->GetGUID(), kCPSLockExclusive);
        if (rc != ERROR_SUCCESS) {
            LogError(TEXT("CCPSSchema::DoLogoff: The group folder <") + sFolder +
                     TEXT("> could not be locked -> this group will be skipped!"));
            MarkExportPending(pUser, pGroup, TRUE);
            rcAll = rc;
            continue;
        }
        rc = pGroup->DoLogOff(pUser);
        if (rc != ERROR_SUCCESS) {
            // Unstamped, the group is neither imported elsewhere nor taken as exported here.
            LogError(TEXT("CCPSSchema::DoLogoff: Errors occured during export of group <") + pGroup->GetName() +
                     TEXT(">, reason:") + GetErrorMessageText(rc));
            MarkExportPending(pUser, pGroup, TRUE);
            rcAll = rc;
        } else {
            MarkExportPending(pUser, pGroup, FALSE);
            // Taken once the export has finished, and used both as the group's apply time and as
            // the stamp of its store folder. An earlier instant could let files the export itself
            // wrote pass for changes of the user's in a later FileChangesSince.
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            pUser->SetCompartmentLastApplyTime(pGroup, now);
            if (!IsCPSFolderEmpty(sFolder)) {
                FILETIME stamped{};
                // The state receives the time handed back in stamped and not now itself, so what
                // is recorded as applied is what the stamping call reports. A failed stamp is
                // returned as this group's error although its export succeeded.
                rc = CPSStampLastWrite(sFolder, now, &stamped);
                pUser->SetCompartmentAppliedLastWrite(pGroup, stamped);
                if (rc != ERROR_SUCCESS) {
                    LogError(TEXT("CCPSSchema::DoLogOff: Writing the last write timestamp to the group's metadata in "
                                  "the CPS store failed for group ") +
                             GroupText(pGroup) + TEXT(", reason:") + GetErrorMessageText(rc));
                    rcAll = rc;
                }
            }
        }
        // A failed unlock is only logged; the export's result stands.
        if (lock.Unlock() != ERROR_SUCCESS)
            LogError(TEXT("CCPSSchema::DoLogOff: An error occured while trying to unlock the CPS store folder of group <") +
                     sFolder + TEXT(">. The lock file's handle could not be closed!"));
    }
    return rcAll;
}

// Prepares everything the run needs (token, user hive, COM, store and session), runs
// ProcessLogoffCrossPlatform, then flushes the hive, writes the markers and undoes the preparation
// in that order. The caller must hold the store's exclusive lock. The result is that of the run; a
// failed flush or marker write does not change it.
DWORD CpsUserData::ProcessChangedFiles(KavUserStore* pStore, CJitThreadInfo* pJit, DWORD nMode, HKEY hUserKey) {
    if (!IsInitialised()) return ERROR_INTERNAL_ERROR;
    (void)nMode;  // the offline, mid-session and logoff runs are the same run
    CRegistryHive hive;
    CRegKeyHolder key;
    DWORD rc = ERROR_SUCCESS;
    m_sHiveKeyName = m_sSID;
    // An inactive user is a success, decided before the store and session pointers are checked.
    if (!IsActive()) {
        LogInfo(LOG_CLASS_INFORMATION,
                TEXT("CpsUserData::ProcessChangedFiles: Cross Platform processing will not be performed for user"));
        return ERROR_SUCCESS;
    }
    if (!pStore || !pJit) return ERROR_INVALID_PARAMETER;
    if (!pStore->IsLockedExclusively()) return ERROR_INTERNAL_ERROR;
    // A state initialised for the logon's RPC client has no token; the mid-session write-back's
    // thread has no RPC client, so the run impersonates through the session's token.
    if (DWORD rcToken = KeepToken(pJit->GetToken())) return rcToken;
    // A key passed in by the caller is used as it is and stays the caller's: the holder remains
    // empty, so the close at the end does not touch it.
    if (!hUserKey) {
        // During the session (the mid-session write-back) the user's hive is loaded under the SID
        // and cannot be loaded a second time; without a session the file is mounted for the run.
        rc = RegOpenKeyExW(HKEY_USERS, m_sHiveKeyName, 0, KEY_ALL_ACCESS, key.Receive());
        if (rc != ERROR_SUCCESS) {
            hive.Initialize(HKEY_USERS, CPSLogoffMountNameOf(m_sSID), m_sLocalProfile + TEXT("\\NTUSER.DAT"));
            rc = hive.OpenKey(&key);
        }
        if (rc != ERROR_SUCCESS) {
            LogError(TEXT("CpsUserData::ProcessChangedFiles: The user's registry could not be opened: ") +
                     GetErrorMessageText(rc));
            // The real reason is in the log only; callers get the one code for any failure to
            // reach the hive.
            return ERROR_INVALID_HANDLE;
        }
        hUserKey = key.Get();
    }
    // Change detection opens its keys below this member. It is valid only during the run and is
    // cleared before the key behind it is closed.
    m_hUserKey = hUserKey;
    RestoreTLSInfo();
    // Change detection runs without the impersonation, and CPSDoLogoffPostKAV starts it again
    // around the export. The earlier state is remembered so that the thread leaves as it came.
    const BOOL bWasImpersonating = m_impersonator.IsActive();
    if (bWasImpersonating) m_impersonator.ImpersonateClientStop();

    // S_FALSE, for a thread already initialised this way, passes FAILED and still needs the
    // matching CoUninitialize below. A thread that already belongs to the multithreaded apartment
    // fails here, and the run does not take place.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        LogError(Formatted(TEXT("%s: Failed to initialize COM library, error code: %d"),
                           TEXT("CpsUserData::ProcessChangedFiles"), (int)hr));
        // No return here: the code goes on so that the impersonation, the key and a mounted hive
        // are still put back.
        rc = 1;
    } else {
        // Both are set for the length of the run only. Without m_pJit the fill step has no file
        // change list and finds no changed file, folder or wallpaper.
        m_pStore = pStore;
        m_pJit = pJit;
        CTlsUserData* pTls = g_pTlsUserData;
        // The flag belongs to the thread, so its former value is put back after the run instead of
        // being cleared.
        const BOOL bRecorded = pTls && pTls->m_bRecordOwnChanges;
        if (pTls) pTls->m_bRecordOwnChanges = 1;
        CStringArray changedGroups;
        rc = ProcessLogoffCrossPlatform(changedGroups);
        if (pTls) pTls->m_bRecordOwnChanges = bRecorded;
        m_pStore.Reset();
        m_pJit.Reset();
        CoUninitialize();
    }
    // An import's keys reach the hive's file at its lazy flush or its unload, which may come
    // after a kill: the markers that call the groups applied go to disk only after the keys do,
    // or the next logon would take a hive without them as up to date.
    DWORD rcFlush = ERROR_SUCCESS;
    // The flush happens only when apply times have moved. Otherwise rcFlush keeps its 0 and the
    // markers are still written below; only a flush that was tried and failed holds them back.
    if (m_bApplyTimesMoved && (rcFlush = RegFlushKey(hUserKey)) != ERROR_SUCCESS)
        LogError(TEXT("CpsUserData::ProcessChangedFiles: The user's registry could not be flushed, the groups "
                      "applied stay unmarked: ") +
                 GetErrorMessageText(rcFlush));
    // The markers go to the user's metadata folder, hence the impersonation around the write. It
    // is stopped again only if it was not active on entry.
    const BOOL bStarted = m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS;
    if (rcFlush == ERROR_SUCCESS) WriteAppliedTimesToFiles();
    if (bStarted && !bWasImpersonating) m_impersonator.ImpersonateClientStop();
    // The order matters: a hive cannot be unloaded while a key in it is open, so the key is closed
    // first. IsLoaded keeps the unload to a hive mounted by this run and leaves a session's own
    // hive alone.
    m_hUserKey = nullptr;
    key.Close();
    if (hive.IsLoaded()) hive.Unload(kLogFailure, kQuietSuccess, kNoFlush);
    return rc;
}

// Three steps, each needing the one before: the logon time, the list of changed groups, the
// export. A failure in either of the first two ends the run with nothing exported. With
// cross-platform processing switched off the result is success.
DWORD CpsUserData::ProcessLogoffCrossPlatform(CStringArray& changedGroups) {
    if (!IsInitialised()) return ERROR_INTERNAL_ERROR;
    if (!KavConfig::GetInstance().GetCPEnabled()) return ERROR_SUCCESS;
    LogInfo(LOG_CLASS_INFORMATION, TEXT("CpsUserData::ProcessLogoffCrossPlatform: Starting CPS postprocessing..."));
    FILETIME logonTime{};
    HANDLE hFile = INVALID_HANDLE_VALUE;
    // The last-write time of the hive copy made for the logon stands for the logon time. If it is
    // missing the run must stop: with a zero time every key would look newer than the logon and
    // nearly every group would be exported.
    DWORD rc = CreateFileAPIWrapper(CPSLogonHiveCopyOf(m_sLocalProfile), &hFile, FILE_READ_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr, kMissingIsError, kQuietFailure,
                                    kQuietMissing);
    if (rc == ERROR_SUCCESS) {
        // The error is fetched before CloseHandle, which could overwrite it.
        if (!GetFileTime(hFile, nullptr, nullptr, &logonTime)) rc = GetLastError();
        CloseHandle(hFile);
    }
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CpsUserData::ProcessLogoffCrossPlatform: Checking logon timestamp for CPS processing failed:") +
                 GetErrorMessageText(rc));
        return rc;
    }
    rc = CPSFillChangedObjectsCompartmentList(changedGroups, logonTime);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CpsUserData::ProcessLogoffCrossPlatform: CPSFillChangedRegistryKeysCompartmentList failed with:") +
                 GetErrorMessageText(rc));
        return rc;
    }
    rc = CPSDoLogoffPostKAV(changedGroups, TRUE);
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("CpsUserData::ProcessLogoffCrossPlatform: CPSDoLogoffPostKAV failed with:") +
                 GetErrorMessageText(rc));
    return rc;
}

// A group's files count as changed only after this machine last applied the group: what its own
// import (or an export) wrote then is recorded for the write-back but is no change of the user's.
FILETIME CpsUserData::FileChangesSince(const CString& sGroupGUID, const FILETIME& logonTime) const {
    // The result is the later of the logon time and the group's last apply time. With a logon at
    // 08:00 and the group applied at 08:05, a file changed at 08:03 does not count and one changed
    // at 08:10 does. If the group was last applied the day before, or has no state, 08:00 stands.
    FILETIME since = logonTime;
    for (POSITION pos = m_lStates.GetHeadPosition(); pos;) {
        const CpsUserCompartmentState* pState = m_lStates.GetNext(pos);
        if (!pState || !pState->m_pCompartment || pState->m_pCompartment->GetGUID().CompareNoCase(sGroupGUID) != 0)
            continue;
        if (CompareFileTime(&pState->m_lastApplyTime, &since) > 0) since = pState->m_lastApplyTime;
        break;
    }
    return since;
}

// Fills the list in two passes: groups with a changed monitored object, then groups still marked
// from a failed export. A key that cannot be examined counts as unchanged and does not fail the
// call; only a failure to lock the file change list does.
DWORD CpsUserData::CPSFillChangedObjectsCompartmentList(CStringArray& changedGroups, const FILETIME& logonTime) {
    changedGroups.RemoveAll();
    if (!m_pSchema) return ERROR_SUCCESS;
    for (POSITION pos = m_pSchema->m_lMonitoredObjects.GetHeadPosition(); pos;) {
        const CCPSMonitoredObject& object = m_pSchema->m_lMonitoredObjects.GetNext(pos);
        // Export works by whole groups, so one changed object is enough and the group's remaining
        // objects need no check.
        if (InArray(changedGroups, object.m_sCompartmentGUID)) continue;
        BOOL bChanged = FALSE;
        switch (object.m_nType) {
        case CPS_TYPE_REGISTRY_KEY:
        case CPS_TYPE_REGISTRY_VALUE: {
            // Windows keeps a last-write time for a key but not for a single value, so a value is
            // judged by the key that holds it. A change to a neighbouring value, or in a subkey,
            // therefore counts as well.
            CString sKey = object.m_sPath;
            if (object.m_nType == CPS_TYPE_REGISTRY_KEY)
                sKey = object.m_sPath.IsEmpty() ? object.m_sName : object.m_sPath + TEXT("\\") + object.m_sName;
            // An empty path would name the root of the user's hive, where almost any change would
            // count.
            if (sKey.IsEmpty()) break;
            // Must start at 0: the check leaves it untouched when it finds nothing.
            DWORD nChanged = 0;
            if (CPSDidRegistryKeyChangeDuringSession(CPSNormaliseKeyPath(sKey, m_sSID), &logonTime, &nChanged,
                                                     object.m_sCompartmentGUID, object.m_sObjectGUID,
                                                     TRUE) == ERROR_SUCCESS)
                bChanged = nChanged != 0;
            break;
        }
        case CPS_TYPE_FILE:
        case CPS_TYPE_FOLDER:
        case CPS_TYPE_WALLPAPER: {
            CString sTarget = object.m_sPath.IsEmpty() ? object.m_sName : object.m_sPath + TEXT("\\") + object.m_sName;
            // The wallpaper's converted copies live in the user's local application data.
            if (object.m_nType == CPS_TYPE_WALLPAPER && !object.m_sPath.IsEmpty())
                sTarget = m_sLocalProfile + TEXT("\\AppData\\Local\\Varnel\\Kavelin");
            if (!m_pJit) break;
            const FILETIME since = FileChangesSince(object.m_sCompartmentGUID, logonTime);
            // The change list is shared with the session, so it is walked under its lock. The lock
            // is released before the result is logged.
            CSingleLock lock(&m_pJit->m_csFSChanges);
            if (!lock.Lock()) return ERROR_LOCK_FAILED;
            for (POSITION c = m_pJit->m_oFSChanges.GetHeadPosition(); c && !bChanged;) {
                const CPtr<CFSChange>& change = m_pJit->m_oFSChanges.GetNext(c);
                // A change at exactly the reference time does not count, only a later one.
                if (!change || CompareFileTime(&since, &change->m_time) >= 0) continue;
                // Both ends of a move matter. Moving a file out of a monitored folder leaves only
                // the old path below the target, moving one in only the new path. An excluded path
                // just passes on to the other one, which may still count.
                for (const CString* pPath : {&change->m_sNewPath, &change->m_sOldPath}) {
                    if (pPath->IsEmpty() || !CPSIsChangeAtOrBelowTarget(*pPath, sTarget)) continue;
                    // Exclusions apply to folder objects only. A file or wallpaper that the
                    // definition names itself counts even when an exclusion covers it.
                    if (object.m_nType == CPS_TYPE_FOLDER &&
                        CPSIsChangedPathExcluded(*pPath, change->m_bIsDirectory == 1,
                                                 &m_pSchema->m_lFolderExclusions, &m_pSchema->m_lFileExclusions, 1))
                        continue;
                    bChanged = TRUE;
                    break;
                }
            }
            lock.Unlock();
            if (bChanged && object.m_nType == CPS_TYPE_FILE)
                LogInfo(LOG_CLASS_LOGOFF, TEXT("CPSFillChangedObjectsCompartmentList: File <") + sTarget +
                                              TEXT("> was changed during the session."));
            else if (bChanged && object.m_nType == CPS_TYPE_FOLDER)
                LogInfo(LOG_CLASS_LOGOFF, TEXT("CPSFillChangedObjectsCompartmentList: File or folder in CPS folder <") +
                                              sTarget + TEXT("> was changed during the session."));
            break;
        }
        default:
            break;
        }
        if (bChanged) changedGroups.Add(object.m_sCompartmentGUID);
    }
    // The second pass goes over the groups themselves, so a marked group is found even when none
    // of its objects changed in this session. The mark goes once an export succeeds, and until
    // then each run adds the group again.
    for (POSITION pos = m_pSchema->m_lCompartments.GetHeadPosition(); pos;) {
        const CCPSCompartment* pGroup = m_pSchema->m_lCompartments.GetNext(pos);
        if (!pGroup || InArray(changedGroups, pGroup->GetGUID())) continue;
        const CString sFolder = ExportPendingFolder(this, pGroup);
        if (sFolder.IsEmpty() || !IsFileExistent(sFolder + TEXT("\\") + kExportPendingMarker, nullptr)) continue;
        LogInfo(LOG_CLASS_LOGOFF, TEXT("CPSFillChangedObjectsCompartmentList: The group ") + GroupText(pGroup) +
                                      TEXT(" was not exported by an earlier run and is exported now."));
        changedGroups.Add(pGroup->GetGUID());
    }
    return ERROR_SUCCESS;
}

// Searches the key and its subkeys depth first and stops at the first change. The answer is in
// *pnChanged, which the caller sets to 0 beforehand; the return code tells only whether the key
// could be opened. bTopLevel is TRUE for the monitored key itself and FALSE in the recursion.
DWORD CpsUserData::CPSDidRegistryKeyChangeDuringSession(const CString& sKey, const FILETIME* pLogonTime,
                                                        DWORD* pnChanged, const CString& sGroupGUID,
                                                        const CString& sObjectGUID, BOOL bTopLevel) {
    if (!pnChanged || !pLogonTime) {
        LogError(TEXT("CPSDidRegistryKeyChangeDuringSession: Parameter is missing."));
        return ERROR_INVALID_PARAMETER;
    }
    HKEY hKey = nullptr;
    DWORD rc = CPSOpenKeyNoCreate(m_hUserKey, sKey, &hKey);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        // A subkey that is gone needs no answer here: deleting it moved the last-write time of its
        // parent, where the change shows.
        if (!bTopLevel) return ERROR_SUCCESS;
        CCPSLogonIniFile file(m_sLocalProfile);
        // Only a missing entry, or a missing file, makes the absent key count as deleted during
        // the session. An entry found for the object means no change, and any other failure is
        // logged and also leaves the answer unchanged.
        rc = file.Lookup(sGroupGUID, sObjectGUID);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) {
            LogInfo(LOG_CLASS_LOGOFF, TEXT("CPSDidRegistryKeyChangeDuringSession: Key <") + sKey +
                                          TEXT("> was deleted during the session. Logon time=<") +
                                          FormatFileTime(pLogonTime) + TEXT(">"));
            *pnChanged = 1;
        } else if (rc != ERROR_SUCCESS) {
            LogError(TEXT("CPSDidRegistryKeyChangeDuringSession: ReadINIValue of key <") + sObjectGUID +
                     TEXT("> in section <") + sGroupGUID + TEXT("> in file <") + file.GetPath() +
                     TEXT("> failed with: ") + GetErrorMessageText(rc));
        }
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CPSDidRegistryKeyChangeDuringSession: RegOpenKeyEx of source key <") + sKey +
                 TEXT("> failed with: ") + GetErrorMessageText(rc));
        return rc;
    }
    FILETIME keyTime{};
    rc = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &keyTime);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CPSDidRegistryKeyChangeDuringSession: RegQueryInfoKey of source key <") + sKey +
                 TEXT("> failed with: ") + GetErrorMessageText(rc));
        RegCloseKey(hKey);
        // Without a time the key cannot be judged. It counts as unchanged and its subkeys are not
        // searched, while the search of its siblings goes on.
        return ERROR_SUCCESS;
    }
    // Only a key written after the logon is changed; an equal time goes to the subkey search
    // below.
    if (CompareFileTime(pLogonTime, &keyTime) < 0) {
        const CString sTimes = TEXT(". Logon time=<") + FormatFileTime(pLogonTime) + TEXT(">, key change time=<") +
                               FormatFileTime(&keyTime) + TEXT(">");
        // An excluded key ends the search of its branch, and nothing is missed by that: whatever
        // lies below an excluded key is excluded too. The call itself logs nothing, as the line
        // below does so with the times.
        if (m_pSchema && CPSIsRegistryKeyExcluded(sKey, &m_pSchema->m_lRegistryKeyExclusions, 0)) {
            LogInfo(LOG_CLASS_LOGOFF, TEXT("CPSDidRegistryKeyChangeDuringSession: Key <") + sKey +
                                          TEXT("> was changed during the session, but is excluded") + sTimes);
            *pnChanged = 0;
        } else {
            LogInfo(LOG_CLASS_LOGOFF, TEXT("CPSDidRegistryKeyChangeDuringSession: Key <") + sKey +
                                          TEXT("> was changed during the session") + sTimes);
            *pnChanged = 1;
        }
    } else {
        // A key's time does not move when a value deeper down changes, so an older key says
        // nothing about its subkeys. If Software\A is older than the logon but Software\A\B was
        // written after it, only this descent finds the change. Key names have at most 255
        // characters, so the buffer holds any of them with its terminator.
        WCHAR szName[257];
        for (DWORD i = 0;; ++i) {
            // Reset in each round, because RegEnumKeyExW replaces the buffer size with the length
            // of the name it returned.
            DWORD nName = 257;
            rc = RegEnumKeyExW(hKey, i, szName, &nName, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) {
                LogError(TEXT("CPSDidRegistryKeyChangeDuringSession: RegEnumKeyEx of key <") + sKey +
                         TEXT("> failed with: ") + GetErrorMessageText(rc));
                break;
            }
            // A subkey that fails to open does not end the loop; the next one is tried. This key
            // stays open meanwhile, so the search holds one handle for each level.
            if (CPSDidRegistryKeyChangeDuringSession(sKey + TEXT("\\") + szName, pLogonTime, pnChanged, sGroupGUID,
                                                     sObjectGUID, FALSE) == ERROR_SUCCESS &&
                *pnChanged == 1)
                break;
        }
    }
    RegCloseKey(hKey);
    return ERROR_SUCCESS;
}

// Runs the export under the user's impersonation. One that is already active is used and left
// running; only one started here is stopped here. With no changed group the call succeeds without
// impersonating at all.
DWORD CpsUserData::CPSDoLogoffPostKAV(const CStringArray& changedGroups, BOOL bLogErrors) {
    if (!IsInitialised()) return ERROR_INTERNAL_ERROR;
    if (changedGroups.GetSize() == 0 || !m_pSchema) return ERROR_SUCCESS;
    const BOOL bStarted = !m_impersonator.IsActive();
    DWORD rc = bStarted ? m_impersonator.ImpersonateClientStart() : ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    rc = m_pSchema->DoLogOff(this, changedGroups);
    if (rc != ERROR_SUCCESS && bLogErrors)
        LogError(TEXT("CPSDoLogoffPostKAV: DoLogoff failed with: ") + GetErrorMessageText(rc));
    if (bStarted) m_impersonator.ImpersonateClientStop();
    return rc;
}

// Brings the apply times held in memory to the marker files. The caller flushes the hive first,
// since these markers tell the next logon that the keys are there.
void CpsUserData::WriteAppliedTimesToFiles() {
    // The flag decides only whether a flush must come first. The loop does not look at it, so
    // clearing it here keeps no state from being written.
    m_bApplyTimesMoved = FALSE;
    for (POSITION pos = m_lStates.GetHeadPosition(); pos;) {
        CpsUserCompartmentState* pState = m_lStates.GetNext(pos);
        // A zero time means the group was never applied, and no marker may carry it.
        if (!pState || !pState->m_pCompartment || IsZero(pState->m_lastApplyTime)) continue;
        const CString& sGUID = pState->m_pCompartment->GetGUID();
        // The LastApply time first: stopped between the two, the applied LastWrite time left as
        // it was differs from the store's, and the next logon imports again.
        if (CPSWriteAppliedTime(m_sMetadataFolder, sGUID, pState->m_lastApplyTime) != ERROR_SUCCESS ||
            !pState->m_bAppliedLastWriteSet)
            continue;
        // The flag falls only after a successful write, so a later call tries a failed one again.
        if (CPSWriteAppliedLastWrite(m_sMetadataFolder, sGUID, pState->m_appliedLastWrite) == ERROR_SUCCESS)
            pState->m_bAppliedLastWriteSet = FALSE;
    }
}
