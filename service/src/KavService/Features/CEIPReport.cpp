// The usage report's values, its JSON text and its file.
#include "Features/CEIPReport.h"

#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"

namespace {

// Every line but the last ends with these blanks before its CR LF: readers of the report expect
// its lines padded so.
constexpr int kLinePadding = 27;
// Nesting depth alone sets the indentation: the members of the root object stand at 4 blanks,
// those of an object inside it at 8, the next level at 12.
constexpr int kIndentStep = 4;

// Null until SetCeipStreamingFactsSource is called. It is read without a lock, so the source has
// to be in place before a report is gathered.
PFN_CEIP_STREAMING_FACTS g_pfnStreamingFacts = nullptr;

// The text is stored raw and escaped only when AppendMembers writes it; escaping it here as well
// would double every backslash. bObject keeps its default of false, which marks the member as
// text.
CeipJsonMember Value(LPCWSTR pszKey, const CString& sValue) {
    CeipJsonMember m;
    m.sKey = pszKey;
    m.sValue = sValue;
    return m;
}

// Numbers travel as decimal text, so they appear quoted in the document: Number("LoadRetries", 3)
// becomes "LoadRetries":"3". The document holds no bare JSON numbers.
CeipJsonMember Number(LPCWSTR pszKey, LONG n) {
    return Value(pszKey, Formatted(TEXT("%d"), n));
}

// The list is taken by value and moved in, so a nested literal is not copied again here. sValue
// stays empty, and AppendMembers does not look at it once bObject is set.
CeipJsonMember Object(LPCWSTR pszKey, std::vector<CeipJsonMember> members) {
    CeipJsonMember m;
    m.sKey = pszKey;
    m.bObject = true;
    m.members = std::move(members);
    return m;
}

// Padding goes after the text and before the line end, so a 10-character line at indent 4 takes 4
// + 10 + 27 + 2 = 43 characters. FormatCeipDocument adds the last line itself because that one
// must have neither padding nor line end.
void AppendLine(CString& sText, int nIndent, const CString& sLine) {
    sText += CString(TEXT(' '), nIndent) + sLine + CString(TEXT(' '), kLinePadding) + TEXT("\r\n");
}

// Writes one level of the tree and calls itself for each object, four blanks deeper. Order in the
// vector is order in the document. An empty list adds nothing, so an empty object comes out as a
// line ending in "{" followed directly by its "}" line.
void AppendMembers(CString& sText, const std::vector<CeipJsonMember>& members, int nIndent) {
    for (size_t i = 0; i < members.size(); ++i) {
        const CeipJsonMember& m = members[i];
        // JSON allows no comma after the last member: of three members, those at 0 and 1 get one
        // and the one at 2 gets none.
        const LPCWSTR pszComma = i + 1 < members.size() ? TEXT(",") : TEXT("");
        const CString sKey = TEXT("\"") + JsonEscape(m.sKey) + TEXT("\":");
        if (!m.bObject) {
            AppendLine(sText, nIndent, sKey + TEXT("\"") + JsonEscape(m.sValue) + TEXT("\"") + pszComma);
            continue;
        }
        AppendLine(sText, nIndent, sKey + TEXT("{"));
        AppendMembers(sText, m.members, nIndent + kIndentStep);
        // An object's comma belongs behind its closing brace, so the opening line above is written
        // without one.
        AppendLine(sText, nIndent, CString(TEXT("}")) + pszComma);
    }
}

// "FileVersion" of the service program, read once per process.
CString ProgramVersion() {
    // The language runs this initialisation once, even if several threads arrive together.
    // Whatever the first call returned, an empty text included, is kept until the process ends.
    static const CString sVersion = GetMyVersionInfo(nullptr, TEXT("FileVersion"));
    return sVersion;
}

// The descriptor of the report folder and file; every allocation is freed with the object.
// LocalSystem may also delete them: the service removes the report once the sender is done, and
// neither generic right carries the deletion.
class CReportSecurity {
public:
    // Build can stop at any step, so each pointer is tested on its own. SIDs from
    // AllocateAndInitializeSid need FreeSid, while the ACL and the descriptor come from the local
    // heap and need LocalFree.
    ~CReportSecurity() {
        if (m_pAdmins) FreeSid(m_pAdmins);
        if (m_pSystem) FreeSid(m_pSystem);
        if (m_pAcl) LocalFree(m_pAcl);
        if (m_pSd) LocalFree(m_pSd);
    }
    // 0, or the failed call's code with *ppszStep naming it as the log line does.
    DWORD Build(LPCWSTR* ppszStep) {
        // Build is meant to run once per object: a second run would overwrite pointers that the
        // destructor has yet to free.
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        // Two sub-authorities, the built-in domain and the alias within it, give S-1-5-32-544.
        // Well-known SIDs are used instead of account names because the names differ between
        // Windows languages.
        if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                      0, &m_pAdmins))
            return Failed(ppszStep, TEXT("AllocateAndInitializeSid(BUILTIN\\Administrators group)"));
        // A single sub-authority is enough here and gives S-1-5-18.
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_pSystem))
            return Failed(ppszStep, TEXT("AllocateAndInitializeSid(local system)"));
        // Zeroing matters beyond the fields set below: it leaves the multiple-trustee members of
        // each Trustee at null and "none", as SetEntriesInAclW requires.
        EXPLICIT_ACCESS_W entries[2] = {};
        // The table copies the SID pointers, so it can be filled only after both allocations have
        // succeeded.
        const struct {
            PSID pSid;
            DWORD nAccess;
        } grants[2] = {{m_pSystem, GENERIC_READ | GENERIC_WRITE | DELETE}, {m_pAdmins, GENERIC_READ}};
        for (int i = 0; i < 2; ++i) {
            entries[i].grfAccessPermissions = grants[i].nAccess;
            entries[i].grfAccessMode = SET_ACCESS;
            // The folder's entries do not pass down to what is created in it. The file is
            // protected because WriteReport gives it the same descriptor explicitly.
            entries[i].grfInheritance = NO_INHERITANCE;
            entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
            // With TRUSTEE_IS_SID this field carries a SID pointer rather than a name, hence the
            // cast.
            entries[i].Trustee.ptstrName = static_cast<LPWSTR>(grants[i].pSid);
        }
        // This function returns its error code directly and does not report through GetLastError,
        // so Failed is not used for it. With no old ACL passed in, the new one holds just the two
        // entries.
        if (DWORD rc = SetEntriesInAclW(2, entries, nullptr, &m_pAcl)) {
            *ppszStep = TEXT("SetEntriesInAcl");
            return rc;
        }
        // The minimum length covers only the descriptor's own header. The ACL and the owner SID
        // stay outside it and are merely pointed to.
        m_pSd = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
        if (!m_pSd) return Failed(ppszStep, TEXT("LocalAlloc(PSECURITY_DESCRIPTOR)"));
        if (!InitializeSecurityDescriptor(m_pSd, SECURITY_DESCRIPTOR_REVISION))
            return Failed(ppszStep, TEXT("InitializeSecurityDescriptor"));
        // TRUE states that a DACL is present. Without one, Windows would grant access to everyone,
        // so the descriptor must not be used if this step fails.
        if (!SetSecurityDescriptorDacl(m_pSd, TRUE, m_pAcl, FALSE))
            return Failed(ppszStep, TEXT("SetSecurityDescriptorDacl"));
        // Protected, so the installation folder's entries (users may read there) are not inherited.
        if (!SetSecurityDescriptorControl(m_pSd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return Failed(ppszStep, TEXT("SetSecurityDescriptorControl"));
        // Windows accepts this owner at creation only from a caller entitled to assign it, as
        // LocalSystem is; for others the create calls in WriteReport fail. Ownership also lets
        // Administrators change the DACL, though their entry grants only reading.
        if (!SetSecurityDescriptorOwner(m_pSd, m_pAdmins, FALSE))
            return Failed(ppszStep, TEXT("SetSecurityDescriptorOwner"));
        return ERROR_SUCCESS;
    }
    // Null before Build has run. The descriptor points into this object's ACL and SID, so the
    // object must outlive each use of the pointer.
    PSECURITY_DESCRIPTOR Descriptor() const { return m_pSd; }

private:
    // Call it straight after the failed function, before another call can change the last error.
    // Zero means success to Build's caller, so a failure that left no error code is reported as
    // ERROR_NOT_ENOUGH_MEMORY.
    static DWORD Failed(LPCWSTR* ppszStep, LPCWSTR pszStep) {
        *ppszStep = pszStep;
        DWORD rc = GetLastError();
        return rc != ERROR_SUCCESS ? rc : ERROR_NOT_ENOUGH_MEMORY;
    }
    PSID m_pAdmins = nullptr;
    PSID m_pSystem = nullptr;
    PACL m_pAcl = nullptr;
    PSECURITY_DESCRIPTOR m_pSd = nullptr;
};

