// The registry change list of a streamed user: the registry monitor's records merged into one
// entry per key, and the key-by-key write-back of the listed keys into a copy of the store's hive.
// An entry leaves the list only once a write-back that held it has reached the store.
#include <new>

#include "Common/ErrorText.h"
#include "Common/FileTimes.h"
#include "Common/Log.h"
#include "Configuration/PathExclusion.h"
#include "SessionState/JitThreadInfo.h"
#include "UserStore/RegistryHive.h"
#include "UserStore/RegistryMerge.h"

namespace {

constexpr WCHAR kMountPrefix[] = TEXT("kav_");
constexpr WCHAR kNetworkSuffix[] = TEXT("_midsync");
constexpr WCHAR kLogoffSuffix[] = TEXT("_logoff");
constexpr int kLogoffHiveTries = 10;
constexpr DWORD kLogoffHiveRetryMs = 500;
// Registry key names hold at most 255 characters; one more for the terminator.
constexpr DWORD kKeyNameChars = 256;

using RegChangeList = CList<CPtr<CRegChange>>;

bool SamePath(const CString& a, const CString& b) {
    return a.CompareNoCase(b) == 0;
}

// Whether the key (relative to the hive's top) is written back at all.
bool IsRegistryKeyProcessed(const CString& sKeyPath) {
    if (IsInRegistryExclusionList(sKeyPath) != 0) return false;
    return IsRegistryInclusionListEmpty() || IsInRegistryInclusionList(sKeyPath);
}

CString ChangeWords(DWORD nChange) {
    CString sWords;
    if (nChange & REG_CHANGE_RENAMED) sWords += TEXT("RENAME ");
    if (nChange & REG_CHANGE_CREATED) sWords += TEXT("CREATE ");
    if (nChange & REG_CHANGE_DELETED) sWords += TEXT("DELETE ");
    if (nChange & REG_CHANGE_CHANGED) sWords += TEXT("CHANGE ");
    return sWords;
}

// An existing entry's line names only what it merged as a delete or a change.
CString ExistingEntryWords(DWORD nChange) {
    CString sWords;
    if (nChange & REG_CHANGE_DELETED) sWords += TEXT("DELETE ");
    if (nChange & (REG_CHANGE_CHANGED | REG_CHANGE_CREATED)) sWords += TEXT("CHANGE ");
    return sWords;
}

// A new entry at the list's end; false when memory ran out.
bool Append(RegChangeList& list, DWORD nObjectId, DWORD nChange, const CString& sPath,
            const CString& sNewPath) {
    CRegChange* pEntry = new (std::nothrow) CRegChange(nObjectId, nChange, sPath, sNewPath);
    if (!pEntry) return false;
    list.AddTail(CPtr<CRegChange>(pEntry));
    return true;
}

// A record merged into an entry that a running write-back holds: the write-back may already
// have read the key before this change, so the entry must outlive that write-back.
void NoteMerged(CRegChange* pEntry) {
    if (pEntry->m_bInWriteBack) pEntry->m_bMergedSinceTaken = TRUE;
}

void MarkTaken(CRegChange* pEntry) {
    pEntry->m_bInWriteBack = TRUE;
    pEntry->m_bMergedSinceTaken = FALSE;
    pEntry->m_sTakenPath = pEntry->m_sOldPath;
}

}  // namespace

