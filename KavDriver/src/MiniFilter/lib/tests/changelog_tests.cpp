// Change logs as the service takes them: answers of the request query walked record by record,
// many small records and records longer than the query's buffer fetched whole, and buffers whose
// records do not hold together refused before any record is handed out.
#include <cstring>
#include <set>

#include "support/stub_fixture.h"

namespace kavlib::testing {
namespace {

using kavjit::testing::Get32;

struct Walked {
    std::vector<std::u16string> names;
    DWORD endError = ~0u;
};

// A record's name without its terminating zero (the reader gives it with the zero counted).
std::u16string Text(const void* name, DWORD bytes) {
    std::u16string text(bytes / 2, u'\0');
    std::memcpy(text.data(), name, text.size() * 2);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Every record of a file change log, by the walk the service does.
Walked WalkFileLog(KavJitRequestContext* log) {
    Walked w;
    DWORD total = 0;
    const void* record = KAVJIT_GetChangeContextBuffer(log, nullptr, &total);
    // Every record is longer than one byte: more steps than bytes would be a walk that does not
    // move forward.
    while (record && w.names.size() < total) {
        KavJitChangeRecord fields;
        if (KAVJIT_ReadChangeRecord(log, record, &fields) != ERROR_SUCCESS) break;
        w.names.push_back(Text(fields.pName, fields.cbName));
        record = KAVJIT_GetChangeContextBuffer(log, record, nullptr);
    }
    w.endError = record ? ~0u : GetLastError();
    return w;
}

class ChangeLogTest : public StubServingTest {
protected:
    // The application's files below the folder, created and closed: one record each.
    void CreateFiles(const std::vector<std::u16string>& paths) {
        RunInApp([&] {
            for (const auto& path : paths) {
                HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
                CloseHandle(h);
            }
        });
    }
    // Takes the request query's answers until `count` file records have come, as the service's
    // streaming thread does on each signal.
    std::vector<std::u16string> TakeFileRecords(size_t count) {
        std::vector<std::u16string> names;
        AsService([&] {
            while (names.size() < count) {
                ASSERT_EQ(WaitForSingleObject(m_requests, INFINITE), WAIT_OBJECT_0);
                KavJitRequestContext* log = KAVJIT_GetRequestContextWithHandle(m_context);
                ASSERT_NE(log, nullptr);
                if (KAVJIT_GetRequestCode(log) == 2) {
                    const Walked w = WalkFileLog(log);
                    EXPECT_EQ(w.endError, ERROR_SUCCESS);
                    names.insert(names.end(), w.names.begin(), w.names.end());
                }
                EXPECT_EQ(KAVJIT_ReleaseRequestContext(log, 0), ERROR_SUCCESS);
            }
        });
        return names;
    }
    // A change-log context of the library over `answer`, as if the driver had returned it.
    KavJitRequestContext* Wrap(const std::vector<BYTE>& answer) {
        KavJitRequestContext* log = nullptr;
        AsService([&] {
            auto* copy = static_cast<kavjit::MessageHeader*>(Allocate(answer.size()));
            ASSERT_NE(copy, nullptr);
            std::memcpy(copy, answer.data(), answer.size());
            log = NewAnswerContext(m_context, copy, DWORD(answer.size()));
        });
        return log;
    }
    std::u16string Leaf(const std::u16string& path) { return path.substr(path.rfind(u'\\') + 1); }
};

TEST_F(ChangeLogTest, ManySmallRecordsAreFetchedWholeAcrossAnswers) {
    std::vector<std::u16string> paths;
    for (int i = 0; i < 300; ++i) {
        char16_t name[32] = {};
        for (int d = 2, v = i; d >= 0; --d, v /= 10) name[d] = char16_t(u'0' + v % 10);
        paths.push_back(std::u16string(kFolder) + u"\\file-" + name + u".txt");
    }
    CreateFiles(paths);
    const std::vector<std::u16string> names = TakeFileRecords(paths.size());
    ASSERT_EQ(names.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(Leaf(names[i]), Leaf(paths[i]));
    // The driver may wake the service once more than needed; such a wake finds nothing.
    AsService([&] {
        while (WaitForSingleObject(m_requests, 0) == WAIT_OBJECT_0) {
            KavJitRequestContext* none = KAVJIT_GetRequestContextWithHandle(m_context);
            ASSERT_NE(none, nullptr);
            EXPECT_EQ(KAVJIT_GetRequestCode(none), 0u);
            KAVJIT_ReleaseRequestContext(none, 0);
        }
    });
}

TEST_F(ChangeLogTest, RecordsLongerThanTheQueryBufferAreFetchedWhole) {
    // Folders ever deeper, the last ones' paths longer than the request query's 3672 bytes, then
    // small files behind them: every record comes, in order, the long ones whole.
    std::vector<std::u16string> folders;
    std::u16string folder = u"\\\\?\\" + std::u16string(kFolder);
    for (int depth = 0; depth < 8; ++depth) {
        folder += u"\\" + std::u16string(230, char16_t(u'a' + depth));
        folders.push_back(folder);
    }
    ASSERT_GT(folders.back().size() * 2, 3672u);
    RunInApp([&] {
        for (const auto& f : folders) ASSERT_WIN32_OK(CreateDirectoryW(f.c_str(), nullptr));
    });
    CreateFiles({std::u16string(kFolder) + u"\\after-1.txt", std::u16string(kFolder) + u"\\after-2.txt"});
    const std::vector<std::u16string> names = TakeFileRecords(folders.size() + 2);
    ASSERT_EQ(names.size(), folders.size() + 2);
    const std::u16string device = Device(u"C:");
    for (size_t i = 0; i < folders.size(); ++i)  // "\\?\C:" became the volume's device path
        EXPECT_EQ(names[i], device + folders[i].substr(6));
    EXPECT_EQ(Leaf(names[8]), u"after-1.txt");
    EXPECT_EQ(Leaf(names[9]), u"after-2.txt");
}

TEST_F(ChangeLogTest, AnAnswerWithNothingPendingIsAContextOfCodeZero) {
    WriteText(kSource, "x");  // a change outside the folder: no record, no signal
    EXPECT_FALSE(Signalled());
    AsService([&] {
        KavJitRequestContext* none = KAVJIT_GetRequestContextWithHandle(m_context);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(KAVJIT_GetRequestCode(none), 0u);
        DWORD length = 0;
        SetLastError(0);
        EXPECT_EQ(KAVJIT_GetChangeContextBuffer(none, nullptr, &length), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(KAVJIT_ReleaseRequestContext(none, 0), ERROR_SUCCESS);
        // The driver answers no direct change-log message: the drain ends on its first call.
        EXPECT_EQ(KAVJIT_RequestChangeLog(m_context), nullptr);
        EXPECT_EQ(KAVJIT_RequestRegChangeLog(m_context), nullptr);
    });
}

// Answers built as the driver lays them out: the 40 bytes of fields, then the records.
std::vector<BYTE> Answer(uint32_t code, const std::vector<std::vector<BYTE>>& records, uint32_t status = 0,
                         uint32_t pending = 0) {
    std::vector<BYTE> a(40, 0);
    for (const auto& r : records) a.insert(a.end(), r.begin(), r.end());
    const uint32_t copied = uint32_t(a.size() - 40), length = uint32_t(a.size() + 4);
    a.resize(a.size() + 4, 0);
    const uint32_t fields[] = {
        length, kavjit::kMessageSignature, kavjit::kProtocolVersion, code, 0, status, 0, pending, copied};
    std::memcpy(a.data(), fields, sizeof fields);
    return a;
}
std::vector<BYTE> FileRecord(const std::u16string& name) {
    std::vector<BYTE> r(sizeof(kavjit::FileChangeRecord), 0);
    const uint32_t length = uint32_t(r.size() + 8 + (name.size() + 1) * 2);
    const uint16_t nameBytes = uint16_t((name.size() + 1) * 2);
    std::memcpy(&r[0], &length, 4);
    std::memcpy(&r[offsetof(kavjit::FileChangeRecord, nameBytes)], &nameBytes, 2);
    const auto* text = reinterpret_cast<const BYTE*>(name.c_str());
    r.insert(r.end(), text, text + nameBytes);
    r.resize(length, 0);
    return r;
}

TEST_F(ChangeLogTest, TheWalkHandsOutEachRecordOnceAndEndsWithLastErrorZero) {
    const std::vector<BYTE> one = FileRecord(u"\\only");
    KavJitRequestContext* log = Wrap(Answer(kavjit::kCodeFileChangeLog, {one}, 0, 77));
    KavJitRequestContext* other = Wrap(Answer(kavjit::kCodeFileChangeLog, {FileRecord(u"\\x")}));
    KavJitRequestContext* registry = Wrap(Answer(kavjit::kCodeRegChangeLog, {}));
    ASSERT_TRUE(log && other && registry);
    AsService([&] {
        DWORD length = 0;
        const void* first = KAVJIT_GetChangeContextBuffer(log, nullptr, &length);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(length, one.size());
        EXPECT_EQ(std::memcmp(first, one.data(), one.size()), 0);
        SetLastError(1234);
        EXPECT_EQ(KAVJIT_GetChangeContextBuffer(log, first, &length), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        // A record of another buffer, or a walker of the other kind, is refused.
        EXPECT_EQ(KAVJIT_GetChangeContextBuffer(other, first, &length), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(KAVJIT_GetRegChangeContextBuffer(log, nullptr, &length), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(KAVJIT_GetChangeContextBuffer(registry, nullptr, &length), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        DWORD remaining = 0;
        EXPECT_EQ(KAVJIT_ChangeLogBytesRemaining(log, &remaining), ERROR_SUCCESS);
        EXPECT_EQ(remaining, 77u);
        EXPECT_EQ(KAVJIT_ChangeLogBytesRemaining(registry, &remaining), DWORD(ERROR_INVALID_PARAMETER));
        for (KavJitRequestContext* c : {log, other, registry})
            EXPECT_EQ(KAVJIT_ReleaseRequestContext(c, 0), 0u);
    });
}

// A record of either kind with every field set apart: the type, a time, the id (the file's or
// the key's) and a file's attributes made from `id`, at the offsets the driver writes them.
std::vector<BYTE> FullRecord(uint32_t code, uint32_t type, uint32_t id, const std::u16string& name,
                             const std::u16string& newName = u"") {
    const bool file = code == kavjit::kCodeFileChangeLog;
    const size_t fixed = file ? 32 : 24;
    const uint16_t nameBytes = uint16_t((name.size() + 1) * 2),
                   newNameBytes = newName.empty() ? 0 : uint16_t((newName.size() + 1) * 2);
    std::vector<BYTE> r(fixed + nameBytes + newNameBytes + 8, 0);
    const uint32_t length = uint32_t(r.size());
    const uint64_t time = 0x01D0000000000000ull + id, fileId = 0x0001000000000000ull + id;
    const uint32_t attributes = 0x20 | id;
    std::memcpy(&r[0], &length, 4);
    std::memcpy(&r[4], &type, 4);
    std::memcpy(&r[8], &time, 8);
    if (file) {
        std::memcpy(&r[16], &fileId, 8);
        std::memcpy(&r[24], &attributes, 4);
    } else {
        std::memcpy(&r[16], &id, 4);
    }
    std::memcpy(&r[fixed - 4], &nameBytes, 2);
    std::memcpy(&r[fixed - 2], &newNameBytes, 2);
    std::memcpy(&r[fixed], name.c_str(), nameBytes);
    if (newNameBytes) std::memcpy(&r[fixed + nameBytes], newName.c_str(), newNameBytes);
    return r;
}

TEST_F(ChangeLogTest, TheReaderGivesEachRecordsFieldsForBothKinds) {
    for (uint32_t code : {kavjit::kCodeFileChangeLog, kavjit::kCodeRegChangeLog}) {
        const bool file = code == kavjit::kCodeFileChangeLog;
        SCOPED_TRACE(file ? "file" : "registry");
        KavJitRequestContext* log =
            Wrap(Answer(code, {FullRecord(code, 2, 7, u"\\a"), FullRecord(code, 4, 9, u"\\bc", u"\\def")}));
        ASSERT_NE(log, nullptr);
        AsService([&] {
            auto walk = file ? &KAVJIT_GetChangeContextBuffer : &KAVJIT_GetRegChangeContextBuffer;
            DWORD total = 0;
            const void* first = walk(log, nullptr, &total);
            ASSERT_NE(first, nullptr);
            const void* second = walk(log, first, nullptr);
            ASSERT_NE(second, nullptr);
            // Read after the walk moved on, and the later one first: any record's start will do.
            KavJitChangeRecord r[2];
            ASSERT_EQ(KAVJIT_ReadChangeRecord(log, second, &r[1]), ERROR_SUCCESS);
            ASSERT_EQ(KAVJIT_ReadChangeRecord(log, first, &r[0]), ERROR_SUCCESS);
            const uint32_t ids[] = {7, 9}, types[] = {2, 4};
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                const uint64_t time = 0x01D0000000000000ull + ids[i];
                EXPECT_EQ(r[i].dwType, types[i]);
                EXPECT_EQ(r[i].ftTime.dwLowDateTime, DWORD(time));
                EXPECT_EQ(r[i].ftTime.dwHighDateTime, DWORD(time >> 32));
                EXPECT_EQ(r[i].ullFileId, file ? 0x0001000000000000ull + ids[i] : 0);
                EXPECT_EQ(r[i].dwAttributes, file ? 0x20 | ids[i] : 0);
                EXPECT_EQ(r[i].dwKeyId, file ? 0 : ids[i]);
            }
            EXPECT_EQ(r[0].cbName, 6u);
            EXPECT_EQ(Text(r[0].pName, r[0].cbName), u"\\a");
            EXPECT_EQ(r[0].cbNewName, 0u);
            EXPECT_EQ(r[1].cbName, 8u);
            EXPECT_EQ(Text(r[1].pName, r[1].cbName), u"\\bc");
            EXPECT_EQ(r[1].cbNewName, 10u);
            EXPECT_EQ(Text(r[1].pNewName, r[1].cbNewName), u"\\def");
            // The names lie inside their record, in the context's answer.
            EXPECT_EQ(static_cast<const BYTE*>(r[1].pName),
                      static_cast<const BYTE*>(second) + (file ? 32 : 24));
            EXPECT_EQ(KAVJIT_ReleaseRequestContext(log, 0), ERROR_SUCCESS);
        });
    }
}

// The reader reads only what a walk could hand out: the start of a record of a change-log
// context whose records passed their check and whose answer succeeded.
TEST_F(ChangeLogTest, TheReaderRefusesAnythingButARecordOfItsContext) {
    const uint32_t file = kavjit::kCodeFileChangeLog;
    const std::vector<BYTE> sound =
        Answer(file, {FullRecord(file, 1, 1, u"\\a"), FullRecord(file, 1, 2, u"\\b")});
    std::vector<BYTE> oddName = sound, failed = sound;
    oddName[40 + 28] = 5;
    std::memcpy(&failed[20], "\x23\x00\x00\xC0", 4);  // STATUS_BUFFER_TOO_SMALL
    KavJitRequestContext* log = Wrap(sound);
    KavJitRequestContext* other = Wrap(sound);
    KavJitRequestContext* corrupted = Wrap(oddName);
    KavJitRequestContext* refused = Wrap(failed);
    KavJitRequestContext* nothing = Wrap(Answer(kavjit::kCodeNone, {}));
    ASSERT_TRUE(log && other && corrupted && refused && nothing);
    AsService([&] {
        DWORD total = 0;
        const BYTE* first = static_cast<const BYTE*>(KAVJIT_GetChangeContextBuffer(log, nullptr, &total));
        ASSERT_NE(first, nullptr);
        const BYTE* otherFirst =
            static_cast<const BYTE*>(KAVJIT_GetChangeContextBuffer(other, nullptr, &total));
        // Where the records would be in the answers the walk refuses.
        auto areaOf = [](KavJitRequestContext* c) { return reinterpret_cast<const BYTE*>(c->pAnswer) + 40; };
        struct Case {
            const char* what;
            KavJitRequestContext* context;
            const void* record;
        } const cases[] = {
            {"inside a record", log, first + 4},
            {"the end of the records", log, first + total},
            {"before the records", log, first - 40},
            {"a record of another answer", log, otherFirst},
            {"a record given to another answer's context", other, first},
            {"an answer whose records failed their check", corrupted, areaOf(corrupted)},
            {"an answer with a failure status", refused, areaOf(refused)},
            {"an answer that is no change log", nothing, areaOf(nothing)},
            {"a folder context", reinterpret_cast<KavJitRequestContext*>(m_context), first},
            {"no context", nullptr, first},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            KavJitChangeRecord r;
            std::memset(&r, 0xA5, sizeof r);
            EXPECT_EQ(KAVJIT_ReadChangeRecord(c.context, c.record, &r), DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(r.dwType, 0u);
            EXPECT_EQ(r.pName, nullptr);
        }
        EXPECT_EQ(KAVJIT_ReadChangeRecord(log, first, nullptr), DWORD(ERROR_INVALID_PARAMETER));
        for (KavJitRequestContext* c : {log, other, corrupted, refused, nothing})
            EXPECT_EQ(KAVJIT_ReleaseRequestContext(c, 0), ERROR_SUCCESS);
    });
}

TEST_F(ChangeLogTest, ACorruptedBufferYieldsNoRecord) {
    struct Case {
        const char* what;
        void (*corrupt)(std::vector<BYTE>& answer);  // the second record starts at 40 + 48
        DWORD error;
    } const cases[] = {
        {"record length 0", [](std::vector<BYTE>& a) { std::memset(&a[88], 0, 4); }, ERROR_INVALID_DATA},
        {"record length past the copied bytes", [](std::vector<BYTE>& a) { a[89] = 0x10; },
         ERROR_INVALID_DATA},
        {"copied bytes past what was returned", [](std::vector<BYTE>& a) { a[33] = 0x10; },
         ERROR_INVALID_DATA},
        {"odd name length", [](std::vector<BYTE>& a) { a[88 + 28] = 7; }, ERROR_INVALID_DATA},
        {"a failure status", [](std::vector<BYTE>& a) { std::memcpy(&a[20], "\x23\x00\x00\xC0", 4); },
         DWORD(STATUS_BUFFER_TOO_SMALL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> answer =
            Answer(kavjit::kCodeFileChangeLog, {FileRecord(u"\\ab"), FileRecord(u"\\ef")});
        ASSERT_EQ(Get32(std::vector<uint8_t>(answer.begin(), answer.end()), 88), 48u);
        c.corrupt(answer);
        KavJitRequestContext* log = Wrap(answer);
        ASSERT_NE(log, nullptr);
        AsService([&] {
            DWORD length = 0;
            SetLastError(0);
            EXPECT_EQ(KAVJIT_GetChangeContextBuffer(log, nullptr, &length), nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(KAVJIT_ReleaseRequestContext(log, 0), ERROR_SUCCESS);
        });
    }
}

}  // namespace
}  // namespace kavlib::testing
