// File wrappers, directory operations and file times: codes, change records, retries, junctions.
#include <gtest/gtest.h>

#include <memory>

#include "Common/ChangeRecordSink.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileTimes.h"
#include "Common/FileWrappers.h"
#include "Streaming/DriverChangeRecord.h"
#include "Streaming/tests/queued_records.h"
#include "common_fixture.h"
#include "files/faults.h"

using kav::testing::Narrow;

namespace {

// Runs the file, directory and time helpers on the test machine and checks their codes, what is
// left on disk, the log lines and the change records. The fixture makes the profile folder, fills
// a context for session 3 and starts recording; a test attaches that context to its thread and
// then takes the queued records. Sharing failures come from files held open through the machine's
// fault object. Calls that pause between tries run on a machine thread while the virtual clock is
// moved.
const CString kProfile = u"C:\\Users\\jdoe";

class FileTest : public CommonTest {
protected:
    // The profile folder is made and the queue exists before recording starts, so the set-up
    // itself leaves nothing in the queue.
    void SetUp() override {
        CommonTest::SetUp();
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(kProfile, CString(), TRUE, FALSE, nullptr), 0u);
        m_context.m_sProfilePath = kProfile;
        m_context.m_nSessionID = 3;
        m_queue = std::make_unique<CQueuedRecords>(3, kProfile);
        StartOwnChangeRecording();
    }
    // Recording stops before the queue it feeds is destroyed, and the global pointer is cleared
    // because it may still point at m_context, which dies with the fixture.
    void TearDown() override {
        StopOwnChangeRecording();
        g_pTlsUserData = nullptr;
        m_queue.reset();
        CommonTest::TearDown();
    }
    std::vector<CPtr<DriverChangeLogRecord>> TakeSessionChanges() { return m_queue->Take(); }
    // Attaches the context in both cases. Record(false) therefore tests "context present, flag
    // clear", which is a different case from having no context at all.
    void Record(bool on) {
        m_context.m_bRecordOwnChanges = on ? 1 : 0;
        g_pTlsUserData = &m_context;
    }
    CTlsUserData m_context;
    std::unique_ptr<CQueuedRecords> m_queue;
};

// A sink that keeps what the wrappers hand it and notes whether a deleted file still existed when
// its record was made.
class CRecordingSink final : public IChangeRecordSink {
public:
    // Returns a record this sink keeps no pointer to. It comes under the sink's care when the
    // wrapper hands it back through AddRecord, so a record made for an operation that then fails
    // stays with the wrapper.
    DriverChangeLogRecord* CreateRecord(const CTlsUserData&, UINT nType, const CString& sPath1,
                                        const CString& sPath2) override {
        ++m_nCreated;
        // Probes the disk at the moment the record is asked for. Each delete overwrites the flag,
        // so a test must read it before its next delete: a delete of a missing file sets it back
        // to false.
        if (nType == DRIVER_CHANGE_DELETE) m_bDeletedFileExisted = IsFileExistent(sPath1, nullptr);
        auto* pRecord = new DriverChangeLogRecord;
        pRecord->m_nType = nType;
        pRecord->m_sPath1 = sPath1;
        pRecord->m_sPath2 = sPath2;
        return pRecord;
    }
    void AddRecord(const CTlsUserData&, DriverChangeLogRecord* pRecord) override {
        m_added.push_back(CPtr<DriverChangeLogRecord>(pRecord));
    }

    // Counts records made, whether or not they were handed on; the difference from m_added.size()
    // is the number made for operations that failed.
    int m_nCreated = 0;
    bool m_bDeletedFileExisted = false;
    std::vector<CPtr<DriverChangeLogRecord>> m_added;
};

// Sets the last write time and passes 0 for the other two. Times are FILETIME counts of 100 ns, so
// 10,000,000 is one second. A failed assert leaves this helper but not the calling test.
void SetWriteTime(const CString& sPath, ULONGLONG nTime) {
    ASSERT_EQ(SetFileTimeAPIWrapper(sPath, 0, 0, nTime, TRUE, FALSE), 0u);
}

