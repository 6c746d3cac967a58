// The cross-platform store: group locks between machines and processes (busy, delete-pending,
// time-out on the machine clock), the markers and the up-to-date rule, the user's LastApply
// markers, the logon INI file with hostile content, and "CPLogonTimestamp".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/tests/shared_store_fixture.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"
#include "core/faultplan.h"
#include "support/host_spawn.h"

namespace {

const CString kStoreFolder = TEXT("\\\\store\\profiles$\\alice\\CPS");
const CString kGroupGUID = TEXT("{6F1A2B3C-0000-4000-8000-0000000000A1}");
const CString kGroupFolder = kStoreFolder + TEXT("\\") + kGroupGUID;
const CString kMetadataFolder = TEXT("\\\\store\\profiles$\\alice\\KAV_Profile\\KAV_CPS_Metadata");

FILETIME Time(ULONGLONG n) {
    return FILETIME{static_cast<DWORD>(n), static_cast<DWORD>(n >> 32)};
}
ULONGLONG Quad(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
ULONGLONG Now() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return Quad(t);
}
constexpr ULONGLONG kSecond = 10000000ull;
// Times of the tests: seconds after a fixed day of 2022 (file times before 1902 do not survive
// the host's metadata).
constexpr ULONGLONG kEpoch = 133000000000000000ull;
ULONGLONG At(ULONGLONG nSeconds) {
    return nSeconds ? kEpoch + nSeconds * kSecond : 0;
}

class CpsStoreTest : public SharedStoreTest {
protected:
    void SetUp() override {
        SharedStoreTest::SetUp();
        std::filesystem::create_directories(HostStore() / kav::testing::Narrow(kGroupGUID.GetString()));
    }
    std::filesystem::path HostStore() const { return m_store / "alice" / "CPS"; }
    std::filesystem::path HostLockFile() const {
        return HostStore() / (kav::testing::Narrow(kGroupGUID.GetString()) + ".lock");
    }
    // A marker (or whatever stands in its place) as a test makes it.
    static void MakeEmptyFile(const CString& sPath, ULONGLONG nTime) {
        HANDLE h =
            CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME t = Time(nTime);
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
        CloseHandle(h);
    }
    // Runs the body on a thread of this machine; each time it sleeps, onPause sees the pause's
    // number and the clock moves on by one step (and waits until the sleeper waits again or
    // ends), so a retry loop runs its real course in machine time.
    void RunAdvancingBy(DWORD nStepMs, int* pnPauses, std::function<void()> body,
                        std::function<void(int)> onPause = {}) {
        std::atomic<bool> done{false};
        auto thread = kav::core::StartSystemThread(m_process, [&] {
            body();
            done = true;
            return DWORD{0};
        });
        while (!done) {
            if (!Clock().WaitForTimedWaiters(1, 10)) continue;
            ++*pnPauses;
            if (onPause) onPause(*pnPauses);
            const LONGLONG nStep = static_cast<LONGLONG>(nStepMs) * 10000;
            Clock().AdvanceInSteps(nStep, nStep, 10000);
        }
        kav::core::WaitObjects({thread}, false, INFINITE);
    }
    static ULONGLONG LastWriteOf(const CString& sPath) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(sPath, GetFileExInfoStandard, &data)) return 0;
        return Quad(data.ftLastWriteTime);
    }
};

// ---- Group locks ---------------------------------------------------------------------------------

struct ModeCase {
    BOOL holder;
    BOOL requester;
    DWORD expected;
};

class LockModeTest : public CpsStoreTest, public ::testing::WithParamInterface<ModeCase> {};

