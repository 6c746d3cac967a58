// The logoff sequence through the dispatcher: roads that stop early still end in the tail (the
// logoff flag and the session record), a session the logon never registered, and a store that
// another machine holds locked.
#include "Logon/tests/dispatch_fixture.h"
#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Features/tests/cookie_index_writer.h"
#include "Common/SecurityHelpers.h"
#include "Logon/LogoffActive.h"
#include "Streaming/tests/queued_records.h"
#include "UserStore/KavUserStore.h"
#include "core/faultplan.h"
#include "files/filterhook.h"
#include "support/esewriter.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

const CString kSid = TEXT("S-1-5-21-1000-2000-3000-1105");
const CString kProfileList =
    TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1000-2000-3000-1105");

class LogoffTest : public DispatchTest {
protected:
    // Writes the file and hands the driver's record of it (created 1, modified 2) to the state.
    static void WriteAndRecord(CJitThreadInfo& jit, LPCWSTR pszPath, const std::string& text, DWORD nType) {
        HANDLE h = CreateFileW(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_TRUE(GetFileInformationByHandle(h, &info));
        CloseHandle(h);
        CPtr<DriverChangeLogRecord> record(new DriverChangeLogRecord);
        record->m_nFileId = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        record->m_nType = nType;
        record->m_nAttributes = FILE_ATTRIBUTE_ARCHIVE;
        record->m_sPath1 = pszPath;
        GetSystemTimeAsFileTime(&record->m_time);
        CList<CPtr<DriverChangeLogRecord>> records;
        records.AddTail(record);
        jit.QueueDriverChangeRecords(records);
    }
    // jdoe's streaming state for the session, as its streaming thread keeps it, with the store
    // it found in C:\Store\jdoe.
    static void AttachStreamingState(DWORD nProfileDirKey, DWORD nSession, CPtr<CJitThreadInfo>* pJit) {
        CPtr<KavUserStore> store(new KavUserStore(TEXT("C:\\Store\\jdoe"), TEXT("jdoe"), TEXT("C:\\Users\\jdoe")));
        CPtr<CJitThreadInfo> jit(new CJitThreadInfo(nProfileDirKey, TEXT("jdoe"), TEXT("CORP"), kSid, nSession,
                                                    TEXT("C:\\Users\\jdoe"), store, nullptr));
        jit->SetSemaphores(CreateSemaphoreW(nullptr, 0, 30, nullptr), CreateSemaphoreW(nullptr, 0, 1, nullptr),
                           CreateSemaphoreW(nullptr, 0, 1, nullptr));
        *pJit = jit;
        ASSERT_EQ(GetUserDataList().SetJitDataForProfileKey(nProfileDirKey, jit), 0u);
    }
    // A registered session of jdoe's, streamed from the store with its hive, and its Documents.
    void StreamedSession(DWORD* pnSession, CPtr<CJitThreadInfo>* pJit) {
        MakeStoreWithHive();
        ASSERT_TRUE(
            CopyFileW(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), FALSE));
        *pnSession = RegisteredSession();
        CSessionData session;
        ASSERT_TRUE(GetUserDataList().GetSessionInfoFromSessionID(*pnSession, &session));
        ASSERT_NO_FATAL_FAILURE(AttachStreamingState(session.m_nProfileDirKey, *pnSession, pJit));
        CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Documents"), nullptr);
    }
    // After the logoff: the queued change reached the store's copy and the list was replayed.
    void ExpectChangeSaved(CJitThreadInfo& jit, const char16_t* pszStoreFile, const std::string& text) {
        EXPECT_EQ(ReadHostFile(HostPath(pszStoreFile)), text) << LogoffLines();
        CSingleLock lock(&jit.m_csFSChanges, TRUE);
        EXPECT_TRUE(jit.m_oFSChanges.IsEmpty());
    }
    void SetUp() override {
        DispatchTest::SetUp();
        // The service enables both at its start; the logoff mounts hives with them.
        ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
        ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
        CreateDirectoryW(TEXT("C:\\Users\\jdoe"), nullptr);
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"), TEXT("C:\\Users\\jdoe"),
                                   FALSE, FALSE),
                  0u);
    }
    // The service's log lines of the logoff, for failure messages.
    static std::string LogoffLines() {
        FlushLogQueue();
        std::string out;
        for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
            if (line.find(u"Logoff") != std::u16string::npos || line.find(u"logoff") != std::u16string::npos)
                out += kav::testing::Narrow(line) + "\n";
        return out;
    }
    // The session as a logon registers it, without running one: these tests are about the logoff.
    DWORD RegisteredSession() {
        const DWORD nSession = StartSession(u"jdoe", u"CORP");
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        CPtr<CProfileDirData> profileDir;
        EXPECT_NE(GetUserDataList().AddSessionData(TEXT("CORP"), TEXT("jdoe"), kSid, nSession, TEXT("C:\\Users\\jdoe"),
                                                   TEXT("C:\\Store\\jdoe"), CString(), now, 0, &profileDir),
                  0u);
        return nSession;
    }
    std::string ReadHostFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static DWORD Flag() {
        DWORD n = 0xFFFF;
        EXPECT_CODE(LogoffActive(kSid, &n, TRUE), 0);
        return n;
    }
    // The profile and store folders are jdoe's, as the logon leaves them: the logoff copies the
    // hives into them as the user.
    static void GiveToJdoe(LPCWSTR pszFolder) {
        const CString sSddl = TEXT("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kSid + TEXT(")");
        ASSERT_EQ(kav::testing::SetProtectedDacl(pszFolder, SE_FILE_OBJECT, sSddl.GetString()), 0u);
    }
    static void MakeStoreWithHive() {
        CreateDirectoryW(TEXT("C:\\Store\\jdoe"), nullptr);
        GiveToJdoe(TEXT("C:\\Store\\jdoe"));
        GiveToJdoe(TEXT("C:\\Users\\jdoe"));
        CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile"), nullptr);
        ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT"),
                              FALSE));
        ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), FALSE));
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVProfileVersion"), 2, FALSE, FALSE), 0u);
    }
};

