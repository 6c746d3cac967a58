// Deleting a local profile with the traces Windows keeps per SID, the policy-result namespace in
// WMI, and the deferred deletions: due only after the delay, never while the user is being
// processed, never of a folder the user's entry no longer names, and kept across a restart.
#include "dispatch_fixture.h"

#include <thread>

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Logon/ProfileDeletion.h"
#include "Logon/ProfileMigration.h"
#include "wmi/wmi.h"

namespace {

using namespace std::string_literals;

const CString kSid = TEXT("S-1-5-21-1000-2000-3000-1105");
const CString kOtherSid = TEXT("S-1-5-21-1000-2000-3000-1999");
const CString kLocal = TEXT("C:\\Users\\jdoe");
const CString kGuid = TEXT("{0E1A6F7C-0001-4B2A-9C3D-5A6B7C8D9E0F}");
const CString kProfileList = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\");
const CString kGroupPolicy = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\");
const CString kCurrentVersion = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\");

// Every per-SID key the deletion removes.
std::vector<CString> TraceKeys(const CString& sSid) {
    return {kProfileList + sSid,
            kGroupPolicy + sSid,
            kGroupPolicy + TEXT("Status\\") + sSid,
            kGroupPolicy + TEXT("State\\") + sSid,
            TEXT("SOFTWARE\\Microsoft\\IdentityStore\\Cache\\") + sSid,
            kCurrentVersion + TEXT("AppReadiness\\") + sSid,
            kCurrentVersion + TEXT("Appx\\AppxAllUserStore\\") + sSid};
}

BOOL KeyExists(const CString& sKey) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return FALSE;
    RegCloseKey(hKey);
    return TRUE;
}

void MakeKey(const CString& sKey) {
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sKey + TEXT("\\Sub"), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey,
                              nullptr),
              0);
    RegCloseKey(hKey);
}

class ProfileDeletionTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        KavConfig::GetInstance().SetLoggingEnabled(1);
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        ClearList();
    }
    void TearDown() override {
        ClearList();
        DispatchTest::TearDown();
    }
    static void ClearList() {
        CSingleLock lock(&g_csDeferredDeleteList, TRUE);
        g_oDeferredDeleteList.RemoveAll();
    }
    static size_t Listed() {
        CSingleLock lock(&g_csDeferredDeleteList, TRUE);
        return static_cast<size_t>(g_oDeferredDeleteList.GetCount());
    }
    // A profile folder with its hive and cookie index, its ProfileList entry naming it with a
    // Guid, and every per-SID trace; another user's traces beside them.
    void MakeProfile(const CString& sFolder, const CString& sSid) {
        for (const CString& s : {sFolder, sFolder + TEXT("\\AppData"), sFolder + TEXT("\\AppData\\Roaming"),
                                 sFolder + TEXT("\\AppData\\Roaming\\Microsoft"),
                                 sFolder + TEXT("\\AppData\\Roaming\\Microsoft\\Windows"),
                                 sFolder + TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Cookies")})
            CreateDirectoryW(s, nullptr);
        WriteTestFile(sFolder + TEXT("\\NTUSER.DAT"), "hive");
        WriteTestFile(sFolder + TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Cookies\\index.dat"), "cookies");
        for (const CString& sKey : TraceKeys(sSid)) MakeKey(sKey);
        for (const CString& sKey : TraceKeys(kOtherSid)) MakeKey(sKey);
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kProfileList + sSid, TEXT("ProfileImagePath"), sFolder, FALSE,
                                   FALSE),
                  0u);
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kProfileList + sSid, TEXT("Guid"), kGuid, FALSE, FALSE), 0u);
        MakeKey(kProfileList + kGuid);
        MakeKey(TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\PolicyGuid\\") + kGuid);
    }
    static void ExpectTracesGone(const CString& sSid) {
        for (const CString& sKey : TraceKeys(sSid)) EXPECT_FALSE(KeyExists(sKey)) << CStringA(sKey).GetString();
        EXPECT_FALSE(KeyExists(kProfileList + kGuid));
        EXPECT_FALSE(KeyExists(TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\PolicyGuid\\") + kGuid));
        for (const CString& sKey : TraceKeys(kOtherSid)) EXPECT_TRUE(KeyExists(sKey)) << CStringA(sKey).GetString();
    }
    // The worker as the maintenance pass starts it, on a thread of the service's machine.
    DWORD RunWorker() {
        DWORD rc = 0xFFFFFFFF;
        RunAdvancingClock([&] { rc = DeferredDeleteProfileThread(nullptr); });
        return rc;
    }
};

// A backed-up profile is no longer the user's: its folder goes to the backup name and Windows'
// per-SID traces go with its entry, or they would describe a profile that is gone.
TEST_F(ProfileDeletionTest, BackupMovesTheFolderAndDropsEveryTraceOfTheSid) {
    MakeProfile(kLocal, kSid);
    EXPECT_EQ(BackupLocalProfile(kLocal, kLocal + TEXT(".kav.backup"), kSid, TRUE, TRUE), 0u);
    EXPECT_FALSE(IsDirectoryExistent(kLocal, nullptr));
    EXPECT_TRUE(IsFileExistent(kLocal + TEXT(".kav.backup\\NTUSER.DAT"), nullptr));
    for (const CString& sKey : {kProfileList + kSid, kGroupPolicy + kSid, kGroupPolicy + TEXT("Status\\") + kSid,
                                kGroupPolicy + TEXT("State\\") + kSid})
        EXPECT_FALSE(KeyExists(sKey)) << CStringA(sKey).GetString();
    for (const CString& sKey : TraceKeys(kOtherSid)) EXPECT_TRUE(KeyExists(sKey)) << CStringA(sKey).GetString();
}

TEST_F(ProfileDeletionTest, DeletesFolderAndEveryTraceOfTheSid) {
    MakeProfile(kLocal, kSid);
    EXPECT_EQ(DeleteLocalProfile(kLocal, kSid, kLogFailure, kLogProgress, kInUseIsFailure), 0u);
    EXPECT_FALSE(IsDirectoryExistent(kLocal, nullptr));
    ExpectTracesGone(kSid);
    EXPECT_TRUE(Logged(u"DeleteLocalProfile: Successfully deleted local profile: <C:\\Users\\jdoe>."));

    // A folder already gone: the traces still go and the deletion succeeds.
    MakeProfile(kLocal, kSid);
    ASSERT_EQ(
        DeleteDirectory(kLocal, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo),
        0u);
    EXPECT_EQ(DeleteLocalProfile(kLocal, kSid, kLogFailure, kQuietProgress, kInUseIsFailure), 0u);
    ExpectTracesGone(kSid);

    // Without a SID only the folder goes.
    MakeProfile(kLocal, kSid);
    EXPECT_EQ(DeleteLocalProfile(kLocal, CString(), kLogFailure, kQuietProgress, kInUseIsFailure), 0u);
    EXPECT_FALSE(IsDirectoryExistent(kLocal, nullptr));
    for (const CString& sKey : TraceKeys(kSid)) EXPECT_TRUE(KeyExists(sKey)) << CStringA(sKey).GetString();
}

// A hive that stays open fails the deletion before anything is gone, unless files in use are
// tolerated; then the traces go and what can be deleted is.
TEST_F(ProfileDeletionTest, HiveHeldOpenStopsTheDeletionUnlessTolerated) {
    struct Row {
        BOOL bTolerate;
        DWORD nResult;
        BOOL bTracesGone;
    } rows[] = {{FALSE, ERROR_SHARING_VIOLATION, FALSE}, {TRUE, ERROR_SUCCESS, TRUE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bTolerate);
        MakeProfile(kLocal, kSid);
        HANDLE hHive = CreateFileW(kLocal + TEXT("\\NTUSER.DAT"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(hHive, INVALID_HANDLE_VALUE);
        DWORD rc = 0;
        RunAdvancingClock(
            [&] { rc = DeleteLocalProfile(kLocal, kSid, kLogFailure, kQuietProgress, row.bTolerate); });
        EXPECT_EQ(rc, row.nResult);
        EXPECT_EQ(KeyExists(kProfileList + kSid), !row.bTracesGone);
        EXPECT_TRUE(IsFileExistent(kLocal + TEXT("\\NTUSER.DAT"), nullptr));
        CloseHandle(hHive);
    }
    EXPECT_TRUE(Logged(u"DeleteLocalProfile: ntuser.dat is opened by other process!"));
}

TEST_F(ProfileDeletionTest, PolicyResultNamespaceOfTheUserIsDeleted) {
    ASSERT_EQ(kav::wmi::CreateNamespace(*m_machine, u"ROOT\\RSOP\\USER\\S_1_5_21_1000_2000_3000_1105"), S_OK);
    ASSERT_EQ(kav::wmi::CreateNamespace(*m_machine, u"ROOT\\RSOP\\USER\\S_1_5_21_1000_2000_3000_1999"), S_OK);
    DWORD rc = 1;
    RunAdvancingClock([&] { rc = DeleteWMIInstance(kSid); });
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(Logged(u"DeleteWMIInstance:Deletion passed for "));
    kav::core::CMachineConfig saved;
    ASSERT_EQ(saved.Load(Root() / "machine.ini"), ERROR_SUCCESS);
    EXPECT_FALSE(saved.Has("wmi-namespaces", "ROOT\\RSOP\\USER\\S_1_5_21_1000_2000_3000_1105"));
    EXPECT_TRUE(saved.Has("wmi-namespaces", "ROOT\\RSOP\\USER\\S_1_5_21_1000_2000_3000_1999"));
    // No namespace: nothing to delete is no failure. A SID that is no SID never reaches the query.
    RunAdvancingClock([&] { rc = DeleteWMIInstance(kSid); });
    EXPECT_EQ(rc, 0u);
    RunAdvancingClock([&] { rc = DeleteWMIInstance(TEXT("S-1-5' OR Name <> '")); });
    EXPECT_EQ(rc, DWORD{ERROR_INVALID_SID});
    EXPECT_TRUE(saved.Load(Root() / "machine.ini") == ERROR_SUCCESS &&
                saved.Has("wmi-namespaces", "ROOT\\RSOP\\USER\\S_1_5_21_1000_2000_3000_1999"));
}

TEST_F(ProfileDeletionTest, ListIsKeyedByFolderAndSidWithoutCase) {
    AddToProfileDeferredDeleteList(kLocal, kSid, TEXT("jdoe"), TEXT("CORP"));
    AddToProfileDeferredDeleteList(kLocal, kOtherSid, TEXT("other"), TEXT("CORP"));
    EXPECT_TRUE(IsInProfileDeferredDeleteList(TEXT("c:\\users\\JDOE"), TEXT("s-1-5-21-1000-2000-3000-1105")));
    EXPECT_FALSE(IsInProfileDeferredDeleteList(TEXT("C:\\Users\\jdoe2"), kSid));
    RemoveFromProfileDeferredDeleteList(TEXT("C:\\USERS\\jdoe"), kSid);
    EXPECT_FALSE(IsInProfileDeferredDeleteList(kLocal, kSid));
    EXPECT_TRUE(IsInProfileDeferredDeleteList(kLocal, kOtherSid));
}

// Entries are due once the delay has passed since they were queued, and a logon that takes the
// folder back in the meantime keeps it.
TEST_F(ProfileDeletionTest, WorkerDeletesOnlyWhatTheDelayHasPassedFor) {
    KavConfig::GetInstance().SetProfileDeleteDelay(60);
    MakeProfile(kLocal, kSid);
    MakeProfile(TEXT("C:\\Users\\kept"), kOtherSid);
    AddToProfileDeferredDeleteList(kLocal, kSid, TEXT("jdoe"), TEXT("CORP"));
    AddToProfileDeferredDeleteList(TEXT("C:\\Users\\kept"), kOtherSid, TEXT("kept"), TEXT("CORP"));
    Clock().AdvanceMs(30000);
    EXPECT_EQ(RunWorker(), 0u);
    EXPECT_TRUE(IsDirectoryExistent(kLocal, nullptr));
    EXPECT_EQ(Listed(), 2u);
    // The second user logs on again before the delay ends.
    RemoveFromProfileDeferredDeleteList(TEXT("C:\\Users\\kept"), kOtherSid);
    Clock().AdvanceMs(31000);
    EXPECT_EQ(RunWorker(), 0u);
    EXPECT_FALSE(IsDirectoryExistent(kLocal, nullptr));
    EXPECT_FALSE(KeyExists(kProfileList + kSid));
    EXPECT_TRUE(IsDirectoryExistent(TEXT("C:\\Users\\kept"), nullptr));
    EXPECT_EQ(Listed(), 0u);
}

// The worker only takes a user nobody is processing, and deletes only the queued folder when the
// user's entry has meanwhile been pointed at another one.
TEST_F(ProfileDeletionTest, WorkerKeepsOutOfRunningLogonsAndRepointedEntries) {
    MakeProfile(kLocal, kSid);
    AddToProfileDeferredDeleteList(kLocal, kSid, TEXT("jdoe"), TEXT("CORP"));
    HANDLE hEvent = GetDispatchBlockingNamedEvent(TEXT("CORP"), TEXT("jdoe"));
    ASSERT_NE(hEvent, nullptr);
    ASSERT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);  // a logon of jdoe is running
    EXPECT_EQ(RunWorker(), 0u);
    EXPECT_TRUE(IsDirectoryExistent(kLocal, nullptr));
    EXPECT_EQ(Listed(), 1u);
    SetEvent(hEvent);

    ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kProfileList + kSid, TEXT("ProfileImagePath"),
                               TEXT("C:\\Users\\jdoe.CORP"), FALSE, FALSE),
              0u);
    EXPECT_EQ(RunWorker(), 0u);
    EXPECT_FALSE(IsDirectoryExistent(kLocal, nullptr));
    EXPECT_TRUE(KeyExists(kProfileList + kSid));
    EXPECT_TRUE(KeyExists(kGroupPolicy + kSid));
    EXPECT_EQ(Listed(), 0u);
    // The event is free again for the user's next logon.
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    SetEvent(hEvent);
    CloseHandle(hEvent);

    // A folder outside the profiles folder is never deleted.
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Data"), nullptr));
    AddToProfileDeferredDeleteList(TEXT("C:\\Data"), kSid, TEXT("jdoe"), TEXT("CORP"));
    EXPECT_EQ(RunWorker(), 0u);
    EXPECT_TRUE(IsDirectoryExistent(TEXT("C:\\Data"), nullptr));
    EXPECT_EQ(Listed(), 0u);
}

