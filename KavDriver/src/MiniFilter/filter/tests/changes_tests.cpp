// What the driver records for a session: an application's file changes below the session's
// folder and registry changes below the session user's key, handed out oldest first in
// change-log answers; nothing that failed, nothing of the client's own process.
#include "support/jit_session.h"

namespace kavjit::testing {
namespace {

// TakeChanges reports one of these through its code argument: 9 when the answer holds file
// changes, 11 when it holds registry changes. A drained session answers with 0 instead, so a test
// that expects no records can't also expect its log's code.
constexpr ULONG kFileLog = 9, kRegistryLog = 11;
// Both logs share these numbers. In the registry log a set value counts as kModify of its key, and
// a renamed key as kRename.
enum : ULONG { kCreate = 1, kModify = 2, kDelete = 3, kRename = 4, kAttributes = 5, kSize = 6 };

// The part of a record that a test can write down beforehand. Ids, times and attributes are left
// out because they depend on the run; the tests that care about them check them on the
// ChangeRecord itself.
struct Seen {
    ULONG type;
    std::u16string name, newName;
    bool operator==(const Seen&) const = default;
};

// The order and number of records are kept, so comparing the result with a literal list fails on a
// missing, extra or misplaced record alike.
std::vector<Seen> Summary(const std::vector<ChangeRecord>& records) {
    std::vector<Seen> out;
    for (const auto& r : records) out.push_back({r.type, r.name, r.newName});
    return out;
}

// Each UTF-16 unit is cut down to one char, which is right for the plain ASCII names used here and
// would garble others. It serves failure messages, not comparisons.
std::string Ascii(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as Seen; elsewhere the message would fall back to raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.type << " " << Ascii(s.name);
    if (!s.newName.empty()) *os << " -> " << Ascii(s.newName);
}

// Asks for attribute access alone and shares everything, so that looking up the id neither
// conflicts with other handles nor counts as a change in the log being tested.
ULONGLONG FileIdOf(const char16_t* path) {
    HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The handle is closed before returning, so the open's cleanup has run and its changes can be
// taken straight away. The text goes out without its terminating zero, so "" writes no bytes. With
// CREATE_NEW an existing file makes the open fail and the result false.
bool WriteNew(const char16_t* path, const char* text, DWORD disposition = CREATE_NEW) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    BOOL ok = WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &done, nullptr);
    CloseHandle(h);
    return ok;
}

class FileChangeTest : public JitSessionTest {
protected:
    // The folder and kept.txt are made before the session exists, so neither appears in its log
    // and each test starts with nothing recorded. A later delete of kept.txt is therefore a change
    // of an older file, not the end of one created in the session.
    void SetUp() override {
        JitSessionTest::SetUp();
        ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\a", nullptr));
        ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\kept.txt", "before"));
        // The false asks for no separate change semaphore; such a session is woken for changes
        // through m_requests.
        m_session = CreateSession(m_volume + u"\\Users\\a\\", false);
        ASSERT_NE(m_session, 0u);
    }
    // Records carry names that start with the volume's own name, while the tests open files
    // through C:, so expected names have to be built here and not copied from the paths passed to
    // the Win32 calls.
    std::u16string In(const char16_t* leaf) { return m_volume + u"\\Users\\a\\" + leaf; }
    // Taking removes what it returns: a second call sees just what was recorded after the first.
    std::vector<ChangeRecord> Take(uint32_t* code) { return TakeChanges(m_session, code); }

    uint32_t m_session = 0;
};

// A named stream's open is seen as an open of its file with the stream's name: what is done to
// the stream (made and written, sized) is recorded under that name, for the client to take as a
// change of the file.
TEST_F(FileChangeTest, AStreamsChangesAreRecordedUnderTheStreamsName) {
    AsApp([&] {
        ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\kept.txt:Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n"));
        // A second open of the same stream, which writes nothing. WriteNew's open accounts for
        // kCreate and kModify, and this one for kSize alone.
        HANDLE h = CreateFileW(u"C:\\Users\\a\\kept.txt:Zone.Identifier", GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Zero-initialised, so the end of file is set to 0 and the stream is truncated. That is
        // recorded as a size change, not as a modification.
        FILE_END_OF_FILE_INFO end{};
        ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end));
        CloseHandle(h);
    });
    uint32_t code = 0;
    const std::u16string stream = In(u"kept.txt:Zone.Identifier");
    EXPECT_EQ(Summary(Take(&code)),
              (std::vector<Seen>{{kCreate, stream, u""}, {kModify, stream, u""}, {kSize, stream, u""}}));
    EXPECT_EQ(code, kFileLog);
}