// Whatever stops a managed logoff early, the session record goes, the flag this logoff set goes
// back to 0, the profile stays and the dispatcher reports errors; a flag another logoff holds
// stays with that logoff.
TEST_F(LogoffTest, EarlyStopsStillEndInTheTail) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        DWORD result;
        const char16_t* says;
        DWORD flag;
    } rows[] = {
        {"another logoff holds the flag",
         [] {
             CreateDirectoryW(TEXT("C:\\Store\\jdoe"), nullptr);
             ASSERT_EQ(LogoffActive(kSid, DWORD{1}, TRUE), 0u);
         },
         ERROR_SUCCESS, u"ProcessLogoff: Detected simultaneous logoff for same user", 1},
        {"profile directory unreadable",
         [] {
             ASSERT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"),
                                      kMissingIsError, kQuietFailure, kQuietSuccess),
                       0u);
         },
         1, u"ProcessLogoff: Profile directory could not be read from registry", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const DWORD nSession = RegisteredSession();
        row.arrange();
        EXPECT_EQ(Dispatch(0, nSession), row.result) << LogoffLines();
        EXPECT_FALSE(Registered(nSession));
        EXPECT_EQ(Flag(), row.flag);
        EXPECT_TRUE(Logged(row.says)) << LogoffLines();
        EXPECT_TRUE(IsDirectoryExistent(TEXT("C:\\Users\\jdoe"), nullptr));
        kav::logon::EndAllSessions(*m_machine);
        LogoffActive(kSid, DWORD{0}, TRUE);
        RemoveDirectoryW(TEXT("C:\\Store\\jdoe"));
        SetRegStringData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"), TEXT("C:\\Users\\jdoe"), FALSE,
                         FALSE);
    }
}

// A logoff whose session the logon never saw (the service was stopped) saves nothing: a profile
// of ours is kept with an error, a foreign one is left alone, a mandatory one is queued for
// deletion.
TEST_F(LogoffTest, UnregisteredSessionSavesNothing) {
    const struct {
        const char* name;
        DWORD version;  // KAVProfileVersion, 0: absent
        DWORD flags;    // KAVTmpProfile
        DWORD result;
        const char16_t* says;
    } rows[] = {
        {"foreign profile", 0, 0, ERROR_SUCCESS, u"ProcessLogoff: Local profile is not a KAV profile. Aborting."},
        {"our profile", 2, 0, 1, u"ProcessLogoff: GetSessionKey failed. This was probably caused by logging on"},
        {"mandatory profile", 2, 0x2, ERROR_SUCCESS, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.version)
            SetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVProfileVersion"), row.version, FALSE, FALSE);
        else
            DeleteRegValue(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVProfileVersion"), kMissingIsSuccess,
                           kQuietFailure, kQuietSuccess);
        SetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVTmpProfile"), row.flags, FALSE, FALSE);
        const DWORD nSession = StartSession(u"jdoe", u"CORP");
        EXPECT_CODE(Dispatch(0, nSession), row.result);
        if (row.says) {
            EXPECT_TRUE(Logged(row.says)) << LogoffLines();
        }
        EXPECT_TRUE(IsDirectoryExistent(TEXT("C:\\Users\\jdoe"), nullptr));
        BOOL bQueued = FALSE;
        {
            CSingleLock lock(&g_csDeferredDeleteList, TRUE);
            for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos;)
                if (g_oDeferredDeleteList.GetNext(pos).sProfilePath.CompareNoCase(TEXT("C:\\Users\\jdoe")) == 0)
                    bQueued = TRUE;
            g_oDeferredDeleteList.RemoveAll();
        }
        EXPECT_EQ(bQueued, row.flags == 0x2);
        kav::logon::EndAllSessions(*m_machine);
    }
}

// Another machine holds the store: after the save lock's minute nothing is written, the stored
// hive is unchanged, the profile and its session hive stay, and the flag is back at 0.
TEST_F(LogoffTest, StoreLockedElsewhereSavesNothingAndKeepsTheProfile) {
    MakeStoreWithHive();
    const DWORD nSession = RegisteredSession();
    CPtr<KavUserStore> other(new KavUserStore(TEXT("C:\\Store\\jdoe"), TEXT("jdoe")));
    ASSERT_EQ(other->Lock(TEXT("OtherMachine"), TRUE, 0), 0u);
    WIN32_FILE_ATTRIBUTE_DATA before{}, after{};
    ASSERT_TRUE(GetFileAttributesExW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT"), GetFileExInfoStandard, &before));
    EXPECT_EQ(Dispatch(0, nSession), 1u) << LogoffLines();
    EXPECT_TRUE(Logged(u"ProcessLogoff: Failed to lock the userstore: "));
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: ---------- Finished logoff processing with errors"));
    ASSERT_TRUE(GetFileAttributesExW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT"), GetFileExInfoStandard, &after));
    EXPECT_EQ(CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime), 0);
    EXPECT_TRUE(IsFileExistent(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), nullptr));
    EXPECT_EQ(Flag(), 0u);
    EXPECT_FALSE(Registered(nSession));
    other->Unlock(TEXT("OtherMachine"));
}