// Creates the folder and the file with the descriptor and writes the text; on failure names the
// failed step as its log line does and returns its code.
DWORD WriteReport(const CString& sText, PSECURITY_DESCRIPTOR pSd, LPCWSTR* ppszMessage) {
    // One set of attributes serves both the folder and the file. FALSE keeps the file handle from
    // being inherited by child processes.
    SECURITY_ATTRIBUTES sa{sizeof sa, pSd, FALSE};
    // An existing folder makes this fail, so the report is never placed in a folder with other
    // security; SerializeConfigAsJSON therefore clears leftovers first. Only the last path
    // component is created, so the parent folder must already exist.
    if (!CreateDirectoryW(CeipReportFolder(), &sa)) {
        *ppszMessage = TEXT("SerializeConfigAsJSON failed to create CEIP JSON folder, error=0x%x");
        return GetLastError();
    }
    // CREATE_NEW refuses a file that is already there, whose security would not be the one given
    // here. Share mode 0 keeps others from opening the file while it is half written.
    HANDLE h = CreateFileW(CeipReportFile(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *ppszMessage = TEXT("SerializeConfigAsJSON failed to create CEIP JSON file, error=0x%x");
        return GetLastError();
    }
    // The length is in bytes and leaves out the terminating null: 1000 characters make 2000 bytes.
    const DWORD nBytes = static_cast<DWORD>(sText.GetLength()) * sizeof(WCHAR);
    DWORD nWritten = 0;
    DWORD rc = ERROR_SUCCESS;
    // The flush makes a disk error surface here, before success is reported. It is skipped when
    // the write failed, so GetLastError still belongs to the call that went wrong.
    if (!WriteFile(h, sText.GetString(), nBytes, &nWritten, nullptr) || !FlushFileBuffers(h))
        rc = GetLastError();
    else if (nWritten != nBytes)
        rc = ERROR_WRITE_FAULT;
    // The code is already saved in rc, so closing cannot disturb it. The handle must be closed
    // before returning, or its share mode would block both the sender and the clean-up deletion.
    CloseHandle(h);
    // The message is a format with one place for the code, which SerializeConfigAsJSON fills in.
    if (rc != ERROR_SUCCESS) *ppszMessage = TEXT("SerializeConfigAsJSON failed to write CEIP JSON data to config file, error=0x%x");
    return rc;
}

}  // namespace