TEST_F(ProfileDeletionTest, ListSurvivesARestartInTheRegistry) {
    RestorePendingProfileDeletes();  // the start: nothing saved yet
    const CString folders[] = {TEXT("C:\\Users\\a"), TEXT("C:\\Users\\b"), TEXT("C:\\Users\\c")};
    for (const CString& sFolder : folders) AddToProfileDeferredDeleteList(sFolder, kSid, TEXT("jdoe"), TEXT("CORP"));
    SavePendingProfileDeletes();
    EXPECT_EQ(Listed(), 0u);
    std::vector<BYTE> data(512);
    DWORD nType = 0, nBytes = static_cast<DWORD>(data.size());
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, TEXT("PendingProfileDelete2"), RRF_RT_ANY,
                           &nType, data.data(), &nBytes),
              0);
    EXPECT_EQ(nType, DWORD{REG_MULTI_SZ});
    const std::u16string expected = u"C:\\Users\\c\0S-1-5-21-1000-2000-3000-1105\0jdoe\0CORP\0\0"s;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data()), nBytes / 2), expected);

    // Beside them: a value of three strings (skipped) and one of the earlier form, SID then folder.
    const std::u16string three = u"C:\\Users\\x\0S-1-5-21-1000-2000-3000-1105\0jdoe\0\0"s;
    const std::u16string earlier = u"S-1-5-21-1000-2000-3000-1105\0C:\\Users\\old\0\0"s;
    ASSERT_EQ(SetRegMultiStringData(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, TEXT("PendingProfileDelete3"),
                                    three.data(), static_cast<DWORD>(three.size() * 2), FALSE, FALSE),
              0u);
    ASSERT_EQ(SetRegMultiStringData(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, TEXT("PendingProfileDelete4"),
                                    earlier.data(), static_cast<DWORD>(earlier.size() * 2), FALSE, FALSE),
              0u);
    RestorePendingProfileDeletes();
    EXPECT_FALSE(KeyExists(KAV_PENDING_DELETE_KEY));
    CSingleLock lock(&g_csDeferredDeleteList, TRUE);
    ASSERT_EQ(g_oDeferredDeleteList.GetCount(), 4);
    int i = 0;
    for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos; ++i) {
        const DeferredDeleteProfileEntry& entry = g_oDeferredDeleteList.GetNext(pos);
        EXPECT_EQ(entry.nQueued, 0);  // due at the next pass
        EXPECT_EQ(entry.sSID, kSid);
        EXPECT_EQ(entry.sProfilePath, i < 3 ? folders[i] : CString(TEXT("C:\\Users\\old")));
    }
    // The earlier form's account is found by its SID.
    EXPECT_EQ(g_oDeferredDeleteList.GetTail().sUser.CompareNoCase(TEXT("jdoe")), 0);
}

}  // namespace