// The session hive held open by another process: the logoff tries 11 times to open it, the merge
// 10 times to load it and then gives up with the held-hive line, so the store's hive stays as it
// was, the local profile keeps its own hive and the logoff ends with errors.
TEST_F(LogoffTest, HiveHeldByAnotherProcessKeepsProfileAndStoreHive) {
    MakeStoreWithHive();
    ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), FALSE));
    const DWORD nSession = RegisteredSession();
    HANDLE hHeld = CreateFileW(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    const std::string before = ReadHostFile(HostPath(u"C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT"));
    EXPECT_EQ(Dispatch(0, nSession), 1u) << LogoffLines();
    CloseHandle(hHeld);
    FlushLogQueue();
    int nTries = 0, nMergeTries = 0;
    for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath())) {
        if (line.find(u"ProcessLogoff: Failed to open registry file NTUSER.DAT") != std::u16string::npos) ++nTries;
        if (line.find(u"ProcessRegistryLogoff: Failed to load logoff hive, sleeping...") !=
            std::u16string::npos)
            ++nMergeTries;
    }
    // Each try meets the other process's open, not a missing right.
    EXPECT_EQ(nTries, 11) << LogoffLines();
    EXPECT_TRUE(Logged(u"for cross-platform processing during logoff. Error 0x20:")) << LogoffLines();
    EXPECT_EQ(nMergeTries, 10) << LogoffLines();
    EXPECT_TRUE(Logged(u"ProcessRegistryLogoff: The user's registry hive cannot be loaded. Probable cause"));
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: ---------- Finished logoff processing with errors"));
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT")), before);
    EXPECT_TRUE(IsFileExistent(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), nullptr));
    EXPECT_TRUE(IsFileExistent(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), nullptr));
    EXPECT_EQ(Flag(), 0u);
    EXPECT_FALSE(Registered(nSession));
}

// The last changes of a streamed session, still queued when the logoff begins, reach the store:
// the logoff waits until they are merged, then replays the list.
TEST_F(LogoffTest, QueuedChangesOfAStreamedSessionReachTheStore) {
    CPtr<CJitThreadInfo> jit;
    DWORD nSession = 0;
    ASSERT_NO_FATAL_FAILURE(StreamedSession(&nSession, &jit));
    WriteAndRecord(*jit, TEXT("C:\\Users\\jdoe\\Documents\\late.txt"), "late", 2);

    Dispatch(0, nSession);
    ExpectChangeSaved(*jit, u"C:\\Store\\jdoe\\KAV_Profile\\Documents\\late.txt", "late");
    jit->StopDriverChangeLogThread();
    CloseEndedServiceThreads();
}

// A change the write-back could not bring to the store (here its disk is full) exists only in the
// profile: a logoff set to delete cached profiles keeps this one, and the change stays listed.
TEST_F(LogoffTest, AChangeTheWriteBackCouldNotSaveKeepsTheProfile) {
    Policy(TEXT("DeleteCachedProfilesOnLogoff"), 1);
    CPtr<CJitThreadInfo> jit;
    DWORD nSession = 0;
    ASSERT_NO_FATAL_FAILURE(StreamedSession(&nSession, &jit));
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents"), nullptr);
    WriteAndRecord(*jit, TEXT("C:\\Users\\jdoe\\Documents\\only-here.txt"), "only here", 2);
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::Rename, std::u16string(u"C:\\Store\\jdoe\\KAV_Profile\\Documents"), ENOSPC);
    m_machine->InstallFaults(plan);
    Dispatch(0, nSession);
    m_machine->InstallFaults(nullptr);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\jdoe\\Documents\\only-here.txt")), "only here") << LogoffLines();
    EXPECT_FALSE(Logged(u"should be deleted")) << LogoffLines();
    {
        CSingleLock lock(&jit->m_csFSChanges, TRUE);
        EXPECT_EQ(jit->m_oFSChanges.GetCount(), 1);
    }
    jit->StopDriverChangeLogThread();
    CloseEndedServiceThreads();
}

// The logoff's own cross-platform call: with the settings on, the session's change to a file a
// definition names reaches the cross-platform store under the store's lock, from the logoff
// hive, and the logoff goes on to save the profile.
TEST_F(LogoffTest, CrossPlatformExportOfTheSessionsChange) {
    MakeStoreWithHive();
    ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), FALSE));
    {
        std::ifstream in(KAV_CPS_SCHEMA, std::ios::binary);
        std::stringstream schema;
        schema << in.rdbuf();
        std::ofstream(HostPath(std::u16string(
                          KavConfig::GetInstance().GetInstallationDirectory().GetString()) +
                      u"\\CPSValidationSchema.xsd"))
            << schema.str();
    }
    CreateDirectoryW(TEXT("C:\\Defs"), nullptr);
    std::ofstream(HostPath(u"C:\\Defs\\tool.xml"))
        << "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{F1}\"><Group Name=\"Tool\" GUID=\"{G1}\">"
           "<Object Name=\"Ini\" GUID=\"{O1}\"><Platform><File><Path>Settings</Path><FileName>tool.ini</FileName>"
           "</File></Platform></Object></Group></GroupDefinitions>\n";
    Policy(TEXT("CPEnabled"), 1);
    Policy(TEXT("CPMigrationFromBaseProfileToCPStore"), 1);
    ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("CPSchemaPath"), TEXT("C:\\Defs"), FALSE, FALSE),
              0u);
    ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
    // The session as the logon registers it, with the cross-platform store it resolved and made.
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\cps"), nullptr);
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    CPtr<CProfileDirData> profileDir;
    ASSERT_NE(GetUserDataList().AddSessionData(TEXT("CORP"), TEXT("jdoe"), kSid, nSession, TEXT("C:\\Users\\jdoe"),
                                               TEXT("C:\\Store\\jdoe"), TEXT("C:\\Store\\jdoe\\cps"), now, 0,
                                               &profileDir),
              0u);
    CPtr<CJitThreadInfo> jit;
    ASSERT_NO_FATAL_FAILURE(AttachStreamingState(profileDir->m_nKey, nSession, &jit));
    Clock().AdvanceMs(1000);  // the session's change comes after the logon
    CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Settings"), nullptr);
    std::ofstream(HostPath(u"C:\\Users\\jdoe\\Settings\\tool.ini")) << "colour=red";
    {
        // The change as the streaming thread lists it, profile-relative, after the logon.
        CPtr<CFSChange> change(new CFSChange);
        change->m_sNewPath = TEXT("Settings\\tool.ini");
        change->m_nChange = 1;
        GetSystemTimeAsFileTime(&change->m_time);
        CSingleLock lock(&jit->m_csFSChanges, TRUE);
        jit->m_oFSChanges.AddTail(change);
    }

    Dispatch(0, nSession);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Store\\jdoe\\cps\\{G1}\\{O1}\\tool.ini")), "colour=red") << LogoffLines();
    EXPECT_TRUE(Logged(u"CPSFillChangedObjectsCompartmentList: File <Settings\\tool.ini> was changed during the session."));
    ExpectChangeSaved(*jit, u"C:\\Store\\jdoe\\KAV_Profile\\Settings\\tool.ini", "colour=red");
    jit->StopDriverChangeLogThread();
    CloseEndedServiceThreads();
}

