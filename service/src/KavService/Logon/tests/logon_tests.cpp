// The logon sequence on one machine with one user store and the domain user jdoe: where the
// local profile comes from, the temporary profile each reason gives, the mandatory template,
// and that every failure is logged and returned.
#include <filesystem>
#include <fstream>
#include <optional>

#include "Common/tests/domain_fixture.h"
#include "Common/CommonSettings.h"
#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/KavConstants.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/ProcessLogon.h"
#include "Logon/TmpProfile.h"
#include "Logon/tests/connected_driver.h"
#include "SessionState/LogonLogoffTimes.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "core/faultplan.h"
#include "UserStore/KavUserStore.h"
#include "eventlog/eventlog.h"
#include "logon/logon.h"
#include "security/rpcctx.h"

namespace {

const WCHAR kSid[] = TEXT("S-1-5-21-1000-2000-3000-1105");
const WCHAR kStore[] = TEXT("C:\\Store\\jdoe");
// A share no server answers for.
const WCHAR kUnreachable[] = TEXT("\\\\nosuch\\profiles$\\jdoe");
const WCHAR kLocal[] = TEXT("C:\\Users\\jdoe");
const WCHAR kProfileList[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1000-2000-3000-1105");

class LogonTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        KavConfig& config = KavConfig::GetInstance();
        config.SetProfilesDirectory(TEXT("C:\\Users"));
        config.SetLoggingEnabled(1);
        m_hSource = RegisterEventSourceW(nullptr, KAV_EVENT_SOURCE);
        config.SetEventSource(m_hSource);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        CJitSupport::GetInstance().PSEnabled = 0;
        kav::logon::LogonRequest request;
        request.user = u"jdoe";
        request.domain = u"CORP";
        request.trusted = true;
        ASSERT_EQ(kav::logon::CreateSession(*m_machine, request, &m_nSession), 0u);
        ASSERT_EQ(kav::logon::AuthenticateSession(*m_machine, m_nSession, request), 0u);
    }
    void TearDown() override {
        CJitSupport::GetInstance().PSEnabled = 0;
        CSessionData session;
        if (GetUserDataList().GetSessionInfoFromSessionID(m_nSession, &session))
            GetUserDataList().RemoveSessionData(session.m_nKey, FALSE, TRUE);
        KavConfig::GetInstance().SetEventSource(nullptr);
        DeregisterEventSource(m_hSource);
        kav::logon::EndAllSessions(*m_machine);
        DomainTest::TearDown();
    }

    // The logon as the dispatcher hands it over: on a thread serving the user's call, with the
    // user's context filled and the thread not impersonating.
    DWORD RunLogon(const CString& sStore = kStore) { return RunLogonOf(m_nSession, sStore); }
    DWORD RunLogonOf(DWORD nSession, const CString& sStore) {
        std::shared_ptr<kav::core::KObject> token;
        EXPECT_EQ(kav::logon::SessionToken(*m_machine, nSession, token), 0u);
        DWORD rc = 0xFFFFFFFF;
        RunAdvancingClock([&] {
            CTlsUserData tls;
            tls.m_sUser = TEXT("jdoe");
            tls.m_sDomain = TEXT("CORP");
            tls.m_sSID = kSid;
            tls.m_nSessionID = nSession;
            tls.m_sUserStoreDir = sStore;
            g_pTlsUserData = &tls;
            kav::security::BeginRpcCall(token);
            rc = ProcessLogon(&tls, nullptr, nullptr);
            kav::security::EndRpcCall();
            g_pTlsUserData = nullptr;
        });
        return rc;
    }

    static bool Registered(DWORD nSession) {
        CSessionData session;
        return GetUserDataList().GetSessionInfoFromSessionID(nSession, &session);
    }
    static bool Logged(const char16_t* pszText) { return LogLinesWith(pszText) > 0; }
    static bool Exists(const CString& sPath) { return GetFileAttributesW(sPath) != INVALID_FILE_ATTRIBUTES; }
    static void CopyTree(const CString& sFrom, const CString& sTo) {
        ASSERT_EQ(CopyDirectory_IgnoringTimestamp(sFrom, sTo, kNoMirror, kNoMirrorExclusionCheck,
                                                  kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo),
                  0u);
    }
    // A stored profile: the default user's hive and one document.
    static void StoreProfile() {
        CreateDirectoryW(kStore, nullptr);
        CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents"), nullptr);
        ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT"),
                              FALSE));
        WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\note.txt"), "from the store");
    }
    // A local profile made from the default user, as Windows leaves it for the user.
    static void LocalProfile() {
        CopyTree(TEXT("C:\\Users\\Default"), kLocal);
        ASSERT_EQ(CreateLocalProfile(kLocal, kSid, FALSE, nullptr), 0u);
    }
    // A local profile of this system, as an earlier logon left it.
    static void ManagedLocalProfile() {
        LocalProfile();
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVProfileVersion"), 2, FALSE, FALSE), 0u);
    }
    std::vector<kav::eventlog::EventRecord> Events() {
        std::vector<kav::eventlog::EventRecord> events;
        EXPECT_EQ(kav::eventlog::ReadEventLog(*m_machine, u"Application", events, nullptr), 0u);
        return events;
    }
    const kav::eventlog::EventRecord* FindEvent(DWORD nId) {
        m_events = Events();
        for (const auto& e : m_events)
            if (e.eventId == nId && e.source == u"Varnel Kavelin") return &e;
        return nullptr;
    }
    // The value the user alert left in the hive of sProfile.
    static CString RunOnceValue(const CString& sProfile) {
        const CString sMount = TEXT("logon_test_probe");
        if (RegLoadKeyW(HKEY_USERS, sMount, sProfile + TEXT("\\NTUSER.DAT")) != ERROR_SUCCESS) return TEXT("<no hive>");
        CString sValue;
        GetRegStringData(HKEY_USERS, sMount + TEXT("\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"),
                         TEXT("KavUserMessage"), &sValue, nullptr, FALSE, FALSE);
        RegUnLoadKeyW(HKEY_USERS, sMount);
        return sValue;
    }
    // The temporary-profile alert: the program path quoted, as the folder has spaces.
    static CString TempProfileAlert() {
        return TEXT("\"") + CommonSettings().GetInstallationDirectory() + TEXT("\\KavUserMsg.exe\" MESSAGE");
    }
    // A remote session on a terminal server started for a published application.
    DWORD PublishedApplicationSession() {
        m_machine->Config().Set("machine", "ProductType", "3");
        m_machine->Config().Set("machine", "SuiteMask", "16");  // terminal services
        kav::logon::LogonRequest request;
        request.user = u"jdoe";
        request.domain = u"CORP";
        request.trusted = true;
        request.remote = true;
        request.initialProgram = u"\"C:\\Apps\\app.exe\" /doc";
        DWORD nRemote = 0;
        EXPECT_EQ(kav::logon::CreateSession(*m_machine, request, &nRemote), 0u);
        EXPECT_EQ(kav::logon::AuthenticateSession(*m_machine, nRemote, request), 0u);
        return nRemote;
    }
    // Files below the folder cannot be written (disk full); deleting them still works.
    // With an operation named, only that one fails (EACCES for a deletion).
    static std::shared_ptr<kav::core::CFaultPlan> FailingUnder(const char16_t* pszFolder,
                                                                std::optional<kav::core::HostOp> only = {}) {
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        if (only) {
            plan->FailUnder(*only, pszFolder, EACCES);
            return plan;
        }
        for (auto op : {kav::core::HostOp::Write, kav::core::HostOp::CopyData})
            plan->FailUnder(op, pszFolder, ENOSPC);
        return plan;
    }
    // C:\Private\secret.txt, in a folder closed to all but SYSTEM and the administrators.
    static void PrivateSecret() {
        CreateDirectoryW(TEXT("C:\\Private"), nullptr);
        WriteTestFile(TEXT("C:\\Private\\secret.txt"), "system secret");
        ASSERT_EQ(kav::testing::SetProtectedDacl(u"C:\\Private", SE_FILE_OBJECT,
                                                 u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"),
                  0u);
    }
    static DWORD ProfileFlags() {
        DWORD nFlags = 0;
        EXPECT_EQ(GetKavProfileFlags(&nFlags, kSid), 0u);
        return nFlags;
    }

    CConnectedDriver m_driver;
    DWORD m_nSession = 0;
    HANDLE m_hSource = nullptr;
    std::vector<kav::eventlog::EventRecord> m_events;
};

