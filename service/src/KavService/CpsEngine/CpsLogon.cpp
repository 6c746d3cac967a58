// The logon import: first use of emptied groups, the import of the groups whose store data is
// newer than what the user last applied, and the logon INI file of the registry keys missing at
// logon. Each group runs under its own lock; the steps' results reach the caller, and the logon
// time stamp is written only after an import that succeeded.
#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsSchema.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsUserData.h"

namespace {

CString GroupText(const CCPSCompartment* pGroup) {
    return TEXT("<") + pGroup->GetName() + TEXT("> GUID=<") + pGroup->GetGUID() + TEXT(">");
}

FILETIME Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

}  // namespace

DWORD CCPSSchema::HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder) {
    if (!pUser || sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    DWORD rcAll = ERROR_SUCCESS;
    // A user's first run here has no metadata folder: no group was applied, and one look at the
    // folder answers for every group's marker.
    const BOOL bMetadata = IsDirectoryExistent(pUser->GetMetadataFolder(), nullptr);
    for (POSITION pos = m_lCompartments.GetHeadPosition(); pos;) {
        CCPSCompartment* pGroup = m_lCompartments.GetNext(pos);
        if (!pGroup) continue;
        CString sApplied;
        const BOOL bAppliedBefore =
            CPSAppliedFolderOf(pUser->GetMetadataFolder(), pGroup->GetGUID(), &sApplied) == ERROR_SUCCESS &&
            bMetadata && IsFileExistent(sApplied + TEXT("\\") + CPS_LASTAPPLY_MARKER, nullptr);
        if (bAppliedBefore) pUser->SetCompartmentNeverApplied(pGroup, 0);
        if (LogClassEnabled(LOG_CLASS_INFORMATION))
            LogInfo(LOG_CLASS_INFORMATION, TEXT("CCPSSchema::HandleEmptyCPSStore: The group ") + GroupText(pGroup) +
                                               (bAppliedBefore ? TEXT(" has been applied before.")
                                                               : TEXT(" has not been applied before.")));
        const CString sFolder = pGroup->GetCompartmentFolder(pUser);
        // The handling acts only on a group applied before whose folder is empty, and looks
        // again under the lock. A group that cannot need it takes no lock: an exclusive one
        // would wait on every other machine's import of the group, for nothing.
        if (pUser->GetCompartmentNeverApplied(pGroup) == 1 || !IsCPSFolderEmpty(sFolder)) continue;
        CCPSGroupLock lock;
        DWORD rc = lock.Lock(sFolder, pGroup->GetGUID(), kCPSLockExclusive);
        if (rc != ERROR_SUCCESS) {
            rcAll = rc;
            continue;
        }
        BOOL bHandled = FALSE;
        rc = pGroup->HandleEmptyCPSStore(pUser, sDefaultProfileFolder, &bHandled);
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("CCPSSchema::HandleEmptyCPSStore: An error occured in HandleEmptyCPSStore for the group ") +
                     GroupText(pGroup) + TEXT(": ") + GetErrorMessageText(rc));
        if (bHandled && rc != ERROR_SUCCESS) {
            // The next logon treats the group as never applied.
            for (const CString& sDelete : {sFolder, sApplied}) {
                if (sDelete.IsEmpty()) continue;
                rc = DeleteDirectory(sDelete, kMissingIsSuccess, kWholeFolder, kQuietFailure, kQuietSuccess, kLiveHiveToo);
                if (rc != ERROR_SUCCESS)
                    LogError(TEXT("CCPSSchema::HandleEmptyCPSStore: DeleteDirectory failed while trying to delete the "
                                  "directory <") +
                             sDelete + TEXT("> for group ") + GroupText(pGroup) + TEXT(", reason: ") +
                             GetErrorMessageText(rc));
            }
            if (rc == ERROR_SUCCESS) rc = 1;
        } else if (bHandled) {
            const FILETIME now = Now();
            pUser->SetCompartmentLastApplyTime(pGroup, now);
            if (!IsCPSFolderEmpty(sFolder)) {
                FILETIME stamped{};
                rc = CPSStampLastWrite(sFolder, now, &stamped);
                pUser->SetCompartmentAppliedLastWrite(pGroup, stamped);
                if (rc != ERROR_SUCCESS)
                    LogError(TEXT("CCPSSchema::HandleEmptyCPSStore: Writing the last write timestamp to the group's "
                                  "metadata in the CPS Store failed for group ") +
                             GroupText(pGroup) + TEXT(", reason:") + GetErrorMessageText(rc));
            }
        }
        if (lock.Unlock() != ERROR_SUCCESS) {
            LogError(TEXT("CCPSSchema::HandleEmptyCPSStore: An error occured while trying to unlock the CPS store "
                          "folder of group <") +
                     sFolder + TEXT(">. The lock file's handle could not be closed!"));
            rc = 1;
        }
        if (rc != ERROR_SUCCESS) rcAll = rc;
    }
    return rcAll;
}