TEST_F(FileChangeTest, AnApplicationsChangesAreRecordedWithTypesNamesTimesAndIds) {
    ULONGLONG id = 0;
    AsApp([&] {
        ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\new.txt", "hello"));
        // Read while the file still has its first name. The id stays with the file through the
        // rename, which is what lets the records before and after it be tied together below.
        id = FileIdOf(u"C:\\Users\\a\\new.txt");
        ASSERT_WIN32_OK(MoveFileExW(u"C:\\Users\\a\\new.txt", u"C:\\Users\\a\\moved.txt", 0));
        ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Users\\a\\moved.txt", FILE_ATTRIBUTE_HIDDEN));
        ASSERT_WIN32_OK(DeleteFileW(u"C:\\Users\\a\\kept.txt"));
    });
    EXPECT_TRUE(Signalled(m_requests));  // woken once for the batch
    // One wake stands for five records, so whoever waits on the semaphore has to go on asking
    // until an answer comes back empty.
    EXPECT_FALSE(Signalled(m_requests));
    uint32_t code = 0;
    std::vector<ChangeRecord> records = Take(&code);
    EXPECT_EQ(code, kFileLog);
    const std::vector<Seen> expected = {
        {kCreate, In(u"new.txt"), u""},
        {kModify, In(u"new.txt"), u""},
        {kRename, In(u"new.txt"), In(u"moved.txt")},
        {kAttributes, In(u"moved.txt"), u""},
        {kDelete, In(u"kept.txt"), u""},
    };
    EXPECT_EQ(Summary(records), expected);
    // The comparison above doesn't stop the test when it fails, so this guards the indexing that
    // follows.
    ASSERT_GE(records.size(), 4u);
    // The first four records concern the file made as new.txt, whatever its name at the time. The
    // fifth is about kept.txt, a different file with an id of its own, and is left out.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].id, id) << i;
    // Masked because the file may carry other attribute bits besides the hidden one.
    EXPECT_EQ(records[3].attributes & FILE_ATTRIBUTE_HIDDEN, static_cast<ULONG>(FILE_ATTRIBUTE_HIDDEN));
    LARGE_INTEGER now;
    GetSystemTimeAsFileTime(reinterpret_cast<FILETIME*>(&now));
    for (const auto& r : records)
        EXPECT_EQ(r.time, static_cast<ULONGLONG>(now.QuadPart));  // the clock stood still
    // Drained: the next answer is empty.
    EXPECT_TRUE(Take(&code).empty());
    EXPECT_EQ(code, 0u);
}

