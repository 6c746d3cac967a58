// The file write-back: the change list replayed into the user store, entries kept exactly while
// their store operation has not succeeded.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/faultplan.h"
#include "changes_fixture.h"

namespace {

const DWORD C = FS_CHANGE_CREATED, M = FS_CHANGE_MODIFIED, R = FS_CHANGE_RENAMED, D = FS_CHANGE_DELETED;

class WriteBackTest : public ChangesTest {
protected:
    void WriteStored(const CString& sRel, const char* pszText) {
        CString sPath = Stored(sRel);
        MakeFolder(sPath.Left(sPath.ReverseFind(u'\\')));
        WriteTestFile(sPath, pszText);
    }
    // Later than anything the store holds, so the copy never takes the store's file for current.
    void WriteLocal(const CString& sRel, const char* pszText) {
        Clock().AdvanceMs(1000);
        CString sPath = Local(sRel);
        MakeFolder(sPath.Left(sPath.ReverseFind(u'\\')));
        WriteTestFile(sPath, pszText);
    }
    // Events stamped with the machine's time, so the store's own times compare with them.
    void Event(ULONGLONG nFRN, DWORD nChange, const CString& sSource, const CString& sTarget = CString(),
               BOOL bFolder = FALSE, BOOL bTargetExcluded = FALSE) {
        Clock().AdvanceMs(1000);
        m_jit->AddFSChange(nFRN, Now(), nChange, bFolder, Local(sSource), Local(sTarget), FALSE, bTargetExcluded);
    }
    std::vector<std::u16string> Save(BOOL bIgnoreMirrored = FALSE, DWORD nExpected = 0) {
        CList<CString> descriptions;
        EXPECT_EQ(m_jit->SaveChangedFiles(&descriptions, bIgnoreMirrored), nExpected);
        std::vector<std::u16string> out;
        for (POSITION pos = descriptions.GetHeadPosition(); pos;) out.push_back(std::u16string(descriptions.GetNext(pos)));
        return out;
    }
};

// A new folder reaches the store before its files; a folder renamed with a changed file inside
// is renamed in the store, then the file is copied below the new name.
TEST_F(WriteBackTest, FoldersFirstThenFilesInListOrder) {
    WriteStored(u"Old\\f.txt", "old f");
    WriteStored(u"Old\\keep.txt", "keep");
    WriteLocal(u"Docs\\a.txt", "a");
    WriteLocal(u"New\\f.txt", "new f");
    WriteLocal(u"New\\keep.txt", "keep");
    Event(10, C, u"Docs", CString(), TRUE);
    Event(11, C, u"Docs\\a.txt");
    Event(12, M, u"Old\\f.txt");
    Event(13, R, u"Old", u"New", TRUE);

    EXPECT_EQ(Text(Save()), Text({u"Folder created: 'Docs'", u"Folder moved: 'Old' to 'New'",
                                  u"File created/updated: 'Docs\\a.txt'", u"File created/updated: 'New\\f.txt'"}));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Contents(Stored(u"Docs\\a.txt")), "a");
    EXPECT_EQ(Contents(Stored(u"New\\f.txt")), "new f");
    EXPECT_EQ(Contents(Stored(u"New\\keep.txt")), "keep");
    EXPECT_FALSE(IsDirectoryExistent(Stored(u"Old"), nullptr));
}

// A file held open without sharing stays listed, the write-back says that something stays (a
// logoff must not delete the profile then), and it reaches the store at the next write-back.
TEST_F(WriteBackTest, FileInUseStaysForTheNextWriteBack) {
    WriteLocal(u"busy.txt", "busy");
    WriteLocal(u"free.txt", "free");
    Event(1, M, u"busy.txt");
    Event(2, M, u"free.txt");
    HANDLE hHeld = CreateFileW(Local(u"busy.txt"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    RunAdvancingClock([&] { Save(FALSE, ERROR_PARTIAL_COPY); });
    EXPECT_EQ(Text(List()), Text({u"2:busy.txt>"}));
    EXPECT_EQ(LogLinesWith(u"Changed/created file - sharing violation. Leaving on list to retry next time. <busy.txt>"),
              1);
    EXPECT_EQ(Contents(Stored(u"free.txt")), "free");
    CloseHandle(hHeld);

    EXPECT_EQ(Text(Save()), Text({u"File created/updated: 'busy.txt'"}));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Contents(Stored(u"busy.txt")), "busy");
}

// A copy that fails with "not found" on the store's side (here its rename into place) while the
// profile's file is still there is a failure: the entry stays and is written next time, never
// dropped as a file deleted since.
TEST_F(WriteBackTest, StoreSideNotFoundKeepsTheEntry) {
    WriteLocal(u"Docs\\kept.txt", "kept");
    Event(1, M, u"Docs\\kept.txt");
    MakeFolder(Stored(u"Docs"));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::Rename, std::u16string(Stored(u"Docs")), ENOENT);
    m_machine->InstallFaults(plan);
    const std::vector<std::u16string> written = Save(FALSE, ERROR_PARTIAL_COPY);
    m_machine->InstallFaults(nullptr);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(Text(List()), Text({u"2:Docs\\kept.txt>"}));
    EXPECT_EQ(LogLinesWith(u"failed to copy 'Docs\\kept.txt' to the userstore"), 1);
    EXPECT_EQ(Text(Save()), Text({u"File created/updated: 'Docs\\kept.txt'"}));
    EXPECT_EQ(Contents(Stored(u"Docs\\kept.txt")), "kept");
}