DWORD CCPSSchema::DoLogon(CpsUserData* pUser) {
    if (!pUser) return ERROR_INVALID_PARAMETER;
    DWORD rcAll = ERROR_SUCCESS;
    for (POSITION pos = m_lCompartments.GetHeadPosition(); pos;) {
        CCPSCompartment* pGroup = m_lCompartments.GetNext(pos);
        if (!pGroup) continue;
        const CString sFolder = pGroup->GetCompartmentFolder(pUser);
        pUser->SetCompartmentProcessingRequired(pGroup, 1);
        // Up to date is decided on the marker alone, before any lock: a marker is replaced whole,
        // so it reads as before or after another machine's export, as if this logon came before
        // or after it. A lock would only wait for that export to end, and cost a lock file.
        // The marker's time as read here is recorded after a successful import as the one applied.
        // The data imported under the lock is this marker's or a later export's: a later one
        // differs from the time recorded, so the next logon imports once more, never too little.
        FILETIME lastWrite{};
        const FILETIME* pApplied = pUser->GetCompartmentLastApplyTime(pGroup);
        const FILETIME* pAppliedLastWrite = pUser->GetCompartmentAppliedLastWrite(pGroup);
        if (pApplied && !IsZero(*pApplied)) {
            pUser->SetCompartmentNeverApplied(pGroup, 0);
            if (!CPSGroupNeedsImport(*pApplied, pAppliedLastWrite ? *pAppliedLastWrite : FILETIME{}, sFolder,
                                     &lastWrite)) {
                pUser->SetCompartmentProcessingRequired(pGroup, 0);
                if (!pGroup->GetHoldsDelete()) {
                    if (LogClassEnabled(LOG_CLASS_INFORMATION))
                        LogInfo(LOG_CLASS_INFORMATION, TEXT("CCPSSchema::DoLogon: Group <") + pGroup->GetName() +
                                                           TEXT("> GUID=") + pGroup->GetGUID() +
                                                           TEXT("> is up-to-date and will not be imported."));
                    continue;
                }
            }
        }
        // The listing that chooses a new group's lock also serves the check after the import: a
        // LastWrite marker once seen is still there then, as a marker is only replaced whole or
        // removed with its folder, and either way the check would find nothing to stamp.
        BOOL bMarkerSeen = FALSE;
        const BOOL bShared = !(pUser->GetCompartmentNeverApplied(pGroup) &&
                               IsCPSFolderEmpty(sFolder, &bMarkerSeen, &lastWrite));
        CCPSGroupLock lock;
        DWORD rc = lock.Lock(sFolder, pGroup->GetGUID(), bShared);
        if (rc != ERROR_SUCCESS) {
            rcAll = rc;  // logged by the lock; the other groups run
            continue;
        }
        // Lines built only when kept: an import writes several per group, most logons none.
        const bool bLogInfo = LogClassEnabled(LOG_CLASS_INFORMATION);
        if (bLogInfo)
            LogInfo(LOG_CLASS_INFORMATION,
                    TEXT("CCPSSchema::DoLogon: Starting to process group ") + GroupText(pGroup) + TEXT("..."));
        pUser->SetCompartmentDataWritten(pGroup, 0);
        rc = pGroup->DoLogon(pUser);
        if (rc == ERROR_SUCCESS && pUser->GetCompartmentProcessingRequired(pGroup))
            pUser->SetCompartmentAppliedLastWrite(pGroup, lastWrite);
        if (rc != ERROR_SUCCESS) {
            rcAll = rc;
            LogError(TEXT("CCPSSchema::DoLogon: Errors occured during import of group ") + GroupText(pGroup) +
                     TEXT(", reason:") + GetErrorMessageText(rc));
        } else if (pUser->GetCompartmentDataWritten(pGroup)) {
            if (bLogInfo)
                LogInfo(LOG_CLASS_INFORMATION, TEXT("CCPSSchema::DoLogon: Group <") + pGroup->GetName() +
                                                   TEXT(">, GUID=<") + pGroup->GetGUID() +
                                                   TEXT("> successfully imported."));
            const FILETIME now = Now();
            pUser->SetCompartmentLastApplyTime(pGroup, now);
            BOOL bMarker = bMarkerSeen;
            if (!bMarker && !IsCPSFolderEmpty(sFolder, &bMarker) && !bMarker) {
                FILETIME stamped{};
                rc = CPSStampLastWrite(sFolder, now, &stamped);
                pUser->SetCompartmentAppliedLastWrite(pGroup, stamped);
                if (rc != ERROR_SUCCESS)
                    LogError(TEXT("CCPSSchema::DoLogon: Call to SetTimeStampFile in path <") + sFolder +
                             TEXT("> failed:") + GetErrorMessageText(rc));
            }
        } else if (bLogInfo) {
            LogInfo(LOG_CLASS_INFORMATION, TEXT("CCPSSchema::DoLogon: Group ") + GroupText(pGroup) +
                                               TEXT(" successfully processed, no data was written."));
        }
        if (lock.Unlock() != ERROR_SUCCESS)
            LogError(TEXT("CCPSSchema::DoLogon: An error occured while trying to unlock the CPS store folder of "
                          "group <") +
                     sFolder + TEXT(">. The lock file's handle could not be closed!"));
    }
    return rcAll;
}