void CJitThreadInfo::AddRegChange(DWORD nObjectId, DWORD nChange, const CString& sPath,
                                  const CString& sNewPath) {
    static constexpr char kFn[] = "CJitThreadInfo::AddRegChange";
    CSingleLock lock(&m_csRegChanges);
    if (!lock.Lock()) {
        RegChangeLost(sPath);
        return;
    }
    for (POSITION pos = m_oRegSubKeys.GetHeadPosition(); pos;) {
        POSITION at = pos;
        CRegChange* pSub = m_oRegSubKeys.GetNext(pos);
        if (!SamePath(pSub->m_sOldPath, sPath)) continue;
        DWORD nBits = pSub->m_nChange;
        // The write-back under way may store the key: it no longer counts as made in this session.
        if (pSub->m_bInWriteBack) nBits &= ~REG_CHANGE_CREATED;
        nChange |= nBits;
        m_oRegSubKeys.RemoveAt(at);
    }

    CRegChange* pEntry = nullptr;
    for (POSITION pos = m_oRegChanges.GetHeadPosition(); pos && !pEntry;) {
        CRegChange* p = m_oRegChanges.GetNext(pos);
        if (SamePath(p->m_sOldPath, sPath)) pEntry = p;
    }

    if (pEntry) {
        CPtr<CRegChange> hold(pEntry);
        NoteMerged(pEntry);
        if (nChange & REG_CHANGE_RENAMED) {
            if (sNewPath.IsEmpty()) {
                LogError(TEXT("Invalid rename operation: target is empty! src = ") + sPath);
                RegChangeLost(sPath);  // the key is somewhere the list cannot name
                return;
            }
            if (pEntry->m_nChange & REG_CHANGE_RENAMED) {
                if (!Append(m_oRegChanges, nObjectId, REG_CHANGE_CREATED, sNewPath, sNewPath))
                    RegChangeLost(sNewPath);
            } else {
                pEntry->m_nChange |= REG_CHANGE_RENAMED;
                pEntry->m_sNewPath = sNewPath;
            }
            RenameRegSubObjects(nObjectId, sPath, sNewPath, m_oRegChanges);
            RenameRegSubObjects(nObjectId, sPath, sNewPath, m_oRegSubKeys);
            AddRegObjectsRecursivly(sNewPath);
            UpdateRenameTargetObject(sNewPath);
        }
        if (nChange & REG_CHANGE_DELETED) {
            // A key made in this session and gone again leaves nothing to write, unless a write-back
            // that holds it may already be storing it.
            if ((pEntry->m_nChange & REG_CHANGE_CREATED) && !pEntry->m_bInWriteBack) {
                if (POSITION at = m_oRegChanges.Find(hold)) m_oRegChanges.RemoveAt(at);
                lock.Unlock();
                LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                        Formatted(TEXT("%S: Got a delete event for an object which was created in the "
                                       "session. Path= %s"),
                                  kFn, static_cast<LPCWSTR>(sPath)));
                return;
            }
            if (pEntry->m_sOldPath.IsEmpty()) pEntry->m_sOldPath = sPath;
            pEntry->m_nChange = REG_CHANGE_DELETED;
        }
        if (nChange & (REG_CHANGE_CHANGED | REG_CHANGE_CREATED)) {
            if (pEntry->m_sOldPath.IsEmpty()) pEntry->m_sOldPath = sPath;
            if (pEntry->m_nChange & REG_CHANGE_DELETED) pEntry->m_nChange = REG_CHANGE_CHANGED;
            if ((pEntry->m_nChange & REG_CHANGE_RENAMED) && (nChange & REG_CHANGE_CREATED)) {
                // A key of the renamed key's old name was made again: the entry follows the renamed
                // key, a new one takes the old name.
                pEntry->m_nChange = REG_CHANGE_CREATED;
                pEntry->m_sOldPath = pEntry->m_sNewPath;
                if (!Append(m_oRegChanges, nObjectId, nChange, sPath, sPath)) RegChangeLost(sPath);
            } else {
                pEntry->m_nChange |= REG_CHANGE_CHANGED;
            }
        }
        const CString sLine = Formatted(TEXT("%S: Got a Reg change for an existing object.ObjectID =%lu, "
                                             "poRegChange->m_sOldPath=%s, Change=%s"),
                                        kFn, nObjectId, static_cast<LPCWSTR>(pEntry->m_sOldPath),
                                        static_cast<LPCWSTR>(ExistingEntryWords(nChange)));
        lock.Unlock();
        LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION, sLine);
        ChangeNotify(JIT_NOTIFY_REG_CHANGE);
        return;
    }

    DWORD nBits = 0;
    if (nChange & REG_CHANGE_RENAMED) {
        if (sNewPath.IsEmpty()) {
            LogError(TEXT("Invalid rename operation: target is empty! src = ") + sPath);
            RegChangeLost(sPath);
            return;
        }
        nBits |= REG_CHANGE_RENAMED;
        RenameRegSubObjects(nObjectId, sPath, sNewPath, m_oRegChanges);
        RenameRegSubObjects(nObjectId, sPath, sNewPath, m_oRegSubKeys);
        AddRegObjectsRecursivly(sNewPath);
        UpdateRenameTargetObject(sNewPath);
    }
    if (nChange & REG_CHANGE_CREATED) nBits |= REG_CHANGE_CREATED;
    if (nChange & REG_CHANGE_DELETED) {
        if (nChange & REG_CHANGE_CREATED) return;
        nBits |= REG_CHANGE_DELETED;
    }
    if (nChange & REG_CHANGE_CHANGED) nBits |= REG_CHANGE_CHANGED;
    if (!Append(m_oRegChanges, nObjectId, nBits, sPath, sNewPath)) {
        RegChangeLost(sPath);
        return;
    }
    lock.Unlock();
    LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
            Formatted(TEXT("%S: Added a Reg change.ObjectID =%lu, poRegChange->m_sOldPath=%s, Change=%s"),
                      kFn, nObjectId, static_cast<LPCWSTR>(sPath), static_cast<LPCWSTR>(ChangeWords(nBits))));
    ChangeNotify(JIT_NOTIFY_REG_CHANGE);
}

