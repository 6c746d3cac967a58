// The pending area on one machine and between two: the store lock, stamps and their clock skew,
// and the change list's durability (every line reported as recorded survives a killed writer).
#include "store_fixture.h"

#include "Configuration/StreamingPolicy.h"
#include "core/faultplan.h"

namespace {

using kav::core::CFaultPlan;
using kav::core::HostOp;

class PendingAreaTest : public UserStoreTest {
protected:
    std::filesystem::path LockFile() const { return HostStore() / "Pending" / "LockFile"; }
    std::filesystem::path StampOf(const std::string& name) const {
        return HostStore() / "Pending" / "Stamp" / name;
    }
    std::string OwnStampName() {
        KavPendingArea area(kAliceStore);
        return kav::testing::Narrow(area.GetStampName().GetString());
    }
    // Writes another machine's stamp dated by this machine's clock moved by `offset` seconds.
    void WriteStamp(const std::string& name, LONGLONG offsetSeconds) {
        std::filesystem::create_directories(HostStore() / "Pending" / "Stamp");
        CString sPath = kAliceStore + TEXT("\\Pending\\Stamp\\") + CString(kav::testing::Wide(name).c_str());
        HANDLE h =
            CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULONGLONG v = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
                      static_cast<ULONGLONG>(offsetSeconds * 10000000LL);
        FILETIME ft{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        CloseHandle(h);
    }
};

TEST_F(PendingAreaTest, LockHoldsBetweenTwoMachinesOfOneProcess) {
    auto pc2 = BootPC2();
    ASSERT_TRUE(pc2);
    CPtr<KavUserStore> mine(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(mine->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    EXPECT_EQ(mine->Lock(TEXT("ProcessLogoff"), TRUE, 0), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(mine->IsLockedExclusively());
    EXPECT_TRUE(std::filesystem::exists(LockFile()));

    // The other machine tries for its whole time-out (500 ms: two tries), in both modes.
    EXPECT_EQ(On(*pc2,
                 [] {
                     CPtr<KavUserStore> other(new KavUserStore(kAliceStore, TEXT("alice")));
                     return other->Lock(TEXT("JitThread"), TRUE, 500);
                 }),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(On(*pc2,
                 [] {
                     CPtr<KavUserStore> other(new KavUserStore(kAliceStore, TEXT("alice")));
                     return other->Lock(TEXT("ProcessLogon"), FALSE, 500);
                 }),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(mine->Unlock(TEXT("ProcessLogoff")), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(LockFile()));  // delete-on-close: the last holder removes it

    // Shared holders admit each other and keep an exclusive locker out until the last one goes.
    ASSERT_EQ(mine->Lock(TEXT("ProcessLogon"), FALSE, 0), ERROR_SUCCESS);
    EXPECT_FALSE(mine->IsLockedExclusively());
    CPtr<KavUserStore> second;
    EXPECT_EQ(On(*pc2,
                 [&] {
                     second = new KavUserStore(kAliceStore, TEXT("alice"));
                     return second->Lock(TEXT("ProcessLogon"), FALSE, 0);
                 }),
              ERROR_SUCCESS);
    CPtr<KavUserStore> third(new KavUserStore(kAliceStore, TEXT("alice")));
    EXPECT_EQ(third->Lock(TEXT("ProcessLogoff"), TRUE, 0), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    mine->Unlock(TEXT("ProcessLogon"));
    EXPECT_EQ(third->Lock(TEXT("ProcessLogoff"), TRUE, 0), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    On(*pc2, [&] { return second->Unlock(TEXT("ProcessLogon")); });
    EXPECT_EQ(third->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    On(*pc2, [&] {
        second.Reset();
        return DWORD{0};
    });
}

// A lock that is freed while the other machine waits is taken at its next try.
TEST_F(PendingAreaTest, WaitingLockerGetsTheLockWhenItIsFreed) {
    auto pc2 = BootPC2();
    CPtr<KavUserStore> mine(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(mine->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    std::atomic<DWORD> rc{0xFFFFFFFF};
    std::thread waiter([&] {
        kav::core::CThreadScope scope(pc2->SystemProcess());
        CPtr<KavUserStore> other(new KavUserStore(kAliceStore, TEXT("alice")));
        rc = other->Lock(TEXT("ProcessLogoff"), TRUE, 60000);
        other->Unlock(TEXT("ProcessLogoff"));
    });
    ASSERT_TRUE(pc2->Clock().WaitForTimedWaiters(1, 10000));  // its first try failed
    mine->Unlock(TEXT("ProcessLogoff"));
    while (rc.load() == 0xFFFFFFFF)
        if (pc2->Clock().WaitForTimedWaiters(1, 10)) pc2->Clock().AdvanceMs(50);
    waiter.join();
    EXPECT_EQ(rc.load(), ERROR_SUCCESS);
}

struct StampCase {
    const char* what;
    LONGLONG offsetSeconds;  // the other machine's stamp time against this machine's clock
    LONG timeoutDays;
    bool lastSession;
};

class StampAgeTest : public PendingAreaTest, public ::testing::WithParamInterface<StampCase> {};

// A stamp is stale only after the time-out plus the skew a clock running ahead may add; a stamp
// dated in the future is a live machine whose clock runs ahead. Stale stamps are deleted.
TEST_P(StampAgeTest, DecidesTheLastSession) {
    const StampCase& c = GetParam();
    KavReadPassCallouts callouts = GetReadPassCallouts();
    static LONG s_nDays;
    s_nDays = c.timeoutDays;
    KavReadPassCallouts mine = callouts;
    mine.pfnGetStreamingPolicy = [](StreamingPolicyValues* p, CStringArray*) {
        p->PSPendingLockTimeout = s_nDays;
    };
    SetReadPassCallouts(mine);
    WriteStamp("PC9@corp.example", c.offsetSeconds);
    KavPendingArea area(kAliceStore);
    EXPECT_EQ(area.LastSession(), c.lastSession ? TRUE : FALSE) << c.what;
    EXPECT_EQ(std::filesystem::exists(StampOf("PC9@corp.example")), !c.lastSession) << c.what;
    SetReadPassCallouts(callouts);
}

constexpr LONGLONG kHour = 3600;
INSTANTIATE_TEST_SUITE_P(Ages, StampAgeTest,
                         ::testing::Values(StampCase{"23 hours old, one day", -23 * kHour, 1, false},
                                           StampCase{"24.5 hours old: within the skew allowance",
                                                     -(24 * kHour + kHour / 2), 1, false},
                                           StampCase{"26 hours old, one day", -26 * kHour, 1, true},
                                           StampCase{"47 hours old, two days", -47 * kHour, 2, false},
                                           StampCase{"50 hours old, two days", -50 * kHour, 2, true},
                                           StampCase{"dated three days ahead", 3 * 24 * kHour, 1, false}));

// This machine's own stamp never counts against it, however old.
TEST_F(PendingAreaTest, OwnStampNeverCounts) {
    KavPendingArea area(kAliceStore);
    WriteStamp(kav::testing::Narrow(area.GetStampName().GetString()), -30 * kHour);
    EXPECT_TRUE(area.LastSession());
    EXPECT_TRUE(std::filesystem::exists(StampOf(kav::testing::Narrow(area.GetStampName().GetString()))));
    Clock().AdvanceMs(10 * 1000);
    ASSERT_EQ(area.StampPendingArea(), ERROR_SUCCESS);
    EXPECT_TRUE(area.LastSession());
}

// An entry under Stamp that cannot be read as a stamp is logged and ignored as stale, however
// fresh it looks in the listing: nothing would ever renew or remove it, and counting it would keep
// every session from being the last. Each entry is a fresh stamp renamed (or linked) on the host.
TEST_F(PendingAreaTest, UnreadableStampIsIgnoredAsStale) {
    const struct {
        const char* name;
        void (*make)(const std::filesystem::path& stamp, const std::filesystem::path& entry);
    } kCases[] = {
        {"name ending in a dot", [](auto& stamp, auto& entry) { std::filesystem::rename(stamp, entry); }},
        {"name holding a colon", [](auto& stamp, auto& entry) { std::filesystem::rename(stamp, entry); }},
        {"link to a stamp that is gone",
         [](auto& stamp, auto& entry) {
             std::filesystem::create_symlink(stamp.filename().string() + ".gone", entry);
             std::filesystem::remove(stamp);
         }},
    };
    const char* kEntries[] = {"PC8@corp.example.", "PC8@corp:example", "PC8@corp.example"};
    KavConfig::GetInstance().SetLoggingEnabled(1);
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
        SCOPED_TRACE(kCases[i].name);
        WriteStamp("fresh", 0);
        kCases[i].make(StampOf("fresh"), StampOf(kEntries[i]));
        KavPendingArea area(kAliceStore);
        EXPECT_TRUE(area.LastSession());
        EXPECT_EQ(LogLinesWith(u"KavPendingArea::LastSession: The stamp <\\\\store\\profiles$\\alice\\Pending\\Stamp\\PC8@corp"),
                  i + 1);
        std::filesystem::remove(StampOf(kEntries[i]));
        // A readable stamp as fresh still holds the area.
        WriteStamp("PC9@corp.example", 0);
        EXPECT_FALSE(area.LastSession());
        std::filesystem::remove(StampOf("PC9@corp.example"));
    }
}

// A streaming machine renews its stamp once it is an hour old; removing it ends the rule for
// this machine.
TEST_F(PendingAreaTest, StampIsRenewedHourlyAndRemovedWithTheSession) {
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(store->MarkStreamedSession(), ERROR_SUCCESS);
    const auto stamp = StampOf(kav::testing::Narrow(store->GetPendingArea()->GetStampName().GetString()));
    const auto first = std::filesystem::last_write_time(stamp);
    Clock().AdvanceMs(3600 * 1000);
    EXPECT_EQ(store->RefreshStamp(), ERROR_SUCCESS);
    EXPECT_EQ(std::filesystem::last_write_time(stamp), first);
    Clock().AdvanceMs(2 * 1000);
    EXPECT_EQ(store->RefreshStamp(), ERROR_SUCCESS);
    EXPECT_EQ(std::filesystem::last_write_time(stamp) - first, std::chrono::seconds(3602));
    EXPECT_TRUE(store->IsPendingAreaInUse());
    EXPECT_EQ(store->RemoveSessionStamp(), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(stamp));
    EXPECT_FALSE(store->IsPendingAreaInUse());
    EXPECT_EQ(store->RemoveSessionStamp(), ERROR_SUCCESS);  // gone already: no error
}

// Lines reach the file as they are recorded, whatever lock is held (or none): an object that
// is never unlocked, or only held the shared lock, loses nothing.
TEST_F(PendingAreaTest, RecordedLinesAreOnDiskAtOnce) {
    {
        KavPendingArea area(kAliceStore);
        ASSERT_EQ(area.Lock(TEXT("ProcessLogon"), FALSE, 0), ERROR_SUCCESS);
        ASSERT_EQ(area.RecordChangeItem(CHANGE_ITEM_DELETE_FILE, TEXT("Desktop\\a.txt"), CString()),
                  ERROR_SUCCESS);
        EXPECT_EQ(ChangeListText(), "DF>Desktop\\a.txt>>\n");
        ASSERT_EQ(area.RecordChangeItem(CHANGE_ITEM_RENAME_FILE, TEXT("a.txt"), TEXT("b.txt")),
                  ERROR_SUCCESS);
        ASSERT_EQ(area.RecordChangeItem(CHANGE_ITEM_RENAME_FOLDER, TEXT("x"), TEXT("y")), ERROR_SUCCESS);
        EXPECT_EQ(area.RecordChangeItem(7, TEXT("a"), TEXT("b")),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(area.RecordChangeItem(CHANGE_ITEM_DELETE_FILE, TEXT("..\\x"), CString()),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(ChangeListText(), "DF>Desktop\\a.txt>>\nRF>a.txt>b.txt\nRD>x>y>\n");

    // The logon replay reads on from where it stopped.
    KavPendingArea area(kAliceStore);
    std::vector<CChangeItemEntry> list;
    DWORD nOffset = 0;
    ASSERT_EQ(area.LoadChangeItemList(&list, &nOffset), ERROR_SUCCESS);
    EXPECT_EQ(list.size(), 3u);
    ASSERT_EQ(area.RecordChangeItem(CHANGE_ITEM_DELETE_FOLDER, TEXT("Old"), CString()), ERROR_SUCCESS);
    ASSERT_EQ(area.LoadChangeItemList(&list, &nOffset), ERROR_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::u16string(list[0].sFirstPath.GetString()), u"Old");
}

// A writer killed in the middle of an append leaves a cut line; the next append closes it so that
// it never parses (its cut path could name another file) and starts on a line of its own.
TEST_F(PendingAreaTest, AppendAfterACutLineStartsAFreshLine) {
    std::u16string cut = u"DF>Desktop\\very";
    std::string bytes(reinterpret_cast<const char*>(cut.data()), cut.size() * 2);
    bytes += 'R';  // half a character
    WriteHostFile(HostStore() / "Pending" / "ItemChanges.txt", bytes);
    KavPendingArea area(kAliceStore);
    ASSERT_EQ(area.RecordChangeItem(CHANGE_ITEM_DELETE_FILE, TEXT("b.txt"), CString()), ERROR_SUCCESS);
    std::vector<CChangeItemEntry> list;
    std::vector<CString> aside;
    DWORD nOffset = 0;
    ASSERT_EQ(area.LoadChangeItemList(&list, &nOffset, &aside), ERROR_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::u16string(list[0].sFirstPath.GetString()), u"b.txt");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::u16string(aside[0].GetString()), cut + u"\x01");
}

// The writer is killed at every disk change of a run of recordings in turn: every line it was
// told was recorded is in the list afterwards, in order, and nothing else is.
TEST_F(PendingAreaTest, KilledWriterLosesNoLineReportedAsRecorded) {
    const int kLines = 6;
    auto lineFor = [](int i) { return Formatted(TEXT("Desktop\\file%d.txt"), i); };
    auto runFolder = [&](int run) {
        CString s = Formatted(TEXT("\\\\store\\profiles$\\run%d"), run);
        CreateDirectoryW(s, nullptr);
        return s;
    };
    // Counting run: how many disk changes the recordings make.
    uint64_t nChanges = 0;
    {
        auto plan = std::make_shared<CFaultPlan>();
        CString sStore = runFolder(0);
        Machine().InstallFaults(plan);
        {
            KavPendingArea area(sStore);
            for (int i = 0; i < kLines; ++i)
                ASSERT_EQ(area.RecordChangeItem(CHANGE_ITEM_DELETE_FILE, lineFor(i), CString()),
                          ERROR_SUCCESS);
        }
        nChanges = plan->Count(HostOp::AnyMutation);
        Machine().InstallFaults(nullptr);
    }
    ASSERT_GT(nChanges, static_cast<uint64_t>(kLines));
    for (uint64_t crash = 1; crash <= nChanges; ++crash) {
        SCOPED_TRACE("killed at disk change " + std::to_string(crash));
        CString sStore = runFolder(static_cast<int>(crash));
        auto plan = std::make_shared<CFaultPlan>();
        plan->CrashAt(HostOp::AnyMutation, crash);
        Machine().InstallFaults(plan);
        std::vector<std::u16string> reported;
        {
            KavPendingArea area(sStore);
            for (int i = 0; i < kLines; ++i)
                if (area.RecordChangeItem(CHANGE_ITEM_DELETE_FILE, lineFor(i), CString()) == ERROR_SUCCESS)
                    reported.push_back(lineFor(i).GetString());
        }  // destroyed while "dead": its last flush fails too
        Machine().InstallFaults(nullptr);
        KavPendingArea reader(sStore);
        std::vector<CChangeItemEntry> list;
        DWORD nOffset = 0;
        ASSERT_EQ(reader.LoadChangeItemList(&list, &nOffset), ERROR_SUCCESS);
        std::vector<std::u16string> loaded;
        for (const auto& e : list) loaded.push_back(e.sFirstPath.GetString());
        // A line written whose sync then failed is reported as not recorded but may be there.
        ASSERT_GE(loaded.size(), reported.size());
        EXPECT_TRUE(std::equal(reported.begin(), reported.end(), loaded.begin()));
        for (size_t i = 0; i < loaded.size(); ++i)
            EXPECT_EQ(loaded[i], std::u16string(lineFor(static_cast<int>(i)).GetString()));
    }
}

}  // namespace

namespace {

// The migration writes the store only under the exclusive lock and only as the last session; a
// machine that still streams keeps everything pending. Its own stamp goes either way.
TEST_F(PendingAreaTest, MigrationWaitsForTheExclusiveLockAndTheLastSession) {
    WriteHostFile(HostStore() / "KAV_Profile" / "a.txt", "a");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    ASSERT_EQ(store->MarkStreamedSession(), ERROR_SUCCESS);
    ASSERT_EQ(store->DeleteFileW(TEXT("a.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr),
              ERROR_SUCCESS);
    const std::string ownStamp = kav::testing::Narrow(store->GetPendingArea()->GetStampName().GetString());
    const auto before = Snapshot(HostStore());

    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), static_cast<DWORD>(ERROR_NOT_LOCKED));
    ASSERT_EQ(store->Lock(TEXT("ProcessLogon"), FALSE, 0), ERROR_SUCCESS);
    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), static_cast<DWORD>(ERROR_NOT_LOCKED));
    store->Unlock(TEXT("ProcessLogon"));
    EXPECT_EQ(Snapshot(HostStore()), before);

    WriteStamp("PC9@corp.example", -kHour);
    ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), ERROR_SUCCESS);
    store->Unlock(TEXT("ProcessLogoff"));
    EXPECT_FALSE(std::filesystem::exists(StampOf(ownStamp)));
    EXPECT_TRUE(std::filesystem::exists(HostStore() / "KAV_Profile" / "a.txt"));
    EXPECT_EQ(ChangeListText(), "DF>a.txt>>\n");
}

// One UTF-16LE line without byte-order mark per ended background fill; the log goes with an
// empty pending area.
TEST_F(PendingAreaTest, BackgroundFillLogGetsOneLinePerThread) {
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    store->UpdateBGThreadLogFile(3, 7);
    store->UpdateBGThreadLogFile(0, 0);
    const std::string bytes = ReadHostFile(HostStore() / "Pending" / "KavBGThread.log");
    const std::u16string expected =
        u"BG thread exited. 3 / 7 cache fills.\nBG thread exited. 0 / 0 cache fills.\n";
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2));
    ASSERT_EQ(store->GetPendingArea()->RecordChangeItem(CHANGE_ITEM_DELETE_FILE, TEXT("x"), CString()),
              ERROR_SUCCESS);
    EXPECT_EQ(store->DeleteBGThreadLogFile(), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(HostStore() / "Pending" / "KavBGThread.log"));  // not empty: kept
    std::filesystem::remove(HostStore() / "Pending" / "ItemChanges.txt");
    CPtr<KavUserStore> fresh(new KavUserStore(kAliceStore, TEXT("alice")));
    EXPECT_EQ(fresh->DeleteBGThreadLogFile(), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "Pending" / "KavBGThread.log"));
}

}  // namespace