// A delete that fails holds back only what depends on it: the later entry that writes a new file
// under the same name. Everything else is written, and the next write-back replays both in order.
TEST_F(WriteBackTest, FailedDeleteHoldsBackOnlyItsDependents) {
    WriteStored(u"gone.txt", "old");
    WriteStored(u"Dir\\inner.txt", "old inner");
    WriteLocal(u"other.txt", "other");
    Event(1, D, u"gone.txt");
    Event(2, D, u"Dir", CString(), TRUE);
    Event(3, M, u"other.txt");
    WriteLocal(u"gone.txt", "new");
    Event(4, C, u"gone.txt");
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::Unlink, std::u16string(Stored(u"gone.txt")), EACCES);
    m_machine->InstallFaults(plan);
    std::vector<std::u16string> written = Save(FALSE, ERROR_PARTIAL_COPY);
    m_machine->InstallFaults(nullptr);

    EXPECT_EQ(Text(written), Text({u"Folder deleted: 'Dir'", u"File created/updated: 'other.txt'"}));
    EXPECT_EQ(Text(List()), Text({u"10:gone.txt>", u"1:gone.txt>"}));
    EXPECT_EQ(Contents(Stored(u"gone.txt")), "old");
    EXPECT_FALSE(IsDirectoryExistent(Stored(u"Dir"), nullptr));

    EXPECT_EQ(Text(Save()), Text({u"File deleted: 'gone.txt'", u"File created/updated: 'gone.txt'"}));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Contents(Stored(u"gone.txt")), "new");
}

// A delete reaches the store unless the store's copy was written after it. A copy's time is the
// time its writer gave the file, not when it reached the store: one dated ahead of this machine's
// present (a machine whose clock runs ahead, a time a program set) tells nothing of that, and
// kept the user's delete out of the store for good. Both the store and the pending area decide so.
TEST_F(WriteBackTest, ADeleteGoesUnlessTheStoreCopyWasWrittenSince) {
    struct Case {
        const char* pszName;
        LONGLONG nStoreTimeFromDeleteMs;  // the store copy's last-write time, from the delete's
        bool bStays;
    } cases[] = {
        {"written before the delete", -60000, false},
        {"written after the delete", 500, true},
        {"dated a year ahead of this machine", 365LL * 24 * 3600 * 1000, false},
    };
    for (BOOL bPending : {FALSE, TRUE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.pszName) + (bPending ? ", pending area" : ", store"));
            if (bPending) {
                ASSERT_EQ(m_store->MarkStreamedSession(), 0u);
            }
            WriteStored(u"gone.txt", "stored");
            Event(1, D, u"gone.txt");
            FILETIME deleted{};
            {
                CSingleLock lock(&m_jit->m_csFSChanges, TRUE);
                deleted = m_jit->m_oFSChanges.GetHead()->m_time;
            }
            const ULONGLONG n = (static_cast<ULONGLONG>(deleted.dwHighDateTime) << 32 | deleted.dwLowDateTime) +
                                static_cast<ULONGLONG>(c.nStoreTimeFromDeleteMs * 10000);
            const FILETIME stored = Time(n);
            HANDLE h = CreateFileW(Stored(u"gone.txt"), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &stored));
            CloseHandle(h);
            Clock().AdvanceMs(1000);

            Save();
            EXPECT_TRUE(List().empty());
            if (bPending) {
                ASSERT_EQ(m_store->Lock(u"test", TRUE, 0), 0u);
                EXPECT_EQ(m_store->MigrateToUserStore(CStringArray()), 0u);
                m_store->Unlock(u"test");
            }
            EXPECT_EQ(IsFileExistent(Stored(u"gone.txt"), nullptr), c.bStays ? TRUE : FALSE);
            DeleteAnyFile(Stored(u"gone.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
        }
    }
}

// A file id names an object only while it exists: the file system may give a deleted file's id
// to a file made later (the host's inode numbers come back). The deleted file's entry replays its
// deletion, and the new file is an object of its own that reaches the store, not a change merged
// into an entry that only deletes.
TEST_F(WriteBackTest, ANewFileGivenTheIdOfADeletedOne) {
    WriteStored(u"old.txt", "old");
    WriteLocal(u"old.txt", "old");
    Event(7, M, u"old.txt");
    ASSERT_TRUE(DeleteFileW(Local(u"old.txt")));
    Event(7, D, u"old.txt");
    WriteLocal(u"new.txt", "new");
    Event(7, C, u"new.txt");
    EXPECT_EQ(Text(Save()), Text({u"File deleted: 'old.txt'", u"File created/updated: 'new.txt'"}));
    EXPECT_TRUE(List().empty());
    EXPECT_FALSE(IsFileExistent(Stored(u"old.txt"), nullptr));
    EXPECT_EQ(Contents(Stored(u"new.txt")), "new");
}

