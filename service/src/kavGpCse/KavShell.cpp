// The folder redirection of one user. Each folder is one decision from its policy and its history:
// leave it, move it to its target, or bring it back to its default location. A folder that cannot
// be placed is event 2007 and stays where it is with its contents.
#include "KavShell.h"

#include "GpCseRegistry.h"
#include "GpCseUtil.h"

namespace {

// Begins with a backslash because the constructor appends it to the SID, which gives a path below
// HKEY_USERS.
const WCHAR kHistoryKey[] = TEXT("\\Software\\Varnel\\KavService\\FolderRedirection\\History");
// Environment expansion: the longest path the file API takes.
constexpr DWORD kMaxExpandedChars = 32767;

// Known folders that stay where they are when AppData moves to a share or the home directory.
const std::vector<CString>& AppDataExclusions() {
    // Built on the first call and kept, so the pointer that RedirectFolders passes down stays
    // good. Only the share and home modes use it; the way back to the default takes no exclusions.
    static const std::vector<CString> list = {
        TEXT("FOLDERID_Templates"), TEXT("FOLDERID_StartMenu"), TEXT("FOLDERID_SendTo"), TEXT("FOLDERID_Recent"),
        TEXT("FOLDERID_PrintHood"), TEXT("FOLDERID_NetHood"),   TEXT("FOLDERID_Cookies")};
    return list;
}

// The folders after the Documents group, in their order; AppData comes last on its own.
const KavFolder kOtherFolders[] = {KAV_FOLDER_DESKTOP,   KAV_FOLDER_FAVORITES, KAV_FOLDER_CONTACTS,
                                   KAV_FOLDER_DOWNLOADS, KAV_FOLDER_LINKS,     KAV_FOLDER_SEARCHES,
                                   KAV_FOLDER_SAVEDGAMES, KAV_FOLDER_STARTMENU};
// Walked twice by RedirectDocumentFolders: once to bring folders back before Documents moves, and
// once to apply their own policies after it.
const KavFolder kBelowDocuments[] = {KAV_FOLDER_PICTURES, KAV_FOLDER_MUSIC, KAV_FOLDER_VIDEOS};

// A name the file system takes as one component, and nothing else.
bool IsPlainComponent(const CString& s) {
    // "." and ".." contain no forbidden character but name the folder itself or its parent, so
    // they need a test of their own.
    if (s.IsEmpty() || s == TEXT(".") || s == TEXT("..")) return false;
    for (int i = 0; i < s.GetLength(); ++i) {
        WCHAR c = s[i];
        if (c < 32 || wcschr(TEXT("\\/:*?\"<>|"), c)) return false;
    }
    return true;
}

// Frees one LocalAlloc block at the end of the scope, which covers the many early returns below.
// It cannot be copied, as two holders would free the same block.
class CLocalMemory {
public:
    explicit CLocalMemory(void* p = nullptr) : m_p(p) {}
    ~CLocalMemory() {
        if (m_p) LocalFree(m_p);
    }
    CLocalMemory(const CLocalMemory&) = delete;
    CLocalMemory& operator=(const CLocalMemory&) = delete;
    void* m_p;
};

// Holds the SID inside the object, so the pointer from Get is good only while the object lives.
// When ok is false Get returns null, and callers test ok before they compare.
struct WellKnownSid {
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    bool ok = false;
    explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
        DWORD n = sizeof(bytes);
        ok = CreateWellKnownSid(type, nullptr, bytes, &n) != FALSE;
    }
    PSID Get() { return ok ? static_cast<PSID>(bytes) : nullptr; }
};

}  // namespace

// The history key is fixed here as the SID followed by kHistoryKey. KavEventLog cannot be copied,
// so the log is kept by reference and has to outlive the shell.
KavShell::KavShell(HANDLE hToken, const CString& sSID, const CString& sUser, const CString& sDomain,
                   const CString& sLocalProfilePath, const KavUserConfig& config, KavEventLog& eventLog)
    : m_hToken(hToken),
      m_sSID(sSID),
      m_sUser(sUser),
      m_sDomain(sDomain),
      m_sLocalProfilePath(sLocalProfilePath),
      m_sHistoryKey(sSID + kHistoryKey),
      m_config(config),
      m_eventLog(eventLog) {}

