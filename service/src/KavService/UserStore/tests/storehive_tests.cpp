// The stored hive between alice's store and PC1's local profile: the logon refresh over the states
// a store and a local profile can be in (the merge base NTUSER.DAT.START among them), the copies
// both ways with the pending hive and the last good copies, the hive lock held by another process,
// and the classification of the store.
#include "store_fixture.h"

#include <set>

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "core/faultplan.h"

namespace {

const CString kLocal = TEXT("C:\\Users\\alice");
const CString kLocalHive = TEXT("C:\\Users\\alice\\NTUSER.DAT");
const CString kLocalStart = TEXT("C:\\Users\\alice\\NTUSER.DAT.START");
const CString kStoreHive = kAliceStore + TEXT("\\KAV_Profile\\NTUSER.DAT");
const CString kStoreLastGood = kAliceStore + TEXT("\\KAV_Profile\\NTUSER.DAT.LASTGOODLOAD");
const CString kPendingHive = kAliceStore + TEXT("\\Pending\\KAV_Profile\\NTUSER.DAT");

// Whole seconds on a fixed day, so that a test names times as small numbers.
ULONGLONG At(int nSeconds) {
    return 133000000000000000ULL + static_cast<ULONGLONG>(nSeconds) * 10000000ULL;
}

class StoreHiveTest : public TwoProcessTest {
protected:
    // Writes the file through PC1 with the given last-write time (0: leave the time as written).
    static void Put(const CString& sPath, const std::string& text, ULONGLONG nTime) {
        CString sFolder = sPath.Left(sPath.ReverseFind(TEXT('\\')));
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sFolder, CString(), TRUE, FALSE, nullptr), ERROR_SUCCESS);
        HANDLE h = CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
        if (nTime) {
            FILETIME ft{static_cast<DWORD>(nTime), static_cast<DWORD>(nTime >> 32)};
            ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        }
        CloseHandle(h);
    }
    // The file's text, or "<none>" when it is missing.
    static std::string Text(const CString& sPath) {
        if (!IsFileExistent(sPath, nullptr)) return "<none>";
        std::vector<BYTE> bytes = ReadWholeFile(sPath);
        return std::string(bytes.begin(), bytes.end());
    }
    CPtr<KavUserStore> NewStore() { return CPtr<KavUserStore>(new KavUserStore(kAliceStore, TEXT("alice"), kLocal)); }
};

// ---- The logon refresh -------------------------------------------------------------------------

enum class LocalFault { None, HeldOpen, AccessDenied };

struct RefreshCase {
    const char* name;
    const char* storeHive;  // nullptr: none; written at time 100
    const char* localHive;  // nullptr: none
    int localTime;
    const char* start;  // the merge base a former logon left, nullptr: none
    BOOL force;
    LocalFault fault;
    DWORD result;
    const char* localAfter;
    const char* startAfter;
};

class RefreshTest : public StoreHiveTest, public ::testing::WithParamInterface<RefreshCase> {};