// A file replaced by a folder of the same name (and the reverse) in one session: one write-back
// leaves the store as the profile is, with nothing left over for a later one.
TEST_F(WriteBackTest, AFileReplacedByAFolderOfItsName) {
    WriteStored(u"X", "old file");
    MakeFolder(Stored(u"Y"));
    WriteStored(u"Y\\old.txt", "old");
    Event(1, D, u"X");
    MakeFolder(Local(u"X"));
    WriteLocal(u"X\\a.txt", "a");
    Event(2, C, u"X", CString(), TRUE);
    Event(3, C, u"X\\a.txt");
    Event(4, D, u"Y", CString(), TRUE);
    WriteLocal(u"Y", "now a file");
    Event(5, C, u"Y");
    Save();
    EXPECT_EQ(Text(List()), "");
    EXPECT_EQ(Contents(Stored(u"X\\a.txt")), "a");
    EXPECT_EQ(Contents(Stored(u"Y")), "now a file");
}

// What left the profile is deleted from the store only when the store had it; what the session
// made and moved out is never written.
TEST_F(WriteBackTest, MovedOutOfTheProfile) {
    WriteStored(u"old.txt", "old");
    Event(1, R, u"old.txt", u"C:\\Temp\\old.txt", FALSE, TRUE);
    WriteLocal(u"made.txt", "made");
    Event(2, C, u"made.txt");
    Event(2, R, u"made.txt", u"C:\\Temp\\made.txt", FALSE, TRUE);
    EXPECT_EQ(Text(Save()), Text({u"File removed: 'old.txt'"}));
    EXPECT_TRUE(List().empty());
    EXPECT_FALSE(IsFileExistent(Stored(u"old.txt"), nullptr));
    EXPECT_FALSE(IsFileExistent(Stored(u"made.txt"), nullptr));
}

// Mid-session, changes below a mirrored folder wait for the logoff, which writes them.
TEST_F(WriteBackTest, MirroredFoldersWaitForTheLogoff) {
    KavConfig& config = KavConfig::GetInstance();
    config.Update([](KavSettings& s) { s.m_aMirrorFoldersListExpanded.Add(u"Favorites"); });
    WriteLocal(u"Favorites\\link.url", "url");
    WriteLocal(u"plain.txt", "plain");
    Event(1, M, u"Favorites\\link.url");
    Event(2, M, u"plain.txt");
    EXPECT_EQ(Text(Save(TRUE)), Text({u"File created/updated: 'plain.txt'"}));
    EXPECT_EQ(Text(List()), Text({u"2:Favorites\\link.url>"}));
    EXPECT_EQ(LogLinesWith(u"Ignore <Favorites\\link.url> as it is a file in mirrored folders"), 1);
    EXPECT_EQ(Text(Save(FALSE)), Text({u"File created/updated: 'Favorites\\link.url'"}));
    EXPECT_EQ(Contents(Stored(u"Favorites\\link.url")), "url");
}

// Without security preservation the replay leaves no working folder behind and its result is
// the replay's, not that of a copy of a file that was never made.
TEST_F(WriteBackTest, NoSavedSecurityWithoutPreservation) {
    WriteLocal(u"a.txt", "a");
    Event(1, M, u"a.txt");
    EXPECT_EQ(Text(Save()), Text({u"File created/updated: 'a.txt'"}));
    EXPECT_FALSE(IsDirectoryExistent(Local(u"SECURITY_ATTR_TEMP"), nullptr));
}

// Changes restored from the state file carry whole paths: they are written like the list's own,
// and an entry naming a place outside the profile is dropped without touching the store.
TEST_F(WriteBackTest, WholePathsFromTheStateFile) {
    WriteLocal(u"Documents\\offline.txt", "offline");
    CPtr<CFSChange> change(new CFSChange);
    change->m_sNewPath = Local(u"Documents\\offline.txt");
    change->m_nChange = C;
    CPtr<CFSChange> outside(new CFSChange);
    outside->m_sOldPath = u"C:\\Windows\\win.ini";
    outside->m_nChange = M;
    {
        CSingleLock lock(&m_jit->m_csFSChanges, TRUE);
        m_jit->m_oFSChanges.AddTail(change);
        m_jit->m_oFSChanges.AddTail(outside);
    }
    EXPECT_EQ(Text(Save()), Text({u"File created/updated: 'Documents\\offline.txt'"}));
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Contents(Stored(u"Documents\\offline.txt")), "offline");
}

}  // namespace