// A session that logged on while the store could not be reached has no store folder in its
// record; its streaming thread found the store once the network was back. Its logoff saves to
// that store, changes included, instead of stopping for want of a store.
TEST_F(LogoffTest, SessionThatLoggedOnOfflineSavesToTheStoreItsStreamingThreadFound) {
    MakeStoreWithHive();
    ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), FALSE));
    const DWORD nSession = StartSession(u"jdoe", u"CORP");
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    CPtr<CProfileDirData> profileDir;
    ASSERT_NE(GetUserDataList().AddSessionData(TEXT("CORP"), TEXT("jdoe"), kSid, nSession, TEXT("C:\\Users\\jdoe"),
                                               CString(), CString(), now, 0, &profileDir),
              0u);
    CPtr<CJitThreadInfo> jit;
    ASSERT_NO_FATAL_FAILURE(AttachStreamingState(profileDir->m_nKey, nSession, &jit));
    CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Documents"), nullptr);
    WriteAndRecord(*jit, TEXT("C:\\Users\\jdoe\\Documents\\offline.txt"), "offline", 1);

    Dispatch(0, nSession);
    ExpectChangeSaved(*jit, u"C:\\Store\\jdoe\\KAV_Profile\\Documents\\offline.txt", "offline");
    EXPECT_EQ(Flag(), 0u);
    jit->StopDriverChangeLogThread();
    CloseEndedServiceThreads();
}

}  // namespace

namespace {

constexpr DWORD kStubTag = 0x00004711;

// Stands in for the driver: records each open of a stub and fails it with access denied.
class FailingStubOpens : public kav::files::IFileSystemFilter {
public:
    kav::files::FilterAction PostCreate(kav::files::FileCreateRequest& request,
                                        kav::files::FileCreateResult& result) override {
        if (result.reparseTag != kStubTag) return kav::files::FilterAction::Continue;
        opened.push_back(request.path);
        result.error = ERROR_ACCESS_DENIED;
        result.status = STATUS_ACCESS_DENIED;
        return kav::files::FilterAction::Complete;
    }
    std::vector<std::u16string> opened;
};

}  // namespace

// A streamed user's mirrored folders are copied whole, so their stubs are filled before the
// streaming thread stops; a fill that fails is logged and the logoff reports errors.
TEST_F(LogoffTest, StubsBelowMirroredFoldersAreFilledBeforeTheStreamingThreadStops) {
    MakeStoreWithHive();
    const DWORD nSession = RegisteredSession();
    DWORD nKey = 0;
    ASSERT_NE(GetUserDataList().GetSessionKey(TEXT("CORP"), TEXT("jdoe"), nSession, &nKey), 0u);
    ASSERT_EQ(GetUserDataList().SetJitDataForProfileKey(nKey, CPtr<CJitThreadInfo>(new CJitThreadInfo)), 0u);
    // The policy's mirrored-folder list, as the dispatcher reads it.
    const CString sMirrorKey = TEXT("Software\\Policies\\Varnel\\KavService\\MirrorFoldersList");
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, sMirrorKey, TEXT("Enabled"), 1, FALSE, FALSE), 0u);
    ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, sMirrorKey + TEXT("\\List"), TEXT("1"), TEXT("Favorites"),
                               FALSE, FALSE),
              0u);
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Favorites"), nullptr));
    HANDLE h = CreateFileW(TEXT("C:\\Users\\jdoe\\Favorites\\site.url"), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
    auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
    r->ReparseTag = kStubTag;
    r->ReparseDataLength = 4;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                nullptr, 0, &returned, nullptr));
    CloseHandle(h);

    FailingStubOpens filter;
    ASSERT_EQ(kav::files::RegisterFileSystemFilter(Machine(), &filter, 100000),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Dispatch(0, nSession), 1u) << LogoffLines();
    kav::files::UnregisterFileSystemFilter(Machine(), &filter);
    ASSERT_EQ(filter.opened.size(), 1u);
    EXPECT_EQ(CString(filter.opened[0].c_str())
                  .Right(32)
                  .CompareNoCase(TEXT("C:\\Users\\jdoe\\Favorites\\site.url")),
              0)
        << kav::testing::Narrow(filter.opened[0]);
    EXPECT_TRUE(Logged(
        u"ProcessLogoff: Failed to force sync folders when preparing for folder mirroring. Error 0x5."))
        << LogoffLines();
}

namespace {

const WCHAR kStoreHive[] = TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT");
const WCHAR kLocalHive[] = TEXT("C:\\Users\\jdoe\\NTUSER.DAT");

// A value of a hive file, read through a mount of its own; "<none>" when the value is not there.
std::string HiveValue(LPCWSTR pszHive, LPCWSTR pszKey, LPCWSTR pszName) {
    const CString sMount = TEXT("logoff_test_read");
    if (RegLoadKeyW(HKEY_USERS, sMount, pszHive) != ERROR_SUCCESS) return "<no hive>";
    CString sValue;
    const DWORD rc =
        GetRegStringData(HKEY_USERS, sMount + TEXT("\\") + pszKey, pszName, &sValue, nullptr, FALSE, FALSE);
    RegUnLoadKeyW(HKEY_USERS, sMount);
    return rc == ERROR_SUCCESS ? std::string(CStringA(sValue).GetString()) : std::string("<none>");
}

// Writes a value into a hive file as a program of the user's session (or another machine) would.
void SetHiveValue(LPCWSTR pszHive, LPCWSTR pszKey, LPCWSTR pszName, LPCWSTR pszData) {
    const CString sMount = TEXT("logoff_test_write");
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, sMount, pszHive), ERROR_SUCCESS);
    EXPECT_EQ(SetRegStringData(HKEY_USERS, sMount + TEXT("\\") + pszKey, pszName, pszData, FALSE, FALSE), 0u);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, sMount), ERROR_SUCCESS);
}