TEST_F(FileTest, WrapperCodesAndPrefixPassing) {
    HANDLE h = nullptr;
    // Missing is no error for the log, but the caller gets no handle and so gets the code.
    EXPECT_EQ(CreateFileAPIWrapper(kProfile + u"\\missing.txt", &h, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   0, nullptr, kMissingIsSuccess, kLogFailure, kQuietMissing),
              2u);
    WIN32_FIND_DATAW found{};
    HANDLE hFind = nullptr;
    EXPECT_EQ(FindFirstFileAPIWrapper(kProfile + u"\\missing.txt", &found, &hFind, TRUE, TRUE), 2u);
    // The count covers the whole log so far, so zero speaks for both calls above.
    EXPECT_EQ(LogLinesWith(u"missing.txt"), 0);
    EXPECT_EQ(CreateFileAPIWrapper(kProfile + u"\\missing.txt", &h, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   0, nullptr, kMissingIsError, kQuietFailure, kQuietMissing),
              2u);
    // The folder exists, so 87 comes from the null handle pointer and not from the path.
    EXPECT_EQ(CreateFileAPIWrapper(kProfile, nullptr, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr,
                                   kMissingIsSuccess, kLogFailure, kLogMissing),
              87u);
    EXPECT_EQ(CreateDirectoryAPIWrapper(kProfile, TRUE, TRUE), 0u);  // already there: success

    CString sFile = kProfile + u"\\a.txt";
    WriteTestFile(sFile, "data");
    DWORD nError = 0;
    EXPECT_TRUE(IsFileExistent(sFile, &nError));
    EXPECT_FALSE(IsDirectoryExistent(sFile, nullptr));
    EXPECT_TRUE(IsDirectoryExistent(kProfile, nullptr));
    EXPECT_FALSE(IsFileExistent(kProfile, nullptr));
    EXPECT_FALSE(IsFileExistent(kProfile + u"\\nope", &nError));
    // File-not-found and path-not-found both count as missing, so either code is accepted.
    EXPECT_TRUE(nError == 2 || nError == 3);

    CString sMoved = kProfile + u"\\b.txt";
    CString sSource = sFile;
    EXPECT_EQ(MoveFileAPIWrapper(sSource, sMoved, TRUE, FALSE), 0u);
    EXPECT_EQ(sSource, sFile);  // by value: the caller's string keeps its form
    // The delete rewrites its argument, so it gets a copy and sMoved keeps the plain form for the
    // comparison.
    CString sDelete = sMoved;
    EXPECT_EQ(DeleteFileAPIWrapper(sDelete), 0u);
    EXPECT_EQ(sDelete, u"\\\\?\\" + sMoved);  // by reference: the prefix stays
}

TEST_F(FileTest, ChangesReachOnlyTheRegisteredSinkAndOnlyForOperationsThatSucceeded) {
    // Stops the fixture's recording, so the test goes through three stages: no sink, its own sink,
    // and no sink again.
    StopOwnChangeRecording();
    Record(true);
    CString sFile = kProfile + u"\\doc.txt";
    WriteTestFile(sFile, "x");
    CString sSource = sFile, sCopy = kProfile + u"\\copy.txt";
    EXPECT_EQ(CopyFileAPIWrapper(sSource, sCopy, FALSE, nullptr), 0u);  // no sink: works, records nothing
    EXPECT_TRUE(TakeSessionChanges().empty());

    CRecordingSink sink;
    SetChangeRecordSink(&sink);
    CString sGone = sCopy;
    EXPECT_EQ(DeleteFileAPIWrapper(sGone), 0u);
    EXPECT_TRUE(sink.m_bDeletedFileExisted);  // the record is made before the file goes
    CString sMissing = kProfile + u"\\never.txt";
    EXPECT_EQ(DeleteFileAPIWrapper(sMissing), 2u);
    EXPECT_EQ(MoveFileAPIWrapper(sMissing, kProfile + u"\\x.txt", FALSE, FALSE), 2u);
    // The sink is a local object, so it is unregistered before it goes out of scope. The copy
    // below then shows that nothing more reaches it.
    SetChangeRecordSink(nullptr);
    sSource = sFile;
    EXPECT_EQ(CopyFileAPIWrapper(sSource, sCopy, FALSE, nullptr), 0u);

    ASSERT_EQ(sink.m_added.size(), 1u);  // the failed delete made a record but never handed it on
    // One for each of the two deletes. The failed move made no record, unlike the failed delete.
    EXPECT_EQ(sink.m_nCreated, 2);
    EXPECT_EQ(sink.m_added[0]->m_nType, static_cast<UINT>(DRIVER_CHANGE_DELETE));
    EXPECT_TRUE(TakeSessionChanges().empty());
}