// An empty store: the local profile is made from the default user profile, the session is
// registered and the hive the logoff merge compares with is kept.
TEST_F(LogonTest, FirstLogonBuildsTheProfileFromTheDefaultUser) {
    CreateDirectoryW(kStore, nullptr);
    WriteTestFile(TEXT("C:\\Users\\Default\\Documents\\welcome.txt"), "default");
    EXPECT_CODE(RunLogon(), 0);
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\NTUSER.DAT")));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\welcome.txt")));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START")));
    EXPECT_TRUE(Registered(m_nSession));
    CString sPath;
    EXPECT_CODE(GetRegStringData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"), &sPath, nullptr, FALSE,
                                 FALSE),
                0);
    EXPECT_EQ(sPath.CompareNoCase(kLocal), 0) << CStringA(sPath).GetString();
    EXPECT_TRUE(Logged(u"ProcessLogon: Did not find a profile in the user store: <C:\\Store\\jdoe>."));
    EXPECT_EQ(ProfileFlags(), 0u);
    // The new profile founds the user's store profile and says where it came from.
    EXPECT_TRUE(Exists(TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT")));
    EXPECT_TRUE(Exists(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\welcome.txt")));
    EXPECT_TRUE(Exists(TEXT("C:\\Store\\jdoe\\UserProfileOrigin.ini")));
    EXPECT_NE(FindEvent(35), nullptr);
    // The hive is not left mounted for Windows to trip over.
    HKEY hKey = nullptr;
    EXPECT_CODE(RegOpenKeyExW(HKEY_USERS, kSid, 0, KEY_READ, &hKey), ERROR_FILE_NOT_FOUND);
    CPtr<CLogonLogoffTimes> times;
    GetLogonLogoffTimesForSession(m_nSession, &times);
    ASSERT_TRUE(times);
    EXPECT_NE(times->m_oLogonStart, 0);
    EXPECT_NE(times->m_oLogonEnd, 0);
}

// A stored profile is copied into an empty machine; event 10 says where it came from.
TEST_F(LogonTest, StoredProfileIsCopiedToTheMachine) {
    StoreProfile();
    EXPECT_CODE(RunLogon(), 0);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")),
              std::vector<BYTE>({'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 's', 't', 'o', 'r', 'e'}));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START")));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.BAK")));
    EXPECT_TRUE(Registered(m_nSession));
    const auto* pEvent = FindEvent(10);
    ASSERT_NE(pEvent, nullptr);
    EXPECT_EQ(pEvent->type, EVENTLOG_INFORMATION_TYPE);
    ASSERT_EQ(pEvent->strings.size(), 2u);
    EXPECT_EQ(pEvent->strings[0], u"jdoe");
    EXPECT_EQ(pEvent->strings[1], u"C:\\Store\\jdoe\\KAV_Profile");
    EXPECT_TRUE(Logged(u"ProcessLogon: Restore finished."));
}

// The profile a first logon makes stays marked unfinished while the store's files come in, so
// the folders made for them take their copies straight, without a rename.
TEST_F(LogonTest, NewProfileTakesTheStoresFilesWithoutRenames) {
    StoreProfile();
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Projects"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Projects\\plan.txt"), "plan");
    m_machine->InstallFaults(FailingUnder(u"C:\\Users\\jdoe\\Projects", kav::core::HostOp::Rename));
    EXPECT_CODE(RunLogon(), 0);
    m_machine->InstallFaults(nullptr);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Projects\\plan.txt")), std::vector<BYTE>({'p', 'l', 'a', 'n'}));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Projects\\plan.txt.kav.new")));
}