// Writes the event and the trace and hands rc back unchanged, so a caller can report and return in
// one statement. The result of the name lookup is ignored, so the folder is reported even if the
// lookup fails.
DWORD KavShell::FolderFailed(KavFolder nFolder, DWORD rc) {
    CString sLegacy;
    KnownFolderNameToLegacyName(FolderNames(nFolder).pszKnownFolder, &sLegacy);
    m_eventLog.LogEvent(EVENTLOG_ERROR_TYPE, KAV_EVENT_GPCSE_FOLDER_FAILED,
                        {sLegacy, m_sDomain, m_sUser, CodeText(rc), GetErrorMessageText(rc)});
    GpTraceError(CString(TEXT("RedirectFolder: ")) + FolderNames(nFolder).pszKnownFolder + TEXT(" failed with: ") +
                 CodeText(rc));
    return rc;
}

// Loads the shell functions, then handles the folders as the user: the Documents group, the
// others, and AppData last. The return value is AppData's code, or the error of the revert;
// failures of other folders are seen in their own events.
DWORD KavShell::RedirectFolders() {
    DWORD nVersion = 0;
    DWORD rc = m_shell.LoadShellLibFunctions(&nVersion);
    if (rc != ERROR_SUCCESS) {
        m_eventLog.LogEvent(EVENTLOG_ERROR_TYPE, KAV_EVENT_GPCSE_NO_SHELL,
                            {m_sDomain, m_sUser, CodeText(rc), GetErrorMessageText(rc)});
        return rc;
    }
    CString sVersion;
    sVersion.Format(TEXT("RedirectFolders: shell version 0x%x"), nVersion);
    GpTraceInfo(sVersion, kGpTraceDetailLevel);
    // From here to RevertToSelf the file, registry, directory and name calls run as the user.
    // There must be no return in between, or the thread would keep the user's identity.
    if (!ImpersonateLoggedOnUser(m_hToken)) return GetLastError();
    rc = RedirectDocumentFolders();
    if (rc != ERROR_SUCCESS) GpTraceError(TEXT("RedirectFolders: the Documents group ended with: ") + CodeText(rc));
    // The results are dropped on purpose of independence: a failed folder has its event already
    // and does not keep the next one from its turn.
    for (KavFolder nFolder : kOtherFolders) RedirectFolder(nFolder, nullptr, m_config.m_folders[nFolder]);
    rc = RedirectFolder(KAV_FOLDER_APPDATA, &AppDataExclusions(), m_config.m_folders[KAV_FOLDER_APPDATA]);
    if (!RevertToSelf()) rc = GetLastError();
    return rc;
}

// Pictures, Music and Videos may lie below Documents, so their order relative to it matters. The
// code returned is that of the last folder handled, and the caller only traces it.
DWORD KavShell::RedirectDocumentFolders() {
    const DWORD nDocumentsMode = m_config.m_folders[KAV_FOLDER_DOCUMENTS].m_nMode;
    // A policy that could not be read does not count as removed, so a read error never brings the
    // dependent folders back.
    const bool bDocumentsReverts =
        nDocumentsMode == KAV_FR_NOT_CONFIGURED && m_config.m_folders[KAV_FOLDER_DOCUMENTS].m_nReadError == 0;
    // Folders that followed Documents come back with it before it moves.
    if (bDocumentsReverts) {
        for (KavFolder nFolder : kBelowDocuments) {
            DWORD nRecorded = 0;
            // The history decides here, not the present policy: only a folder recorded as below
            // Documents is brought back. An unreadable record skips the folder; a missing one
            // reads as mode 0.
            if (GetRedirectedHistoryValue(m_sHistoryKey, FolderNames(nFolder).pszEnabledValue, &nRecorded) != 0 ||
                nRecorded != KAV_FR_BELOW_DOCUMENTS)
                continue;
            KavFolderPolicy removed;
            // KAV_FR_REMOVED makes RedirectDefault move the contents back, where
            // KAV_FR_NOT_CONFIGURED would copy them.
            removed.m_nMode = KAV_FR_REMOVED;
            RedirectFolder(nFolder, nullptr, removed);
        }
    }
    DWORD rc = RedirectFolder(KAV_FOLDER_DOCUMENTS, nullptr, m_config.m_folders[KAV_FOLDER_DOCUMENTS]);
    for (KavFolder nFolder : kBelowDocuments) {
        // These folders are to follow a Documents that is itself going back to its default. The
        // first loop has dealt with them, and handling them here would redirect them below
        // Documents again.
        if (bDocumentsReverts && m_config.m_folders[nFolder].m_nMode == KAV_FR_BELOW_DOCUMENTS) continue;
        rc = RedirectFolder(nFolder, nullptr, m_config.m_folders[nFolder]);
    }
    return rc;
}