TEST_F(FileTest, OwnChangesAreRecordedOnlyWhenAsked) {
    CString sFile = kProfile + u"\\doc.txt";
    // WriteTestFile calls the platform directly and not the wrappers, so making a file adds no
    // record to the counts below.
    WriteTestFile(sFile, "x");
    CString sCopy = kProfile + u"\\copy.txt", sSource = sFile;
    EXPECT_EQ(CopyFileAPIWrapper(sSource, sCopy, FALSE, nullptr), 0u);
    EXPECT_TRUE(TakeSessionChanges().empty());  // no context

    Record(false);
    CString sAgain = sCopy;
    EXPECT_EQ(DeleteFileAPIWrapper(sAgain), 0u);
    EXPECT_TRUE(TakeSessionChanges().empty());  // flag clear

    Record(true);
    // Both strings are set again because this copy puts the long-path prefix into the strings it
    // is given.
    sSource = sFile;
    sCopy = kProfile + u"\\copy.txt";
    EXPECT_EQ(CopyFileAPIWrapper(sSource, sCopy, FALSE, nullptr), 0u);
    EXPECT_EQ(MoveFileAPIWrapper(sCopy, kProfile + u"\\moved.txt", TRUE, FALSE), 0u);
    CString sGone = kProfile + u"\\moved.txt";
    EXPECT_EQ(DeleteFileAPIWrapper(sGone), 0u);
    CString sMissing = kProfile + u"\\never.txt";
    EXPECT_EQ(DeleteFileAPIWrapper(sMissing), 2u);  // a failed delete records nothing
    WriteTestFile(u"C:\\outside.txt", "x");
    CString sOutside = u"C:\\outside.txt";
    EXPECT_EQ(DeleteFileAPIWrapper(sOutside), 0u);  // outside the profile: no record

    auto changes = TakeSessionChanges();
    ASSERT_EQ(changes.size(), 3u);
    // Records come back in the order of the operations. The copy has type 2 with the new file as
    // path 1, the move has type 4 with the new name as path 2, and the delete has type 16 with the
    // deleted file as path 1.
    EXPECT_EQ(changes[0]->m_nType, 2u);
    // The recorded path has no prefix, although the string passed to the copy may have gained one.
    EXPECT_EQ(changes[0]->m_sPath1, kProfile + u"\\copy.txt");
    EXPECT_EQ(changes[1]->m_nType, 4u);
    EXPECT_EQ(changes[1]->m_sPath2, kProfile + u"\\moved.txt");
    EXPECT_EQ(changes[2]->m_nType, 16u);
    EXPECT_EQ(changes[2]->m_sPath1, kProfile + u"\\moved.txt");
    EXPECT_NE(changes[2]->m_nFileId, 0u);
}

// The copy for callers that keep their strings: the strings stay as given, each copy lands on
// its own name though the long forms reuse the thread's buffers (a long name, then a shorter one,
// then a path that has its prefix), and the record names the destination as the prefixing copy's.
TEST_F(FileTest, CopyKeepingPathsLeavesTheStringsAndCopiesEachToItsOwnName) {
    const CString sSource = kProfile + u"\\a-rather-long-source-name.txt";
    WriteTestFile(sSource, "abc");
    const CString targets[] = {kProfile + u"\\a-rather-long-copy-name.txt", kProfile + u"\\b.txt",
                               u"\\\\?\\" + kProfile + u"\\c.txt"};
    Record(true);
    for (const CString& sTarget : targets) {
        const CString sTo = sTarget;
        EXPECT_EQ(CopyFileKeepingPaths(sSource, sTo, FALSE, nullptr), 0u) << Narrow(sTo.GetString());
        EXPECT_EQ(sTo, sTarget);
        EXPECT_EQ(ReadWholeFile(sTo).size(), 3u) << Narrow(sTo.GetString());
    }
    EXPECT_EQ(sSource, kProfile + u"\\a-rather-long-source-name.txt");
    const CString sExists = kProfile + u"\\b.txt";
    // With the third argument TRUE an existing destination is refused, and the refusal adds no
    // record: the count below stays at three for four calls.
    EXPECT_EQ(CopyFileKeepingPaths(sSource, sExists, TRUE, nullptr), static_cast<DWORD>(ERROR_FILE_EXISTS));
    auto changes = TakeSessionChanges();
    ASSERT_EQ(changes.size(), 3u);
    // Stops before the third target, which was given with its prefix and so may be recorded in
    // another form.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(changes[i]->m_sPath1, targets[i]) << i;
}

