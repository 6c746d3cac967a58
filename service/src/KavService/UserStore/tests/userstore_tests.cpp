// Two machines share alice's store: the rule that sends writes to the pending area while either
// streams, the store lock that keeps one machine's store work out while the other holds it (in
// one process and across two), and the store paths.
#include "store_fixture.h"

#include "Common/DirectoryOps.h"
#include "SessionState/UserDataList.h"
#include "core/faultplan.h"
#include "support/host_spawn.h"

namespace {

class UserStoreRuleTest : public UserStoreTest {};

TEST_F(UserStoreRuleTest, PathsHaveOneBackslashBetweenParts) {
    CPtr<KavUserStore> store(
        new KavUserStore(kAliceStore + TEXT("\\\\"), TEXT("alice"), TEXT("C:\\Users\\alice\\")));
    EXPECT_EQ(std::u16string(store->StorePath(TEXT("a\\b.txt")).GetString()),
              u"\\\\store\\profiles$\\alice\\KAV_Profile\\a\\b.txt");
    EXPECT_EQ(std::u16string(store->PendingPath(TEXT("a.txt")).GetString()),
              u"\\\\store\\profiles$\\alice\\Pending\\KAV_Profile\\a.txt");
    EXPECT_EQ(std::u16string(store->LocalPath(TEXT("a.txt")).GetString()), u"C:\\Users\\alice\\a.txt");
    EXPECT_EQ(std::u16string(store->GetPendingArea()->GetRoot().GetString()),
              u"\\\\store\\profiles$\\alice\\");
}

// Given a local profile folder, the pending area finds the store the session registry recorded
// for it; without a record it has no root and every operation says so (13).
TEST_F(UserStoreRuleTest, LocalProfileFolderLeadsToTheRecordedStore) {
    KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
    FILETIME t{1, 2};
    ASSERT_NE(GetUserDataList().AddSessionData(TEXT("CORP"), TEXT("alice"), TEXT("S-1-5-21-1-2-3-1001"), 1,
                                               TEXT("C:\\Users\\alice"), kAliceStore + TEXT("\\"), CString(),
                                               t, 0, nullptr),
              0u);
    KavPendingArea found(TEXT("c:\\users\\ALICE\\"));
    EXPECT_EQ(std::u16string(found.GetRoot().GetString()), u"\\\\store\\profiles$\\alice\\");
    KavPendingArea unknown(TEXT("C:\\Users\\bob"));
    EXPECT_FALSE(unknown.HasRoot());
    EXPECT_EQ(unknown.Lock(TEXT("ProcessLogon"), FALSE, 0), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(unknown.RecordChangeItem(CHANGE_ITEM_DELETE_FILE, TEXT("a.txt"), CString()),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(unknown.MigrateToUserStore(CStringArray()), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(unknown.LastSession());
}

// A new user's store folder does not exist yet: no pending area, no lock, writes go straight
// to KAV_Profile; once the folder exists the lock works on the same object.
TEST_F(UserStoreRuleTest, NewUserHasNoLockUntilTheFolderExists) {
    const CString sBob = TEXT("\\\\store\\profiles$\\bob");
    CPtr<KavUserStore> store(new KavUserStore(sBob, TEXT("bob")));
    EXPECT_TRUE(store->Exists());
    EXPECT_EQ(store->Lock(TEXT("ProcessLogon"), FALSE, 0), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(store->IsPendingAreaInUse());
    ASSERT_TRUE(CreateDirectoryW(sBob, nullptr));
    EXPECT_FALSE(store->Exists());
    EXPECT_EQ(store->Lock(TEXT("ProcessLogon"), FALSE, 0), ERROR_SUCCESS);
    EXPECT_TRUE(store->Exists());
    store->Unlock(TEXT("ProcessLogon"));
}

// PC2 streams alice: its deletions and renames become change lines and its writes land below
// Pending\KAV_Profile; PC1, which does not stream, follows the rule too because PC2's stamp is
// fresh. KAV_Profile is not touched by either.
TEST_F(UserStoreRuleTest, StreamedMachineWritesLandInThePendingArea) {
    auto pc2 = BootPC2();
    const auto profile = HostStore() / "KAV_Profile";
    WriteHostFile(profile / "Desktop" / "a.txt", "a");
    WriteHostFile(profile / "Desktop" / "b.txt", "b");
    WriteHostFile(profile / "Old" / "o.txt", "o");
    WriteHostFile(profile / "keep.txt", "keep");
    const auto before = Snapshot(profile);
    CPtr<KavUserStore> pc1Store(new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice")));
    EXPECT_FALSE(pc1Store->IsPendingAreaInUse());

    CPtr<KavUserStore> pc2Store;
    On(*pc2, [&] {
        pc2Store = new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice"));
        EXPECT_EQ(pc2Store->MarkStreamedSession(), ERROR_SUCCESS);
        EXPECT_TRUE(pc2Store->IsPendingAreaInUse());
        EXPECT_EQ(pc2Store->DeleteFileW(TEXT("Desktop\\a.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess,
                                        nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(pc2Store->MoveFile(TEXT("Desktop\\b.txt"), TEXT("Desktop\\c.txt"), TRUE, FALSE, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(pc2Store->DeleteFolder(TEXT("Old"), kMissingIsSuccess, kLogFailure, kQuietSuccess),
                  ERROR_SUCCESS);
        // A rename out of the profile (to another drive) is a deletion.
        EXPECT_EQ(pc2Store->MoveFile(TEXT("keep.txt"), TEXT("D:\\elsewhere\\keep.txt"), TRUE, FALSE, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(pc2Store->CreateFolder(TEXT("New\\Sub"), TRUE, FALSE, nullptr), ERROR_SUCCESS);
        return DWORD{0};
    });
    EXPECT_EQ(Snapshot(profile), before);
    EXPECT_EQ(ChangeListText(),
              "DF>Desktop\\a.txt>>\nRF>Desktop\\b.txt>Desktop\\c.txt\nDD>Old>>\nDF>keep.txt>>\n");
    EXPECT_EQ(ReadHostFile(HostStore() / "Pending" / "KAV_Profile" / "Desktop" / "c.txt"), "b");
    EXPECT_TRUE(std::filesystem::is_directory(HostStore() / "Pending" / "KAV_Profile" / "New" / "Sub"));

    EXPECT_TRUE(pc1Store->IsPendingAreaInUse());
    EXPECT_EQ(
        pc1Store->DeleteFileW(TEXT("Desktop\\c.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(Snapshot(profile), before);
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "Pending" / "KAV_Profile" / "Desktop" / "c.txt"));
    EXPECT_EQ(ChangeListText(),
              "DF>Desktop\\a.txt>>\nRF>Desktop\\b.txt>Desktop\\c.txt\nDD>Old>>\nDF>keep.txt>>\nDF>Desktop\\c."
              "txt>>\n");
    CString sPath;
    EXPECT_TRUE(pc1Store->FolderExists(TEXT("New\\Sub"), &sPath));
    EXPECT_EQ(std::u16string(sPath.GetString()),
              u"\\\\store\\profiles$\\alice\\Pending\\KAV_Profile\\New\\Sub");
    EXPECT_TRUE(pc1Store->FolderExists(TEXT("Old"), &sPath));  // still in the store until the replay
    EXPECT_TRUE(pc1Store->FileExists(TEXT("Desktop\\b.txt"), FALSE, nullptr));
    EXPECT_FALSE(pc1Store->FileExists(TEXT("Desktop\\b.txt"), TRUE, nullptr));
    On(*pc2, [&] {
        pc2Store.Reset();
        return DWORD{0};
    });
}

// What a copy killed in the pending area left beside its destination is no pending data: the
// area of a store nobody streams stays idle, so writes go to the store's mirror again.
TEST_F(UserStoreRuleTest, LeftoverOfAKilledCopyIsNoPendingData) {
    WriteHostFile(HostStore() / "KAV_Profile" / "a.txt", "a");
    WriteHostFile(HostStore() / "Pending" / "KAV_Profile" / "a.txt.kav.new", "a, cut");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice")));
    EXPECT_FALSE(store->IsPendingAreaInUse());
}

// A timed delete leaves a copy written after the time; a missing file is no error.
TEST_F(UserStoreRuleTest, TimedDeleteKeepsNewerCopies) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG kHour = 3600ULL * 10000000ULL;
    ULONGLONG v = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - kHour;
    const FILETIME hourAgo{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    const FILETIME twoHoursAgo{static_cast<DWORD>(v - kHour), static_cast<DWORD>((v - kHour) >> 32)};
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "pending area in use" : "straight to the store");
        const std::string user = pending ? "carol" : "dave";
        const CString sStore = CString(TEXT("\\\\store\\profiles$\\")) + kav::testing::Wide(user).c_str();
        const auto host = m_store / user / "KAV_Profile";
        WriteHostFile(host / "new.txt", "n");
        WriteHostFile(host / "old.txt", "o");
        // Dated by the machine's clock, which the host's need not follow: new.txt now, after the
        // time given, old.txt before it.
        for (const auto& [name, time] : {std::pair{TEXT("new.txt"), now}, std::pair{TEXT("old.txt"), twoHoursAgo}}) {
            HANDLE h = CreateFileW(sStore + TEXT("\\KAV_Profile\\") + name, FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &time));
            CloseHandle(h);
        }
        CPtr<KavUserStore> store(new KavUserStore(sStore, kav::testing::Wide(user).c_str()));
        if (pending) store->MarkStreamedSession();
        EXPECT_EQ(
            store->DeleteFileW(TEXT("new.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, &hourAgo),
            ERROR_SUCCESS);
        EXPECT_EQ(
            store->DeleteFileW(TEXT("missing.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, &hourAgo),
            ERROR_SUCCESS);
        EXPECT_TRUE(std::filesystem::exists(host / "new.txt"));
        EXPECT_EQ(
            store->DeleteFileW(TEXT("old.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, &hourAgo),
            ERROR_SUCCESS);
        // With the pending area the store copy stays and the deletion is recorded.
        EXPECT_EQ(std::filesystem::exists(host / "old.txt"), pending);
        EXPECT_EQ(std::filesystem::exists(m_store / user / "Pending" / "ItemChanges.txt"), pending);
    }
}

// While PC2 holds the store lock, PC1's logoff lock fails with 32 after its whole time-out and
// nothing in the store changes.
TEST_F(UserStoreRuleTest, HeldLockMakesTheOtherMachineFailAndLeavesTheStoreAlone) {
    auto pc2 = BootPC2();
    WriteHostFile(HostStore() / "KAV_Profile" / "a.txt", "a");
    CPtr<KavUserStore> holder;
    ASSERT_EQ(On(*pc2,
                 [&] {
                     holder = new KavUserStore(kAliceStore, TEXT("alice"));
                     return holder->Lock(TEXT("ProcessLogoff"), TRUE, 0);
                 }),
              ERROR_SUCCESS);
    const auto before = Snapshot(HostStore());
    const auto started = Clock().Now();
    DWORD rc = On(Machine(), [] {
        CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice")));
        DWORD rcLock = store->Lock(TEXT("ProcessLogoff"), TRUE, 60000);
        if (rcLock != ERROR_SUCCESS) return rcLock;
        store->MigrateToUserStore(CStringArray());
        return rcLock;
    });
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_GE(Clock().Now() - started, 60000LL * 10000LL);
    EXPECT_EQ(Snapshot(HostStore()), before);
    On(*pc2, [&] {
        holder->Unlock(TEXT("ProcessLogoff"));
        holder.Reset();
        return DWORD{0};
    });
}

// Both machines stream alice. PC2's deletions and renames and PC1's new file wait in the pending
// area; PC2's logoff leaves them there (PC1 still streams), PC1's logoff, the last, replays the
// list into KAV_Profile, moves the pending files in and empties the pending area.
TEST_F(UserStoreRuleTest, SessionThatEndsLastReplaysIntoTheStore) {
    auto pc2 = BootPC2();
    const auto profile = HostStore() / "KAV_Profile";
    WriteHostFile(profile / "Desktop" / "a.txt", "a");
    WriteHostFile(profile / "Desktop" / "b.txt", "b");
    WriteHostFile(profile / "Old" / "o.txt", "o");
    WriteHostFile(profile / "Docs" / "d.txt", "d");
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\alice"), nullptr));
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\alice\\Docs"), nullptr));
    WriteTestFile(TEXT("C:\\Users\\alice\\Docs\\new.txt"), "new");
    const auto before = Snapshot(profile);

    CPtr<KavUserStore> pc1Store(new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice")));
    ASSERT_EQ(pc1Store->MarkStreamedSession(), ERROR_SUCCESS);
    ASSERT_EQ(pc1Store->CopyFileToStore(TEXT("Docs\\new.txt"), TRUE, FALSE, nullptr), ERROR_SUCCESS);
    auto logoff = [](KavUserStore& store) {
        CPtr<KavUserStore> hold(&store);
        CUserStoreLock lock(hold, TEXT("ProcessLogoff"));
        DWORD rc = lock.Lock(TRUE, 60000);
        return rc != ERROR_SUCCESS ? rc : store.MigrateToUserStore(CStringArray());
    };
    CPtr<KavUserStore> pc2Store;
    EXPECT_EQ(On(*pc2,
                 [&] {
                     pc2Store = new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice"));
                     EXPECT_EQ(pc2Store->MarkStreamedSession(), ERROR_SUCCESS);
                     EXPECT_EQ(pc2Store->DeleteFileW(TEXT("Desktop\\a.txt"), kMissingIsSuccess, kLogFailure,
                                                     kQuietSuccess, nullptr),
                               ERROR_SUCCESS);
                     EXPECT_EQ(pc2Store->MoveFile(TEXT("Desktop\\b.txt"), TEXT("Desktop\\c.txt"), TRUE, FALSE,
                                                  nullptr),
                               ERROR_SUCCESS);
                     EXPECT_EQ(
                         pc2Store->DeleteFolder(TEXT("Old"), kMissingIsSuccess, kLogFailure, kQuietSuccess),
                         ERROR_SUCCESS);
                     return logoff(*pc2Store);
                 }),
              ERROR_SUCCESS);
    EXPECT_EQ(Snapshot(profile), before);
    EXPECT_EQ(ChangeListText(), "DF>Desktop\\a.txt>>\nRF>Desktop\\b.txt>Desktop\\c.txt\nDD>Old>>\n");

    EXPECT_EQ(On(Machine(), [&] { return logoff(*pc1Store); }), ERROR_SUCCESS);
    EXPECT_EQ(Snapshot(profile), (std::map<std::string, std::string>{{"Desktop", "<dir>"},
                                                                     {"Desktop/c.txt", "b"},
                                                                     {"Docs", "<dir>"},
                                                                     {"Docs/d.txt", "d"},
                                                                     {"Docs/new.txt", "new"}}));
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "Pending" / "ItemChanges.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(HostStore() / "Pending" / "KAV_Profile"));
    EXPECT_TRUE(std::filesystem::is_empty(HostStore() / "Pending" / "Stamp"));
    CPtr<KavUserStore> later(new KavUserStore(kAliceStore, TEXT("alice")));
    EXPECT_FALSE(later->IsPendingAreaInUse());
    On(*pc2, [&] {
        pc2Store.Reset();
        return DWORD{0};
    });
}

// A copy into the store that fails leaves every pending file and line where it was; the next
// last session finishes the job.
TEST_F(UserStoreRuleTest, PendingDataGoOnlyAfterACompleteCopy) {
    WriteHostFile(HostStore() / "Pending" / "KAV_Profile" / "Docs" / "p.txt", "pending");
    WriteHostFile(HostStore() / "Pending" / "KAV_Profile" / "q.txt", "q");
    WriteHostFile(HostStore() / "KAV_Profile" / "gone.txt", "x");
    WriteChangeList(u"DF>gone.txt>>\n");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::AnyMutation, u"\\\\store\\profiles$\\alice\\KAV_Profile\\Docs",
                    ENOSPC);
    Machine().InstallFaults(plan);
    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), static_cast<DWORD>(ERROR_DISK_FULL));
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(ReadHostFile(HostStore() / "Pending" / "KAV_Profile" / "Docs" / "p.txt"), "pending");
    EXPECT_EQ(ReadHostFile(HostStore() / "Pending" / "KAV_Profile" / "q.txt"), "q");

    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), ERROR_SUCCESS);
    store->Unlock(TEXT("ProcessLogoff"));
    EXPECT_EQ(ReadHostFile(HostStore() / "KAV_Profile" / "Docs" / "p.txt"), "pending");
    EXPECT_EQ(ReadHostFile(HostStore() / "KAV_Profile" / "q.txt"), "q");
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "KAV_Profile" / "gone.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(HostStore() / "Pending" / "KAV_Profile"));
}

// A pending file whose store copy carries a later time (written by a machine whose clock runs
// ahead) still replaces it: it was written after the mirror froze.
TEST_F(UserStoreRuleTest, PendingFileReplacesAStoreCopyWithALaterClock) {
    WriteHostFile(HostStore() / "Pending" / "KAV_Profile" / "f.txt", "pending");
    WriteHostFile(HostStore() / "KAV_Profile" / "f.txt", "older");
    std::filesystem::last_write_time(HostStore() / "KAV_Profile" / "f.txt",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(48));
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), ERROR_SUCCESS);
    store->Unlock(TEXT("ProcessLogoff"));
    EXPECT_EQ(ReadHostFile(HostStore() / "KAV_Profile" / "f.txt"), "pending");
}

// A junction the user made in the store's mirror, pointing out of the store, never receives the
// migration's files: the migration refuses and everything stays pending.
TEST_F(UserStoreRuleTest, MigrationNeverWritesThroughAJunctionInTheStore) {
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Outside"), nullptr));
    ASSERT_EQ(CreateJunctionPoint(kAliceStore + TEXT("\\KAV_Profile\\Docs"), TEXT("C:\\Outside"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              ERROR_SUCCESS);
    WriteHostFile(HostStore() / "Pending" / "KAV_Profile" / "Docs" / "planted.txt", "planted");
    WriteChangeList(u"DF>x.txt>>\n");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    store->Unlock(TEXT("ProcessLogoff"));
    EXPECT_TRUE(std::filesystem::is_empty(Root() / "drives" / "C" / "Outside"));
    EXPECT_EQ(ReadHostFile(HostStore() / "Pending" / "KAV_Profile" / "Docs" / "planted.txt"), "planted");
    EXPECT_EQ(ChangeListText(), "DF>x.txt>>\n");
}

// At logon the pending data is laid over the local copy: the list is replayed onto the local
// profile, then the pending files are copied in.
TEST_F(UserStoreRuleTest, LogonLaysThePendingDataOverTheLocalProfile) {
    WriteHostFile(HostStore() / "Pending" / "KAV_Profile" / "Docs" / "p.txt", "pending");
    WriteChangeList(u"DF>Desktop\\a.txt>>\nRF>Desktop\\b.txt>Desktop\\c.txt\nXX>junk\n");
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\alice"), nullptr));
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\alice\\Desktop"), nullptr));
    WriteTestFile(TEXT("C:\\Users\\alice\\Desktop\\a.txt"), "a");
    WriteTestFile(TEXT("C:\\Users\\alice\\Desktop\\b.txt"), "b");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice")));
    ASSERT_EQ(
        store->GetPendingArea()->CopyToProfile(TEXT("C:\\Users\\alice"), CStringArray(), nullptr, nullptr),
        ERROR_SUCCESS);
    const auto local = Root() / "drives" / "C" / "Users" / "alice";
    EXPECT_FALSE(std::filesystem::exists(local / "Desktop" / "a.txt"));
    EXPECT_EQ(ReadHostFile(local / "Desktop" / "c.txt"), "b");
    EXPECT_EQ(ReadHostFile(local / "Docs" / "p.txt"), "pending");
    EXPECT_TRUE(std::filesystem::exists(HostStore() / "Pending" / "KAV_Profile" / "Docs" / "p.txt"));
}

// The store lock holds between machines in two Linux processes, and a holder that dies frees it.
TEST_F(TwoProcessTest, StoreLockHoldsAcrossProcesses) {
    kav::testing::CHelperProcess peer;
    ASSERT_TRUE(StartPeer(peer, {"lock"}));
    ASSERT_EQ(peer.ReadLine(), "LOCKED 0");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    EXPECT_EQ(On(Machine(), [&] { return store->Lock(TEXT("ProcessLogoff"), TRUE, 500); }),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(store->Lock(TEXT("ProcessLogon"), FALSE, 0), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    peer.WriteLine("unlock");
    EXPECT_EQ(peer.ReadLine(), "UNLOCKED");
    EXPECT_EQ(peer.Finish(), 0);
    ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    store->Unlock(TEXT("ProcessLogoff"));

    kav::testing::CHelperProcess dying;
    ASSERT_TRUE(StartPeer(dying, {"lock"}));
    ASSERT_EQ(dying.ReadLine(), "LOCKED 0");
    EXPECT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    dying.Kill();
    EXPECT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    store->Unlock(TEXT("ProcessLogoff"));
}

// A streaming service killed right after recording loses none of the changes it recorded.
TEST_F(TwoProcessTest, KilledStreamingServiceLosesNoRecordedChange) {
    kav::testing::CHelperProcess peer;
    ASSERT_TRUE(StartPeer(peer, {"record", "5"}));
    int nReported = 0;
    for (std::string line; !(line = peer.ReadLine()).empty();) {
        ASSERT_EQ(line, "RECORDED " + std::to_string(nReported + 1));
        ++nReported;
    }
    EXPECT_EQ(peer.Finish(), 0);
    EXPECT_EQ(nReported, 5);
    KavPendingArea area(kAliceStore);
    std::vector<CChangeItemEntry> list;
    DWORD nOffset = 0;
    ASSERT_EQ(area.LoadChangeItemList(&list, &nOffset), ERROR_SUCCESS);
    ASSERT_EQ(list.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::u16string(list[i].sFirstPath.GetString()),
                  std::u16string(Formatted(TEXT("Desktop\\file%d.txt"), i).GetString()));
    EXPECT_FALSE(area.LastSession());  // the dead machine's stamp still counts until it is stale
}

}  // namespace