// Passing null removes the source again, and later reports carry zeros for the streaming values.
void SetCeipStreamingFactsSource(PFN_CEIP_STREAMING_FACTS pfnSource) {
    g_pfnStreamingFacts = pfnSource;
}

// Works on single UTF-16 units, so surrogate pairs and other non-ASCII characters pass through
// unchanged. For example, C:\A"B becomes C:\\A\"B.
CString JsonEscape(const CString& sText) {
    CString sOut;
    for (int i = 0; i < sText.GetLength(); ++i) {
        const WCHAR c = sText[i];
        switch (c) {
            case TEXT('"'): sOut += TEXT("\\\""); break;
            case TEXT('\\'): sOut += TEXT("\\\\"); break;
            case TEXT('\b'): sOut += TEXT("\\b"); break;
            case TEXT('\f'): sOut += TEXT("\\f"); break;
            case TEXT('\n'): sOut += TEXT("\\n"); break;
            case TEXT('\r'): sOut += TEXT("\\r"); break;
            case TEXT('\t'): sOut += TEXT("\\t"); break;
            default:
                if (c < 0x20)
                    sOut += Formatted(TEXT("\\u%04x"), static_cast<unsigned>(c));
                else
                    sOut += c;
        }
    }
    return sOut;
}

CString FormatCeipDocument(const std::vector<CeipJsonMember>& members) {
    CString sText;
    // The root's one member shares the first line with the document's opening brace.
    AppendLine(sText, 0, TEXT("{\"KavTelemetry\":{"));
    // The root members start one step in, since the line above has already opened two objects. The
    // "}}" that follows closes both of them.
    AppendMembers(sText, members, kIndentStep);
    return sText + TEXT("}}");
}