TEST_F(FileTest, MoveExNeverReplacesANewerDestination) {
    CString sSource = kProfile + u"\\src.txt", sDestination = kProfile + u"\\dst.txt";
    WriteTestFile(sSource, "new");
    WriteTestFile(sDestination, "old");
    SetWriteTime(sSource, 130000000000000000ull);
    SetWriteTime(sDestination, 131000000000000000ull);  // destination newer
    // The destination's time, 131000000000000000, is above the source's 130000000000000000, so
    // nothing moves even with the replace flag. The code is still 0, so a caller can't tell from
    // it whether the file moved; the source staying and the log line show it.
    EXPECT_EQ(MoveFileAPIWrapperEx(sSource, sDestination, MOVEFILE_REPLACE_EXISTING, TRUE, FALSE, nullptr),
              0u);
    EXPECT_TRUE(IsFileExistent(sSource, nullptr));
    EXPECT_EQ(LogLinesWith(u"is newer than source"), 1);  // seen with the default log classes
    SetWriteTime(sSource, 132000000000000000ull);         // now the source is newer
    EXPECT_EQ(MoveFileAPIWrapperEx(sSource, sDestination, MOVEFILE_REPLACE_EXISTING, TRUE, FALSE, nullptr),
              0u);
    EXPECT_FALSE(IsFileExistent(sSource, nullptr));
    EXPECT_EQ(ReadWholeFile(sDestination).size(), 3u);
    WriteTestFile(sSource, "x");  // missing destination: moves
    EXPECT_EQ(MoveFileAPIWrapperEx(sSource, kProfile + u"\\fresh.txt", 0, TRUE, FALSE, nullptr), 0u);
    EXPECT_TRUE(IsFileExistent(kProfile + u"\\fresh.txt", nullptr));
}

TEST_F(FileTest, DeleteAnyFileRulesAndRetries) {
    CString sFile = kProfile + u"\\ro.txt";
    WriteTestFile(sFile, "x");
    // Windows refuses to delete a read-only file, so the success below shows that DeleteAnyFile
    // deals with the attribute itself.
    ASSERT_EQ(SetFileAttributesAPIWrapper(sFile, FILE_ATTRIBUTE_READONLY, TRUE, FALSE), 0u);
    EXPECT_EQ(DeleteAnyFile(sFile, kMissingIsError, kLogFailure, kQuietSuccess, nullptr, 1), 0u);
    EXPECT_FALSE(IsFileExistent(sFile, nullptr));
    // The file is gone now, so this call and the next differ in the missing-file rule: the same
    // state gives 0 here and 2 there.
    EXPECT_EQ(DeleteAnyFile(sFile, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1), 0u);
    EXPECT_EQ(DeleteAnyFile(sFile, kMissingIsError, kQuietFailure, kQuietSuccess, nullptr, 1), 2u);

    WriteTestFile(sFile, "x");
    SetWriteTime(sFile, 131000000000000000ull);
    // A FILETIME is two 32-bit halves: the first cast keeps the low half, the shift by 32 brings
    // down the high one.
    FILETIME before{static_cast<DWORD>(130000000000000000ull),
                    static_cast<DWORD>(130000000000000000ull >> 32)};
    // The file's time is 131000000000000000. A limit of 130000000000000000 keeps it and one of
    // 132000000000000000 lets it go. Both calls return 0, so 0 doesn't prove that the file was
    // deleted.
    EXPECT_EQ(DeleteAnyFile(sFile, kMissingIsError, kLogFailure, kQuietSuccess, &before, 1), 0u);
    EXPECT_TRUE(IsFileExistent(sFile, nullptr));  // newer than the time: kept
    FILETIME after{static_cast<DWORD>(132000000000000000ull),
                   static_cast<DWORD>(132000000000000000ull >> 32)};
    EXPECT_EQ(DeleteAnyFile(sFile, kMissingIsError, kLogFailure, kQuietSuccess, &after, 1), 0u);
    EXPECT_FALSE(IsFileExistent(sFile, nullptr));

    WriteTestFile(sFile, "x");
    auto* faults = kav::files::FileFaults(*m_machine);
    ASSERT_NE(faults, nullptr);
    // Held open without sharing, so each of the three tries below meets a sharing violation and
    // the last code, 32, is what comes back.
    ASSERT_EQ(faults->HoldOpen(std::u16string(sFile.GetString()), GENERIC_READ, 0), 0u);
    DWORD rc = 0;
    // The pauses between tries wait on the virtual clock, which nothing would move if the call ran
    // on the test's own thread.
    RunAdvancingClock(
        [&] { rc = DeleteAnyFile(sFile, kMissingIsError, kQuietFailure, kQuietSuccess, nullptr, 3); });
    EXPECT_EQ(rc, 32u);
    EXPECT_TRUE(IsFileExistent(sFile, nullptr));
    // Released before the call with zero attempts, so the file staying there is due to the count
    // and not to the hold.
    faults->Release(std::u16string(sFile.GetString()));
    EXPECT_EQ(DeleteAnyFile(sFile, kMissingIsError, kQuietFailure, kQuietSuccess, nullptr, 0),
              0u);  // no attempt: nothing deleted
    EXPECT_TRUE(IsFileExistent(sFile, nullptr));
}

