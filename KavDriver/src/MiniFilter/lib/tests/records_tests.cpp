// What the library reads from the driver's answers, as bytes: change-log record areas and fetch
// requests. Each malformed case is a small answer that differs from a sound one in one field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../ChangeRecords.h"
#include "../ReparseData.h"
#include "../StatusMap.h"

namespace {

using Bytes = std::vector<BYTE>;

void Put16(Bytes& b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
void Append(Bytes& b, const void* p, size_t n) {
    b.insert(b.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
}
// Text at any byte offset (the stub's path follows a 3-byte field: it may be odd).
std::u16string Text(const BYTE* p, DWORD bytes) {
    std::u16string s(bytes / 2, u'\0');
    std::memcpy(s.data(), p, s.size() * 2);
    return s;
}
Bytes Name(const std::u16string& s) {
    Bytes b;
    Append(b, s.c_str(), (s.size() + 1) * 2);
    return b;
}

// A record as the driver writes it: fixed fields, the names with their zeros, 8 zero bytes.
Bytes Record(kavlib::ChangeKind kind, const std::u16string& name, const std::u16string& newName = u"") {
    const bool file = kind == kavlib::ChangeKind::File;
    const size_t fixed = file ? 32 : 24, counts = file ? 28 : 20;
    Bytes a = Name(name), b = newName.empty() ? Bytes{} : Name(newName);
    Bytes r(fixed, 0);
    Put32(r, 0, uint32_t(fixed + 8 + a.size() + b.size()));
    Put32(r, 4, 1);
    Put16(r, counts, uint16_t(a.size()));
    Put16(r, counts + 2, uint16_t(b.size()));
    Append(r, a.data(), a.size());
    Append(r, b.data(), b.size());
    r.resize(r.size() + 8, 0);
    return r;
}

// A change-log answer of `records` as returned: 40 bytes of fields, the records, 4 more.
Bytes Answer(uint32_t code, const std::vector<Bytes>& records) {
    Bytes a(40, 0);
    for (const Bytes& r : records) Append(a, r.data(), r.size());
    Put32(a, 0, uint32_t(a.size() + 4));
    Put32(a, 12, code);
    Put32(a, 32, uint32_t(a.size() - 40));
    a.resize(a.size() + 4, 0);
    return a;
}

DWORD Check(const Bytes& answer, kavlib::ChangeKind kind, kavlib::ChangeArea* area = nullptr) {
    kavlib::ChangeArea local;
    kavlib::ChangeArea& a = area ? *area : local;
    if (DWORD e = kavlib::LocateChangeRecords(answer.data(), DWORD(answer.size()), &a)) return e;
    return kavlib::CheckChangeRecords(a, kind);
}

TEST(ChangeRecords, SoundAreasOfBothKindsAreWalkedRecordByRecordToTheirEnd) {
    for (auto kind : {kavlib::ChangeKind::File, kavlib::ChangeKind::Registry}) {
        SCOPED_TRACE(kind == kavlib::ChangeKind::File ? "file" : "registry");
        std::vector<Bytes> records = {Record(kind, u"\\a"), Record(kind, u"\\b", u"\\c"), Record(kind, u"")};
        Bytes answer = Answer(9, records);
        kavlib::ChangeArea area;
        ASSERT_EQ(Check(answer, kind, &area), ERROR_SUCCESS);
        DWORD at = 0;
        for (const Bytes& r : records) {
            EXPECT_EQ(std::memcmp(area.records + at, r.data(), r.size()), 0);
            DWORD next = 0;
            ASSERT_EQ(kavlib::NextChangeRecord(area, at, &next), ERROR_SUCCESS);
            EXPECT_EQ(next, at + r.size());
            at = next;
        }
        EXPECT_EQ(at, area.bytes);
        // Inside a record is not a record's start, from the first record or from a later one.
        DWORD next = 0;
        EXPECT_EQ(kavlib::NextChangeRecord(area, 4, &next), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(
            kavlib::NextChangeRecord(area, DWORD(records[0].size() + 2), &next, DWORD(records[0].size())),
            ERROR_INVALID_PARAMETER);
    }
}

TEST(ChangeRecords, AMalformedRecordFailsTheWholeBuffer) {
    using K = kavlib::ChangeKind;
    struct Case {
        const char* what;
        K kind;
        void (*corrupt)(Bytes& answer);  // the second record starts at 40 + 40 + 6 (file)
    } const cases[] = {
        {"length 0", K::File, [](Bytes& a) { Put32(a, 86, 0); }},
        {"length below the fixed fields", K::File, [](Bytes& a) { Put32(a, 86, 31); }},
        {"length past the copied bytes", K::File, [](Bytes& a) { Put32(a, 86, 1000); }},
        {"copied bytes past the answer", K::File, [](Bytes& a) { Put32(a, 32, uint32_t(a.size())); }},
        {"copied bytes cut inside a record", K::File, [](Bytes& a) { Put32(a, 32, 46 + 10); }},
        {"odd name length", K::File, [](Bytes& a) { Put16(a, 86 + 28, 5); }},
        {"odd new-name length", K::File, [](Bytes& a) { Put16(a, 86 + 30, 1); }},
        {"names longer than the record", K::File, [](Bytes& a) { Put16(a, 86 + 28, 200); }},
        {"name without its zero", K::File, [](Bytes& a) { Put16(a, 86 + 32 + 6, u'x'); }},
        {"registry length 0", K::Registry, [](Bytes& a) { Put32(a, 40 + 38, 0); }},
        {"registry odd name", K::Registry, [](Bytes& a) { Put16(a, 40 + 38 + 20, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes answer = Answer(9, {Record(c.kind, u"\\a"), Record(c.kind, u"\\xy")});
        ASSERT_EQ(Check(answer, c.kind), ERROR_SUCCESS);
        c.corrupt(answer);
        EXPECT_EQ(Check(answer, c.kind), ERROR_INVALID_DATA);
        // Read alone, the record the fault is in is refused too, and the first still reads.
        kavlib::ChangeArea area;
        if (kavlib::LocateChangeRecords(answer.data(), DWORD(answer.size()), &area) != ERROR_SUCCESS)
            continue;
        const DWORD second = DWORD(Record(c.kind, u"\\a").size());
        KavJitChangeRecord record;
        EXPECT_EQ(kavlib::ReadChangeRecord(area, 0, c.kind, &record), ERROR_SUCCESS);
        EXPECT_EQ(kavlib::ReadChangeRecord(area, second, c.kind, &record), ERROR_INVALID_DATA);
        EXPECT_EQ(record.pName, nullptr);
    }
    // An answer too short for its own fields.
    Bytes shortAnswer(39, 0);
    kavlib::ChangeArea area;
    EXPECT_EQ(kavlib::LocateChangeRecords(shortAnswer.data(), DWORD(shortAnswer.size()), &area),
              ERROR_INVALID_DATA);
}

// Each field is read from its own offset: the bytes are written here by offset, not through the
// protocol's structures the reader uses.
TEST(ChangeRecords, EachFieldIsReadFromItsPlaceInBothKinds) {
    for (auto kind : {kavlib::ChangeKind::File, kavlib::ChangeKind::Registry}) {
        const bool file = kind == kavlib::ChangeKind::File;
        SCOPED_TRACE(file ? "file" : "registry");
        Bytes r = Record(kind, u"\\old", u"\\new");
        Put32(r, 4, 6);
        Put32(r, 8, 0x89ABCDEF);
        Put32(r, 12, 0x01D01234);
        Put32(r, 16, 0x13572468);  // the file id's low half, or the key id
        if (file) {
            Put32(r, 20, 0x42);
            Put32(r, 24, 0x2021);
        }
        Bytes answer = Answer(9, {r});
        kavlib::ChangeArea area;
        ASSERT_EQ(Check(answer, kind, &area), ERROR_SUCCESS);
        KavJitChangeRecord record;
        ASSERT_EQ(kavlib::ReadChangeRecord(area, 0, kind, &record), ERROR_SUCCESS);
        EXPECT_EQ(record.dwType, 6u);
        EXPECT_EQ(record.ftTime.dwLowDateTime, 0x89ABCDEFu);
        EXPECT_EQ(record.ftTime.dwHighDateTime, 0x01D01234u);
        EXPECT_EQ(record.ullFileId, file ? 0x0000004213572468ull : 0);
        EXPECT_EQ(record.dwAttributes, file ? 0x2021u : 0);
        EXPECT_EQ(record.dwKeyId, file ? 0 : 0x13572468u);
        const DWORD namesAt = file ? 32 : 24;
        EXPECT_EQ(record.cbName, 10u);
        EXPECT_EQ(record.pName, area.records + namesAt);
        EXPECT_EQ(Text(static_cast<const BYTE*>(record.pName), record.cbName), std::u16string(u"\\old\0", 5));
        EXPECT_EQ(record.cbNewName, 10u);
        EXPECT_EQ(record.pNewName, area.records + namesAt + 10);
        EXPECT_EQ(Text(static_cast<const BYTE*>(record.pNewName), record.cbNewName),
                  std::u16string(u"\\new\0", 5));
        // Past the area there is no record to read.
        EXPECT_EQ(kavlib::ReadChangeRecord(area, area.bytes, kind, &record), ERROR_INVALID_DATA);
    }
}

TEST(ChangeRecords, VeryLongNamesAreAcceptedWhole) {
    const std::u16string longName(32000, u'n');
    Bytes answer = Answer(9, {Record(kavlib::ChangeKind::File, longName, longName)});
    kavlib::ChangeArea area;
    ASSERT_EQ(Check(answer, kavlib::ChangeKind::File, &area), ERROR_SUCCESS);
    EXPECT_EQ(area.bytes, 40u + 2 * 64002u);
}

// A fetch request as the driver answers a query: header (code 5), node count, node id, the
// path's bytes, the data count, [the handle], the path, the stub's data part.
Bytes Fetch(bool withHandle, const std::u16string& device, const Bytes& stubData) {
    Bytes m(withHandle ? 48 : 40, 0);
    Put32(m, 12, 5);
    Put32(m, 28, 101);
    Put32(m, 32, uint32_t(device.size() * 2));
    Put32(m, 36, uint32_t(device.size() * 2 + 2 + stubData.size()));
    if (withHandle) Put32(m, 40, 0x44);
    Append(m, device.data(), device.size() * 2);
    Append(m, stubData.data(), stubData.size());
    m.resize(m.size() + 8, 0);
    Put32(m, 0, uint32_t(m.size()));
    return m;
}
Bytes StubData(uint16_t hmacBytes, const std::u16string& path) {
    Bytes d{'K', 0, 0};
    Put16(d, 1, hmacBytes);
    for (int i = 0; i < hmacBytes; ++i) d.push_back(BYTE(i));
    Append(d, path.data(), path.size() * 2);
    return d;
}

TEST(FetchRequests, BothLayoutsAreReadAndEveryBoundIsChecked) {
    const std::u16string device = u"\\Device\\HarddiskVolume2\\Users\\a\\doc.txt",
                         source = u"C:\\Users\\a\\doc.txt";
    for (bool withHandle : {false, true}) {
        SCOPED_TRACE(withHandle ? "with handle" : "without handle");
        Bytes m = Fetch(withHandle, device, StubData(64, source));
        kavlib::FetchRequestView v;
        ASSERT_EQ(kavlib::ParseFetchRequest(m.data(), DWORD(m.size()), withHandle, &v), ERROR_SUCCESS);
        EXPECT_EQ(v.nodeId, 101u);
        EXPECT_EQ(v.stubHandle, withHandle ? 0x44u : ~uint64_t(0));
        EXPECT_EQ(Text(v.devicePath, v.devicePathBytes), device);
        EXPECT_EQ(v.stub.owner, 'K');
        EXPECT_EQ(v.stub.hmacBytes, 64);
        EXPECT_EQ(v.stub.hmac[63], 63);
        EXPECT_EQ(Text(v.stub.path, v.stub.pathBytes), source);
    }
    const size_t pathBytesAt = 32, dataBytesAt = 36;
    struct Case {
        const char* what;
        void (*corrupt)(Bytes& m);
        DWORD expected;
    } const cases[] = {
        {"cut before the path", [](Bytes& m) { m.resize(40); }, ERROR_INVALID_DATA},
        {"no reparse data", [](Bytes& m) { Put32(m, dataBytesAt, 78 + 2); }, ERROR_INVALID_PARAMETER},
        {"data count below the path", [](Bytes& m) { Put32(m, dataBytesAt, 10); }, ERROR_INVALID_PARAMETER},
        {"data count past the answer", [](Bytes& m) { Put32(m, dataBytesAt, 100000); },
         ERROR_INVALID_PARAMETER},
        {"path past the answer", [](Bytes& m) { Put32(m, pathBytesAt, 100000); }, ERROR_INVALID_PARAMETER},
        {"odd path", [](Bytes& m) { Put32(m, pathBytesAt, 77); }, ERROR_INVALID_PARAMETER},
        {"empty path", [](Bytes& m) { Put32(m, pathBytesAt, 0); }, ERROR_INVALID_PARAMETER},
        {"HMAC length past the data", [](Bytes& m) { Put16(m, 48 + 78 + 1, 5000); }, ERROR_INVALID_PARAMETER},
        {"HMAC length leaving an odd path", [](Bytes& m) { Put16(m, 48 + 78 + 1, 63); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes m = Fetch(true, device, StubData(64, source));
        ASSERT_EQ(m.size() > 48 + 78u, true);
        c.corrupt(m);
        kavlib::FetchRequestView v;
        EXPECT_EQ(kavlib::ParseFetchRequest(m.data(), DWORD(m.size()), true, &v), c.expected);
        // A request that can be refused names its node, and the handle to close.
        if (c.expected == ERROR_INVALID_PARAMETER) {
            EXPECT_EQ(v.nodeId, 101u);
            EXPECT_EQ(v.stubHandle, 0x44u);
        }
    }
}

TEST(StubReparseData, TheBufferHasTheLayoutTheDriverRecognises) {
    const std::u16string path = u"C:\\Users\\a\\doc.txt";
    BYTE hmac[64];
    for (int i = 0; i < 64; ++i) hmac[i] = BYTE(0xA0 + i);
    Bytes out(16 * 1024);
    DWORD written = 0;
    ASSERT_EQ(kavlib::BuildStubReparseBuffer('K', hmac, 64, path.data(), DWORD(path.size() * 2), out.data(),
                                             DWORD(out.size()), &written),
              ERROR_SUCCESS);
    EXPECT_EQ(written, 27u + 64 + path.size() * 2);
    uint32_t tag;
    uint16_t dataLength, reserved;
    std::memcpy(&tag, &out[0], 4);
    std::memcpy(&dataLength, &out[4], 2);
    std::memcpy(&reserved, &out[6], 2);
    EXPECT_EQ(tag, 0x36u);
    EXPECT_EQ(dataLength, 67u + path.size() * 2);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(std::memcmp(&out[8], &kavlib::kStubGuid, 16), 0);
    EXPECT_EQ(out[24], 'K');
    EXPECT_EQ(out[25] | (out[26] << 8), 64);
    EXPECT_EQ(std::memcmp(&out[27], hmac, 64), 0);
    EXPECT_EQ(std::memcmp(&out[91], path.data(), path.size() * 2), 0);

    // The longest path fits; one character more does not.
    const std::u16string longest(kavlib::kMaxStubPathBytes / 2, u'p');
    EXPECT_EQ(kavlib::BuildStubReparseBuffer('K', hmac, 64, longest.data(), DWORD(longest.size() * 2),
                                             out.data(), DWORD(out.size()), &written),
              ERROR_SUCCESS);
    EXPECT_EQ(kavlib::BuildStubReparseBuffer('K', hmac, 64, longest.data(), DWORD(longest.size() * 2 + 2),
                                             out.data(), DWORD(out.size()), &written),
              ERROR_INVALID_PARAMETER);
}

TEST(FetchReplyStatus, EveryNonZeroResultBecomesAFailureStatus) {
    struct Case {
        DWORD result;
        uint32_t status;
    } const cases[] = {
        {0, 0},
        {ERROR_FILE_NOT_FOUND, 0xC000000F},
        {ERROR_PATH_NOT_FOUND, 0xC000003A},
        {54, 0xC00000BF},
        {59, 0xC00000C4},
        {65, 0xC00000CA},
        {ERROR_INVALID_PARAMETER, 0xC000000D},
        {998, 0xC0000005},
        // The store cannot be reached: the file is offline.
        {53, 0xC0000267},
        {64, 0xC0000267},
        {67, 0xC0000267},
        {1231, 0xC0000267},
        {ERROR_FILE_OFFLINE, 0xC0000267},
        // Unnamed codes travel as themselves in a failure status.
        {ERROR_ACCESS_DENIED, 0xC0070005},
        {ERROR_INVALID_HANDLE, 0xC0070006},
        {ERROR_DISK_FULL, 0xC0070070},
        {0xFFFF, 0xC007FFFF},
        // A failure status or HRESULT handed back stays what it is; anything else fails.
        {0xC0000022, 0xC0000022},
        {0x80070005, 0x80070005},
        {0x10000, 0xC0000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const NTSTATUS status = kavlib::MapErrorToStatusCode(c.result);
        EXPECT_EQ(uint32_t(status), c.status);
        EXPECT_EQ(c.result == 0, status >= 0);
    }
    // What the opener of the stub then sees.
    EXPECT_EQ(RtlNtStatusToDosError(kavlib::MapErrorToStatusCode(53)), ERROR_FILE_OFFLINE);
    EXPECT_EQ(RtlNtStatusToDosError(kavlib::MapErrorToStatusCode(ERROR_DISK_FULL)), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(RtlNtStatusToDosError(kavlib::MapErrorToStatusCode(ERROR_FILE_NOT_FOUND)),
              DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