// The store is the user's to write: links in it to a file or folder the user may not read (here
// one closed to all but SYSTEM and the administrators) bring none of its bytes into the profile,
// nor anywhere else below the profiles folder, as the logon copies as the user; the logon goes on.
TEST_F(LogonTest, StoreLinksToFilesTheUserMayNotReadBringNothingIn) {
    StoreProfile();
    PrivateSecret();
    const CString sDocs = TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\");
    ASSERT_TRUE(CreateSymbolicLinkW(sDocs + TEXT("file-link.txt"), TEXT("C:\\Private\\secret.txt"), 0));
    ASSERT_TRUE(
        CreateSymbolicLinkW(sDocs + TEXT("folder-link"), TEXT("C:\\Private"), SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_EQ(CreateJunctionPoint(sDocs + TEXT("junction"), TEXT("C:\\Private"), kLogFailure, kQuietSuccess,
                                  kCreateFolder),
              0u);
    EXPECT_CODE(RunLogon(), 0);
    EXPECT_TRUE(Registered(m_nSession));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")),
              std::vector<BYTE>({'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 's', 't', 'o', 'r', 'e'}));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             HostPath(u"C:\\Users"), std::filesystem::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("system secret"), std::string::npos) << entry.path();
    }
}

// A refresh of the user's own profile over a store link to a file the user may not read: the link
// brings nothing in and the log names it with the cause; a link to a file the user may read and
// the rest of the store's change arrive, and the user gets the own profile, not a temporary one.
TEST_F(LogonTest, ARefreshOverAStoreLinkToAFileTheUserMayNotReadGoesOn) {
    StoreProfile();
    ManagedLocalProfile();
    PrivateSecret();
    CreateDirectoryW(TEXT("C:\\Public"), nullptr);
    WriteTestFile(TEXT("C:\\Public\\shared.txt"), "shared");
    const CString sDocs = TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\");
    ASSERT_TRUE(CreateSymbolicLinkW(sDocs + TEXT("closed-link.txt"), TEXT("C:\\Private\\secret.txt"), 0));
    ASSERT_TRUE(CreateSymbolicLinkW(sDocs + TEXT("open-link.txt"), TEXT("C:\\Public\\shared.txt"), 0));
    WriteTestFile(sDocs + TEXT("new.txt"), "new");

    EXPECT_CODE(RunLogon(), 0);
    EXPECT_TRUE(Registered(m_nSession));
    EXPECT_EQ(ProfileFlags(), 0u);
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe.kav.unmanaged")));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\new.txt")), std::vector<BYTE>({'n', 'e', 'w'}));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\open-link.txt")),
              std::vector<BYTE>({'s', 'h', 'a', 'r', 'e', 'd'}));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\closed-link.txt")));
    EXPECT_TRUE(
        Logged(u"CopyDirectory: Source file <C:\\Store\\jdoe\\KAV_Profile\\Documents\\closed-link.txt> "
               u"is a link to a file the user may not read (Access is denied.). Not copied."));
    EXPECT_FALSE(Logged(u"registry hive failed"));
    EXPECT_FALSE(Logged(u"closed-link.txt> failed"));
}