// The hive and its merge base move together: whenever the local hive is replaced, .START is the
// hive it was replaced with; a hive that cannot be replaced fails the refresh and leaves both
// files and the profile folders as they were. A .START an earlier logon left says that session's
// changes never reached the store: the local hive and its base stay, however new the store's is.
TEST_P(RefreshTest, HiveAndMergeBaseFollowTheStore) {
    const RefreshCase& c = GetParam();
    if (c.storeHive) Put(kStoreHive, c.storeHive, At(100));
    Put(kAliceStore + TEXT("\\KAV_Profile\\Docs\\a.txt"), "doc", At(90));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    if (c.localHive) Put(kLocalHive, c.localHive, At(c.localTime));
    if (c.start) Put(kLocalStart, c.start, At(10));

    HANDLE hHeld = INVALID_HANDLE_VALUE;
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    if (c.fault == LocalFault::HeldOpen)
        hHeld = CreateFileW(kLocalHive, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.fault == LocalFault::AccessDenied) {
        plan->FailUnder(kav::core::HostOp::Open, std::u16string(kLocalHive.GetString()), EACCES);
        Machine().InstallFaults(plan);
    }
    CPtr<KavUserStore> store = NewStore();
    CUserStoreLock lock(store, TEXT("ProcessLogon"));
    ASSERT_EQ(lock.Lock(FALSE, 60000), ERROR_SUCCESS);
    LONGLONG nHiveTime = -1;
    BOOL bFromStore = TRUE;
    CopyStatistics afterFolders, afterPending;
    EXPECT_EQ(
        store->UpdateLocalProfile(kNotUsedOffline, c.force, kNewLocalProfile, nullptr, CStringArray(),
                                  &nHiveTime, &afterFolders, &afterPending, &bFromStore, nullptr, nullptr),
        c.result);
    Machine().InstallFaults(nullptr);
    if (hHeld != INVALID_HANDLE_VALUE) CloseHandle(hHeld);

    EXPECT_EQ(Text(kLocalHive), c.localAfter);
    EXPECT_EQ(Text(kLocalStart), c.startAfter);
    EXPECT_EQ(Text(kLocal + TEXT("\\Docs\\a.txt")), c.result == ERROR_SUCCESS ? "doc" : "<none>");
    EXPECT_EQ(nHiveTime >= 0, c.result == ERROR_SUCCESS);
    EXPECT_TRUE(bFromStore);
    EXPECT_EQ(Text(kStoreHive), c.storeHive ? c.storeHive : "<none>");
}