TEST_F(FileTest, DeleteDirectoryNeverFollowsJunctions) {
    CString sTarget = u"C:\\Data\\Keep";
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sTarget, CString(), TRUE, FALSE, nullptr), 0u);
    WriteTestFile(sTarget + u"\\precious.txt", "x");
    CString sTree = kProfile + u"\\Tree";
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sTree + u"\\Sub", CString(), TRUE, FALSE, nullptr), 0u);
    WriteTestFile(sTree + u"\\Sub\\f.txt", "x");
    // The link sits inside the tree while its target lies outside it. Deleting the tree has to
    // remove the link itself; going through it would empty the target and take precious.txt along.
    CString sJunction = sTree + u"\\Link";
    ASSERT_EQ(CreateJunctionPoint(sJunction, sTarget, kLogFailure, kQuietSuccess, kCreateFolder), 0u);
    BOOL bLink = FALSE, bReparse = FALSE;
    EXPECT_EQ(
        IsDirectoryJunctionOrSymlink(sJunction, &bLink, kMissingIsError, kLogFailure, kQuietInfo, &bReparse),
        0u);
    EXPECT_TRUE(bLink);
    EXPECT_TRUE(bReparse);
    // bLink is still TRUE from the call above, so FALSE afterwards shows that the function also
    // writes its answer for a plain folder. The answer is separate from the code, which is 0 both
    // times.
    EXPECT_EQ(
        IsDirectoryJunctionOrSymlink(sTree, &bLink, kMissingIsError, kLogFailure, kQuietInfo, &bReparse), 0u);
    EXPECT_FALSE(bLink);
    EXPECT_EQ(IsDirectoryJunctionOrSymlink(CString(), &bLink, kMissingIsError, kQuietFailure, kQuietInfo),
              87u);

    EXPECT_EQ(DeleteDirectory(sTree, kMissingIsError, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo),
              0u);
    EXPECT_FALSE(IsDirectoryExistent(sTree, nullptr));
    EXPECT_TRUE(IsFileExistent(sTarget + u"\\precious.txt", nullptr));
    // The same call after the tree is gone; with missing counted as success, a repeated clean-up
    // returns 0.
    EXPECT_EQ(
        DeleteDirectory(sTree, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo),
        0u);  // missing: nothing to do
}

TEST_F(FileTest, JunctionArgumentChecks) {
    // The target has to exist: the junction isn't made first and left dangling, the call ends with
    // path-not-found.
    EXPECT_EQ(CreateJunctionPoint(kProfile + u"\\J", u"C:\\NoSuchTarget", kQuietFailure, kQuietSuccess,
                                  kCreateFolder),
              3u);
    EXPECT_EQ(CreateJunctionPoint(kProfile + u"\\J", u"\\??\\C:\\Users", kQuietFailure, kQuietSuccess,
                                  kCreateFolder),
              87u);
    EXPECT_EQ(CreateJunctionPoint(CString(), u"C:\\Users", kQuietFailure, kQuietSuccess, kCreateFolder), 87u);
}