// A local profile of Windows' own that the logon adopts is the user's folder as the user left it:
// a junction the user put in it toward a folder closed to him has the profile junctions the
// service makes after the refresh refused there, and nothing is made in that folder.
TEST_F(LogonTest, AnAdoptedProfilesJunctionLeadsTheServiceNowhere) {
    StoreProfile();
    LocalProfile();
    CreateDirectoryW(TEXT("C:\\Closed"), nullptr);
    ASSERT_EQ(
        kav::testing::SetProtectedDacl(u"C:\\Closed", SE_FILE_OBJECT, u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"),
        0u);
    ASSERT_EQ(DeleteDirectory(TEXT("C:\\Users\\jdoe\\AppData\\Local"), kMissingIsSuccess, kWholeFolder,
                              kLogFailure, kQuietSuccess, FALSE),
              0u);
    ASSERT_EQ(CreateJunctionPoint(TEXT("C:\\Users\\jdoe\\AppData\\Local"), TEXT("C:\\Closed"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              0u);
    KavConfig::GetInstance().SetLocalProfileConflictHandling(0);  // adopted as it is
    // The junctions' names, as the service loads its UI library at start.
    CreateDirectoryW(TEXT("C:\\UI"), nullptr);
    WriteTestFile(TEXT("C:\\UI\\KavServiceUI.dll"),
                  "KAVMODULE 1\n[Strings]\n3=Application Data\n6=My Documents\n7=Local Settings\n");
    HMODULE hNames = LoadLibraryExW(TEXT("C:\\UI\\KavServiceUI.dll"), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(hNames, nullptr);
    EXPECT_CODE(RunLogon(), 0);
    FreeLibrary(hNames);
    EXPECT_TRUE(Logged(
        u"CreateV2ProfileJunctions: A step of <C:\\Users\\jdoe\\AppData\\Local\\Application Data> is a "
        u"junction or link; the junction is not made."));
    EXPECT_TRUE(std::filesystem::is_empty(HostPath(u"C:\\Closed")));
}

// A ".START" left by an earlier logon is the hive the logoff merge compares with: kept as it is.
TEST_F(LogonTest, EarlierStartCopyIsLeftAlone) {
    StoreProfile();
    CreateDirectoryW(kLocal, nullptr);
    WriteTestFile(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START"), "earlier");
    EXPECT_CODE(RunLogon(), 0);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START")),
              std::vector<BYTE>({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
}

// Each reason for a temporary profile: its log line, its error event with the domain and user
// first, the alert in the new profile's hive, the temporary flag, and no session registered.
TEST_F(LogonTest, TemporaryProfileReasons) {
    const struct {
        const char* name;
        std::function<void(CString& sStore)> arrange;
        const char16_t* log;
        DWORD nEvent;
        std::vector<std::u16string> extra;
    } cases[] = {
        {"store unreachable, no local profile", [](CString& sStore) { sStore = kUnreachable; },
         u"ProcessLogon: The user store <\\\\nosuch\\profiles$\\jdoe> could not be reached. Switching to a "
         u"temporary profile.",
         37, {u"\\\\nosuch\\profiles$\\jdoe"}},
        {"managed local profile, store unreachable",
         [](CString& sStore) {
             ManagedLocalProfile();
             sStore = kUnreachable;
         },
         u"ProcessLogon: A local KAV profile has been found but the corresponding userstore "
         u"<\\\\nosuch\\profiles$\\jdoe> can not be accessed.",
         25, {u"\\\\nosuch\\profiles$\\jdoe"}},
        {"managed local profile, store without its hive", [](CString&) { ManagedLocalProfile(); },
         u"ProcessLogon: A local KAV profile has been found but the corresponding profile <C:\\Store\\jdoe> can "
         u"not be found in the userstore.",
         38, {u"C:\\Store\\jdoe"}},
        {"store profile used a feature this version lacks",
         [](CString&) {
             StoreProfile();
             WriteTestFile(TEXT("C:\\Store\\jdoe\\KvCompatibility.ini"),
                           "[FeaturesUsed]\r\nBaseFeatures=\r\nTimeTravel=\r\n");
         },
         u"ProcessLogon: Incompatible features detected, switching to temporary profile", 8, {}},
        {"driver not connected, streaming off",
         [](CString&) {
             StoreProfile();
             CConnectedDriver::Disconnect();
         },
         u"ProcessLogon: The Kavaro driver does not seem to be available.", 39, {}},
        {"driver not connected, streaming on",
         [](CString&) {
             StoreProfile();
             CConnectedDriver::Disconnect();
             CJitSupport::GetInstance().PSEnabled = 1;
         },
         u"ProcessLogon: The Kavaro driver does not seem to be available.", 39, {}},
        {"profile folder outside the profiles directory",
         [](CString&) {
             StoreProfile();
             CreateDirectoryW(TEXT("C:\\Elsewhere"), nullptr);
             CopyTree(TEXT("C:\\Users\\Default"), TEXT("C:\\Elsewhere\\jdoe"));
             ASSERT_EQ(SetRegExpStringData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"),
                                           TEXT("C:\\Elsewhere\\jdoe"), FALSE, FALSE),
                       0u);
         },
         u"ProcessLogon: The profile folder <C:\\Elsewhere\\jdoe> is not under the default profile location of "
         u"<C:\\Users>.",
         27, {u"C:\\Elsewhere\\jdoe", u"C:\\Users"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CString sStore = kStore;
        c.arrange(sStore);
        const DWORD rc = RunLogon(sStore);
        EXPECT_NE(rc, 0u);
        EXPECT_TRUE(Logged(c.log));
        const auto* pEvent = FindEvent(c.nEvent);
        ASSERT_NE(pEvent, nullptr);
        EXPECT_EQ(pEvent->type, EVENTLOG_ERROR_TYPE);
        std::vector<std::u16string> expected = {u"CORP", u"jdoe"};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(pEvent->strings, expected);
        EXPECT_FALSE(Registered(m_nSession));
        EXPECT_TRUE(ProfileFlags() & KAV_PROFILE_FLAG_TEMPORARY);
        CString sLocal;
        GetRegStringData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"), &sLocal, nullptr, FALSE, FALSE);
        EXPECT_EQ(RunOnceValue(sLocal), TempProfileAlert());
        // Next case from a clean machine: no profile, flags or store.
        DeleteRegKey(HKEY_LOCAL_MACHINE, kProfileList, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        for (const WCHAR* p : {kLocal, TEXT("C:\\Users\\jdoe.kav.unmanaged"), TEXT("C:\\Elsewhere"), kStore})
            std::filesystem::remove_all(HostPath(p));
        CJitSupport::GetInstance().PSEnabled = 0;
        CConnectedDriver::Connect();
    }
}

// A store folder that holds a profile without a usable hive (gone, a folder in its place,
// emptied) is a damaged profile, not a new one. With its last good copy beside it the hive comes
// back from that copy and the logon goes on; without one the user gets a temporary profile (event
// 38 naming the store folder, the alert) and nothing in the store is written.
TEST_F(LogonTest, StoreProfileWithoutAUsableHiveIsNotANewProfile) {
    const WCHAR* kHive = TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT");
    const struct {
        const char* name;
        std::function<void()> damage;
        bool lastGood;
    } cases[] = {
        {"hive gone", [&] { ASSERT_TRUE(DeleteFileW(kHive)); }, false},
        {"a folder in the hive's place",
         [&] {
             ASSERT_TRUE(DeleteFileW(kHive));
             ASSERT_TRUE(CreateDirectoryW(kHive, nullptr));
         },
         false},
        {"hive emptied", [&] { WriteTestFile(kHive, ""); }, false},
        {"hive emptied, its last good copy beside it",
         [&] {
             ASSERT_TRUE(CopyFileW(kHive, CString(kHive) + TEXT(".LASTGOODLOAD"), FALSE));
             WriteTestFile(kHive, "");
         },
         true},
    };
    const auto listing = [this] {
        std::string text;
        for (const auto& e : std::filesystem::recursive_directory_iterator(HostPath(kStore))) {
            text += e.path().string();
            if (e.is_regular_file()) text += " " + std::to_string(e.file_size());
            text += "\n";
        }
        return text;
    };
    size_t nEvents = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreProfile();
        c.damage();
        const std::string before = listing();
        const DWORD rc = RunLogon();
        if (c.lastGood) {
            EXPECT_CODE(rc, 0);
            EXPECT_TRUE(Registered(m_nSession));
            EXPECT_EQ(ReadWholeFile(kHive), ReadWholeFile(CString(kHive) + TEXT(".LASTGOODLOAD")));
            EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")));
        } else {
            EXPECT_NE(rc, 0u);
            EXPECT_TRUE(Logged(u"ProcessLogon: The user store <C:\\Store\\jdoe> holds a profile without a "
                               u"usable registry hive. Switching to a temporary profile."));
            std::vector<const kav::eventlog::EventRecord*> damaged;
            m_events = Events();
            for (const auto& e : m_events)
                if (e.eventId == 38 && e.source == u"Varnel Kavelin") damaged.push_back(&e);
            ASSERT_EQ(damaged.size(), ++nEvents);
            EXPECT_EQ(damaged.back()->type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(damaged.back()->strings,
                      (std::vector<std::u16string>{u"CORP", u"jdoe", u"C:\\Store\\jdoe"}));
            EXPECT_FALSE(Registered(m_nSession));
            EXPECT_TRUE(ProfileFlags() & KAV_PROFILE_FLAG_TEMPORARY);
            EXPECT_EQ(RunOnceValue(kLocal), TempProfileAlert());
            EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")));
            EXPECT_EQ(listing(), before);
        }
        CSessionData session;
        if (GetUserDataList().GetSessionInfoFromSessionID(m_nSession, &session))
            GetUserDataList().RemoveSessionData(session.m_nKey, FALSE, TRUE);
        DeleteRegKey(HKEY_LOCAL_MACHINE, kProfileList, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        for (const WCHAR* p : {kLocal, kStore}) std::filesystem::remove_all(HostPath(p));
    }
}

// A temporary profile moves the real one aside; once the store holds the profile again the next
// logon puts it back before copying: the real profile's newer document is what the user finds.
TEST_F(LogonTest, RealProfileComesBackWhenTheStoreHoldsItAgain) {
    LocalProfile();
    EXPECT_NE(RunLogon(kUnreachable), 0u);
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe.kav.unmanaged\\NTUSER.DAT")));
    EXPECT_EQ(ProfileFlags(), KAV_PROFILE_FLAG_TEMPORARY);

    StoreProfile();
    WriteTestFile(TEXT("C:\\Users\\jdoe.kav.unmanaged\\Documents\\note.txt"), "mine");
    EXPECT_CODE(RunLogon(), 0);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")), std::vector<BYTE>({'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe.kav.unmanaged")));
    EXPECT_EQ(ProfileFlags(), 0u);
    EXPECT_TRUE(Registered(m_nSession));
}

// The mandatory template replaces whatever local profile there was, touches no store and
// registers no session; without a template the user gets a temporary profile.
TEST_F(LogonTest, MandatoryProfileComesFromTheTemplate) {
    KavConfig& config = KavConfig::GetInstance();
    config.SetTemplateProfileIsMandatory(1);
    CopyTree(TEXT("C:\\Users\\Default"), TEXT("C:\\Templates\\Mandatory"));
    WriteTestFile(TEXT("C:\\Templates\\Mandatory\\Documents\\policy.txt"), "policy");
    config.SetTemplateProfilePath(TEXT("C:\\Templates\\Mandatory"));
    CopyTree(TEXT("C:\\Users\\Default"), kLocal);
    ASSERT_EQ(SetRegExpStringData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("ProfileImagePath"), kLocal, FALSE, FALSE),
              0u);
    WriteTestFile(TEXT("C:\\Users\\jdoe\\Documents\\old.txt"), "old");
    CreateDirectoryW(kStore, nullptr);

    EXPECT_CODE(RunLogon(), 0);
    EXPECT_TRUE(Logged(u"ProcessLogon: Deleting existing profile: C:\\Users\\jdoe"));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\old.txt")));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\policy.txt")));
    EXPECT_EQ(ProfileFlags(), KAV_PROFILE_FLAG_TEMPORARY | KAV_PROFILE_FLAG_MANDATORY);
    EXPECT_FALSE(Registered(m_nSession));
    EXPECT_FALSE(Exists(TEXT("C:\\Store\\jdoe\\KAV_Profile")));

    // The next logon deletes the mandatory profile it made before building a fresh one.
    EXPECT_CODE(RunLogon(), 0);
    EXPECT_TRUE(Logged(u"ProcessLogon: Deleting existing mandatory profile: C:\\Users\\jdoe"));

    // A mandatory profile that cannot be deleted cannot be prepared: event 36.
    m_machine->InstallFaults(FailingUnder(u"C:\\Users\\jdoe", kav::core::HostOp::Unlink));
    EXPECT_NE(RunLogon(), 0u);
    m_machine->InstallFaults(nullptr);
    EXPECT_TRUE(Logged(u"ProcessLogon: The profile folder <C:\\Users\\jdoe> could not be prepared for a new "
                       u"mandatory profile."));
    EXPECT_NE(FindEvent(36), nullptr);

    config.SetTemplateProfilePath(TEXT("C:\\Templates\\Missing"));
    EXPECT_NE(RunLogon(), 0u);
    const auto* pEvent = FindEvent(37);
    ASSERT_NE(pEvent, nullptr);
    EXPECT_TRUE(Logged(u"Switching to a temporary profile."));
}

// Each failure that ends the logon is logged and is its result; a failed copy from the store
// leaves neither the session nor a half-copied profile behind: the user gets a temporary profile.
TEST_F(LogonTest, FailuresAreLoggedAndReturned) {
    // The store lock held by another machine's logoff for longer than the logon waits.
    StoreProfile();
    CPtr<KavUserStore> other(new KavUserStore(kStore, TEXT("jdoe")));
    ASSERT_EQ(other->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    const DWORD rcLocked = RunLogon();
    EXPECT_NE(rcLocked, 0u);
    EXPECT_TRUE(Logged(u"ProcessLogon: Locking userstore area failed."));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")));
    other->Unlock(TEXT("ProcessLogoff"));
    CSessionData session;
    if (GetUserDataList().GetSessionInfoFromSessionID(m_nSession, &session))
        GetUserDataList().RemoveSessionData(session.m_nKey, FALSE, TRUE);

    // The copy from the store fails part-way.
    m_machine->InstallFaults(FailingUnder(u"C:\\Users\\jdoe\\Documents"));
    EXPECT_CODE(RunLogon(), ERROR_DISK_FULL);
    m_machine->InstallFaults(nullptr);
    // The file and the cause, beside the refresh's line of known wording.
    EXPECT_TRUE(Logged(
        u"CopyDirectory: Copying <C:\\Store\\jdoe\\KAV_Profile\\Documents\\note.txt> to "
        u"<C:\\Users\\jdoe\\Documents\\note.txt> failed with: There is not enough space on the disk."));
    EXPECT_TRUE(Logged(u"ProcessLogon: Copying the user's registry hive failed with: "));
    EXPECT_FALSE(Registered(m_nSession));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")));
    EXPECT_TRUE(ProfileFlags() & KAV_PROFILE_FLAG_TEMPORARY);
    EXPECT_NE(FindEvent(36), nullptr);
    DeleteRegKey(HKEY_LOCAL_MACHINE, kProfileList, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    std::filesystem::remove_all(HostPath(kLocal));

    // The local profile cannot be set up from the default user profile.
    std::filesystem::remove_all(HostPath(kStore));
    CreateDirectoryW(kStore, nullptr);
    m_machine->InstallFaults(FailingUnder(u"C:\\Users\\jdoe"));
    EXPECT_CODE(RunLogon(), ERROR_DISK_FULL);
    m_machine->InstallFaults(nullptr);
    EXPECT_TRUE(Logged(u"ProcessLogon: SetupLocalProfile failed"));
    EXPECT_FALSE(Registered(m_nSession));
}

// A template or roaming profile whose hive lacks a key every user hive has (Software\Policies,
// whose security the new profile's hive gets): the profile made from it cannot be given to the
// user. The logon neither leaves that half-made profile of ours for a desktop whose logoff would
// save nothing, nor stays silent: the user gets a temporary profile, the alert and event 36.
TEST_F(LogonTest, SourceHiveWithoutExpectedKeysGivesATemporaryProfile) {
    for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) ASSERT_TRUE(kav::testing::EnablePrivilege(name));
    const WCHAR kSystemPolicy[] = TEXT("SOFTWARE\\Policies\\Microsoft\\Windows\\System");
    const struct {
        const char* name;
        const WCHAR* pszSource;
        void (*use)(const WCHAR* pszSource);
    } kCases[] = {
        {"template", TEXT("C:\\Templates\\jdoe"),
         [](const WCHAR* p) { KavConfig::GetInstance().SetTemplateProfilePath(p); }},
        // The profile version's suffix follows the configured roaming path.
        {"roaming profile", TEXT("C:\\Roaming\\jdoe.V6"),
         [](const WCHAR*) {
             ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Policies\\Microsoft\\Windows\\System"),
                                        TEXT("MachineProfilePath"), TEXT("C:\\Roaming\\jdoe"), FALSE, FALSE),
                       0u);
             KavConfig::GetInstance().SetMigrateWindowsProfilesToUserStore(1);
         }},
    };
    size_t nEvents = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const CString sSource = c.pszSource;
        CopyTree(TEXT("C:\\Users\\Default"), sSource);
        WriteTestFile(sSource + TEXT("\\Documents\\source.txt"), "from the source");
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, TEXT("logon_test_source"), sSource + TEXT("\\NTUSER.DAT")), 0);
        EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, TEXT("logon_test_source\\Software\\Policies")), 0);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, TEXT("logon_test_source")), 0);
        c.use(c.pszSource);
        CreateDirectoryW(kStore, nullptr);

        EXPECT_NE(RunLogon(), 0u);
        EXPECT_TRUE(Logged(u"ProcessLogon: SetupLocalProfile failed"));
        EXPECT_TRUE(Logged(u"ProcessLogon: The profile folder <C:\\Users\\jdoe> could not be prepared for the "
                           u"user's profile."));
        size_t nFound = 0;
        for (const auto& e : Events()) {
            if (e.eventId != 36 || e.source != u"Varnel Kavelin") continue;
            ++nFound;
            EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(e.strings, (std::vector<std::u16string>{u"CORP", u"jdoe", u"C:\\Users\\jdoe"}));
        }
        EXPECT_EQ(nFound, ++nEvents);
        EXPECT_TRUE(ProfileFlags() & KAV_PROFILE_FLAG_TEMPORARY);
        EXPECT_EQ(RunOnceValue(kLocal), TempProfileAlert());
        // The temporary profile comes from the default user: nothing of the half-made one is kept.
        EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\source.txt")));
        EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe.kav.unmanaged")));
        EXPECT_FALSE(Registered(m_nSession));
        EXPECT_FALSE(Exists(TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT")));
        // Next case from a clean machine: no profile, source or setting.
        KavConfig::GetInstance().SetTemplateProfilePath(TEXT(""));
        DeleteRegValue(HKEY_LOCAL_MACHINE, kSystemPolicy, TEXT("MachineProfilePath"), kMissingIsSuccess,
                       kQuietFailure, kQuietSuccess);
        DeleteRegKey(HKEY_LOCAL_MACHINE, kProfileList, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        for (const CString& p : {CString(kLocal), sSource, CString(kStore)})
            std::filesystem::remove_all(HostPath(p.GetString()));
    }
}

// The profile the session was registered on cannot be given as it is: its refresh from the store
// cannot run (the store locked by another machine's logoff past the logon's minute, the local
// hive held by another process or refused) or stops part-way, or the copy of its hive the logoff
// merges against cannot be made. A desktop on it would be one whose logoff saves nothing. The
// user gets a temporary profile instead, with event 36 and the alert. A profile that was on the
// machine may hold what the store lacks: it is moved aside, never deleted (a folder still being
// made is dropped), and the next logon puts it back and refreshes it.
TEST_F(LogonTest, AProfileTheLogonCannotRefreshGivesATemporaryProfile) {
    const WCHAR* kStoreHive = TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT");
    const WCHAR* kLocalHive = TEXT("C:\\Users\\jdoe\\NTUSER.DAT");
    const auto hold = [](const WCHAR* pszFile) {
        HANDLE h = CreateFileW(pszFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    };
    const auto storeHiveNewer = [&] {
        HANDLE h = CreateFileW(kStoreHive, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER later{{now.dwLowDateTime, now.dwHighDateTime}};
        later.QuadPart += 36000000000ull;  // an hour
        const FILETIME t{later.LowPart, later.HighPart};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
        CloseHandle(h);
    };
    const struct {
        const char* name;
        bool local;  // the user's profile of ours is on the machine, with a document of its own
        // Makes the logon's step fail; returns what undoes it.
        std::function<std::function<void()>()> arrange;
    } kCases[] = {
        {"store locked by another machine, no profile on the machine", false,
         [] {
             CPtr<KavUserStore> other(new KavUserStore(kStore, TEXT("jdoe")));
             EXPECT_EQ(other->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
             return std::function<void()>([other] { other->Unlock(TEXT("ProcessLogoff")); });
         }},
        {"store locked by another machine, the profile on the machine", true,
         [] {
             CPtr<KavUserStore> other(new KavUserStore(kStore, TEXT("jdoe")));
             EXPECT_EQ(other->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
             return std::function<void()>([other] { other->Unlock(TEXT("ProcessLogoff")); });
         }},
        {"local hive held by another process", true,
         [&] {
             storeHiveNewer();
             HANDLE h = hold(kLocalHive);
             return std::function<void()>([h] { CloseHandle(h); });
         }},
        {"local hive refused", true,
         [&] {
             storeHiveNewer();
             auto plan = std::make_shared<kav::core::CFaultPlan>();
             plan->FailAt(kav::core::HostOp::Rename, u"C:\\Users\\jdoe\\NTUSER.DAT", EACCES, false, 1);
             m_machine->InstallFaults(plan);
             return std::function<void()>([this] { m_machine->InstallFaults(nullptr); });
         }},
        // A file the store adds cannot be written: the refresh stops part-way.
        {"copy from the store fails part-way", true,
         [this] {
             WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\new.txt"), "new");
             m_machine->InstallFaults(FailingUnder(u"C:\\Users\\jdoe\\Documents"));
             return std::function<void()>([this] { m_machine->InstallFaults(nullptr); });
         }},
        // The local hive, as new as the store's, is held; so is the store's, whose copy stands in.
        {"no copy of the hive for the logoff merge", true,
         [&] {
             HANDLE hLocal = hold(kLocalHive);
             HANDLE hStore = hold(kStoreHive);
             return std::function<void()>([hLocal, hStore] {
                 CloseHandle(hLocal);
                 CloseHandle(hStore);
             });
         }},
    };
    // The store's profile, which nothing of this may change.
    const auto listing = [this] {
        std::string text;
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(HostPath(TEXT("C:\\Store\\jdoe\\KAV_Profile")))) {
            text += e.path().string();
            if (e.is_regular_file()) text += " " + std::to_string(e.file_size());
            text += "\n";
        }
        return text;
    };
    const std::vector<BYTE> kMine = {'m', 'i', 'n', 'e'};
    size_t nEvents = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StoreProfile();
        if (c.local) {
            ManagedLocalProfile();
            CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Documents"), nullptr);
            WriteTestFile(TEXT("C:\\Users\\jdoe\\Documents\\note.txt"), "mine");
        }
        const std::function<void()> release = c.arrange();
        const std::string before = listing();
        const DWORD rc = RunLogon();
        release();
        EXPECT_NE(rc, 0u);
        EXPECT_TRUE(Logged(u"ProcessLogon: The profile folder <C:\\Users\\jdoe> could not be prepared for the "
                           u"user's profile."));
        size_t nFound = 0;
        for (const auto& e : Events()) {
            if (e.eventId != 36 || e.source != u"Varnel Kavelin") continue;
            ++nFound;
            EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(e.strings, (std::vector<std::u16string>{u"CORP", u"jdoe", u"C:\\Users\\jdoe"}));
        }
        EXPECT_EQ(nFound, ++nEvents);
        EXPECT_TRUE(ProfileFlags() & KAV_PROFILE_FLAG_TEMPORARY);
        EXPECT_EQ(RunOnceValue(kLocal), TempProfileAlert());
        EXPECT_FALSE(Registered(m_nSession));
        EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")));
        if (c.local)
            EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe.kav.unmanaged\\Documents\\note.txt")), kMine);
        else
            EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe.kav.unmanaged")));
        EXPECT_EQ(listing(), before);

        // With the cause gone the next logon puts the real profile back and refreshes it.
        EXPECT_CODE(RunLogon(), 0);
        EXPECT_TRUE(Registered(m_nSession));
        EXPECT_EQ(ProfileFlags(), 0u);
        EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe.kav.unmanaged")));
        EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")),
                  c.local ? kMine
                          : std::vector<BYTE>({'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 's', 't', 'o', 'r', 'e'}));
        // Next case from a clean machine: no session, profile or store.
        CSessionData session;
        if (GetUserDataList().GetSessionInfoFromSessionID(m_nSession, &session))
            GetUserDataList().RemoveSessionData(session.m_nKey, FALSE, TRUE);
        DeleteRegKey(HKEY_LOCAL_MACHINE, kProfileList, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        for (const WCHAR* p : {kLocal, TEXT("C:\\Users\\jdoe.kav.unmanaged"), kStore})
            std::filesystem::remove_all(HostPath(p));
    }
}

// A temporary profile whose real profile cannot be put back when the store holds it again stays
// in use, and its logoff discards it: the user is told again (event 36, the alert), and the next
// logon puts the real profile back.
TEST_F(LogonTest, ARealProfileThatCannotBePutBackIsNoSilentTemporaryProfile) {
    LocalProfile();
    EXPECT_NE(RunLogon(kUnreachable), 0u);
    ASSERT_EQ(ProfileFlags(), KAV_PROFILE_FLAG_TEMPORARY);
    ASSERT_EQ(FindEvent(36), nullptr);
    StoreProfile();
    CreateDirectoryW(TEXT("C:\\Users\\jdoe.kav.unmanaged\\Documents"), nullptr);
    WriteTestFile(TEXT("C:\\Users\\jdoe.kav.unmanaged\\Documents\\note.txt"), "mine");
    // The alert of the first temporary profile is gone once shown.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, TEXT("logon_test_probe"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT")), 0);
    DeleteRegValue(HKEY_USERS,
                   TEXT("logon_test_probe\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"),
                   TEXT("KavUserMessage"), kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, TEXT("logon_test_probe")), 0);

    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailAt(kav::core::HostOp::Rename, u"C:\\Users\\jdoe", EACCES, false, 1);
    m_machine->InstallFaults(plan);
    EXPECT_NE(RunLogon(), 0u);
    m_machine->InstallFaults(nullptr);
    EXPECT_TRUE(Logged(u"ProcessLogon: Reverting from temporary profile failed."));
    const auto* pEvent = FindEvent(36);
    ASSERT_NE(pEvent, nullptr);
    EXPECT_EQ(pEvent->strings, (std::vector<std::u16string>{u"CORP", u"jdoe", u"C:\\Users\\jdoe"}));
    EXPECT_EQ(ProfileFlags(), KAV_PROFILE_FLAG_TEMPORARY);
    EXPECT_EQ(RunOnceValue(kLocal), TempProfileAlert());
    EXPECT_FALSE(Registered(m_nSession));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe.kav.unmanaged\\Documents\\note.txt")),
              std::vector<BYTE>({'m', 'i', 'n', 'e'}));

    EXPECT_CODE(RunLogon(), 0);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")), std::vector<BYTE>({'m', 'i', 'n', 'e'}));
    EXPECT_EQ(ProfileFlags(), 0u);
    EXPECT_TRUE(Registered(m_nSession));
}

// A published application's session with the optimisation on but no usable definitions: the
// profile is made from the default user, the session registered, nothing of the store's profile
// copied, and the user told by a RunOnce entry whose program path is quoted (the installation
// folder holds blanks).
struct UnusableDefinitionsCase {
    const char* label;
    const char* definition;  // C:\Defs\a.XML; null: no definitions folder set
    const char16_t* logged;
};

class AppServerAlertTest : public LogonTest, public ::testing::WithParamInterface<UnusableDefinitionsCase> {};

TEST_P(AppServerAlertTest, UnusableDefinitionsLeaveTheQuotedAlertAndCopyNothing) {
    KavConfig& config = KavConfig::GetInstance();
    config.SetPellamOptimizationEnabled(1);
    config.SetPathToUserStore(TEXT("C:\\Store\\%USERNAME%"));
    config.SetInstallationDirectory(TEXT("C:\\Program Files\\Varnel\\KavService"));
    if (GetParam().definition) {
        CreateDirectoryW(TEXT("C:\\Defs"), nullptr);
        WriteTestFile(TEXT("C:\\Defs\\a.XML"), GetParam().definition);
        config.SetPellamOptimizationDefinitionPath(TEXT("C:\\Defs"));
    }
    StoreProfile();
    const DWORD nRemote = PublishedApplicationSession();
    EXPECT_CODE(RunLogonOf(nRemote, kStore), 0);
    EXPECT_TRUE(Logged(u"Pellam Optimization ProcessLogon"));
    EXPECT_TRUE(Logged(u"We need to give an alert dialog because of wrong setting(s)"));
    EXPECT_TRUE(Logged(GetParam().logged));
    EXPECT_EQ(RunOnceValue(kLocal),
              CString(TEXT("\"C:\\Program Files\\Varnel\\KavService\\KavUserMsg.exe\" PELLAMOPTIMIZATION")));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\PELLAM_TEMP\\NTUSER.DAT")));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\note.txt")));
    EXPECT_TRUE(Registered(nRemote));
    HKEY hKey = nullptr;
    EXPECT_CODE(RegOpenKeyExW(HKEY_USERS, TEXT("S-1-5-21-1000-2000-3000-1105_tmp_pellam"), 0, KEY_READ, &hKey),
                ERROR_FILE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Definitions, AppServerAlertTest,
                         ::testing::Values(UnusableDefinitionsCase{"NoDefinitionPath", nullptr,
                                                                   u"The definition path is unavailable."},
                                           UnusableDefinitionsCase{
                                               "NoValidFile",
                                               "<GroupDefinitions><Unknown/></GroupDefinitions>",
                                               u"The definition files are not validated."}),
                         [](const auto& info) { return std::string(info.param.label); });

// The application-server road reads the stored hive too: a store folder another user owns is
// refused there as well, with event 41, the alert and a temporary profile.
TEST_F(LogonTest, ApplicationServerRoadRefusesAStoreFolderAnotherUserOwns) {
    m_machine->Config().Set("machine", "ProductType", "3");
    m_machine->Config().Set("machine", "SuiteMask", "16");  // terminal services
    KavConfig::GetInstance().SetPellamOptimizationEnabled(1);
    KavConfig::GetInstance().SetPathToUserStore(TEXT("C:\\Store\\%USERNAME%"));
    StoreProfile();
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
    PSID pOther = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(TEXT("S-1-5-21-1000-2000-3000-1999"), &pOther));
    WCHAR szStore[] = TEXT("C:\\Store\\jdoe");
    EXPECT_CODE(SetNamedSecurityInfoW(szStore, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, pOther, nullptr,
                                      nullptr, nullptr),
                0);
    LocalFree(pOther);
    const DWORD nRemote = PublishedApplicationSession();
    EXPECT_CODE(RunLogonOf(nRemote, kStore), ERROR_INVALID_OWNER);
    EXPECT_TRUE(Logged(u"Pellam Optimization ProcessLogon"));
    EXPECT_TRUE(Logged(u"> is owned by neither the user nor the administrators: nothing is read from it."));
    EXPECT_NE(FindEvent(41), nullptr);
    EXPECT_EQ(ProfileFlags() & KAV_PROFILE_FLAG_TEMPORARY, DWORD(KAV_PROFILE_FLAG_TEMPORARY));
    EXPECT_FALSE(Exists(TEXT("C:\\Users\\jdoe\\PELLAM_TEMP")));
}

// With offline support a managed local profile whose store cannot be reached is used as it is:
// the session is registered, nothing is copied and no temporary profile is given.
TEST_F(LogonTest, OfflineSupportKeepsTheLocalProfile) {
    KavConfig::GetInstance().SetOfflineSupport(1);
    ManagedLocalProfile();
    WriteTestFile(TEXT("C:\\Users\\jdoe\\Documents\\local.txt"), "local");
    EXPECT_CODE(RunLogon(kUnreachable), 0);
    EXPECT_TRUE(Logged(u"ProcessLogon: Can't access the user store. Assuming off line mode required."));
    EXPECT_TRUE(Registered(m_nSession));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\local.txt")));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START")));
    EXPECT_EQ(ProfileFlags(), 0u);
    EXPECT_EQ(FindEvent(25), nullptr);
}