void SetLastWriteTime(LPCWSTR pszFile, const FILETIME& time) {
    HANDLE h =
        CreateFileW(pszFile, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &time));
    CloseHandle(h);
}

FILETIME NowPlus(ULONGLONG n100ns) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart += n100ns;
    return FILETIME{t.LowPart, t.HighPart};
}

FILETIME NowMinus(ULONGLONG n100ns) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= n100ns;
    return FILETIME{t.LowPart, t.HighPart};
}

constexpr ULONGLONG kOneHour = 3600ull * 10000000;
constexpr ULONGLONG kOneDay = 24 * kOneHour;
constexpr DWORD kMinuteMs = 60000;

// Every entry below the host folder with each file's bytes.
std::string Snapshot(const std::string& hostFolder) {
    std::string text;
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(hostFolder)) {
        std::string line = e.path().lexically_relative(hostFolder).string();
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            line += " = " + std::to_string(bytes.str().size()) + ":" +
                    std::to_string(std::hash<std::string>()(bytes.str()));
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The ways a store folder loses the use of its hive: gone, a folder in its place, emptied.
struct HiveDamage {
    const char* name;
    void (*damage)();
};

class StoreHiveDamageTest : public LogoffTest, public ::testing::WithParamInterface<HiveDamage> {};

// A logoff that could not save the session: the store locked by another machine, or the
// session's hive held by another process. Each takes its hold and returns its release.
struct FailedSave {
    const char* name;
    std::function<void()> (*hold)();
};

class UnsavedChangesTest : public LogoffTest, public ::testing::WithParamInterface<FailedSave> {};

}  // namespace

// The store's hive becomes unusable while the user works: the store folder still holds the
// profile, so it is a damaged profile and not one to found again. The logoff leaves the store
// exactly as it is, ends with errors and keeps the local profile with the session's hive.
TEST_P(StoreHiveDamageTest, LogoffLeavesTheStoreAlone) {
    MakeStoreWithHive();
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\note.txt"), "from the store");
    const DWORD nSession = RegisteredSession();
    GetParam().damage();
    const std::string before = Snapshot(HostPath(u"C:\\Store\\jdoe\\KAV_Profile"));
    EXPECT_EQ(Dispatch(0, nSession), 1u) << LogoffLines();
    EXPECT_TRUE(Logged(u"ProcessLogoff: The user store <C:\\Store\\jdoe> holds a profile without a usable "
                       u"registry hive."))
        << LogoffLines();
    EXPECT_EQ(Snapshot(HostPath(u"C:\\Store\\jdoe\\KAV_Profile")), before);
    EXPECT_TRUE(IsFileExistent(kLocalHive, nullptr));
    EXPECT_EQ(Flag(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, StoreHiveDamageTest,
    ::testing::Values(HiveDamage{"HiveGone", [] { ASSERT_TRUE(DeleteFileW(kStoreHive)); }},
                      HiveDamage{"FolderInTheHivesPlace",
                                 [] {
                                     ASSERT_TRUE(DeleteFileW(kStoreHive));
                                     ASSERT_TRUE(CreateDirectoryW(kStoreHive, nullptr));
                                 }},
                      HiveDamage{"HiveEmptied", [] { WriteTestFile(kStoreHive, ""); }}),
    [](const ::testing::TestParamInfo<HiveDamage>& info) { return std::string(info.param.name); });

// Another machine, its clock a day ahead, saved the store's hive. This machine's session changes
// a value: the logoff merges it into the store's hive (the other machine's value kept) and says it
// succeeded; the store's version stamp then names the hive it wrote, so the next logon finds
// nothing to warn about.
TEST_F(LogoffTest, StoreHiveDatedAheadStillGetsTheSessionsChanges) {
    MakeStoreWithHive();
    ASSERT_TRUE(DeleteFileW(kLocalHive));
    SetHiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Color"), TEXT("green"));
    SetLastWriteTime(kStoreHive, NowPlus(kOneDay));
    const DWORD nFirst = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nFirst), 0u) << LogoffLines();
    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kLocalHive, TEXT("Software\\Probe"), TEXT("Mine"), TEXT("mine"));
    Clock().AdvanceMs(kMinuteMs);
    EXPECT_EQ(Dispatch(0, nFirst), 0u) << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Probe"), TEXT("Mine")), "mine") << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Color")), "green");
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: ---------- Finished logoff processing successfully"));
    kav::logon::EndAllSessions(*m_machine);
    const DWORD nSecond = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nSecond), 0u);
    EXPECT_FALSE(Logged(u"An older version of Kavelin is running on server")) << LogoffLines();
}

// A logoff that could not save the session keeps the change in the local profile. Meanwhile
// another machine saves the store's hive, which is then newer than the local one. The next
// session's logon keeps the unsaved change, and its logoff brings it to the store beside the
// other machine's value and the new session's own.
TEST_P(UnsavedChangesTest, ReachTheStoreAtTheNextLogoff) {
    MakeStoreWithHive();
    ASSERT_TRUE(DeleteFileW(kLocalHive));
    const DWORD nFirst = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nFirst), 0u) << LogoffLines();
    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kLocalHive, TEXT("Software\\Probe"), TEXT("First"), TEXT("unsaved"));
    Clock().AdvanceMs(kMinuteMs);
    const std::function<void()> release = GetParam().hold();
    EXPECT_EQ(Dispatch(0, nFirst), 1u) << LogoffLines();
    release();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Probe"), TEXT("First")), "<none>");
    kav::logon::EndAllSessions(*m_machine);

    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Color"), TEXT("green"));
    Clock().AdvanceMs(kMinuteMs);
    const DWORD nSecond = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nSecond), 0u) << LogoffLines();
    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kLocalHive, TEXT("Software\\Probe"), TEXT("Second"), TEXT("saved"));
    Clock().AdvanceMs(kMinuteMs);
    EXPECT_EQ(Dispatch(0, nSecond), 0u) << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Probe"), TEXT("First")), "unsaved") << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Probe"), TEXT("Second")), "saved");
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Color")), "green");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, UnsavedChangesTest,
    ::testing::Values(FailedSave{"StoreLockedElsewhere",
                                 [] {
                                     CPtr<KavUserStore> other(
                                         new KavUserStore(TEXT("C:\\Store\\jdoe"), TEXT("jdoe")));
                                     EXPECT_EQ(other->Lock(TEXT("OtherMachine"), TRUE, 0), 0u);
                                     return std::function<void()>(
                                         [other] { other->Unlock(TEXT("OtherMachine")); });
                                 }},
                      FailedSave{"SessionHiveHeldByAnotherProcess",
                                 [] {
                                     HANDLE h = CreateFileW(kLocalHive, GENERIC_READ | GENERIC_WRITE, 0,
                                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                            nullptr);
                                     EXPECT_NE(h, INVALID_HANDLE_VALUE);
                                     return std::function<void()>([h] { CloseHandle(h); });
                                 }}),
    [](const ::testing::TestParamInfo<FailedSave>& info) { return std::string(info.param.name); });