DWORD CpsUserData::Logon(HKEY hUserKey) {
    if (!IsInitialised()) return ERROR_INTERNAL_ERROR;
    if (!IsActive()) return ERROR_SUCCESS;
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        LogError(Formatted(TEXT("%s: Failed to initialize COM library, error code: %d"), TEXT("CpsUserData::Logon"),
                           (int)hr));
        return 1;
    }
    RestoreTLSInfo();
    // The files the import writes are the user's profile too: recorded, the session's write-back
    // takes them to the store like the user's own changes. The logoff's change detection passes
    // them over (they are no newer than the group's LastApply time).
    CTlsUserData* pTls = g_pTlsUserData;
    const BOOL bRecorded = pTls && pTls->m_bRecordOwnChanges;
    if (pTls) pTls->m_bRecordOwnChanges = 1;
    const DWORD rc = ProcessLogonCrossPlatform(hUserKey);
    if (pTls) pTls->m_bRecordOwnChanges = bRecorded;
    CoUninitialize();
    return rc;
}

DWORD CpsUserData::ProcessLogonCrossPlatform(HKEY hUserKey) {
    if (!IsInitialised()) return ERROR_INTERNAL_ERROR;
    if (!KavConfig::GetInstance().GetCPEnabled()) return ERROR_SUCCESS;
    if (!hUserKey) return ERROR_INVALID_PARAMETER;
    m_hUserKey = hUserKey;
    LogInfo(LOG_CLASS_INFORMATION, TEXT("CpsUserData::ProcessLogonCrossPlatform: Starting CPS processing..."));
    DWORD rc = CPSDoLogon(TRUE, TRUE);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CpsUserData::ProcessLogonCrossPlatform: CPSDoLogon failed. Aborting!"));
    } else if ((rc = CPSWriteLogonTimestamp(hUserKey, nullptr)) != ERROR_SUCCESS) {
        LogError(TEXT("CpsUserData::ProcessLogonCrossPlatform: SetTimestampRegistryKey failed. Aborting!"));
    }
    m_hUserKey = nullptr;
    return rc;
}