// Maps the policy's mode to one of the redirect methods and turns a failure into event 2007. The
// methods called from here only return codes, so a failure is logged once.
DWORD KavShell::RedirectFolder(KavFolder nFolder, const std::vector<CString>* pExclusions,
                               const KavFolderPolicy& policy) {
    // Comes before the mode is looked at, so a folder with an unreadable policy is reported and
    // not moved.
    if (policy.m_nReadError != ERROR_SUCCESS) return FolderFailed(nFolder, policy.m_nReadError);
    const KavFolderNames& names = FolderNames(nFolder);
    CString sLegacy;
    DWORD rc = ERROR_SUCCESS;
    switch (policy.m_nMode) {
        case KAV_FR_NOT_CONFIGURED:
        case KAV_FR_REMOVED:
            rc = RedirectDefault(nFolder, policy.m_nMode == KAV_FR_REMOVED);
            break;
        case KAV_FR_SHARE:
            rc = RedirectToShare(nFolder, pExclusions, policy);
            break;
        case KAV_FR_HOME:
            rc = KnownFolderNameToLegacyName(names.pszKnownFolder, &sLegacy);
            if (rc == ERROR_SUCCESS) {
                CString sHome;
                // The home directory comes from the user's directory object. The null SID below
                // means that CreateUserFolder sets no access list of its own and does not check
                // the one of an existing folder.
                rc = GetHomeFolder(&sHome);
                if (rc == ERROR_SUCCESS)
                    rc = RedirectFullPath(nFolder, pExclusions, KAV_FR_HOME, sHome + TEXT("\\") + sLegacy, nullptr,
                                          kNoAdminAccess);
            }
            break;
        case KAV_FR_BELOW_DOCUMENTS:
            // The target is built from where Documents is now, so Documents has to be handled
            // before the folders that use this mode.
            rc = KnownFolderNameToLegacyName(names.pszKnownFolder, &sLegacy);
            if (rc == ERROR_SUCCESS)
                rc = RedirectRelativePath(nFolder, KAV_FR_BELOW_DOCUMENTS, TEXT("FOLDERID_Documents"), sLegacy);
            break;
        default: {
            CString s;
            s.Format(TEXT("RedirectFolder: %s has mode %u, which leaves it alone"), names.pszKnownFolder,
                     policy.m_nMode);
            GpTraceInfo(s);
            return ERROR_SUCCESS;
        }
    }
    return rc == ERROR_SUCCESS ? rc : FolderFailed(nFolder, rc);
}

DWORD KavShell::RedirectToShare(KavFolder nFolder, const std::vector<CString>* pExclusions,
                                const KavFolderPolicy& policy) {
    CString sLegacy;
    DWORD rc = KnownFolderNameToLegacyName(FolderNames(nFolder).pszKnownFolder, &sLegacy);
    if (rc != ERROR_SUCCESS) return rc;
    if (policy.m_sPath.IsEmpty() || !PathIsUNCW(policy.m_sPath)) return ERROR_INVALID_PARAMETER;
    // The configured path is the administrator's: expanded with the machine's variables only, so
    // that nothing the user sets in their own environment can move it.
    CString sShare;
    if (!ExpandEnvironmentStringsForUserW(nullptr, policy.m_sPath, sShare.GetBuffer(kMaxExpandedChars),
                                          kMaxExpandedChars)) {
        // Length 0 closes the buffer without looking for a terminator, as the failed call may not
        // have written one.
        sShare.ReleaseBuffer(0);
        return GetLastError();
    }
    sShare.ReleaseBuffer();
    sShare.TrimRight(L'\\');
    // Tested again, because expansion and trimming may have changed the path.
    if (sShare.IsEmpty() || !PathIsUNCW(sShare)) return ERROR_INVALID_PARAMETER;
    CString sName;
    rc = GetUserFolderName(m_config.m_nFRIncDomainName, &sName);
    if (rc != ERROR_SUCCESS) return rc;
    const CString sBase = sShare + TEXT("\\") + sName;
    // The user's folder is made before the one inside it, since CreateDirectoryW creates a single
    // level. One that exists already must pass CheckUserFolderSecurity.
    rc = CreateUserFolder(sBase, m_sSID, m_config.m_nFRAdminAccess);
    if (rc != ERROR_SUCCESS) return rc;
    return RedirectFullPath(nFolder, pExclusions, KAV_FR_SHARE, sBase + TEXT("\\") + sLegacy, m_sSID,
                            m_config.m_nFRAdminAccess);
}