// Readers share the lock; a writer holds it alone, whichever machine asks second.
TEST_P(LockModeTest, SecondMachineGetsWhatTheModesAllow) {
    const ModeCase& c = GetParam();
    auto pc2 = BootPC2();
    CCPSGroupLock held;
    ASSERT_EQ(held.Lock(kGroupFolder, kGroupGUID, c.holder, 0), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(HostLockFile()));
    CCPSGroupLock other;
    EXPECT_EQ(On(*pc2, [&] { return other.Lock(kGroupFolder, kGroupGUID, c.requester, 0); }), c.expected);
    On(*pc2, [&] { return other.Unlock(); });
    EXPECT_EQ(held.Unlock(), ERROR_SUCCESS);
    // Delete-on-close: the last holder's close removes the file.
    EXPECT_FALSE(std::filesystem::exists(HostLockFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LockModeTest,
    ::testing::Values(ModeCase{kCPSLockShared, kCPSLockShared, ERROR_SUCCESS},
                      ModeCase{kCPSLockShared, kCPSLockExclusive, ERROR_SHARING_VIOLATION},
                      ModeCase{kCPSLockExclusive, kCPSLockShared, ERROR_SHARING_VIOLATION},
                      ModeCase{kCPSLockExclusive, kCPSLockExclusive, ERROR_SHARING_VIOLATION}));

// A writer on another machine keeps an importer waiting in 500-ms steps of machine time for
// exactly the time-out, after which the importer gives up with 32.
TEST_F(CpsStoreTest, BusyLockTimesOutOnTheMachineClock) {
    auto pc2 = BootPC2();
    CCPSGroupLock writer;
    ASSERT_EQ(On(*pc2, [&] { return writer.Lock(kGroupFolder, kGroupGUID, kCPSLockExclusive, 0); }),
              ERROR_SUCCESS);
    const ULONGLONG nStart = Now();
    std::atomic<DWORD> rc{0xFFFFFFFF};
    int nPauses = 0;
    RunAdvancingBy(kCPSLockRetryMs, &nPauses, [&] {
        CCPSGroupLock importer;
        rc = importer.Lock(kGroupFolder, kGroupGUID, kCPSLockShared);
    });
    EXPECT_EQ(rc.load(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ((Now() - nStart) / 10000, ULONGLONG{kCPSLockTimeoutMs});
    EXPECT_EQ(nPauses, static_cast<int>(kCPSLockTimeoutMs / kCPSLockRetryMs));
    On(*pc2, [&] { return writer.Unlock(); });
}

// A lock freed while the other machine waits is taken at the next try.
TEST_F(CpsStoreTest, WaitingImporterGetsTheLockWhenTheWriterLetsGo) {
    auto pc2 = BootPC2();
    CCPSGroupLock writer;
    ASSERT_EQ(On(*pc2, [&] { return writer.Lock(kGroupFolder, kGroupGUID, kCPSLockExclusive, 0); }),
              ERROR_SUCCESS);
    std::atomic<DWORD> rc{0xFFFFFFFF};
    int nPauses = 0;
    RunAdvancingBy(
        kCPSLockRetryMs, &nPauses,
        [&] {
            CCPSGroupLock importer;
            rc = importer.Lock(kGroupFolder, kGroupGUID, kCPSLockShared);
        },
        [&](int nPause) {
            if (nPause == 3) On(*pc2, [&] { return writer.Unlock(); });
        });
    EXPECT_EQ(rc.load(), ERROR_SUCCESS);
    EXPECT_EQ(nPauses, 3);
}

// Closing a delete-on-close lock file that another holder still has open leaves it
// delete-pending: opens its sharing would admit answer 5 until the last holder is gone. That is
// a busy lock, never a refusal: the importer waits and then gets a fresh file.
TEST_F(CpsStoreTest, DeletePendingLockFileIsWaitedFor) {
    auto pc2 = BootPC2();
    CCPSGroupLock first, other;
    ASSERT_EQ(first.Lock(kGroupFolder, kGroupGUID, kCPSLockShared, 0), ERROR_SUCCESS);
    ASSERT_EQ(On(*pc2, [&] { return other.Lock(kGroupFolder, kGroupGUID, kCPSLockShared, 0); }),
              ERROR_SUCCESS);
    ASSERT_EQ(first.Unlock(), ERROR_SUCCESS);
    // The platform answers as Windows does for a delete-pending file.
    HANDLE h = CreateFileW(CPSLockFileOf(kGroupFolder), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_EQ(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    std::atomic<DWORD> rc{0xFFFFFFFF};
    int nPauses = 0;
    CCPSGroupLock again;
    RunAdvancingBy(
        kCPSLockRetryMs, &nPauses, [&] { rc = again.Lock(kGroupFolder, kGroupGUID, kCPSLockShared); },
        [&](int nPause) {
            if (nPause == 2) On(*pc2, [&] { return other.Unlock(); });
        });
    EXPECT_EQ(rc.load(), ERROR_SUCCESS);
    EXPECT_EQ(nPauses, 2);
    EXPECT_EQ(again.Unlock(), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(HostLockFile()));
}

// Failures that waiting cannot mend end at once, without a pause: a store folder that does not
// exist, a store folder that refuses the lock file, names that cannot name the lock.
struct RefusalCase {
    const char* what;
    CString sFolder;
    CString sGUID;
    DWORD expected;
};

class LockRefusalTest : public CpsStoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LockRefusalTest, EndsAtOnce) {
    const RefusalCase& c = GetParam();
    if (c.expected == ERROR_ACCESS_DENIED) {
        // Everyone may read the store folder, nobody may add to it.
        ASSERT_EQ(
            kav::testing::SetProtectedDacl(kStoreFolder.GetString(), SE_FILE_OBJECT, u"D:P(A;OICI;FR;;;WD)"),
            0u);
    }
    const ULONGLONG nStart = Now();
    int nPauses = 0;
    DWORD rc = 0xFFFFFFFF;
    HANDLE h = nullptr;
    RunAdvancingBy(kCPSLockRetryMs, &nPauses,
                   [&] { rc = LockCPSStoreCompartment(c.sFolder, c.sGUID, &h, kCPSLockShared); });
    EXPECT_EQ(rc, c.expected) << c.what;
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(nPauses, 0) << c.what;
    EXPECT_EQ(Now(), nStart) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockRefusalTest,
    ::testing::Values(
        RefusalCase{"store folder missing", TEXT("\\\\store\\profiles$\\alice\\Missing\\") + kGroupGUID,
                    kGroupGUID, ERROR_PATH_NOT_FOUND},
        RefusalCase{"store folder refuses", kGroupFolder, kGroupGUID, ERROR_ACCESS_DENIED},
        RefusalCase{"GUID climbs out", kStoreFolder + TEXT("\\.."), TEXT(".."), ERROR_INVALID_NAME},
        RefusalCase{"folder is not the GUID's", kStoreFolder + TEXT("\\Other"), kGroupGUID,
                    ERROR_INVALID_NAME},
        RefusalCase{"GUID with a separator", kStoreFolder + TEXT("\\a\\b"), TEXT("a\\b"),
                    ERROR_INVALID_NAME}));

TEST_F(CpsStoreTest, LockWithoutHandleOutIsRefused) {
    EXPECT_EQ(LockCPSStoreCompartment(kGroupFolder, kGroupGUID, nullptr, kCPSLockShared, 0),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A holder in another Linux process blocks as one in this process does, and its death frees
// the lock at once.
class CpsStoreTwoProcessTest : public CpsStoreTest {
protected:
    bool StartPeer(kav::testing::CHelperProcess& peer, const char* mode) {
        return peer.Start({KAV_CPS_PEER, (TempDir() / ("PC2-" + std::to_string(m_peers++))).string(),
                           m_store.string(), kav::testing::Narrow(kGroupFolder.GetString()), mode});
    }
    int m_peers = 0;
};

TEST_F(CpsStoreTwoProcessTest, LockHoldsAcrossProcessesAndDiesWithItsHolder) {
    kav::testing::CHelperProcess writer;
    ASSERT_TRUE(StartPeer(writer, "exclusive"));
    ASSERT_EQ(writer.ReadLine(), "LOCKED 0");
    CCPSGroupLock mine;
    EXPECT_EQ(On(Machine(), [&] { return mine.Lock(kGroupFolder, kGroupGUID, kCPSLockShared, 1000); }),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    writer.Kill();
    EXPECT_EQ(mine.Lock(kGroupFolder, kGroupGUID, kCPSLockExclusive, 0), ERROR_SUCCESS);
    EXPECT_EQ(mine.Unlock(), ERROR_SUCCESS);

    kav::testing::CHelperProcess reader;
    ASSERT_TRUE(StartPeer(reader, "shared"));
    ASSERT_EQ(reader.ReadLine(), "LOCKED 0");
    EXPECT_EQ(mine.Lock(kGroupFolder, kGroupGUID, kCPSLockShared, 0), ERROR_SUCCESS);
    // This machine lets go first: the file stays delete-pending for the peer's handle, and even
    // a reader, whom the peer's sharing admits, waits until the peer has gone.
    EXPECT_EQ(mine.Unlock(), ERROR_SUCCESS);
    std::atomic<DWORD> rc{0xFFFFFFFF};
    int nPauses = 0;
    RunAdvancingBy(
        kCPSLockRetryMs, &nPauses, [&] { rc = mine.Lock(kGroupFolder, kGroupGUID, kCPSLockShared); },
        [&](int nPause) {
            if (nPause != 2) return;
            reader.WriteLine("unlock");
            EXPECT_EQ(reader.ReadLine(), "UNLOCKED");
        });
    EXPECT_EQ(rc.load(), ERROR_SUCCESS);
    EXPECT_EQ(reader.Finish(), 0);
    EXPECT_EQ(mine.Unlock(), ERROR_SUCCESS);
}

// ---- Markers and the up-to-date rule -------------------------------------------------------------

// What stands where a marker should be.
enum class Found { Missing, Marker, FileWithContent, EmptyFolder, FolderWithContent };

struct MarkerCase {
    const char* what;
    Found found;
    DWORD readZeroMissing;  // GetTimeStampFile with missing-is-zero
    DWORD readStrict;       // and without
    bool readGivesMarkerTime;
    DWORD write;  // SetTimeStampFile over it
};

class MarkerTest : public CpsStoreTest, public ::testing::WithParamInterface<MarkerCase> {
protected:
    const CString sMarker = kGroupFolder + TEXT("\\LastWrite.Timestamp");
    void Make(Found found) {
        switch (found) {
            case Found::Missing:
                break;
            case Found::Marker:
                MakeEmptyFile(sMarker, At(5000));
                break;
            case Found::FileWithContent:
                WriteTestFile(sMarker, "not a marker");
                break;
            case Found::EmptyFolder:
                ASSERT_TRUE(CreateDirectoryW(sMarker, nullptr));
                break;
            case Found::FolderWithContent:
                ASSERT_TRUE(CreateDirectoryW(sMarker, nullptr));
                WriteTestFile(sMarker + TEXT("\\keep.txt"), "someone's");
                break;
        }
    }
};

// A marker is an empty file; anything else in its place reads as missing and is replaced when
// it can be without losing anything.
TEST_P(MarkerTest, ReadsAndReplaces) {
    const MarkerCase& c = GetParam();
    Make(c.found);
    FILETIME t = Time(1);
    EXPECT_EQ(GetTimeStampFile(kGroupFolder, CPS_LASTWRITE_MARKER, &t, kCPSMissingIsZero), c.readZeroMissing)
        << c.what;
    if (c.readZeroMissing == ERROR_SUCCESS) {
        EXPECT_EQ(Quad(t), c.readGivesMarkerTime ? At(5000) : 0) << c.what;
    }
    t = Time(1);
    EXPECT_EQ(GetTimeStampFile(kGroupFolder, CPS_LASTWRITE_MARKER, &t, kCPSMissingIsError), c.readStrict)
        << c.what;
    if (c.readStrict != ERROR_SUCCESS) {
        EXPECT_EQ(Quad(t), 1u) << c.what << ": a failed read leaves the time";
    }

    const ULONGLONG nNew = At(7000);
    EXPECT_EQ(SetTimeStampFile(kGroupFolder, CPS_LASTWRITE_MARKER, Time(nNew)), c.write) << c.what;
    if (c.write == ERROR_SUCCESS) {
        ASSERT_EQ(GetTimeStampFile(kGroupFolder, CPS_LASTWRITE_MARKER, &t, kCPSMissingIsError), ERROR_SUCCESS)
            << c.what;
        EXPECT_EQ(Quad(t), nNew) << c.what;
        EXPECT_EQ(std::filesystem::file_size(HostStore() / kav::testing::Narrow(kGroupGUID.GetString()) /
                                             "LastWrite.Timestamp"),
                  0u)
            << c.what;
    } else {
        EXPECT_EQ(ReadWholeFile(sMarker + TEXT("\\keep.txt")).size(), 9u) << c.what << ": nothing lost";
    }
    // No sibling is left behind either way.
    EXPECT_FALSE(std::filesystem::exists(HostStore() / kav::testing::Narrow(kGroupGUID.GetString()) /
                                         "LastWrite.Timestamp.kav.new"))
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerTest,
    ::testing::Values(MarkerCase{"missing", Found::Missing, ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, false,
                                 ERROR_SUCCESS},
                      MarkerCase{"marker", Found::Marker, ERROR_SUCCESS, ERROR_SUCCESS, true, ERROR_SUCCESS},
                      MarkerCase{"file with content", Found::FileWithContent, ERROR_SUCCESS,
                                 ERROR_FILE_NOT_FOUND, false, ERROR_SUCCESS},
                      MarkerCase{"empty folder", Found::EmptyFolder, ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
                                 false, ERROR_SUCCESS},
                      MarkerCase{"folder with content", Found::FolderWithContent, ERROR_SUCCESS,
                                 ERROR_FILE_NOT_FOUND, false, ERROR_DIR_NOT_EMPTY}));

TEST_F(CpsStoreTest, MarkerWriteMakesItsFolderAndRefusesZeroOrWildcards) {
    const CString sFolder = kMetadataFolder + TEXT("\\") + kGroupGUID;
    EXPECT_EQ(SetTimeStampFile(sFolder, CPS_LASTAPPLY_MARKER, Time(At(9000))), ERROR_SUCCESS);
    EXPECT_EQ(LastWriteOf(sFolder + TEXT("\\LastApply.Timestamp")), At(9000));
    // A zero time would leave the file at "now": no marker can say "never".
    EXPECT_EQ(SetTimeStampFile(sFolder, CPS_LASTAPPLY_MARKER, Time(0)),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LastWriteOf(sFolder + TEXT("\\LastApply.Timestamp")), At(9000));
    FILETIME t{};
    EXPECT_EQ(GetTimeStampFile(kStoreFolder + TEXT("\\*"), CPS_LASTWRITE_MARKER, &t, kCPSMissingIsZero),
              static_cast<DWORD>(ERROR_INVALID_NAME));
}

struct ImportCase {
    const char* what;
    ULONGLONG lastApply;  // seconds; 0 never applied
    Found marker;
    ULONGLONG markerTime;  // seconds, for Found::Marker
    ULONGLONG appliedLastWrite;  // seconds; 0 not known
    bool import;
};

class ImportRuleTest : public CpsStoreTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportRuleTest, Decides) {
    const ImportCase& c = GetParam();
    const CString sMarker = kGroupFolder + TEXT("\\LastWrite.Timestamp");
    if (c.marker == Found::Marker) MakeEmptyFile(sMarker, At(c.markerTime));
    if (c.marker == Found::FileWithContent) WriteTestFile(sMarker, "x");
    EXPECT_EQ(CPSGroupNeedsImport(Time(At(c.lastApply)), Time(At(c.appliedLastWrite)), kGroupFolder),
              c.import ? TRUE : FALSE)
        << c.what;
}

// Times of one clock where the applied LastWrite time is not known; where it is, the store's time
// (another machine's clock) is only compared with it for equality.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportRuleTest,
    ::testing::Values(ImportCase{"never applied", 0, Found::Marker, 100, 0, true},
                      ImportCase{"never applied, no marker", 0, Found::Missing, 0, 0, true},
                      ImportCase{"never applied, written time known", 0, Found::Marker, 100, 100, true},
                      ImportCase{"applied when written", 100, Found::Marker, 100, 0, false},
                      ImportCase{"applied after written", 200, Found::Marker, 100, 0, false},
                      ImportCase{"written after applied", 100, Found::Marker, 200, 0, true},
                      ImportCase{"applied, marker missing", 100, Found::Missing, 0, 0, false},
                      ImportCase{"applied, marker corrupt", 100, Found::FileWithContent, 0, 0, false},
                      ImportCase{"known, equal", 300, Found::Marker, 100, 100, false},
                      ImportCase{"known, equal, after the LastApply time", 100, Found::Marker, 200, 200,
                                 false},
                      ImportCase{"known, store's time older", 300, Found::Marker, 100, 200, true},
                      ImportCase{"known, store's time newer", 300, Found::Marker, 200, 100, true},
                      ImportCase{"known, marker missing", 300, Found::Missing, 0, 100, false}));

// A stamp replaces the marker with a time no machine holds yet: this machine's, or one tick past
// the marker when that is not earlier (its writer's clock ran ahead of this one's).
struct StampCase {
    const char* what;
    Found marker;
    LONGLONG markerFromNow;  // ticks from the machine's time, for Found::Marker
    LONGLONG stampFromNow;   // ticks from the machine's time
};

class StampTest : public CpsStoreTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampTest, MovesTheMarkerOn) {
    const StampCase& c = GetParam();
    const ULONGLONG nNow = Now();
    if (c.marker == Found::Marker)
        MakeEmptyFile(kGroupFolder + TEXT("\\LastWrite.Timestamp"), nNow + c.markerFromNow);
    if (c.marker == Found::FileWithContent) WriteTestFile(kGroupFolder + TEXT("\\LastWrite.Timestamp"), "x");
    FILETIME stamped{};
    ASSERT_EQ(CPSStampLastWrite(kGroupFolder, Time(nNow), &stamped), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(Quad(stamped), nNow + c.stampFromNow) << c.what;
    EXPECT_EQ(LastWriteOf(kGroupFolder + TEXT("\\LastWrite.Timestamp")), Quad(stamped)) << c.what;
}

constexpr LONGLONG kDay = 86400 * static_cast<LONGLONG>(kSecond);

INSTANTIATE_TEST_SUITE_P(Cases, StampTest,
                         ::testing::Values(StampCase{"no marker", Found::Missing, 0, 0},
                                           StampCase{"marker earlier", Found::Marker, -kDay, 0},
                                           StampCase{"marker at this time", Found::Marker, 0, 1},
                                           StampCase{"marker a day ahead", Found::Marker, kDay, kDay + 1},
                                           StampCase{"not a marker", Found::FileWithContent, 0, 0}));

// The user's markers of a group. LastApply: written when the state's time is later or the marker
// unusable. Applied LastWrite: written when the time differs either way (an exporter's clock may
// run behind). A zero time never writes either (a missing marker reads as zero).
struct AppliedCase {
    const char* what;
    bool lastWrite;  // the applied LastWrite marker, else the LastApply marker
    Found marker;
    ULONGLONG markerTime;
    ULONGLONG stateTime;
    ULONGLONG expected;  // the marker's time afterwards; 0 no marker file
};

class AppliedTimeTest : public CpsStoreTest, public ::testing::WithParamInterface<AppliedCase> {};

TEST_P(AppliedTimeTest, WritesWhatTheMarkerKeeps) {
    const AppliedCase& c = GetParam();
    const CString sFolder = kMetadataFolder + TEXT("\\") + kGroupGUID;
    const CString sMarker =
        sFolder + TEXT("\\") + (c.lastWrite ? CPS_APPLIEDWRITE_MARKER : CPS_LASTAPPLY_MARKER);
    const auto write = c.lastWrite ? CPSWriteAppliedLastWrite : CPSWriteAppliedTime;
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sFolder, CString(), kLogFailure, kQuietSuccess, nullptr), 0u);
    if (c.marker == Found::Marker) MakeEmptyFile(sMarker, At(c.markerTime));
    if (c.marker == Found::FileWithContent) WriteTestFile(sMarker, "junk");
    EXPECT_EQ(write(kMetadataFolder, kGroupGUID, Time(At(c.stateTime))), ERROR_SUCCESS) << c.what;
    FILETIME times[2]{};
    EXPECT_EQ(CPSReadAppliedTimes(kMetadataFolder, kGroupGUID, &times[0], &times[1]), ERROR_SUCCESS)
        << c.what;
    EXPECT_EQ(Quad(times[c.lastWrite ? 1 : 0]), At(c.expected)) << c.what;
    if (c.expected == 0) {
        EXPECT_FALSE(IsFileExistent(sMarker, nullptr)) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppliedTimeTest,
    ::testing::Values(AppliedCase{"missing, never applied", false, Found::Missing, 0, 0, 0},
                      AppliedCase{"missing, applied", false, Found::Missing, 0, 300, 300},
                      AppliedCase{"older marker", false, Found::Marker, 100, 300, 300},
                      AppliedCase{"newer marker", false, Found::Marker, 500, 300, 500},
                      AppliedCase{"equal marker", false, Found::Marker, 300, 300, 300},
                      AppliedCase{"corrupt marker", false, Found::FileWithContent, 0, 300, 300},
                      AppliedCase{"written time: missing, not known", true, Found::Missing, 0, 0, 0},
                      AppliedCase{"written time: missing", true, Found::Missing, 0, 300, 300},
                      AppliedCase{"written time: older marker", true, Found::Marker, 100, 300, 300},
                      AppliedCase{"written time: newer marker", true, Found::Marker, 500, 300, 300},
                      AppliedCase{"written time: corrupt marker", true, Found::FileWithContent, 0, 300,
                                  300}));

// A LastApply marker that cannot be read (not missing: refused) is written again, whatever time
// it may hold; a LastWrite marker that cannot be read means import.
TEST_F(CpsStoreTest, UnreadableMarkersAreWrittenAndImported) {
    const CString sFolder = kMetadataFolder + TEXT("\\") + kGroupGUID;
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sFolder, CString(), kLogFailure, kQuietSuccess, nullptr), 0u);
    MakeEmptyFile(sFolder + TEXT("\\LastApply.Timestamp"), At(500));
    MakeEmptyFile(kGroupFolder + TEXT("\\LastWrite.Timestamp"), At(100));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailAt(kav::core::HostOp::List, sFolder.GetString(), EACCES, false, 1);
    plan->FailAt(kav::core::HostOp::List, kGroupFolder.GetString(), EACCES, false, 1);
    plan->FailAt(kav::core::HostOp::Stat, (sFolder + TEXT("\\LastApply.Timestamp")).GetString(), EACCES,
                 false, 1);
    plan->FailAt(kav::core::HostOp::Stat, (kGroupFolder + TEXT("\\LastWrite.Timestamp")).GetString(), EACCES,
                 false, 1);
    Machine().InstallFaults(plan);
    EXPECT_TRUE(CPSGroupNeedsImport(Time(At(300)), FILETIME{}, kGroupFolder));
    EXPECT_EQ(CPSWriteAppliedTime(kMetadataFolder, kGroupGUID, Time(At(300))), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(LastWriteOf(sFolder + TEXT("\\LastApply.Timestamp")), At(300));
    EXPECT_FALSE(CPSGroupNeedsImport(Time(At(300)), FILETIME{}, kGroupFolder));
    // A folder name no search can name exactly cannot be read either.
    EXPECT_TRUE(CPSGroupNeedsImport(Time(At(300)), FILETIME{}, kStoreFolder + TEXT("\\gr?up")));
}

TEST_F(CpsStoreTest, AppliedTimeRefusesGroupNamesOutsideTheMetadataFolder) {
    FILETIME t = Time(5), w = Time(5);
    EXPECT_EQ(CPSReadAppliedTimes(kMetadataFolder, TEXT(".."), &t, &w),
              static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(Quad(t), 0u);
    EXPECT_EQ(Quad(w), 0u);
    EXPECT_EQ(CPSWriteAppliedTime(kMetadataFolder, TEXT("..\\..\\x"), Time(At(300))),
              static_cast<DWORD>(ERROR_INVALID_NAME));
}

// ---- The logon INI file --------------------------------------------------------------------------

class LogonIniTest : public CpsStoreTest {
protected:
    const CString sProfile = TEXT("C:\\Users\\alice");
    void SetUp() override {
        CpsStoreTest::SetUp();
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sProfile, CString(), kLogFailure, kQuietSuccess, nullptr),
                  0u);
    }
    void WriteRaw(const std::string& bytes) {
        std::ofstream(HostPath(CPSLogonIniFileOf(sProfile).GetString()), std::ios::binary) << bytes;
    }
};

TEST_F(LogonIniTest, SavedEntriesAreFoundAndTheFileIsHidden) {
    CCPSLogonIniFile ini(sProfile);
    EXPECT_EQ(ini.Lookup(TEXT("{G1}"), TEXT("{O1}")), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ini.AddEntry(TEXT("{G1}"), TEXT("{O1}")), ERROR_SUCCESS);
    EXPECT_EQ(ini.AddEntry(TEXT("{G2}"), TEXT("{O3}")), ERROR_SUCCESS);
    EXPECT_EQ(ini.AddEntry(TEXT("{G1}"), TEXT("{O2}")), ERROR_SUCCESS);
    EXPECT_EQ(ini.AddEntry(TEXT("{g1}"), TEXT("{o2}")), ERROR_SUCCESS);
    ASSERT_EQ(ini.Save(), ERROR_SUCCESS);
    DWORD nAttributes = GetFileAttributesW(ini.GetPath());
    ASSERT_NE(nAttributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(nAttributes & FILE_ATTRIBUTE_HIDDEN);

    CCPSLogonIniFile reader(sProfile);
    EXPECT_EQ(reader.Lookup(TEXT("{G1}"), TEXT("{O1}")), ERROR_SUCCESS);
    EXPECT_EQ(reader.Lookup(TEXT("{g1}"), TEXT("{o2}")), ERROR_SUCCESS);
    EXPECT_EQ(reader.Lookup(TEXT("{G2}"), TEXT("{O3}")), ERROR_SUCCESS);
    EXPECT_EQ(reader.Lookup(TEXT("{G2}"), TEXT("{O1}")), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(reader.Lookup(TEXT("{G3}"), TEXT("{O1}")), static_cast<DWORD>(ERROR_NOT_FOUND));
    // The platform's INI reader sees the same entries.
    WCHAR szValue[8] = {};
    EXPECT_EQ(GetPrivateProfileStringW(TEXT("{G1}"), TEXT("{O2}"), TEXT(""), szValue, 8, ini.GetPath()), 1u);
    EXPECT_EQ(CString(szValue), CString(TEXT("0")));

    // The next logon starts afresh; with nothing to record it leaves no file.
    EXPECT_EQ(CCPSLogonIniFile(sProfile).Delete(), ERROR_SUCCESS);
    EXPECT_EQ(reader.Lookup(TEXT("{G1}"), TEXT("{O1}")), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CCPSLogonIniFile(sProfile).Delete(), ERROR_SUCCESS);
    ASSERT_EQ(ini.Save(), ERROR_SUCCESS);
    EXPECT_EQ(CCPSLogonIniFile(sProfile).Save(), ERROR_SUCCESS);
    EXPECT_FALSE(IsFileExistent(ini.GetPath(), nullptr));
}

// A saved file replaces a read-only or hidden one of an earlier logon whole.
TEST_F(LogonIniTest, SaveReplacesWhatAnEarlierLogonLeft) {
    CCPSLogonIniFile first(sProfile);
    ASSERT_EQ(first.AddEntry(TEXT("{G1}"), TEXT("{O1}")), ERROR_SUCCESS);
    ASSERT_EQ(first.Save(), ERROR_SUCCESS);
    ASSERT_TRUE(SetFileAttributesW(first.GetPath(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    CCPSLogonIniFile second(sProfile);
    ASSERT_EQ(second.AddEntry(TEXT("{G9}"), TEXT("{O9}")), ERROR_SUCCESS);
    ASSERT_EQ(second.Save(), ERROR_SUCCESS);
    EXPECT_EQ(second.Lookup(TEXT("{G1}"), TEXT("{O1}")), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(second.Lookup(TEXT("{G9}"), TEXT("{O9}")), ERROR_SUCCESS);
    EXPECT_FALSE(
        std::filesystem::exists(HostPath((CPSLogonIniFileOf(sProfile) + TEXT(".kav.new")).GetString())));
}

TEST_F(LogonIniTest, NamesTheFileCannotHoldAreRefused) {
    CCPSLogonIniFile ini(sProfile);
    for (LPCWSTR psz : {TEXT("a]b"), TEXT("a=b"), TEXT(""), TEXT(" lead"), TEXT("..\\x"), TEXT("a\r\nb")}) {
        EXPECT_EQ(ini.AddEntry(psz, TEXT("{O1}")), static_cast<DWORD>(ERROR_INVALID_DATA))
            << kav::testing::Narrow(psz);
        EXPECT_EQ(ini.AddEntry(TEXT("{G1}"), psz), static_cast<DWORD>(ERROR_INVALID_DATA))
            << kav::testing::Narrow(psz);
    }
    EXPECT_EQ(ini.Save(), ERROR_SUCCESS);
    EXPECT_FALSE(IsFileExistent(ini.GetPath(), nullptr));
}

struct IniCase {
    const char* what;
    std::string bytes;
    DWORD expected;  // Lookup("{G1}", "{O1}")
};

class LogonIniContentTest : public LogonIniTest, public ::testing::WithParamInterface<IniCase> {};

// A file that is not what the logon wrote is believed in no part: it reads as missing.
TEST_P(LogonIniContentTest, ReadsOnlyWhatTheLogonWrites) {
    const IniCase& c = GetParam();
    WriteRaw(c.bytes);
    EXPECT_EQ(CCPSLogonIniFile(sProfile).Lookup(TEXT("{G1}"), TEXT("{O1}")), c.expected) << c.what;
}

std::string U(const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogonIniContentTest,
    ::testing::Values(
        IniCase{"as written", U(u"\xFEFF[{G1}]\r\n{O1}=0\r\n"), ERROR_SUCCESS},
        IniCase{"another entry", U(u"\xFEFF[{G1}]\r\n{O2}=0\r\n"), ERROR_NOT_FOUND},
        IniCase{"line feeds only", U(u"\xFEFF[{G1}]\n{O1}=0\n"), ERROR_SUCCESS},
        IniCase{"empty after the mark", U(u"\xFEFF"), ERROR_NOT_FOUND},
        IniCase{"no byte-order mark", "[{G1}]\r\n{O1}=0\r\n", ERROR_FILE_NOT_FOUND},
        IniCase{"empty file", "", ERROR_FILE_NOT_FOUND},
        IniCase{"odd length", U(u"\xFEFF[{G1}]\r\n{O1}=0\r\n") + "x", ERROR_FILE_NOT_FOUND},
        IniCase{"entry before a section", U(u"\xFEFF{O1}=0\r\n[{G1}]\r\n{O1}=0\r\n"), ERROR_FILE_NOT_FOUND},
        IniCase{"cut section line", U(u"\xFEFF[{G1}]\r\n{O1}=0\r\n[{G2"), ERROR_FILE_NOT_FOUND},
        IniCase{"other value", U(u"\xFEFF[{G1}]\r\n{O1}=1\r\n"), ERROR_FILE_NOT_FOUND},
        IniCase{"no value", U(u"\xFEFF[{G1}]\r\n{O1}\r\n"), ERROR_FILE_NOT_FOUND},
        IniCase{"nul inside", U(u"\xFEFF[{G1}]\r\n{O1}=0\r\n") + std::string("\0\0x\0\r\0\n\0", 8),
                ERROR_FILE_NOT_FOUND},
        IniCase{"binary", std::string("\xFF\xFE\x00\xD8\x41\x00\x5B\x00", 8), ERROR_FILE_NOT_FOUND},
        IniCase{"larger than any written",
                U(u"\xFEFF[{G1}]\r\n{O1}=0\r\n") + std::string(CCPSLogonIniFile::kMaxBytes, ' '),
                ERROR_FILE_NOT_FOUND}));

// ---- CPLogonTimestamp -----------------------------------------------------------------------------

TEST_F(CpsStoreTest, LogonTimestampGoesBelowTheGivenUserKey) {
    HKEY hUser = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\CpsUserRoot"), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &hUser, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(CPSWriteLogonTimestamp(hUser, nullptr), ERROR_SUCCESS);
    ULONGLONG nValue = 0;
    DWORD nType = 0, nSize = sizeof(nValue);
    EXPECT_EQ(RegGetValueW(hUser, TEXT("Software\\Varnel\\Kav Service"), TEXT("CPLogonTimestamp"), RRF_RT_ANY,
                           &nType, &nValue, &nSize),
              ERROR_SUCCESS);
    EXPECT_EQ(nType, static_cast<DWORD>(REG_QWORD));
    EXPECT_EQ(nValue, Now());
    const FILETIME given = Time(0x0123456789ABCDEFull);
    EXPECT_EQ(CPSWriteLogonTimestamp(hUser, &given), ERROR_SUCCESS);
    nSize = sizeof(nValue);
    EXPECT_EQ(RegGetValueW(hUser, TEXT("Software\\Varnel\\Kav Service"), TEXT("CPLogonTimestamp"),
                           RRF_RT_QWORD, nullptr, &nValue, &nSize),
              ERROR_SUCCESS);
    EXPECT_EQ(nValue, 0x0123456789ABCDEFull);
    RegCloseKey(hUser);
    // A failed write is reported, not hidden: the logon must not count it as recorded.
    HKEY hReadOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\CpsUserRoot"), 0, KEY_READ, &hReadOnly),
              ERROR_SUCCESS);
    ASSERT_EQ(kav::testing::SetProtectedDacl(u"MACHINE\\SOFTWARE\\CpsUserRoot\\Software\\Varnel\\Kav Service",
                                             SE_REGISTRY_KEY, u"D:P(A;;KR;;;WD)"),
              0u);
    EXPECT_EQ(CPSWriteLogonTimestamp(hReadOnly, nullptr), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    RegCloseKey(hReadOnly);
    EXPECT_EQ(CPSWriteLogonTimestamp(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- Layout names ----------------------------------------------------------------------------------

TEST(CpsStoreLayout, PlacesAndNames) {
    CString s;
    EXPECT_EQ(CPSGroupFolderOf(TEXT("\\\\s\\p\\alice\\CPS\\"), TEXT("{G}"), &s), ERROR_SUCCESS);
    EXPECT_EQ(s, CString(TEXT("\\\\s\\p\\alice\\CPS\\{G}")));
    EXPECT_EQ(CPSLockFileOf(s + TEXT("\\")), CString(TEXT("\\\\s\\p\\alice\\CPS\\{G}.lock")));
    EXPECT_EQ(CPSDataFileOf(s), CString(TEXT("\\\\s\\p\\alice\\CPS\\{G}\\Data.xml")));
    EXPECT_EQ(CPSMetadataFolderOf(TEXT("\\\\s\\p\\alice\\KAV_Profile")),
              CString(TEXT("\\\\s\\p\\alice\\KAV_Profile\\KAV_CPS_Metadata")));
    EXPECT_EQ(CPSLogonIniFileOf(TEXT("C:\\Users\\alice")),
              CString(TEXT("C:\\Users\\alice\\NTUSER.DAT.Kavelin.CPS_logon.ini")));
    EXPECT_EQ(CPSStoreDataTempFileOf(TEXT("C:\\Users\\alice\\")),
              CString(TEXT("C:\\Users\\alice\\NTUSER.DAT.QVR-CPSRegData.tmp")));
    EXPECT_EQ(CPSLogonHiveCopyOf(TEXT("C:\\Users\\alice")),
              CString(TEXT("C:\\Users\\alice\\NTUSER.DAT.START")));
    EXPECT_EQ(CPSLogoffMountNameOf(TEXT("S-1-5-21-1")), CString(TEXT("kav_S-1-5-21-1_logoff")));
    for (LPCWSTR psz :
         {TEXT(""), TEXT("."), TEXT(".."), TEXT("a\\b"), TEXT("a/b"), TEXT("c:x"), TEXT("a*"), TEXT("a?"),
          TEXT("a|b"), TEXT("a<b"), TEXT("a\"b"), TEXT("a."), TEXT("a "), TEXT("a\tb")})
        EXPECT_EQ(CPSGroupFolderOf(TEXT("\\\\s\\p"), psz, &s), static_cast<DWORD>(ERROR_INVALID_NAME))
            << kav::testing::Narrow(psz);
}

}  // namespace