// The list no longer holds every change of the session: from now on the write-back compares whole
// hives, which finds the change that could not be listed.
void CJitThreadInfo::RegChangeLost(const CString& sPath) {
    LogError(Formatted(TEXT("%S: The change of <%s> could not be listed; the registry is written back by "
                            "comparing the whole hive from now on."),
                       "CJitThreadInfo::AddRegChange", static_cast<LPCWSTR>(sPath)));
    SetRegistryMonitorRunning(FALSE);
}

void CJitThreadInfo::RenameRegSubObjects(DWORD /*nObjectId*/, const CString& sOldPath,
                                         const CString& sNewPath, CList<CPtr<CRegChange>>& oList) {
    const CString sPrefix = sOldPath + TEXT("\\");
    auto below = [&](const CString& sPath) {
        return sPath.GetLength() > sPrefix.GetLength() && SamePath(sPath.Left(sPrefix.GetLength()), sPrefix);
    };
    for (POSITION pos = oList.GetHeadPosition(); pos;) {
        CRegChange* pEntry = oList.GetNext(pos);
        if (SamePath(pEntry->m_sOldPath, sOldPath)) continue;
        const CString sBefore = pEntry->m_sOldPath;
        if (below(pEntry->m_sOldPath))
            pEntry->m_sOldPath = sNewPath + pEntry->m_sOldPath.Mid(sOldPath.GetLength());
        if (below(pEntry->m_sNewPath))
            pEntry->m_sNewPath = sNewPath + pEntry->m_sNewPath.Mid(sOldPath.GetLength());
        if (pEntry->m_sOldPath == sBefore) continue;
        NoteMerged(pEntry);
        LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                TEXT("RenameRegSubObjects: Renamed an existing list entry (probably due to a registry key "
                     "rename). Pre-Rename: <") +
                    sBefore + TEXT("> Post-Rename: <") + pEntry->m_sOldPath + TEXT(">."));
    }
}

DWORD CJitThreadInfo::AddRegObjectsRecursivly(const CString& sPath) {
    static constexpr char kFn[] = "CJitThreadInfo::AddRegObjectsRecursivly";
    const CString sKey = GetSID() + TEXT("\\") + sPath;
    CRegKeyHolder key;
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, sKey, 0, KEY_READ, key.Receive());
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: RegOpenKeyEx of <%s> failed with 0x%x."), kFn,
                             static_cast<LPCWSTR>(sKey), static_cast<DWORD>(rc)));
        return static_cast<DWORD>(rc);
    }
    DWORD nSubKeys = 0;
    rc = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &nSubKeys, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    for (DWORD i = 0; i < nSubKeys; ++i) {
        WCHAR szName[kKeyNameChars];
        DWORD nChars = kKeyNameChars;
        if (RegEnumKeyExW(key.Get(), i, szName, &nChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        const CString sSubPath = sPath + TEXT("\\") + CString(szName, static_cast<int>(nChars));
        if (!Append(m_oRegSubKeys, 0, REG_CHANGE_CREATED, sSubPath, sSubPath)) {
            RegChangeLost(sSubPath);
            continue;
        }
        LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: added subkey <%s>."), kFn, static_cast<LPCWSTR>(sSubPath)));
        AddRegObjectsRecursivly(sSubPath);
    }
    return ERROR_SUCCESS;
}

void CJitThreadInfo::UpdateRenameTargetObject(const CString& sNewPath) {
    for (POSITION pos = m_oRegChanges.GetHeadPosition(); pos;) {
        POSITION at = pos;
        CRegChange* pEntry = m_oRegChanges.GetNext(pos);
        if (!SamePath(pEntry->m_sOldPath, sNewPath) || !(pEntry->m_nChange & REG_CHANGE_DELETED)) continue;
        m_oRegChanges.RemoveAt(at);
        LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                Formatted(TEXT("%S: Found a delete record in target path %s, remove it."),
                          "CJitThreadInfo::UpdateRenameTargetObject", static_cast<LPCWSTR>(sNewPath)));
    }
}