// Acts only on folders with a recorded path. bMoveBack chooses between moving the contents to the
// default location and copying them.
DWORD KavShell::RedirectDefault(KavFolder nFolder, BOOL bMoveBack) {
    const KavFolderNames& names = FolderNames(nFolder);
    CString sRecorded;
    DWORD rc = GetRedirectedHistoryPath(m_sHistoryKey, names.pszPathValue, &sRecorded);
    if (rc != ERROR_SUCCESS) return rc;
    if (sRecorded.IsEmpty()) return ERROR_SUCCESS;  // never redirected here
    CString sDefault;
    const DWORD nQuery = nFolder == KAV_FOLDER_STARTMENU ? kCsidlDefaultLocation : kDefaultLocation;
    rc = m_shell.GetKnownFolderPath(names.pszKnownFolder, &sDefault, nQuery);
    if (rc != ERROR_SUCCESS) return rc;
    // True once an earlier run has brought the folder back: that run recorded the default path
    // with this mode, so nothing is copied a second time.
    if (RedirectedLocationsMatch(KAV_FR_NOT_CONFIGURED, sDefault, m_sHistoryKey, names.pszEnabledValue,
                                 names.pszPathValue))
        return ERROR_SUCCESS;
    rc = m_shell.RedirectKnownFolder(names.pszKnownFolder, sDefault, nullptr, bMoveBack ? kMoveContents : kCopyContents);
    if (rc != ERROR_SUCCESS) return rc;
    // The record is overwritten, not deleted. The path stays non-empty, and the match above is
    // what ends later runs.
    return SetRedirectedHistory(m_sHistoryKey, names.pszEnabledValue, KAV_FR_NOT_CONFIGURED, names.pszPathValue,
                                sDefault);
}

// Takes a finished target path: compares it with the history, creates it, moves the folder and
// records it, in that order. A failing step ends the sequence, so a move that failed is not
// recorded.
DWORD KavShell::RedirectFullPath(KavFolder nFolder, const std::vector<CString>* pExclusions, DWORD nMode,
                                 const CString& sTarget, LPCWSTR pszSID, BOOL bAdminAccess) {
    const KavFolderNames& names = FolderNames(nFolder);
    if (sTarget.IsEmpty()) {
        GpTraceInfo(CString(TEXT("RedirectFullPath: no target for ")) + names.pszKnownFolder);
        return ERROR_SUCCESS;
    }
    CString sCurrent;
    // The current location is used only in the trace; whether to move is decided from the history.
    // Still, if it cannot be read the folder fails before anything is created.
    DWORD rc = m_shell.GetKnownFolderPath(names.pszKnownFolder, &sCurrent, kCurrentLocation);
    if (rc != ERROR_SUCCESS) return rc;
    GpTraceInfo(CString(TEXT("RedirectFullPath: ")) + names.pszKnownFolder + TEXT(" is at <") + sCurrent +
                    TEXT(">, target <") + sTarget + TEXT(">"),
                kGpTraceDetailLevel);
    if (RedirectedLocationsMatch(nMode, sTarget, m_sHistoryKey, names.pszEnabledValue, names.pszPathValue))
        return ERROR_SUCCESS;
    rc = CreateUserFolder(sTarget, pszSID, bAdminAccess);
    if (rc != ERROR_SUCCESS) return rc;
    rc = m_shell.RedirectKnownFolder(names.pszKnownFolder, sTarget, pExclusions, kMoveContents);
    if (rc != ERROR_SUCCESS) return rc;
    // Unrecorded, the next run would not know the folder is there: the folder counts as failed.
    return SetRedirectedHistory(m_sHistoryKey, names.pszEnabledValue, nMode, names.pszPathValue, sTarget);
}