// Another machine's logoff holds the store past the logon's minute: the profile cannot be
// refreshed. The session neither runs on the stale profile, whose logoff would save nothing
// ("Loading the logon registry hive failed"), nor leaves the user uninformed: the logon ends on
// the temporary profile. Its logoff puts the real profile back untouched, and the next session
// on it saves its changes.
TEST_F(LogoffTest, LogonOnAStoreLockedElsewhereEndsOnTheTemporaryProfile) {
    MakeStoreWithHive();
    Policy(TEXT("DeleteCachedProfilesOnLogoff"), 0);
    const std::string localHive = ReadHostFile(HostPath(u"C:\\Users\\jdoe\\NTUSER.DAT"));
    const std::string storeHive = ReadHostFile(HostPath(u"C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT"));
    CPtr<KavUserStore> other(new KavUserStore(TEXT("C:\\Store\\jdoe"), TEXT("jdoe")));
    ASSERT_EQ(other->Lock(TEXT("OtherMachine"), TRUE, 0), 0u);
    const DWORD nFirst = StartSession(u"jdoe", u"CORP");
    Dispatch(1, nFirst);
    other->Unlock(TEXT("OtherMachine"));
    EXPECT_TRUE(Logged(u"DispatchLogonLogoff: ---------- Finished logon processing with errors")) << LogoffLines();
    EXPECT_TRUE(Logged(u"ProcessLogon: The profile folder <C:\\Users\\jdoe> could not be prepared for the user's "
                       u"profile."))
        << LogoffLines();
    EXPECT_FALSE(Registered(nFirst));
    DWORD nFlags = 0;
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVTmpProfile"), &nFlags, FALSE, FALSE), 0u);
    EXPECT_EQ(nFlags, 1u);

    EXPECT_EQ(Dispatch(0, nFirst), 0u) << LogoffLines();
    EXPECT_FALSE(Logged(u"GetSessionKey failed")) << LogoffLines();
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\jdoe\\NTUSER.DAT")), localHive);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT")), storeHive);
    EXPECT_FALSE(IsDirectoryExistent(TEXT("C:\\Users\\jdoe.kav.unmanaged"), nullptr));
    kav::logon::EndAllSessions(*m_machine);

    const DWORD nSecond = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nSecond), 0u) << LogoffLines();
    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kLocalHive, TEXT("Software\\Probe"), TEXT("Second"), TEXT("saved"));
    Clock().AdvanceMs(kMinuteMs);
    EXPECT_EQ(Dispatch(0, nSecond), 0u) << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Probe"), TEXT("Second")), "saved") << LogoffLines();
}

// This machine's clock runs an hour ahead of another machine's. After this machine's session is
// saved, the other machine saves the store's hive, dated by its own clock and so older than the
// local hive. The next logon here still takes it: the session sees the other machine's value, and
// a key this session then changes keeps that value beside its own.
TEST_F(LogoffTest, StoreHiveSavedByAMachineBehindReachesTheNextLogon) {
    // The profile stays cached between the sessions, as it does on a machine a user comes back to.
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, TEXT("Software\\Policies\\Varnel\\KavService"),
                              TEXT("DeleteCachedProfilesOnLogoff"), 0, FALSE, FALSE),
              0u);
    MakeStoreWithHive();
    ASSERT_TRUE(DeleteFileW(kLocalHive));
    const DWORD nFirst = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nFirst), 0u) << LogoffLines();
    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kLocalHive, TEXT("Software\\Peer"), TEXT("Size"), TEXT("small"));
    Clock().AdvanceMs(kMinuteMs);
    ASSERT_EQ(Dispatch(0, nFirst), 0u) << LogoffLines();
    kav::logon::EndAllSessions(*m_machine);

    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Color"), TEXT("green"));
    SetLastWriteTime(kStoreHive, NowMinus(kOneHour));
    const DWORD nSecond = StartSession(u"jdoe", u"CORP");
    ASSERT_EQ(Dispatch(1, nSecond), 0u) << LogoffLines();
    EXPECT_EQ(HiveValue(kLocalHive, TEXT("Software\\Peer"), TEXT("Color")), "green") << LogoffLines();
    Clock().AdvanceMs(kMinuteMs);
    SetHiveValue(kLocalHive, TEXT("Software\\Peer"), TEXT("Size"), TEXT("big"));
    Clock().AdvanceMs(kMinuteMs);
    EXPECT_EQ(Dispatch(0, nSecond), 0u) << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Color")), "green") << LogoffLines();
    EXPECT_EQ(HiveValue(kStoreHive, TEXT("Software\\Peer"), TEXT("Size")), "big");
}