TEST_F(FileChangeTest, FailedOperationsAndTheClientsOwnChangesAreNotRecorded) {
    AsApp([&] { ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\other.txt", "x")); });
    uint32_t code = 0;
    Take(&code);  // the create of other.txt
    AsApp([&] {
        // Onto an existing name without replacing: refused.
        EXPECT_WIN32_FAIL(MoveFileExW(u"C:\\Users\\a\\other.txt", u"C:\\Users\\a\\kept.txt", 0),
                          ERROR_ALREADY_EXISTS);
        // A delete refused for a read-only file.
        ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Users\\a\\kept.txt", FILE_ATTRIBUTE_READONLY));
        // The refused delete follows an attribute change that succeeded, so the log must hold the
        // latter without the former.
        EXPECT_FALSE(DeleteFileW(u"C:\\Users\\a\\kept.txt"));
    });
    // Both operations succeed inside the session's folder and would be recorded for an
    // application; the process they come from is the one thing that keeps them out.
    AsClient([&] {
        ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\service.txt", "made by the service"));
        ASSERT_WIN32_OK(DeleteFileW(u"C:\\Users\\a\\other.txt"));
    });
    std::vector<ChangeRecord> records = Take(&code);
    const std::vector<Seen> expected = {{kAttributes, In(u"kept.txt"), u""}};
    EXPECT_EQ(Summary(records), expected);
}

// Creation and deletion cancel out while both are still waiting to be handed over, writes in
// between included. Two ways of deleting are tried: an explicit delete of a closed file, and one
// that happens when the last handle closes.
TEST_F(FileChangeTest, AFileCreatedAndDeletedBeforeTheClientAsksLeavesNothing) {
    AsApp([&] {
        ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\brief.txt", "gone soon"));
        ASSERT_WIN32_OK(DeleteFileW(u"C:\\Users\\a\\brief.txt"));
        HANDLE h = CreateFileW(u"C:\\Users\\a\\temp.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    });
    uint32_t code = 0;
    EXPECT_TRUE(Take(&code).empty());
}

TEST_F(FileChangeTest, OverwritingOpensAreRecordedAsModifications) {
    // The two Win32 dispositions reach the file system as its overwrite-if and overwrite creates.
    // Since kept.txt exists in both rounds, neither may be reported as a creation.
    struct Case {
        const char* what;
        DWORD disposition;
    } const cases[] = {{"overwrite-if", CREATE_ALWAYS}, {"overwrite", TRUNCATE_EXISTING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The text is empty, so no data is written and the modification has to come from the open
        // itself, which discards the old contents.
        AsApp([&] { ASSERT_TRUE(WriteNew(u"C:\\Users\\a\\kept.txt", "", c.disposition)); });
        uint32_t code = 0;
        const std::vector<Seen> expected = {{kModify, In(u"kept.txt"), u""}};
        EXPECT_EQ(Summary(Take(&code)), expected);
    }
}

// An open's changes wait for its cleanup and are handed over once each, in a fixed order.
TEST_F(FileChangeTest, AnOpensChangesAreHandedOverOnceEachAtItsCleanup) {
    // Declared outside the lambdas because the handle has to stay open across the first Take and
    // be closed in a later application block.
    HANDLE h = INVALID_HANDLE_VALUE;
    AsApp([&] {
        h = CreateFileW(u"C:\\Users\\a\\kept.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_WIN32_OK(WriteFile(h, "one", 3, &done, nullptr));
        ASSERT_WIN32_OK(WriteFile(h, "two", 3, &done, nullptr));
        // Times left at zero mean "don't change" to FileBasicInfo, so the attributes are all this
        // call alters.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN;
        ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
        FILE_END_OF_FILE_INFO size{};
        size.EndOfFile.QuadPart = 100;
        ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileEndOfFileInfo, &size, sizeof size));
    });
    uint32_t code = 0;
    EXPECT_TRUE(Take(&code).empty());  // still open
    AsApp([&] { CloseHandle(h); });
    // Two writes give a single kModify. The size comes before the attributes although the
    // attributes were set first: the order is fixed by type, not by when each change was made.
    const std::vector<Seen> expected = {
        {kModify, In(u"kept.txt"), u""}, {kSize, In(u"kept.txt"), u""}, {kAttributes, In(u"kept.txt"), u""}};
    EXPECT_EQ(Summary(Take(&code)), expected);
}

// A file open while it or a folder above it is renamed, by the application itself or by another
// process: its write is recorded at cleanup under the name it has then. Under the name it was
// opened by, the write-back would not find it and the write would never reach the store.
TEST_F(FileChangeTest, AnOpenFilesChangesFollowRenamesDoneWhileItIsOpen) {
    // Each case has its own number in its folder names because the files of earlier rounds stay on
    // the volume and a reused name would make the setup or the rename fail.
    struct Case {
        const char* what;
        std::vector<const char16_t*> folders;  // made first, below the session's folder
        const char16_t *opened, *from, *to, *finalName;
        bool byClient;  // renamed by another process, whose changes are not recorded
    } const cases[] = {
        {"its folder", {u"A1"}, u"A1\\f.txt", u"A1", u"B1", u"B1\\f.txt", false},
        {"its folder's parent", {u"A2", u"A2\\C"}, u"A2\\C\\f.txt", u"A2", u"B2", u"B2\\C\\f.txt", false},
        {"itself", {u"A3"}, u"A3\\f.txt", u"A3\\f.txt", u"A3\\g.txt", u"A3\\g.txt", false},
        {"its folder's parent, by another process",
         {u"A4", u"A4\\C"},
         u"A4\\C\\f.txt",
         u"A4",
         u"B4",
         u"B4\\C\\f.txt",
         true},
    };
    const std::u16string root = u"C:\\Users\\a\\";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The client makes the folders and the file, so the setup leaves no records and the log
        // starts with the rename or the write under test.
        AsClient([&] {
            for (const char16_t* folder : c.folders)
                ASSERT_WIN32_OK(CreateDirectoryW((root + folder).c_str(), nullptr));
            ASSERT_TRUE(WriteNew((root + c.opened).c_str(), "before"));
        });
        HANDLE h = INVALID_HANDLE_VALUE;
        AsApp([&] {
            // Delete sharing is needed for the case that renames the open file itself; without it
            // the rename would be refused with a sharing violation.
            h = CreateFileW((root + c.opened).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
        });
        const auto rename = [&] {
            ASSERT_WIN32_OK(MoveFileExW((root + c.from).c_str(), (root + c.to).c_str(), 0));
        };
        // The rename runs in a different process when byClient is set. The open file's new name
        // must still be followed then, even though the rename itself goes unrecorded.
        c.byClient ? AsClient(rename) : AsApp(rename);
        AsApp([&] {
            DWORD done = 0;
            EXPECT_WIN32_OK(WriteFile(h, "after", 5, &done, nullptr));
            CloseHandle(h);
        });
        // For "its folder's parent" this gives a rename of A2 to B2, then a modification of
        // B2\C\f.txt. When the client renames A4, the modification of B4\C\f.txt stands alone.
        std::vector<Seen> expected;
        if (!c.byClient) expected.push_back({kRename, In(c.from), In(c.to)});
        expected.push_back({kModify, In(c.finalName), u""});
        uint32_t code = 0;
        EXPECT_EQ(Summary(Take(&code)), expected);
    }
}

TEST_F(FileChangeTest, AnAnswerWithoutRoomForTheFirstRecordTellsThePendingBytes) {
    AsApp([&] { ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Users\\a\\kept.txt", FILE_ATTRIBUTE_HIDDEN)); });
    // A record takes 40 fixed bytes plus its name in UTF-16 with the terminating zero. A name of
    // 30 characters would need 40 + 31 * 2 = 102 bytes.
    const ULONG record = 40 + static_cast<ULONG>(In(u"kept.txt").size() + 1) * 2;
    // Sent by hand instead of through TakeChanges, so that the raw fields of the answer can be
    // checked.
    Message get(5, m_session);
    std::vector<uint8_t> answer;
    // Of the 64 bytes, 44 go to the answer itself. The 20 left can't hold even the fixed part of a
    // record, so nothing is handed out.
    ASSERT_EQ(Send(get, &answer, 64), S_OK);
    ASSERT_EQ(answer.size(), 44u);
    EXPECT_EQ(Get32(answer, 12), kFileLog);
    EXPECT_EQ(Get32(answer, 20), static_cast<ULONG>(STATUS_BUFFER_TOO_SMALL));
    // The size needed is reported here, which lets the caller come back with a buffer that fits.
    EXPECT_EQ(Get32(answer, 28), record);
    EXPECT_EQ(Get32(answer, 32), 0u);
    EXPECT_TRUE(Signalled(m_requests));  // told to come back
    // Room for the record: 44 bytes of answer around it, and one more.
    uint32_t code = 0;
    std::vector<ChangeRecord> records = TakeChanges(m_session, &code, record + 45);
    // The record is still there: an answer that had no room for it must not drop it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, kAttributes);
}

TEST_F(FileChangeTest, ASessionWithAChangeSemaphoreIsWokenThereAndDrainedByGetRequests) {
    // This folder lies outside the fixture's own session, so the changes made in it belong to the
    // second session alone and m_requests has no reason to be signalled.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Users\\b", nullptr));
    uint32_t second = CreateSession(m_volume + u"\\Users\\b\\", true);
    ASSERT_NE(second, 0u);
    AsApp([&] { ASSERT_TRUE(WriteNew(u"C:\\Users\\b\\x.txt", "x")); });
    EXPECT_TRUE(Signalled(m_changes));
    EXPECT_FALSE(Signalled(m_requests));
    uint32_t code = 0;
    std::vector<ChangeRecord> records = TakeChanges(second, &code);
    EXPECT_EQ(code, kFileLog);
    EXPECT_EQ(Summary(records), (std::vector<Seen>{{kCreate, m_volume + u"\\Users\\b\\x.txt", u""},
                                                   {kModify, m_volume + u"\\Users\\b\\x.txt", u""}}));
    EXPECT_TRUE(TakeChanges(second, &code).empty());
}

// ---- Registry ---------------------------------------------------------------------------------------

class RegistryChangeTest : public JitSessionTest {
protected:
    void SetUp() override {
        JitSessionTest::SetUp();
        // The session has to exist before its monitor can be switched on, because the message
        // names it by id and an unknown id is answered with STATUS_NOT_FOUND.
        m_session = CreateSession(m_volume + u"\\Users\\a\\", false);
        ASSERT_NE(m_session, 0u);
        ASSERT_EQ(Monitor(true, u".DEFAULT"), static_cast<ULONG>(STATUS_SUCCESS));
    }
    // Code 12 for this test's session from the profile client; the answer's status.
    ULONG Monitor(bool on, const std::u16string& sid) { return MonitorFrom(*m_client, m_session, on, sid); }
    // Takes the client as an argument so that a test can send from either port. A failed send or
    // an answer of the wrong size gives ~0u, which matches none of the statuses the tests expect
    // and so can't pass for a real one.
    static ULONG MonitorFrom(Client& client, uint32_t session, bool on, const std::u16string& sid) {
        Message m(12, session);
        m.Put32(24, on ? 1 : 0);
        // The count is in bytes and includes the terminating zero: ".DEFAULT" gives (8 + 1) * 2 =
        // 18, and an empty root gives 2.
        m.Put32(28, static_cast<ULONG>((sid.size() + 1) * 2));
        m.PutText(32, sid);
        m.SetLength();
        Reply r = client.Send(m, 36);
        if (r.hr != S_OK || r.returned != 36) return ~0u;
        return Get32(r.out, 20);
    }
    // Sets value `name` of .DEFAULT\Software\x as an application.
    void SetValueAsApp(const char16_t* name) {
        // The create call opens the key if it is already there. The first use therefore records
        // kCreate and kModify, and later ones kModify alone.
        AsApp([&] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Software\\x", 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            const DWORD one = 1;
            ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        });
    }
    // The code is checked only when records came back, since an empty answer carries 0. File
    // records turning up here would fail the check.
    std::vector<ChangeRecord> Take() {
        uint32_t code = 0;
        auto records = TakeChanges(m_session, &code);
        EXPECT_TRUE(records.empty() || code == kRegistryLog);
        return records;
    }
    uint32_t m_session = 0;
};

TEST_F(RegistryChangeTest, ChangesUnderTheSessionsUserAreRecordedOnceTheySucceed) {
    AsApp([&] {
        HKEY key = nullptr, again = nullptr, blocker = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Software\\x", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        // Merely opened through the create call: nothing was created.
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Software\\x", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &again, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
        const DWORD one = 1;
        ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Software\\taken", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &blocker, nullptr),
                  ERROR_SUCCESS);
        // A rename onto an existing name fails and is not recorded.
        EXPECT_NE(RegRenameKey(key, nullptr, u"taken"), ERROR_SUCCESS);
        // The record gives the old name as a path below the user's key but the new one as the bare
        // "y", unlike a file rename, which carries two full paths.
        ASSERT_EQ(RegRenameKey(key, nullptr, u"y"), ERROR_SUCCESS);
        RegCloseKey(key);
        RegCloseKey(again);
        RegCloseKey(blocker);
        ASSERT_EQ(RegDeleteKeyW(HKEY_USERS, u".DEFAULT\\Software\\y"), ERROR_SUCCESS);
        // A change below another root is not this session's.
        HKEY machine = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kavtest", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &machine, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(machine);
    });
    // The second create call, the failed rename and the machine key leave no trace here. Names are
    // relative to the user's key, so .DEFAULT doesn't appear in them.
    const std::vector<Seen> expected = {
        {kCreate, u"Software\\x", u""},  {kModify, u"Software\\x", u""}, {kCreate, u"Software\\taken", u""},
        {kRename, u"Software\\x", u"y"}, {kDelete, u"Software\\y", u""},
    };
    std::vector<ChangeRecord> records = Take();
    EXPECT_EQ(Summary(records), expected);
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_EQ(records[0].id, records[1].id);  // one key
    EXPECT_NE(records[0].id, 0u);
}

TEST_F(RegistryChangeTest, TheClientsOwnChangesAndThoseOfAMonitorTurnedOffAreNotRecorded) {
    // The monitor is still on and the key lies below its root, so it is the client's process that
    // excludes this change.
    AsClient([&] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Software\\bySvc", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    });
    // Switching off needs no root, so an empty one is accepted here, whereas switching on with an
    // empty root is refused as malformed.
    ASSERT_EQ(Monitor(false, u""), static_cast<ULONG>(STATUS_SUCCESS));
    AsApp([&] { ASSERT_EQ(RegDeleteKeyW(HKEY_USERS, u".DEFAULT\\Software\\bySvc"), ERROR_SUCCESS); });
    EXPECT_TRUE(Take().empty());
    // On again: recording resumes.
    ASSERT_EQ(Monitor(true, u".default"), static_cast<ULONG>(STATUS_SUCCESS));
    AsApp([&] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Software\\z", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    });
    // The root was given in lower case this time and still matches. The deletion made while the
    // monitor was off isn't delivered late either.
    EXPECT_EQ(Summary(Take()), (std::vector<Seen>{{kCreate, u"Software\\z", u""}}));
}

// Session ids are shared by both ports: the file-sharing client must not switch the profile
// service's monitor off, nor point it at another user's key. A session of another owner is
// answered as one that does not exist; its own session it switches as the profile client does.
TEST_F(RegistryChangeTest, OnlyTheSessionsOwnerSwitchesItsMonitor) {
    std::unique_ptr<Client> sharing = AttachedClient(kSharingService, kSharingPort);
    SetValueAsApp(u"before");  // the key exists from here on: later records are modifications
    ASSERT_EQ(Summary(Take()),
              (std::vector<Seen>{{kCreate, u"Software\\x", u""}, {kModify, u"Software\\x", u""}}));
    // A session owned by the other client and an id that belongs to no session get the same
    // status, so the answer doesn't reveal which ids are in use.
    struct Case {
        const char* what;
        uint32_t session;
        bool on;
        const char16_t* sid;
    } const cases[] = {
        {"off", m_session, false, u""},
        {"on for another user", m_session, true, u"S-1-5-21-1-2-3-1001"},
        {"off for an id no session has", m_session + 100, false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MonitorFrom(*sharing, c.session, c.on, c.sid), static_cast<ULONG>(STATUS_NOT_FOUND));
        // Setting a value after each refusal shows the monitor untouched: had it been switched off
        // or moved to the other user's key, this record would be missing.
        SetValueAsApp(u"v");
        EXPECT_EQ(Summary(Take()), (std::vector<Seen>{{kModify, u"Software\\x", u""}}));
    }
    const HANDLE semaphore = sharing->CreateSemaphore();
    // This session is created through the sharing port and so belongs to that client, which may
    // switch its monitor both on and off.
    Message create = SessionCreate(reinterpret_cast<uintptr_t>(semaphore), 0, m_volume + u"\\Users\\b\\");
    Reply created = sharing->Send(create);
    ASSERT_EQ(created.Status(), STATUS_SUCCESS);
    EXPECT_EQ(MonitorFrom(*sharing, created.Session(), true, u".DEFAULT"),
              static_cast<ULONG>(STATUS_SUCCESS));
    EXPECT_EQ(MonitorFrom(*sharing, created.Session(), false, u""), static_cast<ULONG>(STATUS_SUCCESS));
    // Nor may the profile client switch the other's session.
    EXPECT_EQ(MonitorFrom(*m_client, created.Session(), true, u".DEFAULT"),
              static_cast<ULONG>(STATUS_NOT_FOUND));
}

TEST_F(RegistryChangeTest, AMalformedMonitorMessageIsRefusedAndChangesNothing) {
    struct Case {
        const char* what;
        ULONG count;          // the root's byte count as the message claims it
        std::u16string root;  // what follows, without a zero unless written
        bool zero;
    } const cases[] = {
        {"odd byte count", 5, u"S-1", true},
        {"no zero inside the count", 6, u"S-1-5", false},
        {"count past the message", 400, u"S-1", true},
        {"empty root", 2, u"", true},
    };
    // A count of 5 can't be whole two-byte characters. A count of 6 covers just "S-1" of "S-1-5",
    // with no zero inside. A count of 400 would run to offset 432, beyond the message. A count of
    // 2 holds the zero and nothing before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Message m(12, m_session);
        m.Put32(24, 1);
        m.Put32(28, c.count);
        m.PutText(32, c.root, c.zero);
        std::vector<uint8_t> answer;
        // Here the send itself fails. A session that isn't the sender's is different: that send
        // succeeds and the refusal is in the answer's status.
        EXPECT_EQ(Send(m, &answer, 36), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    }
    // The root set before is still in force.
    AsApp([&] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u".DEFAULT\\Control Panel", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD one = 1;
        ASSERT_EQ(RegSetValueExW(key, u"w", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    });
    std::vector<ChangeRecord> records = Take();
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(records.empty());
    // Only the last record is compared, because a kCreate comes before it if the key didn't exist
    // yet.
    EXPECT_EQ(Summary(records).back(), (Seen{kModify, u"Control Panel", u""}));
}

}  // namespace
}  // namespace kavjit::testing