// Changes made while the store could not be reached go to the store only under its exclusive
// lock. While another machine holds it the logon neither replays them nor, when its own copy
// then fails, deletes the profile that holds them; the next logon that gets the lock replays.
TEST_F(LogonTest, OfflineChangesWaitForTheStoreLock) {
    StoreProfile();
    ManagedLocalProfile();
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVProfileUsedOffline"), 1, FALSE, FALSE), 0u);
    // The change the state file gave back, held by the folder's streaming state.
    CPtr<CProfileDirData> folder;
    ASSERT_EQ(GetUserDataList().GetProfileDirData(TEXT("jdoe"), kStore, TRUE, &folder), 0u);
    CPtr<CJitThreadInfo> jit(new CJitThreadInfo);
    CPtr<CFSChange> change(new CFSChange);
    change->m_sNewPath = TEXT("C:\\Users\\jdoe\\Documents\\offline.txt");
    change->m_nChange = 1;
    jit->m_oFSChanges.AddTail(change);
    ASSERT_EQ(GetUserDataList().SetJitDataForProfileKey(folder->m_nKey, jit), 0u);
    WriteTestFile(TEXT("C:\\Users\\jdoe\\Documents\\offline.txt"), "offline");

    CPtr<KavUserStore> other(new KavUserStore(kStore, TEXT("jdoe")));
    ASSERT_EQ(other->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    EXPECT_NE(RunLogon(), 0u);
    EXPECT_TRUE(Logged(u"ProcessLogon: Failed to lock the userstore for cross-platform processing."));
    EXPECT_TRUE(Logged(u"ProcessLogon: The offline changes stay in the local profile"));
    EXPECT_TRUE(Exists(TEXT("C:\\Users\\jdoe\\Documents\\offline.txt")));
    EXPECT_EQ(jit->m_oFSChanges.GetCount(), 1);
    CPtr<CLogonLogoffTimes> times;
    GetLogonLogoffTimesForSession(m_nSession, &times);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->m_oLogonChangesSaved, 0);
    other->Unlock(TEXT("ProcessLogoff"));

    EXPECT_CODE(RunLogon(), 0);
    times.Reset();
    GetLogonLogoffTimesForSession(m_nSession, &times);
    ASSERT_TRUE(times);
    EXPECT_NE(times->m_oLogonChangesSaved, 0);
}