INSTANTIATE_TEST_SUITE_P(
    States, RefreshTest,
    ::testing::Values(
        RefreshCase{"NoHiveInTheStore", nullptr, "local", 50, nullptr, FALSE, LocalFault::None,
                    ERROR_FILE_NOT_FOUND, "local", "<none>"},
        RefreshCase{"HiveOnlyNewProfile", "store", nullptr, 0, nullptr, TRUE, LocalFault::None, ERROR_SUCCESS, "store",
                    "store"},
        RefreshCase{"StartOfTheCurrentHiveKept", "store", "local", 100, "base", FALSE, LocalFault::None,
                    ERROR_SUCCESS, "local", "base"},
        RefreshCase{"LocalNewerKept", "store", "local", 150, "base", FALSE, LocalFault::None, ERROR_SUCCESS, "local",
                    "base"},
        RefreshCase{"UnsavedChangesOfAnEarlierSessionKept", "store", "local", 50, "base", FALSE,
                    LocalFault::None, ERROR_SUCCESS, "local", "base"},
        RefreshCase{"NewProfileTakesTheStoresHiveOverAnOldBase", "store", "local", 50, "base", TRUE,
                    LocalFault::None, ERROR_SUCCESS, "store", "store"},
        RefreshCase{"StartMissingMade", "store", "local", 50, nullptr, FALSE, LocalFault::None, ERROR_SUCCESS,
                    "store", "store"},
        RefreshCase{"HiveHeldOpen", "store", "local", 50, nullptr, FALSE, LocalFault::HeldOpen,
                    ERROR_SHARING_VIOLATION, "local", "<none>"},
        RefreshCase{"HiveAccessDenied", "store", "local", 50, nullptr, FALSE, LocalFault::AccessDenied,
                    ERROR_ACCESS_DENIED, "local", "<none>"}),
    [](const ::testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

// Pending data lay over the store's copy, the hive of the pending area wins, and a logon that
// does not stream leaves an emptied pending area without the PendingAreaUsed feature.
TEST_F(StoreHiveTest, RefreshTakesThePendingHiveAndClearsTheFeatureOfAnEmptyArea) {
    Put(kStoreHive, "store", At(100));
    Put(kPendingHive, "pending", At(120));
    Put(kAliceStore + TEXT("\\Pending\\KAV_Profile\\Docs\\p.txt"), "p", At(120));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    CPtr<KavUserStore> store = NewStore();
    {
        CUserStoreLock lock(store, TEXT("ProcessLogon"));
        ASSERT_EQ(lock.Lock(FALSE, 60000), ERROR_SUCCESS);
        BOOL bFromStore = TRUE;
        EXPECT_EQ(store->UpdateLocalProfile(kNotUsedOffline, kForceHiveCopy, kNewLocalProfile, nullptr,
                                            CStringArray(), nullptr, nullptr, nullptr, &bFromStore, nullptr,
                                            nullptr),
                  ERROR_SUCCESS);
        EXPECT_FALSE(bFromStore);
    }
    EXPECT_EQ(Text(kLocalHive), "pending");
    EXPECT_EQ(Text(kLocalStart), "pending");
    EXPECT_EQ(Text(kLocal + TEXT("\\Docs\\p.txt")), "p");
    // The area still holds data: writes still go there and the feature that marks it stays.
    EXPECT_TRUE(store->IsPendingAreaInUse());
    EXPECT_NE(ReadHostFile(HostStore() / "KvCompatibility.ini").find("PendingAreaUsed"), std::string::npos);
}

// An offline profile keeps its hive with its offline changes (merged at the next online logoff)
// and gets no hive time; the folders are still refreshed. The hive and its merge base stay also
// when the store's or the pending area's hive is newer (another machine wrote since): neither
// the folder copy nor the pending copy may bring that hive over the offline changes.
TEST_F(StoreHiveTest, OfflineProfileKeepsItsHive) {
    const struct {
        const char* name;
        int storeTime;
        int pendingTime;  // 0: no pending hive
        BOOL bLocalExists;
    } rows[] = {
        {"store older", 100, 0, FALSE},
        {"store newer", 200, 0, TRUE},
        {"pending newer", 100, 220, TRUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Put(kStoreHive, "store", At(row.storeTime));
        if (row.pendingTime) Put(kPendingHive, "pending", At(row.pendingTime));
        Put(kAliceStore + TEXT("\\KAV_Profile\\Docs\\a.txt"), "doc", At(90));
        ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        Put(kLocalHive, "offline", At(150));
        Put(kLocalStart, "base", At(40));
        CPtr<KavUserStore> store = NewStore();
        LONGLONG nHiveTime = -1;
        EXPECT_EQ(store->UpdateLocalProfile(kUsedOffline, kHiveCopyIfNewer, row.bLocalExists, nullptr,
                                            CStringArray(), &nHiveTime, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(nHiveTime, -1);
        EXPECT_EQ(Text(kLocalHive), "offline");
        EXPECT_EQ(Text(kLocalStart), "base");
        EXPECT_EQ(Text(kLocal + TEXT("\\Docs\\a.txt")), "doc");
        DeleteFileW(kPendingHive);
    }
}

// ---- Copies of the stored hive -------------------------------------------------------------------

struct CopyCase {
    const char* name;
    const char* storeHive;  // time 100
    const char* storeLastGood;  // time 100
    const char* pendingHive;  // time 100; makes the pending area not empty
    const char* target;  // the local file, time 200
    int localLastGoodTime;  // <target>.BAK.LASTGOODLOAD "local-good" at that time, 0: none
    BOOL bToLocal, bUseLastGood, bWriteBack;
    DWORD result;
    const char* targetAfter;
    const char* storeHiveAfter;
    const char* storeLastGoodAfter;
    const char* pendingHiveAfter;
    BOOL bFromStoreAfter;
};

class CopyHiveTest : public StoreHiveTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyHiveTest, TakesAndReplacesTheRightCopy) {
    const CopyCase& c = GetParam();
    const CString sTarget = kLocal + TEXT("\\NTUSER.DAT.NET");
    if (c.storeHive) Put(kStoreHive, c.storeHive, At(100));
    if (c.storeLastGood) Put(kStoreLastGood, c.storeLastGood, At(100));
    if (c.pendingHive) Put(kPendingHive, c.pendingHive, At(100));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    if (c.target) Put(sTarget, c.target, At(200));
    if (c.localLastGoodTime) Put(sTarget + TEXT(".BAK.LASTGOODLOAD"), "local-good", At(c.localLastGoodTime));
    KavConfig::GetInstance().SetLastKnownGoodRegistry(1);

    CPtr<KavUserStore> store = NewStore();
    CUserStoreLock lock(store, TEXT("ProcessLogoff"));
    ASSERT_EQ(lock.Lock(TRUE, 60000), ERROR_SUCCESS);
    BOOL bFromStore = TRUE;
    EXPECT_EQ(store->CopyNetworkRegistryFile(sTarget, c.bToLocal, &bFromStore, c.bUseLastGood, c.bWriteBack),
              c.result);
    EXPECT_EQ(Text(sTarget), c.targetAfter);
    if (c.bToLocal && c.result == ERROR_SUCCESS) {
        EXPECT_EQ(Text(sTarget + TEXT(".BAK")), c.targetAfter);
    }
    EXPECT_EQ(Text(kStoreHive), c.storeHiveAfter);
    EXPECT_EQ(Text(kStoreLastGood), c.storeLastGoodAfter);
    EXPECT_EQ(Text(kPendingHive), c.pendingHiveAfter);
    EXPECT_EQ(bFromStore, c.bFromStoreAfter);
}

INSTANTIATE_TEST_SUITE_P(
    States, CopyHiveTest,
    ::testing::Values(
        CopyCase{"ToLocalFromTheStore", "store", nullptr, nullptr, "old", 0, TRUE, FALSE, FALSE, ERROR_SUCCESS,
                 "store", "store", "<none>", "<none>", TRUE},
        CopyCase{"ToLocalRestoresAMissingHive", nullptr, "good", nullptr, nullptr, 0, TRUE, FALSE, FALSE,
                 ERROR_SUCCESS, "good", "good", "good", "<none>", TRUE},
        CopyCase{"ToLocalWithoutAnyHive", nullptr, nullptr, nullptr, "old", 0, TRUE, FALSE, FALSE,
                 ERROR_FILE_NOT_FOUND, "old", "<none>", "<none>", "<none>", TRUE},
        CopyCase{"ToLocalFromThePendingArea", "store", nullptr, "pending", nullptr, 0, TRUE, FALSE, FALSE,
                 ERROR_SUCCESS, "pending", "store", "<none>", "pending", FALSE},
        CopyCase{"ToLocalFromTheLastGoodCopy", "store", "good", nullptr, nullptr, 0, TRUE, TRUE, FALSE,
                 ERROR_SUCCESS, "good", "store", "good", "<none>", TRUE},
        CopyCase{"WriteBackToTheStore", "store", nullptr, nullptr, "merged", 0, FALSE, FALSE, TRUE, ERROR_SUCCESS,
                 "merged", "merged", "<none>", "<none>", TRUE},
        CopyCase{"WriteBackGoesPending", "store", nullptr, "pending", "merged", 0, FALSE, FALSE, TRUE,
                 ERROR_SUCCESS, "merged", "store", "<none>", "merged", FALSE},
        CopyCase{"LastGoodLoadNewerReplacesTheStores", "store", "good", nullptr, "hive", 300, FALSE, FALSE, FALSE,
                 ERROR_SUCCESS, "hive", "store", "local-good", "<none>", TRUE},
        CopyCase{"LastGoodLoadOlderKeepsTheStores", "store", "good", nullptr, "hive", 50, FALSE, FALSE, FALSE,
                 ERROR_SUCCESS, "hive", "store", "good", "<none>", TRUE},
        CopyCase{"WriteBackWithoutAnyHive", nullptr, nullptr, nullptr, "merged", 0, FALSE, FALSE, TRUE,
                 ERROR_FILE_NOT_FOUND, "merged", "<none>", "<none>", "<none>", TRUE}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// A hive written back records this version and machine as its last writer, with the written
// hive's own time, so the next logon's check finds its entry.
TEST_F(StoreHiveTest, WriteBackStampsTheVersion) {
    Put(kStoreHive, "store", At(100));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    const CString sTarget = kLocal + TEXT("\\NTUSER.DAT.NET");
    Put(sTarget, "merged", At(200) + 1230000);
    CPtr<KavUserStore> store = NewStore();
    ASSERT_EQ(store->CopyNetworkRegistryFile(sTarget, FALSE, nullptr, FALSE, TRUE), ERROR_SUCCESS);
    WCHAR buf[64];
    const CString sIni = kAliceStore + TEXT("\\KvCompatibility.ini");
    GetPrivateProfileStringW(TEXT("VersionUpdateTimeStamps"), TEXT("7.17"), TEXT(""), buf, 64, sIni);
    SYSTEMTIME st{};
    ULONGLONG n = At(200) + 1230000;
    FILETIME ft{static_cast<DWORD>(n), static_cast<DWORD>(n >> 32)};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(CString(buf), Formatted(TEXT("%04d-%02d-%02d %02d:%02d:%02d.123"), st.wYear, st.wMonth, st.wDay,
                                      st.wHour, st.wMinute, st.wSecond));
    GetPrivateProfileStringW(TEXT("LastUpdateServerName"), TEXT("7.17"), TEXT(""), buf, 64, sIni);
    EXPECT_EQ(CString(buf), KavConfig::GetInstance().GetComputerName());
    EXPECT_FALSE(CString(buf).IsEmpty());
}

// While another process holds the stored hive for its merge, a write-back fails with 32 and the
// store keeps its hive and its version record; once released the same write-back goes through.
TEST_F(StoreHiveTest, HiveLockedByAnotherProcessRefusesTheWriteBack) {
    Put(kStoreHive, "store", At(100));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    const CString sTarget = kLocal + TEXT("\\NTUSER.DAT.NET");
    Put(sTarget, "merged", At(200));
    kav::testing::CHelperProcess peer;
    ASSERT_TRUE(StartPeer(peer, {"holdhive"}));
    ASSERT_EQ(peer.ReadLine(), "HELD 0");
    CPtr<KavUserStore> store = NewStore();
    HANDLE hSecond = INVALID_HANDLE_VALUE;
    EXPECT_EQ(store->LockNtuserDat(&hSecond), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(store->CopyNetworkRegistryFile(sTarget, FALSE, nullptr, FALSE, TRUE),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadHostFile(HostStore() / "KAV_Profile" / "NTUSER.DAT"), "store");
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "KvCompatibility.ini"));
    peer.WriteLine("release");
    EXPECT_EQ(peer.ReadLine(), "RELEASED");
    EXPECT_EQ(peer.Finish(), 0);
    EXPECT_EQ(store->CopyNetworkRegistryFile(sTarget, FALSE, nullptr, FALSE, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(Text(kStoreHive), "merged");
}

// A copy that fails halfway (the disk fills, the store goes away) must leave the file it was to
// replace: the local hive of a refresh, and the stored hive of a write-back.
TEST_F(StoreHiveTest, FailedCopyLeavesTheReplacedHiveWhole) {
    Put(kStoreHive, "store", At(100));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    Put(kLocalHive, "local", At(50));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::CopyData, std::u16string(kLocal.GetString()), ENOSPC);
    Machine().InstallFaults(plan);
    CPtr<KavUserStore> store = NewStore();
    EXPECT_EQ(store->UpdateLocalProfile(kNotUsedOffline, kHiveCopyIfNewer, kNewLocalProfile, nullptr,
                                        CStringArray(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_DISK_FULL));
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(Text(kLocalHive), "local");
    EXPECT_EQ(Text(kLocalStart), "<none>");
    EXPECT_EQ(Text(kLocalHive + TEXT(".kav.new")), "<none>");

    const CString sMerged = kLocal + TEXT("\\NTUSER.DAT.NET");
    Put(sMerged, "merged", At(200));
    plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::CopyData, std::u16string((kAliceStore + TEXT("\\KAV_Profile")).GetString()),
                    ENOSPC);
    Machine().InstallFaults(plan);
    EXPECT_EQ(store->CopyNetworkRegistryFile(sMerged, FALSE, nullptr, FALSE, TRUE),
              static_cast<DWORD>(ERROR_DISK_FULL));
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(Text(kStoreHive), "store");
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "KvCompatibility.ini"));
}

// The stored hive and its last good copy are the user's only lasting ones. A write-back killed at
// any disk change leaves each as it was or as written, never a part, and nothing takes a stored
// name before its data is on disk (so a power cut keeps a whole hive too): with a hive in the
// store, and with only its last good copy there, which first becomes the hive.
TEST_F(StoreHiveTest, AWriteBackKilledAnywhereLeavesWholeStoredHives) {
    struct Start {
        const char* storeHive;
        std::set<std::string> hiveAfter;
    };
    const std::string sMerged(4096, 'm'), sGood(4096, 'g'), sLocalGood(4096, 'l');
    KavConfig::GetInstance().SetLastKnownGoodRegistry(1);
    const CString sTarget = kLocal + TEXT("\\NTUSER.DAT.NET");
    for (const Start& start : {Start{"store", {"store", sMerged}}, Start{nullptr, {"<none>", sGood, sMerged}}}) {
        bool bCrashed = true;
        for (uint64_t n = 1; bCrashed && !HasFailure(); ++n) {
            SCOPED_TRACE(std::string(start.storeHive ? "hive in the store" : "last good copy only") +
                         ", killed at disk change " + std::to_string(n));
            for (const CString& s : {kStoreHive, kStoreLastGood})
                for (const CString& sFile : {s, s + TEXT(".kav.new")}) DeleteFileW(sFile);
            if (start.storeHive) Put(kStoreHive, start.storeHive, At(100));
            Put(kStoreLastGood, sGood, At(100));
            Put(sTarget, sMerged, At(200));
            Put(sTarget + TEXT(".BAK.LASTGOODLOAD"), sLocalGood, At(300));
            auto plan = std::make_shared<kav::core::CFaultPlan>();
            plan->CrashAt(kav::core::HostOp::AnyMutation, n);
            Machine().InstallFaults(plan);
            NewStore()->CopyNetworkRegistryFile(sTarget, FALSE, nullptr, FALSE, TRUE);
            Machine().InstallFaults(nullptr);
            bCrashed = plan->Crashed();
            EXPECT_EQ(start.hiveAfter.count(Text(kStoreHive)), 1u) << Text(kStoreHive).substr(0, 8);
            EXPECT_EQ(std::set<std::string>({sGood, sLocalGood}).count(Text(kStoreLastGood)), 1u);
            // A sibling may take another sibling's name unsynced; a stored name never.
            for (const std::string& sRename : plan->DurabilityViolations()) {
                const std::string sTo = sRename.substr(sRename.find(" -> ") + 4);
                EXPECT_TRUE(sTo.find("NTUSER.DAT") == std::string::npos || sTo.ends_with(".kav.new"))
                    << sRename << ": renamed unsynced";
            }
            if (!bCrashed) {
                EXPECT_EQ(Text(kStoreHive), sMerged);
                EXPECT_EQ(Text(kStoreLastGood), sLocalGood);
            }
        }
    }
}

// The lock restores a missing hive from its last good copy first, and fails with the restore.
TEST_F(StoreHiveTest, LockRestoresAMissingHive) {
    CPtr<KavUserStore> store = NewStore();
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(store->LockNtuserDat(&h), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    Put(kStoreLastGood, "good", At(100));
    ASSERT_EQ(store->LockNtuserDat(&h), ERROR_SUCCESS);
    EXPECT_EQ(ReadHostFile(HostStore() / "KAV_Profile" / "NTUSER.DAT"), "good");
    HANDLE hOther = CreateFileW(kStoreHive, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(hOther, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
}

// ---- Where the store is --------------------------------------------------------------------------

struct LocateCase {
    const char* name;
    const WCHAR* store;
    const char* hive;  // written below the store folder when given
    DWORD state;
    DWORD error;
};

class LocateTest : public StoreHiveTest, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(LocateTest, ClassifiesTheStore) {
    const LocateCase& c = GetParam();
    if (c.hive) Put(CString(c.store) + TEXT("\\KAV_Profile\\NTUSER.DAT"), c.hive, At(100));
    CPtr<KavUserStore> store(new KavUserStore(c.store, TEXT("alice")));
    DWORD nError = 12345;
    EXPECT_EQ(store->LocateNtuserDat(&nError), c.state);
    EXPECT_EQ(nError, c.error);
    EXPECT_EQ(store->LocateNtuserDat(nullptr), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, LocateTest,
    ::testing::Values(LocateCase{"HiveThere", TEXT("\\\\store\\profiles$\\alice"), "regf and the rest",
                                 0, ERROR_SUCCESS},
                      // A hive that cannot be one is as good as none: the store answers without a hive.
                      LocateCase{"EmptiedHive", TEXT("\\\\store\\profiles$\\alice"), "", 1, ERROR_SUCCESS},
                      LocateCase{"NoHiveInTheHivesFile", TEXT("\\\\store\\profiles$\\alice"), "text", 1,
                                 ERROR_SUCCESS},
                      LocateCase{"ShareWithoutHive", TEXT("\\\\store\\profiles$\\alice"), nullptr, 1, ERROR_SUCCESS},
                      LocateCase{"NewUserOnTheShare", TEXT("\\\\store\\profiles$\\nobody"), nullptr, 1,
                                 ERROR_SUCCESS},
                      LocateCase{"DriveWithoutHive", TEXT("C:\\Stores\\alice"), nullptr, 1, ERROR_SUCCESS},
                      LocateCase{"ServerDown", TEXT("\\\\gone\\profiles$\\alice"), nullptr, 2, ERROR_BAD_NETPATH},
                      LocateCase{"StoreIsTheShareItself", TEXT("\\\\store\\profiles$"), nullptr, 2,
                                 ERROR_BAD_NETPATH}),
    [](const ::testing::TestParamInfo<LocateCase>& info) { return std::string(info.param.name); });

}  // namespace

// A hive replaced through a new file and a rename keeps the access list of the file it replaced:
// the stored hive after a write-back, the local hive after a logon refresh.
TEST_F(StoreHiveTest, ReplacedHivesKeepTheirAccessList) {
    auto dacl = [](const CString& sPath) {
        PSECURITY_DESCRIPTOR pSd = nullptr;
        PACL pDacl = nullptr;
        if (GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                                  nullptr, &pSd) != ERROR_SUCCESS)
            return std::string("<none>");
        LPWSTR pszText = nullptr;
        std::string text = "<unreadable>";
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
                pSd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &pszText, nullptr))
            text = kav::testing::Narrow(std::u16string(pszText));
        LocalFree(pszText);
        LocalFree(pSd);
        return text;
    };
    auto restrict = [](const CString& sPath) {
        ASSERT_EQ(kav::testing::SetProtectedDacl(sPath.GetString(), SE_FILE_OBJECT,
                                                 TEXT("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)")),
                  ERROR_SUCCESS);
    };
    Put(kStoreHive, "store", At(100));
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    Put(kLocalHive, "local", At(50));
    restrict(kStoreHive);
    restrict(kLocalHive);
    const std::string sStoreDacl = dacl(kStoreHive), sLocalDacl = dacl(kLocalHive);
    ASSERT_NE(sStoreDacl.find("(A;;FR;;;AU)"), std::string::npos) << sStoreDacl;

    CPtr<KavUserStore> store = NewStore();
    ASSERT_EQ(store->UpdateLocalProfile(kNotUsedOffline, kHiveCopyIfNewer, kExistingLocalProfile, nullptr,
                                        CStringArray(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Text(kLocalHive), "store");
    EXPECT_EQ(dacl(kLocalHive), sLocalDacl);

    const CString sMerged = kLocal + TEXT("\\NTUSER.DAT.NET");
    Put(sMerged, "merged", At(200));
    ASSERT_EQ(store->CopyNetworkRegistryFile(sMerged, FALSE, nullptr, FALSE, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(Text(kStoreHive), "merged");
    EXPECT_EQ(dacl(kStoreHive), sStoreDacl);
}