// Another machine, its clock an hour ahead, saved a document to the store; this session then
// changed its copy. The change is the session's own: it reaches the store though its time is the
// older of the two.
TEST_F(LogoffTest, ChangedFileReachesTheStoreOverACopyDatedAhead) {
    MakeStoreWithHive();
    ASSERT_TRUE(CopyFileW(kLocalHive, TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), FALSE));
    const DWORD nSession = RegisteredSession();
    CSessionData session;
    ASSERT_TRUE(GetUserDataList().GetSessionInfoFromSessionID(nSession, &session));
    CPtr<CJitThreadInfo> jit;
    ASSERT_NO_FATAL_FAILURE(AttachStreamingState(session.m_nProfileDirKey, nSession, &jit));
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\plan.txt"), "from the other machine");
    SetLastWriteTime(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\plan.txt"), NowPlus(kOneHour));
    CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Documents"), nullptr);
    WriteAndRecord(*jit, TEXT("C:\\Users\\jdoe\\Documents\\plan.txt"), "mine", 2);

    Dispatch(0, nSession);
    ExpectChangeSaved(*jit, u"C:\\Store\\jdoe\\KAV_Profile\\Documents\\plan.txt", "mine");
    jit->StopDriverChangeLogThread();
    CloseEndedServiceThreads();
}

namespace {

struct CookieRoad {
    const char* name;
    const char16_t* browserVersion;  // null: none recorded
    DWORD processCookieFiles;
    const char* gone;  // the store's and local copies the logoff deletes
};

void PrintTo(const CookieRoad& road, std::ostream* os) {
    *os << road.name;
}

class CookieLogoffTest : public LogoffTest, public ::testing::WithParamInterface<CookieRoad> {
protected:
    static void WriteBytes(const CString& sPath, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sPath.Left(sPath.ReverseFind(TEXT('\\'))), CString(),
                                                    TRUE, FALSE, nullptr),
                  0u);
        HANDLE h =
            CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        CloseHandle(h);
    }
    std::string Gone() const {
        std::string out;
        for (const CString& sRel : m_placed) {
            const BOOL bLocal = IsFileExistent(TEXT("C:\\Users\\jdoe\\") + sRel, nullptr);
            const BOOL bStored = IsFileExistent(TEXT("C:\\Store\\jdoe\\KAV_Profile\\") + sRel, nullptr);
            if (bLocal && bStored) continue;
            out += kav::testing::Narrow(std::u16string(sRel.GetString()));
            out += !bLocal && !bStored ? " " : !bLocal ? "(local only) " : "(store only) ";
        }
        return out;
    }
    std::vector<CString> m_placed;
};

// After the write-back, under the store's lock, the logoff deletes the cookie files the browser's
// index no longer lists, locally and in the store: the legacy index of each cookie folder up to
// version 9 (or with no version recorded), the cache database from version 10 on; nothing while
// ProcessCookieFiles is off.
TEST_P(CookieLogoffTest, StaleCookiesLeaveProfileAndStore) {
    MakeStoreWithHive();
    ASSERT_TRUE(CopyFileW(kLocalHive, TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), FALSE));
    Policy(TEXT("ProcessCookieFiles"), GetParam().processCookieFiles);
    Policy(TEXT("DeleteCachedProfilesOnLogoff"), 0);  // the local copies are checked too
    if (GetParam().browserVersion) {
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Microsoft\\Internet Explorer"),
                                   TEXT("svcVersion"), GetParam().browserVersion, FALSE, FALSE),
                  0u);
    }
    const CString sCookies = TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies");
    const CString sINetCookies = TEXT("AppData\\Local\\Microsoft\\Windows\\INetCookies");
    // Both indexes list the same cookie; the browser's version picks the one that is read.
    WriteBytes(TEXT("C:\\Users\\jdoe\\") + sCookies + TEXT("\\Index.dat"),
               cookie_index_testing::WriteCookieIndex({cookie_index_testing::Cookie("kept[1].txt")}));
    WriteBytes(TEXT("C:\\Users\\jdoe\\AppData\\Local\\Microsoft\\Windows\\WebCache\\WebCacheV01.dat"),
               kav::ese::testing::WriteCacheDatabase({{1, u"Cookies", u"M", {u"kept[1].txt"}}}));
    for (const CString& sRel : {sCookies + TEXT("\\kept[1].txt"), sCookies + TEXT("\\stale[1].txt"),
                                sINetCookies + TEXT("\\stale[1].txt")}) {
        WriteBytes(TEXT("C:\\Users\\jdoe\\") + sRel, {'c'});
        WriteBytes(TEXT("C:\\Store\\jdoe\\KAV_Profile\\") + sRel, {'c'});
        m_placed.push_back(sRel);
    }
    const DWORD nSession = RegisteredSession();

    EXPECT_EQ(Dispatch(0, nSession), 0u) << LogoffLines();
    EXPECT_EQ(Gone(), GetParam().gone) << LogoffLines();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, CookieLogoffTest,
    ::testing::Values(CookieRoad{"LegacyWithoutVersion", nullptr, 1,
                                 "AppData\\Roaming\\Microsoft\\Windows\\Cookies\\stale[1].txt "},
                      CookieRoad{"LegacyUpTo9", u"9.0.8112.16421", 1,
                                 "AppData\\Roaming\\Microsoft\\Windows\\Cookies\\stale[1].txt "},
                      CookieRoad{"CacheDatabaseFrom10", u"11.0.9600.17031", 1,
                                 "AppData\\Roaming\\Microsoft\\Windows\\Cookies\\stale[1].txt "
                                 "AppData\\Local\\Microsoft\\Windows\\INetCookies\\stale[1].txt "},
                      CookieRoad{"Off", u"11.0.9600.17031", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });


// A hive file of the machine mounted for a test's reads and writes, unmounted at the end.
class CHiveProbe {
public:
    explicit CHiveProbe(LPCWSTR pszFile) {
        m_bLoaded = RegLoadKeyW(HKEY_USERS, kMount, pszFile) == ERROR_SUCCESS;
    }
    ~CHiveProbe() {
        if (m_bLoaded) RegUnLoadKeyW(HKEY_USERS, kMount);
    }
    bool Loaded() const { return m_bLoaded; }
    CString Read(LPCWSTR pszKey, LPCWSTR pszValue) const {
        CString s;
        if (GetRegStringData(HKEY_USERS, CString(kMount) + TEXT("\\") + pszKey, pszValue, &s, nullptr, FALSE,
                             FALSE))
            return TEXT("<missing>");
        return s;
    }
    void Write(LPCWSTR pszKey, LPCWSTR pszValue, LPCWSTR pszData) const {
        EXPECT_EQ(SetRegStringData(HKEY_USERS, CString(kMount) + TEXT("\\") + pszKey, pszValue, pszData,
                                   FALSE, FALSE),
                  0u);
    }

private:
    static constexpr WCHAR kMount[] = TEXT("logoff_test_probe");
    bool m_bLoaded = false;
};

// An application-server session from logon to logoff: only the listed folder and key come in
// from the store, and only they go back, the key through the session's copy of the stored hive;
// the temporary folder goes once the hive is back.
TEST_F(LogoffTest, ApplicationServerSessionCopiesOnlyTheListedItemsInAndOut) {
    Policy(TEXT("PellamOptimizationEnabled"), 1);
    ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("PellamOptimizationDefinitionPath"),
                               TEXT("C:\\Defs"), FALSE, FALSE),
              0u);
    CreateDirectoryW(TEXT("C:\\Defs"), nullptr);
    WriteTestFile(TEXT("C:\\Defs\\apps.XML"),
                  "<GroupDefinitions GUID=\"{5A0E0000-0000-4000-8000-000000000001}\">"
                  "<Group Name=\"Apps\" GUID=\"{5A0E0000-0000-4000-8000-000000000002}\">"
                  "<Object Name=\"docs\" GUID=\"{5A0E0000-0000-4000-8000-000000000003}\"><Platform>"
                  "<Folder><Path>Docs</Path><Recurse/></Folder></Platform></Object>"
                  "<Object Name=\"key\" GUID=\"{5A0E0000-0000-4000-8000-000000000004}\"><Platform>"
                  "<RegKey><Key>Software\\App</Key><Recurse/></RegKey></Platform></Object>"
                  "</Group></GroupDefinitions>");
    std::ifstream schema(KAV_CPS_SCHEMA, std::ios::binary);
    const std::string schemaText((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
    CreateDirectoryW(KavConfig::GetInstance().GetInstallationDirectory(), nullptr);
    WriteTestFile(KavConfig::GetInstance().GetInstallationDirectory() + TEXT("\\CPSValidationSchema.xsd"),
                  schemaText.c_str());
    CreateDirectoryW(TEXT("C:\\Store\\jdoe"), nullptr);
    GiveToJdoe(TEXT("C:\\Store\\jdoe"));
    for (LPCWSTR psz : {TEXT("C:\\Store\\jdoe\\KAV_Profile"), TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs"),
                        TEXT("C:\\Store\\jdoe\\KAV_Profile\\Music")})
        CreateDirectoryW(psz, nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\a.txt"), "a");
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Music\\m.txt"), "m");
    const CString sStoredHive = TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT");
    ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), sStoredHive, FALSE));
    {
        CHiveProbe stored(sStoredHive);
        ASSERT_TRUE(stored.Loaded());
        stored.Write(TEXT("Software\\App"), TEXT("v"), TEXT("store"));
        stored.Write(TEXT("Software\\Other"), TEXT("w"), TEXT("store"));
    }
    kav::logon::LogonRequest request;
    request.user = u"jdoe";
    request.domain = u"CORP";
    request.trusted = true;
    request.remote = true;
    request.initialProgram = u"\"C:\\Apps\\app.exe\"";
    DWORD nSession = 0;
    ASSERT_EQ(kav::logon::CreateSession(*m_machine, request, &nSession), 0u);
    ASSERT_EQ(kav::logon::AuthenticateSession(*m_machine, nSession, request), 0u);

    EXPECT_CODE(Dispatch(1, nSession), 0);
    EXPECT_TRUE(Logged(u"We need to process Pellam Optimization"));
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\jdoe\\Docs\\a.txt")), "a");
    EXPECT_EQ(GetFileAttributesW(TEXT("C:\\Users\\jdoe\\Music\\m.txt")), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Registered(nSession));
    {
        CHiveProbe local(TEXT("C:\\Users\\jdoe\\NTUSER.DAT"));
        ASSERT_TRUE(local.Loaded());
        EXPECT_EQ(local.Read(TEXT("Software\\App"), TEXT("v")), CString(TEXT("store")));
        EXPECT_EQ(local.Read(TEXT("Software\\Other"), TEXT("w")), CString(TEXT("<missing>")));
        local.Write(TEXT("Software\\App"), TEXT("v2"), TEXT("session"));
        local.Write(TEXT("Software\\Other"), TEXT("w2"), TEXT("session"));
    }
    CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Music"), nullptr);
    WriteTestFile(TEXT("C:\\Users\\jdoe\\Docs\\b.txt"), "b");
    WriteTestFile(TEXT("C:\\Users\\jdoe\\Music\\new.txt"), "new");

    EXPECT_CODE(Dispatch(0, nSession), 0);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Store\\jdoe\\KAV_Profile\\Docs\\b.txt")), "b") << LogoffLines();
    EXPECT_EQ(GetFileAttributesW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Music\\new.txt")),
              INVALID_FILE_ATTRIBUTES);
    {
        CHiveProbe stored(sStoredHive);
        ASSERT_TRUE(stored.Loaded());
        EXPECT_EQ(stored.Read(TEXT("Software\\App"), TEXT("v2")), CString(TEXT("session")));
        EXPECT_EQ(stored.Read(TEXT("Software\\Other"), TEXT("w")), CString(TEXT("store")));
        EXPECT_EQ(stored.Read(TEXT("Software\\Other"), TEXT("w2")), CString(TEXT("<missing>")));
    }
    EXPECT_EQ(GetFileAttributesW(TEXT("C:\\Users\\jdoe\\PELLAM_TEMP")), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(Registered(nSession));
}

}  // namespace