DWORD CJitThreadInfo::SaveChangedRegistryKeys(const CTlsUserData* pTls, BOOL bTakenFromStore,
                                              CImpersonator* pImpersonator) {
    static constexpr char kFn[] = "CJitThreadInfo::SaveChangedRegistryKeys";
    {
        CSingleLock lock(&m_csRegChanges);
        if (!lock.Lock()) return ERROR_LOCK_FAILED;
        m_oChangedKeys.RemoveAll();
        m_oDeletedKeys.RemoveAll();
        for (POSITION pos = m_oRegChanges.GetHeadPosition(); pos;) {
            CRegChange* pEntry = m_oRegChanges.GetNext(pos);
            MarkTaken(pEntry);
            const CString& sPath = pEntry->m_sOldPath;
            if (pEntry->m_nChange & REG_CHANGE_DELETED) {
                if (!IsRegistryKeyProcessed(sPath)) continue;
                m_oDeletedKeys.AddTail(sPath);
                LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                        Formatted(TEXT("%S: %s as deleted keys"), kFn, static_cast<LPCWSTR>(sPath)));
            } else if (pEntry->m_nChange & REG_CHANGE_RENAMED) {
                // The old name goes from the store only where it was written back at all.
                if (IsRegistryKeyProcessed(pEntry->m_sNewPath)) m_oChangedKeys.AddTail(pEntry->m_sNewPath);
                if (IsRegistryKeyProcessed(sPath)) m_oDeletedKeys.AddTail(sPath);
                LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                        Formatted(TEXT("%S: %s added as deleted keys, %s added as modified key"), kFn,
                                  static_cast<LPCWSTR>(sPath), static_cast<LPCWSTR>(pEntry->m_sNewPath)));
            } else if (IsRegistryKeyProcessed(sPath)) {
                m_oChangedKeys.AddTail(sPath);
                LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                        Formatted(TEXT("%S: %s as modified keys"), kFn, static_cast<LPCWSTR>(sPath)));
            }
        }
        for (POSITION pos = m_oRegSubKeys.GetHeadPosition(); pos;) {
            CRegChange* pEntry = m_oRegSubKeys.GetNext(pos);
            MarkTaken(pEntry);
            if (!IsRegistryKeyProcessed(pEntry->m_sOldPath)) continue;
            m_oChangedKeys.AddTail(pEntry->m_sOldPath);
            LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                    Formatted(TEXT("%S: added no object id item %s as modified keys"), kFn,
                              static_cast<LPCWSTR>(pEntry->m_sOldPath)));
        }
    }
    return ApplyRegChanges(pTls, bTakenFromStore, pImpersonator);
}

void CJitThreadInfo::CompleteRegWriteBack(BOOL bStored) {
    CSingleLock lock(&m_csRegChanges, TRUE);
    for (RegChangeList* pList : {&m_oRegChanges, &m_oRegSubKeys}) {
        for (POSITION pos = pList->GetHeadPosition(); pos;) {
            POSITION at = pos;
            CRegChange* pEntry = pList->GetNext(pos);
            if (!pEntry->m_bInWriteBack) continue;
            pEntry->m_bInWriteBack = FALSE;
            if (!bStored) continue;
            if (!pEntry->m_bMergedSinceTaken) {
                pList->RemoveAt(at);
                continue;
            }
            // Kept for a later change, but the key it names is in the store now: deleting it must
            // reach the store too.
            if ((pEntry->m_nChange & REG_CHANGE_CREATED) && pEntry->m_sOldPath == pEntry->m_sTakenPath)
                pEntry->m_nChange = (pEntry->m_nChange & ~REG_CHANGE_CREATED) | REG_CHANGE_CHANGED;
        }
    }
}