// The list is replaced only on the way to returning true; on false the caller's vector is as it
// was.
bool GatherCeipReport(LONGLONG nNow, std::vector<CeipJsonMember>* pMembers) {
    KavConfig& config = KavConfig::GetInstance();
    LONG nLargeFiles = 0;
    {
        // The lock covers only the look at the list and is released at the end of this block,
        // before the streaming source is called. The report carries no entries or count, just
        // whether there are any: five entries give 1.
        CSingleLock lock(&config.GetLargeFileHandlingListLock());
        if (!lock.Lock(INFINITE)) return false;
        nLargeFiles = config.GetLargeFileHandlingListExpanded()->GetSize() > 0 ? 1 : 0;
    }
    // Starts with all zeros, so a value the source does not fill in is reported as 0.
    CeipStreamingFacts jit;
    if (g_pfnStreamingFacts) g_pfnStreamingFacts(&jit);
    // Fetched once and used for all the settings below. env refers into the object s points to, so
    // s has to stay in scope until the members are built.
    const auto s = config.Settings();
    const KavEnvironmentDefaults::Values& env = s->m_environment;
    *pMembers = {
        Value(TEXT("UploadTime"), Formatted(TEXT("%lld"), nNow)),
        Value(TEXT("UID"), config.GetCEIPUID()),
        Object(TEXT("OS"), {Value(TEXT("OSName"), config.GetOSShortName()),
                            Value(TEXT("ProfileVersion"), config.GetProfileVersion())}),
        Object(TEXT("NbhInformation"), {Number(TEXT("NbhInstalled"), config.GetNbhInstalled()),
                                        Value(TEXT("NbhVersion"), config.GetNbhVersion())}),
        Object(TEXT("KAVSettings"),
               {Number(TEXT("ServiceActive"), s->m_nServiceActive),
                Value(TEXT("KAVVersion"), ProgramVersion()),
                Object(TEXT("LogSetting"),
                       {Number(TEXT("LoggingEnabled"), s->m_nLoggingEnabled),
                        Value(TEXT("MaxLogSize"), Formatted(TEXT("0x%x"), static_cast<unsigned>(s->m_nMaxLogSize))),
                        Number(TEXT("LogLevelInformation"), s->m_nLogLevelInformation),
                        Number(TEXT("LogLevelWarnings"), s->m_nLogLevelWarnings),
                        Number(TEXT("LogLevelUserName"), s->m_nLogLevelUserName),
                        Number(TEXT("LogLevelFileSystemNotification"), s->m_nLogLevelFileSystemNotification),
                        Number(TEXT("LogLevelFileSystemActions"), s->m_nLogLevelFileSystemActions),
                        Number(TEXT("LogLevelRegistryActions"), s->m_nLogLevelRegistryActions),
                        Number(TEXT("LogLevelRegistryDifference"), s->m_nLogLevelRegistryDifference),
                        Number(TEXT("LogLevelActiveDirectoryActions"), s->m_nLogLevelActiveDirectoryActions),
                        Number(TEXT("LogLevelLogon"), s->m_nLogLevelLogon),
                        Number(TEXT("LogLevelLogoff"), s->m_nLogLevelLogoff),
                        Number(TEXT("LogLevelPolicyUserLogon"), s->m_nLogLevelPolicyUserLogon)}),
                Number(TEXT("ProcessAdmins"), s->m_nProcessAdmins),
                Number(TEXT("DeleteCachedProfilesOnLogoff"), s->m_nDeleteCachedProfilesOnLogoff),
                Number(TEXT("LastKnownGoodRegistry"), s->m_nLastKnownGoodRegistry),
                Number(TEXT("ProcessCookieFiles"), s->m_nProcessCookieFiles),
                Number(TEXT("TemplateProfileOverridesLocalProfile"), s->m_nTemplateProfileOverridesLocalProfile),
                Number(TEXT("TemplateProfileOverridesRoamingProfile"), s->m_nTemplateProfileOverridesRoamingProfile),
                Number(TEXT("TemplateProfileIsMandatory"), s->m_nTemplateProfileIsMandatory),
                Number(TEXT("LoadRetries"), s->m_nLoadRetries),
                Number(TEXT("MigrateWindowsProfilesToUserStore"), s->m_nMigrateWindowsProfilesToUserStore),
                Number(TEXT("LocalProfileConflictHandling"), s->m_nLocalProfileConflictHandling),
                Number(TEXT("OfflineSupport"), s->m_nOfflineSupport),
                Number(TEXT("DisableDynamicConfig"), s->m_nDisableDynamicConfig),
                Number(TEXT("LogoffRatherThanTempProfile"), s->m_nLogoffRatherThanTempProfile),
                Number(TEXT("ProfileDeleteDelay"), s->m_nProfileDeleteDelay),
                Number(TEXT("LargeFileHandling"), nLargeFiles),
                Number(TEXT("PellamOptimizationEnabled"), s->m_nPellamOptimizationEnabled),
                Number(TEXT("LogonExclusionCheck"), s->m_nLogonExclusionCheck),
                Object(TEXT("CrossPlatform"),
                       {Number(TEXT("CPSEnabled"), s->m_nCPEnabled),
                        Number(TEXT("CPSLoadRetries"), config.GetCPSLoadRetries()),
                        Number(TEXT("CPSMigrateBaseProfileToCPSStore"), s->m_nCPMigrationFromBaseProfileToCPStore),
                        Number(TEXT("CPSHandlingOfCompartmentDeletions"),
                               config.GetCPSHandlingOfCompartmentDeletions())}),
                Object(TEXT("KavEnvironmentDefaults"),
                       {Number(TEXT("DeleteProfiles"), env.DeleteProfiles),
                        Number(TEXT("Streaming"), env.Streaming),
                        Number(TEXT("AlwaysCache"), env.AlwaysCache),
                        Number(TEXT("ActiveWriteback"), env.ActiveWriteback),
                        Number(TEXT("ActiveWritebackReg"), env.ActiveWritebackReg),
                        Number(TEXT("ProfileDeleteDelay"), env.ProfileDeleteDelay),
                        Number(TEXT("KplActive"), env.KplActive),
                        Number(TEXT("RunningOrv"), env.RunningOrv),
                        Number(TEXT("OsChangesPersist"), env.OsChangesPersist),
                        Number(TEXT("IsAssigned"), env.IsAssigned),
                        Number(TEXT("IsVm"), env.IsVm),
                        Number(TEXT("environmentChecked"), env.environmentChecked)}),
                Object(TEXT("JitSupport"),
                       {Number(TEXT("JitEnabled"), jit.nJitEnabled),
                        Number(TEXT("AlwaysCache"), jit.nAlwaysCache ? 1 : 0),
                        Number(TEXT("AlwaysCacheSize"), jit.nAlwaysCacheSize),
                        Number(TEXT("MidSessionActiveWriteback"), jit.nMidSessionWriteBack ? 1 : 0),
                        Number(TEXT("MidSessionActiveWritebackReg"), jit.nMidSessionWriteBackReg ? 1 : 0),
                        Number(TEXT("PendingLockTimeout"), jit.nPendingLockTimeout)})}),
    };
    return true;
}