DWORD KavShell::RedirectRelativePath(KavFolder nFolder, DWORD nMode, LPCWSTR pszBaseFolder,
                                     const CString& sSubFolder) {
    const KavFolderNames& names = FolderNames(nFolder);
    CString sCurrent, sBase;
    DWORD rc = m_shell.GetKnownFolderPath(names.pszKnownFolder, &sCurrent, kCurrentLocation);
    if (rc != ERROR_SUCCESS) return rc;
    // Uses the present location of the base folder. When that has moved since the last run,
    // sTarget differs from the recorded path and this folder is redirected after it.
    rc = m_shell.GetKnownFolderPath(pszBaseFolder, &sBase, kCurrentLocation);
    if (rc != ERROR_SUCCESS) return rc;
    const CString sTarget = sBase + TEXT("\\") + sSubFolder;
    if (RedirectedLocationsMatch(nMode, sTarget, m_sHistoryKey, names.pszEnabledValue, names.pszPathValue))
        return ERROR_SUCCESS;
    rc = m_shell.RedirectKnownFolder(names.pszKnownFolder, sTarget, nullptr, kMoveContents);
    if (rc != ERROR_SUCCESS) return rc;
    return SetRedirectedHistory(m_sHistoryKey, names.pszEnabledValue, nMode, names.pszPathValue, sTarget);
}

// True only if both path and mode are recorded as wanted; a missing or unreadable record counts as
// no match, so the redirection is done. Trailing backslashes are cut from the recorded path only,
// so sTarget must come without them.
bool RedirectedLocationsMatch(DWORD nMode, const CString& sTarget, const CString& sHistoryKey, LPCWSTR pszEnabledValue,
                              LPCWSTR pszPathValue) {
    CString sRecorded;
    if (ReadUserPolicySettingSZ(&sRecorded, sHistoryKey, pszPathValue, CString(), kRemoveTrailingBackslashes) !=
        ERROR_SUCCESS)
        return false;
    // Windows paths ignore case, so a change of case alone does not start a move.
    if (sRecorded.CompareNoCase(sTarget) != 0) return false;
    DWORD nRecorded = 0;
    if (ReadUserPolicySettingDWORD(&nRecorded, sHistoryKey, pszEnabledValue, 0) != ERROR_SUCCESS) return false;
    return nRecorded == nMode;
}