DWORD CJitThreadInfo::ApplyRegChanges(const CTlsUserData* pTls, BOOL bTakenFromStore,
                                      CImpersonator* pImpersonator) {
    const CString sSid = GetSID();
    const CString sHive = GetProfileDir() + TEXT("\\NTUSER.DAT");
    const CString sNetwork = sHive + TEXT(".NET");
    CMergeHeap heap;
    CRegistryHive network(HKEY_USERS, kMountPrefix + sSid + kNetworkSuffix, sNetwork);
    CRegistryHive logoff(HKEY_USERS, kMountPrefix + sSid + kLogoffSuffix, sHive);

    CString sSourcePrefix, sSourceSuffix;
    DWORD rc = ERROR_SUCCESS;
    for (int nTry = 1; nTry <= kLogoffHiveTries; ++nTry) {
        CRegKeyHolder live;
        if (RegOpenKeyExW(HKEY_USERS, sSid, 0, KEY_READ, live.Receive()) == ERROR_SUCCESS) {
            rc = ERROR_SUCCESS;
            LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                    TEXT("ApplyRegChanges: User's hive is still loaded, using live registry hive."));
            break;
        }
        rc = logoff.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                         kLogFailure, kLogProgress);
        if (rc == ERROR_SUCCESS) {
            sSourcePrefix = kMountPrefix;
            sSourceSuffix = kLogoffSuffix;
            LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                    TEXT("ApplyRegChanges: User's hive is not loaded, loading '_logoff' hive."));
            break;
        }
        // Only a hive another process holds can come free; a missing or damaged one will not.
        if (rc != ERROR_ACCESS_DENIED && rc != ERROR_SHARING_VIOLATION) break;
        LogInfo(LOG_CLASS_REGISTRY_DIFFERENCE,
                TEXT("ApplyRegChanges: Failed to load logoff hive, sleeping..."));
        if (nTry < kLogoffHiveTries) Sleep(kLogoffHiveRetryMs);
    }
    if (rc != ERROR_SUCCESS) {
        LogError(rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION
                     ? TEXT("ApplyRegChanges: The user's registry hive cannot be loaded. Probable cause: an "
                            "application or service did not close it's handles properly. Aborting!")
                     : TEXT("ApplyRegChanges: Loading the logoff registry hive failed. Aborting!"));
        return rc;
    }

    // Any failure leaves the store's copy unfit to replace the store's hive: the caller then keeps
    // the entries for the next write-back.
    FirstFailure result;
    DWORD rcNet = network.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                               kLogFailure, kLogProgress);
    if (rcNet != ERROR_SUCCESS) LogError(TEXT("loading the net registry hive failed!"));
    rcNet = network.BackUpNtuserDatHelper(pTls, rcNet, bTakenFromStore, pImpersonator, FALSE, nullptr);
    result.Note(rcNet);
    if (rcNet == ERROR_SUCCESS) {
        // Deletions first: a key deleted (or renamed away) and then made again ends as the session
        // left it, where the changed keys written first would be deleted after them.
        const CList<CString> none;
        DWORD rcApply = ApplyRegistryChanges(sSid, sSourcePrefix, sSourceSuffix, kMountPrefix, kNetworkSuffix,
                                             heap.Get(), none, m_oDeletedKeys);
        if (rcApply == ERROR_SUCCESS)
            rcApply = ApplyRegistryChanges(sSid, sSourcePrefix, sSourceSuffix, kMountPrefix, kNetworkSuffix,
                                           heap.Get(), m_oChangedKeys, none);
        if (rcApply != ERROR_SUCCESS)
            LogError(TEXT("ApplyRegChanges: ApplyRegistryChanges failed with: ") +
                     GetErrorMessageText(rcApply));
        result.Note(rcApply);
        DWORD rcUnload = network.Unload(kLogFailure, kLogSuccess, kFlushHive);
        if (rcUnload != ERROR_SUCCESS)
            LogError(TEXT("ApplyRegChanges: Unloading the net registry hive failed!"));
        result.Note(rcUnload);
    }
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
               TEXT("ApplyRegChanges: Finished applying registry changes."));

    if (logoff.IsLoaded()) {
        DWORD rcUnload = logoff.Unload(kLogFailure, kLogSuccess, kFlushHive);
        if (rcUnload != ERROR_SUCCESS)
            LogError(TEXT("ApplyRegChanges: Unloading the logoff registry hive failed!"));
        result.Note(rcUnload);
    }
    // Both files get one time. The live hive's file is the system's while the user is logged on,
    // so a failure to touch it then is expected and not logged.
    FILETIME ftNow{};
    GetSystemTimeAsFileTime(&ftNow);
    TouchFile(sHive, &ftNow, nullptr, kExistingOnly, !sSourcePrefix.IsEmpty(), kQuietSuccess);
    TouchFile(sNetwork, &ftNow, nullptr, kExistingOnly, kLogFailure, kQuietSuccess);
    return result.rc;
}