// Trailing backslashes are trimmed because CeipReportFile adds its own separator.
CString CeipReportFolder() {
    CString sFolder = KavConfig::GetInstance().GetInstallationDirectory() + g_sCeipDataFolder;
    sFolder.TrimRight(TEXT('\\'));
    return sFolder;
}

// Writing, deleting and the sender's command line all take the path from here, so they cannot
// drift apart.
CString CeipReportFile() {
    return CeipReportFolder() + TEXT("\\") + g_sCeipReportFileName;
}

// The file goes first, as Windows does not remove a folder that still has content. The existence
// checks keep the log quiet when there is nothing to delete, which is common: the usage-report
// thread also calls this when it ends.
void DeleteCeipReport() {
    if (IsFileExistent(CeipReportFile(), nullptr)) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("CEIPThread, delete JSON File."));
        DeleteAnyFile(CeipReportFile(), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    }
    if (IsDirectoryExistent(CeipReportFolder(), nullptr)) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("CEIPThread, delete JSON Folder."));
        DeleteDirectory(CeipReportFolder(), kMissingIsSuccess, FALSE, kLogFailure, kQuietSuccess, FALSE);
    }
}

// Gathers and formats the values, clears what an earlier run left, builds the descriptor and only
// then creates the folder and file. Both failure paths, descriptor and writing, meet in the same
// clean-up at the end.
BOOL SerializeConfigAsJSON() {
    std::vector<CeipJsonMember> members;
    if (!GatherCeipReport(static_cast<LONGLONG>(_time64(nullptr)), &members)) return FALSE;
    const CString sText = FormatCeipDocument(members);
    // Logged before any file work, so the log has the document even when the file cannot be
    // written.
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, sText);

    // A report can be left over, for instance when the sender could not be started. The result of
    // the deletion is not checked here; a leftover that stays makes the creation in WriteReport
    // fail.
    if (IsFileExistent(CeipReportFile(), nullptr)) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("SerializeConfigAsJSON, CEIP JSON file exist, delete it first."));
        DeleteAnyFile(CeipReportFile(), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    }
    // The folder is removed too rather than reused, because an existing one would keep its old
    // security.
    if (IsDirectoryExistent(CeipReportFolder(), nullptr)) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("SerializeConfigAsJSON, CEIP JSON folder exist, delete it."));
        DeleteDirectory(CeipReportFolder(), kMissingIsSuccess, FALSE, kLogFailure, kQuietSuccess, FALSE);
    }

    // Declared at this level so that it is still alive while WriteReport uses its descriptor.
    CReportSecurity security;
    LPCWSTR pszStep = nullptr;
    DWORD rc = security.Build(&pszStep);
    CString sMessage;
    if (rc != ERROR_SUCCESS) {
        // Build sets pszStep on each failing path, so it is not null here. A code of 87 from the
        // ACL step reads "SerializeConfigAsJSON, SetEntriesInAcl failed with error=0x57".
        sMessage.Format(TEXT("SerializeConfigAsJSON, %s failed with error=0x%x"), pszStep, rc);
    } else {
        LPCWSTR pszMessage = nullptr;
        rc = WriteReport(sText, security.Descriptor(), &pszMessage);
        if (rc != ERROR_SUCCESS) sMessage.Format(pszMessage, rc);
    }
    if (rc == ERROR_SUCCESS) return TRUE;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("SerializeConfigAsJSON failed."));
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, sMessage);
    // A partial report is never handed on: the sender must find a whole one or none.
    DeleteAnyFile(CeipReportFile(), kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    // Deletion failures stay quiet here: the cause is already in the log, and the folder may never
    // have been created.
    DeleteDirectory(CeipReportFolder(), kMissingIsSuccess, FALSE, kQuietFailure, kQuietSuccess, FALSE);
    return FALSE;
}