DWORD CpsUserData::CPSDoLogon(BOOL bLogErrors, BOOL bLogSuccess) {
    if (!IsInitialised()) return ERROR_INTERNAL_ERROR;
    if (!m_pSchema) return ERROR_FILE_NOT_FOUND;
    const BOOL bStarted = !m_impersonator.IsActive();
    DWORD rc = bStarted ? m_impersonator.ImpersonateClientStart() : ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    CString sDefault;
    if (!KavConfig::GetInstance().GetTemplateProfilePath().IsEmpty())
        sDefault = GetTemplateStorePath(g_pTlsUserData);
    else
        rc = GetDefaultUserProfileDirectoryAPIWrapper(&sDefault, bLogErrors, bLogSuccess);
    if (rc == ERROR_SUCCESS) {
        if (!IsDirectoryExistent(m_sFolder, nullptr))
            CreateDirectoryTreeWithAttributes(m_sFolder, CString(), TRUE, TRUE, nullptr);
        const DWORD rcFirstUse = m_pSchema->HandleEmptyCPSStore(this, sDefault);
        if (rcFirstUse != ERROR_SUCCESS && bLogErrors)
            LogError(TEXT("CPSDoLogon: HandleEmptyCPSStore failed with: ") + GetErrorMessageText(rcFirstUse));
        // A group whose first use failed counts as never applied; the others import all the same.
        const DWORD rcImport = m_pSchema->DoLogon(this);
        if (rcImport != ERROR_SUCCESS && bLogErrors)
            LogError(TEXT("CPSDoLogon: DoLogon failed with: ") + GetErrorMessageText(rcImport));
        const DWORD rcIni = CPSCheckExistenceOfVirtualizedObjects();
        if (rcIni != ERROR_SUCCESS && bLogErrors)
            LogError(TEXT("CPSDoLogon: CPSCheckExistenceOfVirtualizedObjects failed with: ") +
                     GetErrorMessageText(rcIni));
        rc = rcImport ? rcImport : rcFirstUse ? rcFirstUse : rcIni;
    }
    if (bStarted) m_impersonator.ImpersonateClientStop();
    return rc;
}

DWORD CpsUserData::CPSCheckExistenceOfVirtualizedObjects() {
    if (!m_pSchema) return ERROR_SUCCESS;
    CCPSLogonIniFile file(m_sLocalProfile);
    DWORD rc = file.Delete();
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CPSCheckExistenceOfVirtualizedObjects: Failed to delete CPS logon file <") + file.GetPath() +
                 TEXT(">, reason: ") + GetErrorMessageText(rc));
        return rc;
    }
    for (POSITION pos = m_pSchema->m_lMonitoredObjects.GetHeadPosition(); pos;) {
        const CCPSMonitoredObject& object = m_pSchema->m_lMonitoredObjects.GetNext(pos);
        CString sKey;
        if (object.m_nType == CPS_TYPE_REGISTRY_KEY)
            sKey = object.m_sPath.IsEmpty() ? object.m_sName : object.m_sPath + TEXT("\\") + object.m_sName;
        else if (object.m_nType == CPS_TYPE_REGISTRY_VALUE && !object.m_sPath.IsEmpty())
            sKey = object.m_sPath;
        else
            continue;
        HKEY hKey = nullptr;
        if (CPSOpenKeyNoCreate(m_hUserKey, CPSNormaliseKeyPath(sKey, m_sSID), &hKey) == ERROR_SUCCESS) {
            RegCloseKey(hKey);
            continue;
        }
        file.AddEntry(object.m_sCompartmentGUID, object.m_sObjectGUID);
    }
    return file.Save();
}
