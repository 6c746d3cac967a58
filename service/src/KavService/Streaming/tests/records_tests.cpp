// Change records: the driver's change-log buffers read into queued records, the consumer that
// merges them into the file change list, and its stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Common/DirectoryOps.h"
#include "Common/FileReplacement.h"
#include "Common/TlsUserData.h"
#include "CopyEngine/KavDriverClient.h"
#include "changes_fixture.h"

namespace {

// A change-log answer's records as the test builds them: the bytes the walk hands out and the
// dump shows, and each record's fields as the library's reader gives them. The walk, the reader
// and the device-path conversion of the driver library are stood in for by the functions below.
struct FakeLog {
    struct Fields {
        DWORD nOffset;  // of the record in `bytes`
        DWORD nNameAt;
        DWORD nNewNameAt;
        KavJitChangeRecord record;  // its name pointers are set when it is read
    };
    std::vector<BYTE> bytes;
    std::vector<Fields> records;
};

void Put(std::vector<BYTE>& b, const void* p, size_t n) {
    b.insert(b.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
}
template <class T>
void Put(std::vector<BYTE>& b, T v) {
    Put(b, &v, sizeof v);
}
void PutName(std::vector<BYTE>& b, const std::u16string& s) {
    if (s.empty()) return;
    Put(b, s.c_str(), (s.size() + 1) * sizeof(char16_t));
}
WORD NameBytes(const std::u16string& s) {
    return s.empty() ? 0 : static_cast<WORD>((s.size() + 1) * sizeof(char16_t));
}

constexpr ULONGLONG kRecordTime = 130000000000000000ULL;

// Records what the reader gives for the record about to be appended at the end of the bytes,
// whose names follow its nFixed bytes of fields.
void Readable(FakeLog& log, DWORD nFixed, DWORD nType, ULONGLONG nFRN, DWORD nAttributes, DWORD nKeyId,
              const std::u16string& sName, const std::u16string& sNewName) {
    KavJitChangeRecord record{};
    record.dwType = nType;
    record.ftTime = FILETIME{static_cast<DWORD>(kRecordTime), static_cast<DWORD>(kRecordTime >> 32)};
    record.ullFileId = nFRN;
    record.dwAttributes = nAttributes;
    record.dwKeyId = nKeyId;
    record.cbName = NameBytes(sName);
    record.cbNewName = NameBytes(sNewName);
    const DWORD nOffset = static_cast<DWORD>(log.bytes.size());
    log.records.push_back({nOffset, nOffset + nFixed, nOffset + nFixed + record.cbName, record});
}

// One file record: fixed fields, names, and the driver's 8 zero bytes after them.
void FileRecord(FakeLog& log, DWORD nType, ULONGLONG nFRN, DWORD nAttributes, const std::u16string& sName,
                const std::u16string& sNewName = u"") {
    Readable(log, 32, nType, nFRN, nAttributes, 0, sName, sNewName);
    std::vector<BYTE>& b = log.bytes;
    Put<DWORD>(b, 40 + NameBytes(sName) + NameBytes(sNewName));
    Put<DWORD>(b, nType);
    Put<ULONGLONG>(b, kRecordTime);
    Put<ULONGLONG>(b, nFRN);
    Put<DWORD>(b, nAttributes);
    Put<WORD>(b, NameBytes(sName));
    Put<WORD>(b, NameBytes(sNewName));
    PutName(b, sName);
    PutName(b, sNewName);
    Put<ULONGLONG>(b, 0);
}

void RegRecord(FakeLog& log, DWORD nType, DWORD nKeyId, const std::u16string& sName,
               const std::u16string& sNewName = u"") {
    Readable(log, 24, nType, 0, 0, nKeyId, sName, sNewName);
    std::vector<BYTE>& b = log.bytes;
    Put<DWORD>(b, 32 + NameBytes(sName) + NameBytes(sNewName));
    Put<DWORD>(b, nType);
    Put<ULONGLONG>(b, kRecordTime);
    Put<DWORD>(b, nKeyId);
    Put<WORD>(b, NameBytes(sName));
    Put<WORD>(b, NameBytes(sNewName));
    PutName(b, sName);
    PutName(b, sNewName);
    Put<ULONGLONG>(b, 0);
}

const void* FakeWalk(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength) {
    const std::vector<BYTE>& b = reinterpret_cast<FakeLog*>(pLog)->bytes;
    if (!pPrevious) {
        *pcbLength = static_cast<DWORD>(b.size());
        return b.data();
    }
    DWORD nLength;
    std::memcpy(&nLength, pPrevious, sizeof nLength);
    const BYTE* pNext = static_cast<const BYTE*>(pPrevious) + nLength;
    return pNext < b.data() + b.size() ? pNext : nullptr;
}

DWORD FakeRead(KavJitRequestContext* pLog, const void* pRecord, KavJitChangeRecord* pOut) {
    FakeLog& log = *reinterpret_cast<FakeLog*>(pLog);
    *pOut = KavJitChangeRecord{};
    for (const FakeLog::Fields& fields : log.records) {
        if (log.bytes.data() + fields.nOffset != pRecord) continue;
        *pOut = fields.record;
        pOut->pName = log.bytes.data() + fields.nNameAt;
        pOut->pNewName = log.bytes.data() + fields.nNewNameAt;
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

constexpr char16_t kVolume[] = u"\\Device\\HarddiskVolume2";

DWORD FakeDevicePath(LPCWSTR pszDevice, DWORD cbDevice, LPWSTR pszOut, DWORD cchOut) {
    std::u16string device(pszDevice, cbDevice / sizeof(char16_t));
    if (device.rfind(kVolume, 0) != 0) return ERROR_NOT_FOUND;
    std::u16string drive = u"C:" + device.substr(std::char_traits<char16_t>::length(kVolume));
    if (drive.size() + 1 > cchOut) return ERROR_INVALID_PARAMETER;
    std::memcpy(pszOut, drive.c_str(), (drive.size() + 1) * sizeof(char16_t));
    return ERROR_SUCCESS;
}

class RecordsTest : public ChangesTest {
protected:
    void SetUp() override {
        ChangesTest::SetUp();
        m_calls.pGetChangeContextBuffer = &FakeWalk;
        m_calls.pGetRegChangeContextBuffer = &FakeWalk;
        m_calls.pReadChangeRecord = &FakeRead;
        m_calls.pDevicePathToDrivePath = &FakeDevicePath;
        BindKavDriverClient(&m_calls);
    }
    void TearDown() override {
        ChangesTest::TearDown();
        BindKavDriverClient(nullptr);
    }
    static std::u16string Device(const std::u16string& sRel) { return kVolume + std::u16string(u"\\Users\\jdoe\\") + sRel; }
    static KavJitRequestContext* Context(FakeLog& log) { return reinterpret_cast<KavJitRequestContext*>(&log); }
    static CPtr<DriverChangeLogRecord> Record(ULONGLONG nFRN, DWORD nChange, const CString& sPath,
                                              const CString& sTarget = CString(),
                                              DWORD nAttributes = FILE_ATTRIBUTE_ARCHIVE) {
        CPtr<DriverChangeLogRecord> r(new DriverChangeLogRecord);
        r->m_nFileId = nFRN;
        r->m_nType = nChange;
        r->m_nAttributes = nAttributes;
        r->m_sPath1 = Local(sPath);
        r->m_sPath2 = Local(sTarget);
        GetSystemTimeAsFileTime(&r->m_time);
        return r;
    }
    // The records the buffer queued, taken before any consumer sees them.
    template <class Record>
    std::vector<CPtr<Record>> Queued(BOOL (*pfnProcess)(CPtr<CJitThreadInfo>, KavJitRequestContext*), FakeLog& log,
                                     BOOL* pbResult, CList<CPtr<Record>>& queue) {
        CSingleLock hold(&CJitThreadInfo::ChangeRecordLock(), TRUE);
        *pbResult = pfnProcess(m_jit, Context(log));
        std::vector<CPtr<Record>> out;
        while (!queue.IsEmpty()) out.push_back(queue.RemoveHead());
        return out;
    }

    KavDriverClientCalls m_calls;
};

// A change of a named stream is a change of its file; a path the library cannot convert drops
// that record only.
TEST_F(RecordsTest, FileBufferBecomesRecords) {
    FakeLog log;
    FileRecord(log, 2, 11, FILE_ATTRIBUTE_ARCHIVE, Device(u"x.txt:Zone.Identifier"));
    FileRecord(log, 2, 12, FILE_ATTRIBUTE_ARCHIVE, u"\\Device\\Unknown\\y.txt");
    FileRecord(log, 4, 13, FILE_ATTRIBUTE_DIRECTORY, Device(u"Docs"), Device(u"Papers"));
    FileRecord(log, 6, 14, FILE_ATTRIBUTE_ARCHIVE, Device(u"z.txt"));
    BOOL bQueued = FALSE;
    auto records = Queued(&ProcessDriverChangeRecordBuffer, log, &bQueued, m_jit->m_oChangeRecords);
    EXPECT_TRUE(bQueued);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->m_sPath1, Local(u"x.txt"));
    EXPECT_EQ(records[0]->m_nType, FS_CHANGE_MODIFIED);
    EXPECT_EQ(records[0]->m_nFileId, 11u);
    EXPECT_EQ(records[1]->m_nType, FS_CHANGE_RENAMED);
    EXPECT_EQ(records[1]->m_sPath1, Local(u"Docs"));
    EXPECT_EQ(records[1]->m_sPath2, Local(u"Papers"));
    EXPECT_EQ(records[1]->m_nAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(records[2]->m_nType, FS_CHANGE_MODIFIED);  // type 6, information changed
    EXPECT_EQ(LogLinesWith(u"Failed to convert driver change log source path <\\Device\\Unknown\\y.txt>"), 1);
    EXPECT_EQ(LogLinesWith(u"Source is a stream"), 1);
}

// An unknown record type keeps the records before it, dumps the whole buffer and drops the rest.
TEST_F(RecordsTest, UnknownTypeEndsTheBufferWithADump) {
    FakeLog log;
    FileRecord(log, 2, 21, FILE_ATTRIBUTE_ARCHIVE, Device(u"a.txt"));
    const DWORD nOffset = static_cast<DWORD>(log.bytes.size());
    FileRecord(log, 9, 22, FILE_ATTRIBUTE_ARCHIVE, Device(u"b.txt"));
    FileRecord(log, 2, 23, FILE_ATTRIBUTE_ARCHIVE, Device(u"c.txt"));
    BOOL bQueued = FALSE;
    auto records = Queued(&ProcessDriverChangeRecordBuffer, log, &bQueued, m_jit->m_oChangeRecords);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->m_sPath1, Local(u"a.txt"));
    EXPECT_EQ(LogLinesWith(u"ProcessDriverChangeRecordBuffer: Unexpected change log record type (9), discarding buffer"),
              1);
    EXPECT_EQ(LogLinesWith(Formatted(u"Unexpected record occurred at buffer offset 0x%x. Buffer size: 0x%x.", nOffset,
                                     static_cast<DWORD>(log.bytes.size()))),
              1);
    EXPECT_EQ(LogLinesWith(u"Buffer offset "), static_cast<int>((log.bytes.size() + 15) / 16));
    // The first line: 16 bytes as hex with a gap after the eighth, then as text.
    const DWORD nLength = 40 + NameBytes(Device(u"a.txt"));
    EXPECT_EQ(LogLinesWith(Formatted(u"Buffer offset 0000: %02x %02x 00 00 02 00 00 00   00 00 ", nLength & 0xFF,
                                     nLength >> 8)),
              1);
}

// Records are read only through the library: one it will not read ends the buffer the same way,
// the dump naming it malformed, however sound its bytes look.
TEST_F(RecordsTest, ARecordTheLibraryRefusesEndsTheBufferWithADump) {
    for (auto pfnProcess : {&ProcessDriverChangeRecordBuffer, &ProcessDriverRegChangeRecordBuffer}) {
        const bool bFile = pfnProcess == &ProcessDriverChangeRecordBuffer;
        SCOPED_TRACE(bFile ? "file" : "registry");
        FakeLog log;
        auto add = [&](ULONGLONG nId, const std::u16string& sName) {
            bFile ? FileRecord(log, 2, nId, FILE_ATTRIBUTE_ARCHIVE, Device(sName))
                  : RegRecord(log, 2, static_cast<DWORD>(nId), u"Software\\" + sName);
        };
        add(21, u"a.txt");
        const DWORD nOffset = static_cast<DWORD>(log.bytes.size());
        add(22, u"b.txt");
        log.records.pop_back();  // the reader refuses it
        add(23, u"c.txt");
        BOOL bQueued = FALSE;
        const size_t nQueued = bFile ? Queued(pfnProcess, log, &bQueued, m_jit->m_oChangeRecords).size()
                                     : Queued(pfnProcess, log, &bQueued, m_jit->m_oRegChangeRecords).size();
        EXPECT_EQ(nQueued, 1u);
        EXPECT_TRUE(bQueued);
        const char16_t* pszFunction =
            bFile ? u"ProcessDriverChangeRecordBuffer" : u"ProcessDriverRegChangeRecordBuffer";
        EXPECT_EQ(LogLinesWith(Formatted(u"%s: Malformed change log record, discarding buffer", pszFunction)),
                  1);
        EXPECT_EQ(
            LogLinesWith(Formatted(u"Unexpected record occurred at buffer offset 0x%x. Buffer size: 0x%x.",
                                   nOffset, static_cast<DWORD>(log.bytes.size()))),
            1);
    }
}

TEST_F(RecordsTest, RegistryBufferBecomesRecords) {
    FakeLog log;
    RegRecord(log, 1, 31, u"Software\\Kav");
    RegRecord(log, 2, 32, u"");
    RegRecord(log, 4, 33, u"Software\\Old", u"New");
    RegRecord(log, 4, 34, u"Top", u"Renamed");
    RegRecord(log, 3, 35, u"Software\\Gone");
    BOOL bQueued = FALSE;
    auto records = Queued(&ProcessDriverRegChangeRecordBuffer, log, &bQueued, m_jit->m_oRegChangeRecords);
    EXPECT_TRUE(bQueued);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]->m_nChange, FS_CHANGE_CREATED);
    EXPECT_EQ(records[0]->m_nKeyId, 31u);
    EXPECT_EQ(records[0]->m_sKeyPath, u"Software\\Kav");
    EXPECT_EQ(records[1]->m_sTarget, u"Software\\New");
    EXPECT_EQ(records[2]->m_sTarget, u"Renamed");
    EXPECT_EQ(records[3]->m_nChange, FS_CHANGE_DELETED);
    EXPECT_EQ(LogLinesWith(u"renaming key Software\\Old to  target key: New"), 1);
}

// Two modifies of one file close together reach the list once, at the later one's place; two
// renames of one file are both merged.
TEST_F(RecordsTest, RepeatedRecordsMergeOnceAtTheLaterPlace) {
    CList<CPtr<DriverChangeLogRecord>> records;
    records.AddTail(Record(1, FS_CHANGE_MODIFIED, u"a.txt"));
    records.AddTail(Record(2, FS_CHANGE_MODIFIED, u"b.txt"));
    records.AddTail(Record(1, FS_CHANGE_MODIFIED, u"a.txt"));
    records.AddTail(Record(3, FS_CHANGE_RENAMED, u"c.txt", u"d.txt"));
    records.AddTail(Record(3, FS_CHANGE_RENAMED, u"d.txt", u"e.txt"));
    m_jit->QueueDriverChangeRecords(records);
    m_jit->StopDriverChangeLogThread();
    EXPECT_EQ(Text(List()), Text({u"2:b.txt>", u"2:a.txt>", u"4:c.txt>e.txt"}));
    EXPECT_EQ(LogLinesWith(u"Skipped 1 duplicate change records."), 1);
}

// A record of a junction inside the profile removes the junction's entry from the list.
TEST_F(RecordsTest, JunctionRecordDropsItsEntry) {
    MakeFolder(u"C:\\Elsewhere");
    ASSERT_EQ(
        CreateJunctionPoint(Local(u"Link"), u"C:\\Elsewhere", kLogFailure, kQuietSuccess, kCreateFolder), 0u);
    Apply({{7, FS_CHANGE_CREATED, u"Link", u"", true}, {8, FS_CHANGE_MODIFIED, u"kept.txt"}});
    CList<CPtr<DriverChangeLogRecord>> records;
    records.AddTail(
        Record(7, FS_CHANGE_ATTRIBUTES, u"Link", CString(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    m_jit->QueueDriverChangeRecords(records);
    m_jit->StopDriverChangeLogThread();
    EXPECT_EQ(Text(List()), Text({u"2:kept.txt>"}));
}

// A file or folder moved into the profile from a place outside it is new to the profile: the
// write-back copies it, with a folder's content, to the store.
TEST_F(RecordsTest, WhatIsMovedInFromOutsideReachesTheStore) {
    MakeFolder(Local(u"Docs"));
    WriteTestFile(Local(u"Docs\\in.txt"), "moved in");
    MakeFolder(Local(u"Dir"));
    WriteTestFile(Local(u"Dir\\inner.txt"), "inner");
    CList<CPtr<DriverChangeLogRecord>> records;
    records.AddTail(Record(5, FS_CHANGE_RENAMED, u"C:\\Temp\\in.txt", u"Docs\\in.txt"));
    records.AddTail(Record(6, FS_CHANGE_RENAMED, u"C:\\Temp\\Dir", u"Dir", FILE_ATTRIBUTE_DIRECTORY));
    m_jit->QueueDriverChangeRecords(records);
    m_jit->StopDriverChangeLogThread();
    EXPECT_EQ(m_jit->SaveChangedFiles(nullptr, FALSE), 0u);
    EXPECT_EQ(Contents(Stored(u"Docs\\in.txt")), "moved in");
    EXPECT_EQ(Contents(Stored(u"Dir\\inner.txt")), "inner");
}

// What lies under a sibling name (a whole-file replacement, a folder built whole) is no change of
// the profile until it takes its final name; from then on it is recorded under that name.
TEST_F(RecordsTest, SiblingNamesNeverReachTheList) {
    const DWORD C = FS_CHANGE_CREATED, M = FS_CHANGE_MODIFIED, R = FS_CHANGE_RENAMED, D = FS_CHANGE_DELETED;
    const struct {
        const char* what;
        std::vector<CPtr<DriverChangeLogRecord>> records;
        std::vector<std::u16string> expected;
    } cases[] = {
        {"a file written under its sibling and renamed is a change of its name",
         {Record(1, C, u"a.txt.kav.new"), Record(1, M, u"a.txt.kav.new"), Record(1, R, u"a.txt.kav.new", u"a.txt")},
         {u"2:a.txt>"}},
        {"what a killed build made and its clean-up removed leaves nothing",
         {Record(2, C, u"N.kav.new", CString(), FILE_ATTRIBUTE_DIRECTORY), Record(3, M, u"N.kav.new\\b.txt"),
          Record(3, D, u"N.kav.new\\b.txt")},
         {}},
        {"a name renamed to a sibling name is gone from the profile",
         {Record(4, M, u"c.txt"), Record(4, R, u"c.txt", u"c.txt.kav.new")},
         {u"6:c.txt>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            CSingleLock lock(&m_jit->m_csFSChanges, TRUE);
            m_jit->m_oFSChanges.RemoveAll();
        }
        CList<CPtr<DriverChangeLogRecord>> records;
        for (const auto& r : c.records) records.AddTail(r);
        m_jit->QueueDriverChangeRecords(records);
        m_jit->StopDriverChangeLogThread();
        EXPECT_EQ(Text(List()), Text(c.expected));
    }
}

// A missing folder the service builds under its sibling name and renames into place is recorded
// as its copies made in place would be, under the final names; a later deletion of one of them
// is then a deletion of that name.
TEST_F(RecordsTest, AFolderBuiltAsideIsRecordedUnderItsFinalNames) {
    MakeFolder(u"C:\\Source\\Sub");
    WriteTestFile(u"C:\\Source\\a.txt", "a");
    WriteTestFile(u"C:\\Source\\Sub\\b.txt", "b");
    CTlsUserData context;
    context.m_sProfilePath = kProfile;
    context.m_nSessionID = 3;
    context.m_bRecordOwnChanges = 1;
    g_pTlsUserData = &context;
    StartOwnChangeRecording();
    {
        CNewFolderBuild build;
        ASSERT_EQ(build.Begin(Local(u"Notes"), FILE_ATTRIBUTE_DIRECTORY), 0u);
        ASSERT_EQ(CreateNewDirectoryAPIWrapper(build.Path() + u"\\Sub", kLogFailure, kQuietSuccess), 0u);
        CopyLanding landing;
        landing.bIntoNewFolder = landing.bFolderBeingBuilt = TRUE;
        for (const char16_t* pszName : {u"a.txt", u"Sub\\b.txt"})
            ASSERT_EQ(CopyFileKeepingPaths(CString(u"C:\\Source\\") + pszName, build.Path() + u"\\" + pszName, FALSE,
                                           nullptr, landing),
                      0u);
        ASSERT_EQ(build.Publish(), 0u);
    }
    StopOwnChangeRecording();
    g_pTlsUserData = nullptr;
    m_jit->StopDriverChangeLogThread();
    std::vector<std::u16string> list = List();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), u"2:Notes>");  // the folder before its content
    std::sort(list.begin(), list.end());
    EXPECT_EQ(Text(list), Text({u"2:Notes>", u"2:Notes\\Sub>", u"2:Notes\\Sub\\b.txt>", u"2:Notes\\a.txt>"}));

    const ULONGLONG nFRN = Frn(Local(u"Notes\\a.txt"));
    ASSERT_TRUE(DeleteFileW(Local(u"Notes\\a.txt")));
    CList<CPtr<DriverChangeLogRecord>> records;
    records.AddTail(Record(nFRN, FS_CHANGE_DELETED, u"Notes\\a.txt"));
    m_jit->QueueDriverChangeRecords(records);
    m_jit->StopDriverChangeLogThread();
    list = List();
    EXPECT_NE(std::find(list.begin(), list.end(), u"12:Notes\\a.txt>"), list.end()) << Text(list);
}

// The stop returns only once every record queued before it is in the list (none still merging)
// and the consumer has ended; a later queueing starts a new consumer.
TEST_F(RecordsTest, StopJoinsTheConsumer) {
    constexpr int kRecords = 300;
    for (int i = 0; i < kRecords; ++i) {
        CList<CPtr<DriverChangeLogRecord>> records;
        records.AddTail(Record(100 + i, FS_CHANGE_MODIFIED, Formatted(u"f%d.txt", i)));
        m_jit->QueueDriverChangeRecords(records);
    }
    m_jit->StopDriverChangeLogThread();
    EXPECT_EQ(List().size(), static_cast<size_t>(kRecords));
    {
        CSingleLock lock(&CJitThreadInfo::ChangeRecordLock(), TRUE);
        EXPECT_EQ(m_jit->m_nChangeThreadId, 0u);
        EXPECT_TRUE(m_jit->m_oChangeRecords.IsEmpty());
    }
    CList<CPtr<DriverChangeLogRecord>> more;
    more.AddTail(Record(1, FS_CHANGE_MODIFIED, u"later.txt"));
    m_jit->QueueDriverChangeRecords(more);
    m_jit->StopDriverChangeLogThread();
    EXPECT_EQ(List().back(), u"2:later.txt>");
}

// Without records for its quiet period the consumer ends by itself; the next buffer starts one.
TEST_F(RecordsTest, IdleConsumerEnds) {
    CList<CPtr<DriverChangeLogRecord>> records;
    records.AddTail(Record(1, FS_CHANGE_MODIFIED, u"a.txt"));
    m_jit->QueueDriverChangeRecords(records);
    HANDLE hConsumer = nullptr;
    {
        CSingleLock lock(&CJitThreadInfo::ChangeRecordLock(), TRUE);
        ASSERT_NE(m_jit->m_nChangeThreadId, 0u);
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), m_jit->m_hChangeThread.h, GetCurrentProcess(), &hConsumer, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
    }
    // No streaming thread runs for this state: the short quiet period applies.
    while (WaitForSingleObject(hConsumer, 0) == WAIT_TIMEOUT)
        if (Clock().WaitForTimedWaiters(1, 10)) Clock().AdvanceMs(5000);
    CloseHandle(hConsumer);
    EXPECT_EQ(Text(List()), Text({u"2:a.txt>"}));
    {
        CSingleLock lock(&CJitThreadInfo::ChangeRecordLock(), TRUE);
        EXPECT_EQ(m_jit->m_nChangeThreadId, 0u);
    }
    CList<CPtr<DriverChangeLogRecord>> more;
    more.AddTail(Record(2, FS_CHANGE_MODIFIED, u"b.txt"));
    m_jit->QueueDriverChangeRecords(more);
    m_jit->StopDriverChangeLogThread();
    EXPECT_EQ(Text(List()), Text({u"2:a.txt>", u"2:b.txt>"}));
}

}  // namespace