TEST_F(FileTest, LiveHiveIsSpared) {
    Record(false);
    m_context.m_sProfilePath = u"c:\\users\\JDOE";  // the rule ignores case, like the file system
    CString sHive = kProfile + u"\\NTUSER.DAT";
    WriteTestFile(sHive, "hive");
    WriteTestFile(kProfile + u"\\other.txt", "x");
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(kProfile + u"\\AppData", CString(), TRUE, FALSE, nullptr),
              0u);
    auto* faults = kav::files::FileFaults(*m_machine);
    // Holds the hive file open without sharing, so a delete of it can't succeed while the hold
    // lasts.
    ASSERT_EQ(faults->HoldOpen(std::u16string(sHive.GetString()), GENERIC_READ | GENERIC_WRITE, 0), 0u);
    DWORD rc = 0;
    RunAdvancingClock([&] {
        // The context is set inside the body because the delete runs on the machine thread, not on
        // the thread that called Record above. It is what tells the delete which profile is in
        // use.
        g_pTlsUserData = &m_context;
        rc = DeleteDirectory(kProfile, kMissingIsError, kWholeFolder, kQuietFailure, kQuietSuccess,
                             kSpareLiveHive);
        g_pTlsUserData = nullptr;
    });
    // The spared hive keeps the profile folder from being removed, so the whole-folder delete
    // fails at its last step, yet the other file and the subfolder are gone.
    EXPECT_NE(rc, 0u);  // the folder is not empty
    EXPECT_TRUE(IsFileExistent(sHive, nullptr));
    EXPECT_FALSE(IsFileExistent(kProfile + u"\\other.txt", nullptr));
    EXPECT_FALSE(IsDirectoryExistent(kProfile + u"\\AppData", nullptr));
    faults->Release(std::u16string(sHive.GetString()));
    // Runs after the hold is released, since this mode doesn't spare the hive. As only the
    // contents are asked for, the folder staying is no failure and the result is 0.
    EXPECT_EQ(
        DeleteDirectory(kProfile, kMissingIsError, kContentsOnly, kQuietFailure, kQuietSuccess, kLiveHiveToo),
        0u);  // contents only
    EXPECT_TRUE(IsDirectoryExistent(kProfile, nullptr));
}

TEST_F(FileTest, FolderDeleteKeepsTheFirstFailure) {
    const CString sDir = kProfile + u"\\Walk";
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sDir, CString(), TRUE, FALSE, nullptr), 0u);
    // In name order a_locked.txt comes before z_free.txt, so a failure is followed by a success.
    // The walk has to go on after the first and still return its code.
    WriteTestFile(sDir + u"\\a_locked.txt", "x");
    WriteTestFile(sDir + u"\\z_free.txt", "x");
    auto* faults = kav::files::FileFaults(*m_machine);
    ASSERT_EQ(faults->HoldOpen(std::u16string((sDir + u"\\a_locked.txt").GetString()), GENERIC_READ, 0), 0u);
    DWORD rc = 0;
    RunAdvancingClock([&] {
        rc =
            DeleteDirectory(sDir, kMissingIsError, kContentsOnly, kQuietFailure, kQuietSuccess, kLiveHiveToo);
    });
    EXPECT_EQ(rc, 32u);  // a later success does not hide the file left behind
    EXPECT_FALSE(IsFileExistent(sDir + u"\\z_free.txt", nullptr));
    faults->Release(std::u16string((sDir + u"\\a_locked.txt").GetString()));
}

TEST_F(FileTest, TimeWalkCopiesTimesAndSkipsLinks) {
    const ULONGLONG nTime = 131000000000000000ull;
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(u"C:\\W\\Src\\Sub", CString(), TRUE, FALSE, nullptr), 0u);
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(u"C:\\W\\Dst\\Sub", CString(), TRUE, FALSE, nullptr), 0u);
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(u"C:\\W\\Target", CString(), TRUE, FALSE, nullptr), 0u);
    // The files exist in both trees beforehand, so the checks below are about the times carried
    // over and not about files being created.
    for (const WCHAR* name : {u"C:\\W\\Src\\a.txt", u"C:\\W\\Src\\Sub\\b.txt", u"C:\\W\\Dst\\a.txt",
                              u"C:\\W\\Dst\\Sub\\b.txt", u"C:\\W\\Target\\c.txt"}) {
        WriteTestFile(name, "x");
    }
    SetWriteTime(u"C:\\W\\Src\\a.txt", nTime);
    SetWriteTime(u"C:\\W\\Src\\Sub\\b.txt", nTime);
    ASSERT_EQ(
        CreateJunctionPoint(u"C:\\W\\Src\\Link", u"C:\\W\\Target", kLogFailure, kQuietSuccess, kCreateFolder),
        0u);
    // The source is given with a trailing backslash and the destination without, and the relative
    // paths must still match: Src\Sub\b.txt goes with Dst\Sub\b.txt.
    EXPECT_EQ(CopyDirectory(u"C:\\W\\Src\\", u"C:\\W\\Dst", kCheckDestination, kLogFailure, kQuietInfo), 0u);
    ULONGLONG nA = 0, nB = 0;
    ASSERT_EQ(GetFileLastWriteTime(u"C:\\W\\Dst\\a.txt", &nA, FALSE), 0u);
    ASSERT_EQ(GetFileLastWriteTime(u"C:\\W\\Dst\\Sub\\b.txt", &nB, FALSE), 0u);
    EXPECT_EQ(nA, nTime);
    EXPECT_EQ(nB, nTime);
    EXPECT_FALSE(IsDirectoryExistent(u"C:\\W\\Dst\\Link", nullptr));  // the junction was not walked
    // A missing source is an error even when the destination check is left out.
    EXPECT_NE(CopyDirectory(u"C:\\W\\Missing", u"C:\\W\\Dst", kNoDestinationCheck, kQuietFailure, kQuietInfo),
              0u);
}