DWORD GetRedirectedHistoryValue(const CString& sHistoryKey, LPCWSTR pszEnabledValue, DWORD* pnMode) {
    if (!pnMode) return ERROR_INVALID_PARAMETER;
    *pnMode = 0;
    DWORD rc = ReadUserPolicySettingDWORD(pnMode, sHistoryKey, pszEnabledValue, 0);
    // No record is a normal state, returned as mode 0 with success. Other errors pass through,
    // with the mode at 0 as well.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

DWORD GetRedirectedHistoryPath(const CString& sHistoryKey, LPCWSTR pszPathValue, CString* psPath) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    psPath->Empty();
    DWORD rc = ReadUserPolicySettingSZ(psPath, sHistoryKey, pszPathValue, CString(), kRemoveTrailingBackslashes);
    // A missing path becomes success with an empty string, which RedirectDefault takes as never
    // redirected.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

DWORD SetRedirectedHistory(const CString& sHistoryKey, LPCWSTR pszEnabledValue, DWORD nMode, LPCWSTR pszPathValue,
                           const CString& sPath) {
    // Mode first, then path. If the second write fails, the old path remains, and where it differs
    // from the new target the next run finds no match and tries again.
    DWORD rc = SetRegDWORDData(HKEY_USERS, sHistoryKey, pszEnabledValue, nMode);
    if (rc != ERROR_SUCCESS) return rc;
    return SetRegStringData(HKEY_USERS, sHistoryKey, pszPathValue, sPath);
}

// Builds a list with full control for the system, the user and, if asked, the administrators.
// Returns null on failure; otherwise the caller owns the list and frees it with LocalFree.
PACL BuildUserACL(LPCWSTR pszSID, BOOL bAdminAccess) {
    WellKnownSid system(WinLocalSystemSid);
    PSID pUser = nullptr;
    if (!system.ok || !pszSID || !ConvertStringSidToSidW(pszSID, &pUser)) return nullptr;
    CLocalMemory user(pUser);
    WellKnownSid admins(WinBuiltinAdministratorsSid);
    // Room for the three entries that can be added; nEntries passes on how many are in use.
    EXPLICIT_ACCESS_W entries[3] = {};
    ULONG nEntries = 0;
    auto add = [&](PSID pSid, TRUSTEE_TYPE nType) {
        EXPLICIT_ACCESS_W& e = entries[nEntries++];
        e.grfAccessPermissions = GENERIC_ALL;
        e.grfAccessMode = SET_ACCESS;
        // Subfolders and files created in the folder inherit the same access.
        e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.TrusteeType = nType;
        // The entry keeps only the pointer, so the SID objects have to live until SetEntriesInAclW
        // has built the list.
        e.Trustee.ptstrName = static_cast<LPWSTR>(pSid);
    };
    add(system.Get(), TRUSTEE_IS_USER);
    add(pUser, TRUSTEE_IS_USER);
    if (bAdminAccess && admins.ok) add(admins.Get(), TRUSTEE_IS_GROUP);
    PACL pAcl = nullptr;
    if (SetEntriesInAclW(nEntries, entries, nullptr, &pAcl) != ERROR_SUCCESS) return nullptr;
    return pAcl;
}

// Decides whether an existing folder may be used for this user. The owner must be the user or the
// administrators group, and the allow entries may name only the user, the system and, with
// bAdminAccess, the administrators.
DWORD CheckUserFolderSecurity(const CString& sPath, LPCWSTR pszSID, BOOL bAdminAccess) {
    PSID pUser = nullptr;
    if (!ConvertStringSidToSidW(pszSID, &pUser)) return GetLastError();
    CLocalMemory user(pUser);
    WellKnownSid system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid), creator(WinCreatorOwnerSid);
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    CString sLong = sPath;
    AddLongPathPrefix(&sLong);
    DWORD rc = GetNamedSecurityInfoW(sLong, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &pOwner, nullptr, &pDacl, nullptr, &pSd);
    // pOwner and pDacl point into this descriptor, so it is held until the function ends.
    CLocalMemory sd(pSd);
    if (rc != ERROR_SUCCESS) return rc;
    if (!pOwner || !(EqualSid(pOwner, pUser) || (admins.ok && EqualSid(pOwner, admins.Get())))) {
        GpTraceError(TEXT("CreateUserFolder: <") + sPath + TEXT("> exists and belongs to someone else"));
        return ERROR_INVALID_OWNER;
    }
    // No list at all lets everyone in.
    if (!pDacl) return ERROR_ACCESS_DENIED;
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        void* pAce = nullptr;
        if (!GetAce(pDacl, i, &pAce)) return GetLastError();
        auto* pHeader = static_cast<ACE_HEADER*>(pAce);
        // A deny entry only takes access away, so it cannot let another account in.
        if (pHeader->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Other entry types have other layouts or meanings that the code below does not read, so a
        // folder with one is refused.
        if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE) return ERROR_ACCESS_DENIED;
        auto* pAllowed = static_cast<ACCESS_ALLOWED_ACE*>(pAce);
        if (pAllowed->Mask == 0) continue;
        PSID pSid = &pAllowed->SidStart;
        // What the folder's creator gets on what is created in it is the user's own.
        if ((pHeader->AceFlags & INHERIT_ONLY_ACE) && creator.ok && EqualSid(pSid, creator.Get())) continue;
        // The same folder can pass or fail by policy: an entry for the administrators is accepted
        // with bAdminAccess set and refused without it.
        bool bAllowed = EqualSid(pSid, pUser) || (system.ok && EqualSid(pSid, system.Get())) ||
                        (bAdminAccess && admins.ok && EqualSid(pSid, admins.Get()));
        if (!bAllowed) {
            GpTraceError(TEXT("CreateUserFolder: <") + sPath + TEXT("> exists and lets others in"));
            return ERROR_ACCESS_DENIED;
        }
    }
    return ERROR_SUCCESS;
}