// The logon writes the registry changes made offline back to the store, which takes the offline
// logon's copy of the hive with them; then another machine takes the store before the refresh
// can. The session stays on the profile, as after an offline logon, and its logoff needs a copy
// of the hive to tell its own changes by: the local hive, which is now the store's.
TEST_F(LogonTest, AStoreTakenAfterTheOfflineWriteBackLeavesTheLogoffItsMergeBase) {
    StoreProfile();
    ManagedLocalProfile();
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kProfileList, TEXT("KAVProfileUsedOffline"), 1, FALSE, FALSE), 0u);
    const CString sHive = TEXT("C:\\Users\\jdoe\\NTUSER.DAT");
    const CString sStart = sHive + TEXT(".START");
    ASSERT_TRUE(CopyFileW(sHive, sStart, FALSE));
    {  // the offline session's change
        ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess),
                  0u);  // as the service holds them
        ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, TEXT("logon_test_probe"), sHive), 0);
        ASSERT_EQ(SetRegStringData(HKEY_USERS, TEXT("logon_test_probe\\Software\\Probe"), TEXT("Offline"),
                                   TEXT("made"), TRUE, FALSE),
                  0u);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, TEXT("logon_test_probe")), 0);
    }
    CJitSupport::GetInstance().PSMidSessionWriteBackReg = 1;
    CPtr<KavUserStore> other(new KavUserStore(kStore, TEXT("jdoe")));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    // The write-back's exclusive lock is the first open of the lock file, the refresh's the second.
    plan->BeforeUnder(kav::core::HostOp::Open, u"C:\\Store\\jdoe\\Pending\\LockFile", 2,
                      [other] { EXPECT_EQ(other->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS); });
    m_machine->InstallFaults(plan);
    const DWORD rc = RunLogon();
    m_machine->InstallFaults(nullptr);
    other->Unlock(TEXT("ProcessLogoff"));
    CJitSupport::GetInstance().PSMidSessionWriteBackReg = 0;
    EXPECT_NE(rc, 0u);
    EXPECT_TRUE(Logged(u"ProcessLogon: The registry changes made offline were written back to the user store."));
    EXPECT_TRUE(Logged(u"ProcessLogon: Locking userstore area failed."));
    EXPECT_TRUE(Registered(m_nSession));
    EXPECT_EQ(ProfileFlags(), 0u);
    ASSERT_TRUE(Exists(sStart));
    EXPECT_EQ(ReadWholeFile(sStart), ReadWholeFile(sHive));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT")), ReadWholeFile(sHive));
}

}  // namespace