TEST_F(FileTest, TreeCreationCopiesAttributes) {
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(u"C:\\src\\b\\c", CString(), TRUE, FALSE, nullptr), 0u);
    ASSERT_EQ(SetFileAttributesAPIWrapper(u"C:\\src\\b", FILE_ATTRIBUTE_HIDDEN, TRUE, FALSE), 0u);
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(u"C:\\a", CString(), TRUE, FALSE, nullptr), 0u);
    // The template lines up with the new path level by level: C:\a\b takes its attributes from
    // C:\src\b, and C:\a\b\c from C:\src\b\c. C:\a is there already, and the trailing backslash
    // adds no level.
    EXPECT_EQ(CreateDirectoryTreeWithAttributes(u"C:\\a\\b\\c\\", u"C:\\src\\b\\c", TRUE, FALSE, nullptr),
              0u);
    DWORD nAttributes = 0;
    ASSERT_EQ(GetFileAttributesAPIWrapper(u"C:\\a\\b", &nAttributes, TRUE), 0u);
    // Tests the one bit, because the value also holds others, such as the directory attribute.
    EXPECT_TRUE(nAttributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(IsDirectoryExistent(u"C:\\a\\b\\c", nullptr));
    EXPECT_EQ(CreateDirectoryTreeWithAttributes(CString(), CString(), TRUE, FALSE, nullptr), 87u);
}

TEST_F(FileTest, WildcardDelete) {
    WriteTestFile(kProfile + u"\\a.tmp", "x");
    WriteTestFile(kProfile + u"\\b.tmp", "x");
    WriteTestFile(kProfile + u"\\keep.txt", "x");
    EXPECT_EQ(DeleteAnyFileWithWildcards(kProfile + u"\\*.tmp", kMissingIsError, kLogFailure, kQuietSuccess),
              0u);
    EXPECT_FALSE(IsFileExistent(kProfile + u"\\a.tmp", nullptr));
    EXPECT_TRUE(IsFileExistent(kProfile + u"\\keep.txt", nullptr));
    // The pattern has no backslash and so no folder part to search in; it is refused with 161
    // before anything is listed.
    EXPECT_EQ(DeleteAnyFileWithWildcards(u"nobackslash*", kMissingIsError, kQuietFailure, kQuietSuccess),
              161u);
    EXPECT_EQ(
        DeleteAnyFileWithWildcards(u"C:\\NoSuchDir\\*.tmp", kMissingIsSuccess, kQuietFailure, kQuietSuccess),
        0u);
    EXPECT_EQ(
        DeleteAnyFileWithWildcards(u"C:\\NoSuchDir\\*.tmp", kMissingIsError, kLogFailure, kQuietSuccess), 3u);
    // Two calls used this pattern, but the first was quiet and counted missing as success, so
    // there is one line.
    EXPECT_EQ(LogLinesWith(u"Could not list files/dirs matching the pattern <C:\\NoSuchDir\\*.tmp>"), 1);
}