// An existing folder is checked, not changed; a new one gets its access list in the call that
// creates it. With a null SID there is neither check nor list, and the new folder takes its access
// from its parent.
DWORD CreateUserFolder(const CString& sPath, LPCWSTR pszSID, BOOL bAdminAccess) {
    if (IsDirectoryExistent(sPath)) return pszSID ? CheckUserFolderSecurity(sPath, pszSID, bAdminAccess) : ERROR_SUCCESS;
    if (!pszSID) return CreateDirectoryAPIWrapper(sPath, nullptr);
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
    PACL pAcl = BuildUserACL(pszSID, bAdminAccess);
    if (!pAcl) return ERROR_INVALID_ACL;
    // The descriptor only points to the list, so this holder must last until the directory has
    // been created.
    CLocalMemory acl(pAcl);
    if (!SetSecurityDescriptorDacl(&sd, TRUE, pAcl, FALSE)) return GetLastError();
    // The list is the folder's whole list: nothing the share's root lets others do is inherited.
    if (!SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return GetLastError();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    return CreateDirectoryAPIWrapper(sPath, &sa);
}

// Creates the last component only; the parent must exist. Null attributes give the directory the
// default security of its parent.
DWORD CreateDirectoryAPIWrapper(const CString& sPath, SECURITY_ATTRIBUTES* pAttributes) {
    CString sLong = sPath;
    AddLongPathPrefix(&sLong);
    if (CreateDirectoryW(sLong, pAttributes)) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    return rc == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : rc;
}

DWORD GetUserFolderName(BOOL bIncludeDomain, CString* psName) {
    CString sAccount;
    DWORD rc = GetUserNameExAPIWrapper(NameSamCompatible, &sAccount);
    if (rc != ERROR_SUCCESS) return rc;
    int nSlash = sAccount.Find(L'\\');
    CString sDomain = nSlash >= 0 ? sAccount.Left(nSlash) : CString();
    CString sName = nSlash >= 0 ? sAccount.Mid(nSlash + 1) : sAccount;
    if (bIncludeDomain) sName += TEXT(".") + sDomain;
    // An account name with a path character would name another folder than the user's.
    if (!IsPlainComponent(sName)) return ERROR_INVALID_NAME;
    *psName = sName;
    return ERROR_SUCCESS;
}

// Reads the HomeDirectory attribute of the user's directory object. A failure in the directory
// part gives ERROR_NOT_FOUND whatever its cause, while a failed name lookup returns its own code.
DWORD GetHomeFolder(CString* psPath) {
    if (!psPath) return ERROR_INVALID_PARAMETER;
    CString sAccount, sDn;
    DWORD rc = GetUserNameExAPIWrapper(NameSamCompatible, &sAccount);
    if (rc != ERROR_SUCCESS) return rc;
    int nSlash = sAccount.Find(L'\\');
    CString sDomain = nSlash >= 0 ? sAccount.Left(nSlash) : CString();
    rc = GetUserNameExAPIWrapper(NameFullyQualifiedDN, &sDn);
    if (rc != ERROR_SUCCESS) return rc;
    // The domain before the slash tells where to ask, the distinguished name which object. The
    // wrapper has escaped the slashes inside the name, so they do not split this path.
    const CString sPath = TEXT("LDAP://") + sDomain + TEXT("/") + sDn;
    // S_FALSE, for a thread already initialized, passes the test and is balanced by CoUninitialize
    // as well. A thread set up for another COM model fails here.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return ERROR_NOT_FOUND;
    rc = ERROR_NOT_FOUND;
    IADs* pObject = nullptr;
    // No user name or password is given, so the bind uses the identity of the calling thread, here
    // the impersonated user.
    if (SUCCEEDED(ADsOpenObject(sPath, nullptr, nullptr, ADS_SECURE_AUTHENTICATION, IID_IADs,
                                reinterpret_cast<void**>(&pObject))) &&
        pObject) {
        VARIANT value;
        VariantInit(&value);
        BSTR bstrName = SysAllocString(TEXT("HomeDirectory"));
        // GetInfo loads the object's attributes before Get reads one. An attribute that is
        // missing, empty or not a string leaves rc at ERROR_NOT_FOUND.
        if (SUCCEEDED(pObject->GetInfo()) && SUCCEEDED(pObject->Get(bstrName, &value)) && value.vt == VT_BSTR &&
            value.bstrVal && *value.bstrVal) {
            *psPath = value.bstrVal;
            // The caller adds its own backslash before the folder name.
            psPath->TrimRight(L'\\');
            rc = ERROR_SUCCESS;
        }
        SysFreeString(bstrName);
        VariantClear(&value);
        // The object is released before CoUninitialize, since an interface must not be used after
        // COM is closed.
        pObject->Release();
    }
    CoUninitialize();
    return rc;
}
