// Change logs as the service takes them: answers of the request query walked record by record,
// many small records and records longer than the query's buffer fetched whole, and buffers whose
// records do not hold together refused before any record is handed out.
#include <cstring>
#include <set>

#include "stub_fixture.h"

namespace kavlib::testing {
namespace {

using kavjit::testing::Get32;

struct Walked {
    std::vector<std::u16string> names;
    DWORD endError = ~0u;
};

// Every record of a file change log, by the walk the service does.
Walked WalkFileLog(KavJitRequestContext* log) {
    Walked w;
    DWORD total = 0;
    const void* record = KAVJIT_GetChangeContextBuffer(log, nullptr, &total);
    DWORD seen = 0;
    while (record && seen < total) {
        kavjit::FileChangeRecord fields;
        std::memcpy(&fields, record, sizeof fields);
        const auto* name =
            reinterpret_cast<const char16_t*>(static_cast<const BYTE*>(record) + sizeof fields);
        w.names.emplace_back(name, fields.nameBytes / 2 - 1);
        seen += fields.recordLength;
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