// A file that cannot be deleted is logged once, by its own delete; the pattern was listed fine.
TEST_F(FileTest, WildcardDeleteLogsAFailedFileOnce) {
    const CString sLocked = kProfile + u"\\locked.tmp";
    WriteTestFile(sLocked, "x");
    auto* faults = kav::files::FileFaults(*m_machine);
    ASSERT_EQ(faults->HoldOpen(std::u16string(sLocked.GetString()), GENERIC_READ, 0), 0u);
    DWORD rc = 0;
    RunAdvancingClock([&] {
        rc = DeleteAnyFileWithWildcards(kProfile + u"\\*.tmp", kMissingIsError, kLogFailure, kQuietSuccess);
    });
    // The code of the failed file delete becomes the result of the whole pattern.
    EXPECT_EQ(rc, 32u);
    faults->Release(std::u16string(sLocked.GetString()));
    EXPECT_EQ(LogLinesWith(u"locked.tmp"), 1);
    // A listing failure names the pattern and not the file, so the count above wouldn't see it.
    EXPECT_EQ(LogLinesWith(u"Could not list files/dirs"), 0);
}

TEST_F(FileTest, MirroredFileTimes) {
    CString sSource = kProfile + u"\\s.txt", sDestination = kProfile + u"\\d.txt";
    WriteTestFile(sSource, "x");
    BOOL bOut = FALSE;
    // A missing destination counts as out of sync and not as an error: the code is 0 and the
    // answer is in bOut.
    EXPECT_EQ(CheckIfMirroredFilesOutOfSync(sSource, sDestination, &bOut, kLogFailure, kQuietInfo,
                                            kKeepOlderDestination, kStubByTimes),
              0u);
    EXPECT_TRUE(bOut);
    WriteTestFile(sDestination, "x");
    SetWriteTime(sSource, 131000000000000000ull);
    SetWriteTime(sDestination, 131000000000000000ull);
    EXPECT_EQ(CheckIfMirroredFilesOutOfSync(sSource, sDestination, &bOut, kLogFailure, kQuietInfo,
                                            kDeleteOlderDestination, kStubByTimes),
              0u);
    EXPECT_FALSE(bOut);
    SetWriteTime(sSource, 131000000010000000ull);  // one second newer
    // The source is now newer, so the pair is out of sync, and with kDeleteOlderDestination the
    // check also deletes the stale destination. A caller who only wants the answer must pass
    // kKeepOlderDestination.
    EXPECT_EQ(CheckIfMirroredFilesOutOfSync(sSource, sDestination, &bOut, kLogFailure, kQuietInfo,
                                            kDeleteOlderDestination, kStubByTimes),
              0u);
    EXPECT_TRUE(bOut);
    EXPECT_FALSE(IsFileExistent(sDestination, nullptr));
    EXPECT_EQ(CheckIfMirroredFilesOutOfSync(CString(), sDestination, &bOut, kLogFailure, kQuietInfo,
                                            kDeleteOlderDestination, kStubByTimes),
              87u);

    // The check above deleted the destination, so it is written again. Its time is set far from
    // the source's, so the equal times below can only come from the sync.
    WriteTestFile(sDestination, "x");
    SetWriteTime(sDestination, 100000000000000000ull);
    EXPECT_EQ(SyncFileTimes(sSource, sDestination, kLogFailure, kQuietSuccess, kLastWriteTimeOnly), 0u);
    ULONGLONG nSource = 0, nDestination = 0;
    ASSERT_EQ(GetFileLastWriteTime(sSource, &nSource, FALSE), 0u);
    ASSERT_EQ(GetFileLastWriteTime(sDestination, &nDestination, FALSE), 0u);
    EXPECT_EQ(nSource, nDestination);
    // Starts at 5 so that the 0 afterwards shows the output being cleared when the file is
    // missing.
    ULONGLONG nMissing = 5;
    EXPECT_EQ(GetFileLastWriteTime(kProfile + u"\\none", &nMissing, TRUE), 2u);
    EXPECT_EQ(nMissing, 0u);

    FILETIME used{};
    // No time is passed, so TouchFile picks one and reports it in `used`; the file's write time
    // must equal exactly that value.
    EXPECT_EQ(
        TouchFile(kProfile + u"\\new.txt", nullptr, &used, kCreateIfMissing, kLogFailure, kQuietSuccess), 0u);
    ULONGLONG nTouched = 0;
    ASSERT_EQ(GetFileLastWriteTime(kProfile + u"\\new.txt", &nTouched, FALSE), 0u);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_EQ(nTouched, (static_cast<ULONGLONG>(used.dwHighDateTime) << 32) | used.dwLowDateTime);
}

}  // namespace
