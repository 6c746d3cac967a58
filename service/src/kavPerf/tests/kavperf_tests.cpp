// The performance counter provider through its exports, over a shared memory the test writes as
// the service does: which requests get the object, its layout and values, buffers short by any
// amount, damaged headers and records, and the installation with its counter text file.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kavPerf/PerfData.h"
#include "kavplatform.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;

namespace {

// The provider spells the first part of this path "System". Registry key names are compared
// without regard to case, so both reach the same key.
const WCHAR kPerfKey[] = TEXT("SYSTEM\\CurrentControlSet\\Services\\Varnel Kav Service\\Performance");
// The object's name takes index 23 and counter n takes 23 + 2n, so the 24 counters run from 25 to
// 71. The help texts take the even numbers between them.
constexpr DWORD kFirstCounter = 23;
constexpr DWORD kFirstHelp = 24;
// 104 + 2 * 35 = 174 bytes from one record to the next, the step the provider derives from a
// header whose name length is 35.
constexpr DWORD kRecordSize = kavperf::kRecordFixedSize + 2 * kavperf::kMaxNameLength;
// The record offset of counter n, as the counter texts order them.
constexpr DWORD kOffsets[24] = {8, 12, 48, 52, 16, 20, 24, 56, 60, 64, 68, 72,
                                76, 80, 84, 88, 92, 96, 100, 32, 36, 40, 44, 28};

// The fixture plays two roles: the service, writing records through its own view, and the
// performance library, calling the exports by name. Order matters in a test: the provider looks
// for the indexes and the section only in open, so both must exist before m_open, while record and
// header bytes may change afterwards and show in the next collect.
class KavPerfTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        Machine().MapModule(u"kavperf.dll", KAV_PERF_IMAGE);
        m_hModule = LoadLibraryW(u"kavperf.dll");
        ASSERT_NE(m_hModule, nullptr);
        m_open = reinterpret_cast<PM_OPEN_PROC>(GetProcAddress(m_hModule, "KAVPerfMon_Open"));
        m_collect = reinterpret_cast<PM_COLLECT_PROC>(GetProcAddress(m_hModule, "KAVPerfMon_Collect"));
        m_close = reinterpret_cast<PM_CLOSE_PROC>(GetProcAddress(m_hModule, "KAVPerfMon_Close"));
        // A fatal failure here skips the test body but still runs TearDown, which is why each
        // member is tested there before it is released.
        ASSERT_TRUE(m_open && m_collect && m_close);
    }
    void TearDown() override {
        // Close comes first, while the module is still loaded: it drops the provider's own view
        // and section handle, which are separate from the two released below.
        if (m_close) m_close();
        if (m_pView) UnmapViewOfFile(m_pView);
        if (m_hSection) CloseHandle(m_hSection);
        if (m_hModule) FreeLibrary(m_hModule);
        KavMachineTest::TearDown();
    }

    // Creates the key when it is missing and replaces both values otherwise. An open provider
    // keeps the indexes it has read, so new values count only from the next successful open after
    // a close.
    void WriteIndexes(DWORD first = kFirstCounter, DWORD help = kFirstHelp) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPerfKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, u"First Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&first), 4);
        RegSetValueExW(key, u"First Help", 0, REG_DWORD, reinterpret_cast<BYTE*>(&help), 4);
        RegCloseKey(key);
    }
    // The service's shared memory with `records` records in its header.
    BYTE* CreateSection(DWORD records = 4, DWORD nameLength = kavperf::kMaxNameLength) {
        // The section has the full 1740008 bytes, because open maps that much whatever the header
        // says. With a smaller one the mapping would fail and the object would come back without
        // instances. New pages are zero, so a record nobody writes has state 0 and is skipped.
        m_hSection = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kavperf::kViewSize,
                                        u"Global\\KAVPerf_FileMappingObject_");
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a pointer can't do.
        EXPECT_NE(m_hSection, nullptr);
        m_pView = static_cast<BYTE*>(MapViewOfFile(m_hSection, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        EXPECT_NE(m_pView, nullptr);
        SetHeader(records, nameLength);
        return m_pView;
    }
    // Touches the two counts only and leaves the records alone. The provider's view shows the same
    // memory, so this can also damage or repair a header after open.
    void SetHeader(DWORD records, DWORD nameLength) {
        std::memcpy(m_pView, &records, 4);
        std::memcpy(m_pView + 4, &nameLength, 4);
    }
    // The step is fixed at 174 bytes and doesn't follow the header: record 2 starts at 8 + 2 * 174
    // = 356. A header with a shorter name length would make the provider look for records
    // elsewhere.
    BYTE* Record(DWORD k) { return m_pView + kavperf::kHeaderSize + k * kRecordSize; }
    // A record as the service writes it; counter n holds base + n.
    void WriteRecord(DWORD k, WORD state, DWORD session, const std::u16string& name, DWORD base = 0) {
        BYTE* r = Record(k);
        // Clearing first gives a short name its NUL and removes a longer name left from an earlier
        // write.
        std::memset(r, 0, kRecordSize);
        std::memcpy(r, &state, 2);
        std::memcpy(r + 4, &session, 4);
        for (DWORD n = 0; n < 24; ++n) {
            // The values count from 1 like the counter numbers: with base 1000, counter 3 is 1003
            // and lies at record offset 48. They all differ within a record, so two swapped
            // offsets show up as wrong values.
            DWORD v = base + n + 1;
            std::memcpy(r + kOffsets[n], &v, 4);
        }
        // The cut at 35 characters keeps the copy inside the record. A name of exactly 35 fills
        // the field and leaves no NUL, which the damaged-record test relies on.
        std::memcpy(r + 104, name.data(), std::min<size_t>(name.size(), kavperf::kMaxNameLength) * 2);
    }
    struct Result {
        DWORD rc, bytes, objects;
        std::vector<BYTE> data;
    };
    // Calls collect as the performance library would, with a buffer of `size` bytes, and checks
    // the bounds and the cursor on every call, so the tests need only look at the content.
    Result Collect(const char16_t* value, DWORD size = 1 << 20) {
        Result r{};
        // The 64 extra bytes are the guard zone. They also keep the pointer non-null for size 0,
        // which collect would otherwise answer with success before looking at the size.
        r.data.assign(size + 64, 0xCD);
        LPVOID cursor = r.data.data();
        r.bytes = size;
        // Collect takes a mutable string, so it gets a copy and not the literal.
        std::u16string name = value;
        r.rc = m_collect(name.data(), &cursor, &r.bytes, &r.objects);
        // Nothing past the buffer the caller gave.
        for (size_t i = size; i < r.data.size(); ++i) EXPECT_EQ(r.data[i], 0xCD) << "byte " << i;
        // Holds for an empty answer too: the cursor stays where it was and the byte count is 0.
        if (r.rc == ERROR_SUCCESS) {
            EXPECT_EQ(static_cast<BYTE*>(cursor) - r.data.data(), static_cast<ptrdiff_t>(r.bytes));
        }
        return r;
    }
    // Copies the value out because an offset in the buffer need not suit T's alignment. The offset
    // isn't checked against the data, so a test has to confirm the answer's size first.
    template <class T>
    static T At(const Result& r, size_t offset) {
        T v;
        std::memcpy(&v, r.data.data() + offset, sizeof(v));
        return v;
    }

    HMODULE m_hModule = nullptr;
    PM_OPEN_PROC m_open = nullptr;
    PM_COLLECT_PROC m_collect = nullptr;
    PM_CLOSE_PROC m_close = nullptr;
    HANDLE m_hSection = nullptr;
    // The test's writable view; the provider reads the same section through a read-only view of
    // its own.
    BYTE* m_pView = nullptr;
};

struct RequestCase {
    const char16_t* value;
    bool forObject;
};

// The parameter interface is added to the existing fixture, so each value runs with a freshly set
// up module, registry and section.
class KavPerfRequestTest : public KavPerfTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(KavPerfRequestTest, OnlyGlobalOrTheWholeIndexGetsTheObject) {
    WriteIndexes();
    CreateSection();
    ASSERT_EQ(m_open(nullptr), 0u);
    Result r = Collect(GetParam().value);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.objects, GetParam().forObject ? 1u : 0u);
    // 1024 is the bare definition, 64 + 24 * 40 bytes: the four records of the new section are all
    // free and add no instance.
    EXPECT_EQ(r.bytes, GetParam().forObject ? 1024u : 0u);
}

// The numbers surround index 23: "1234" contains it, "230" begins with it and "2 3" gives it only
// if the blank is ignored. The 23-digit value stops counting as a number once it has passed 32
// bits, so it can't wrap round to a match.
INSTANTIATE_TEST_SUITE_P(Values, KavPerfRequestTest,
                         ::testing::Values(RequestCase{u"Global", true}, RequestCase{u"global", false},
                                           RequestCase{u"GLOBAL", false}, RequestCase{u"Global ", false},
                                           RequestCase{u"Costly", false}, RequestCase{u"Foreign", false},
                                           RequestCase{u"23", true}, RequestCase{u"2 23 40", true},
                                           RequestCase{u"  23", true}, RequestCase{u"1234", false},
                                           RequestCase{u"230", false}, RequestCase{u"2 3", false},
                                           RequestCase{u"x23", false}, RequestCase{u"", false},
                                           RequestCase{u"99999999999999999999023", false}));

TEST_F(KavPerfTest, ObjectCountersAndInstancesAsTheServiceWroteThem) {
    WriteIndexes();
    CreateSection();
    WriteRecord(0, kavperf::kRecordInUse, 2, u"Session 2", 1000);
    WriteRecord(1, 2, 3, u"Session 3");           // claimed, not yet named: not published
    WriteRecord(2, kavperf::kRecordInUse, 5, u"Abcdefgh", 2000);  // 9 characters with NUL: padded
    ASSERT_EQ(m_open(nullptr), 0u);
    Result r = Collect(u"Global");
    ASSERT_EQ(r.rc, 0u);
    ASSERT_EQ(r.objects, 1u);
    // Definition, name with NUL, padding, counter block. "Session 2" takes 10 characters, 20
    // bytes, and needs no padding; "Abcdefgh" takes 9, 18 bytes, and gets 2 more. Both come to
    // 144.
    const DWORD first = 24 + 20 + 100, second = 24 + 18 + 2 + 100;
    // 1024 + 144 + 144 = 1312 is already a multiple of 8, so this object has no final padding; the
    // short-buffer test covers that case.
    EXPECT_EQ(r.bytes, (1024 + first + second + 7) / 8 * 8);
    PERF_OBJECT_TYPE object = At<PERF_OBJECT_TYPE>(r, 0);
    EXPECT_EQ(object.TotalByteLength, r.bytes);
    EXPECT_EQ(object.DefinitionLength, 1024u);
    EXPECT_EQ(object.HeaderLength, 64u);
    EXPECT_EQ(object.ObjectNameTitleIndex, kFirstCounter);
    EXPECT_EQ(object.ObjectHelpTitleIndex, kFirstHelp);
    EXPECT_EQ(object.NumCounters, 24u);
    EXPECT_EQ(object.NumInstances, 2);
    EXPECT_EQ(object.DefaultCounter, -1);
    for (DWORD n = 1; n <= 24; ++n) {
        PERF_COUNTER_DEFINITION c = At<PERF_COUNTER_DEFINITION>(r, 64 + (n - 1) * 40);
        EXPECT_EQ(c.CounterNameTitleIndex, kFirstCounter + 2 * n);
        EXPECT_EQ(c.CounterHelpTitleIndex, kFirstHelp + 2 * n);
        EXPECT_EQ(c.CounterType, static_cast<DWORD>(PERF_COUNTER_RAWCOUNT));
        EXPECT_EQ(c.CounterOffset, 4 * n);
        EXPECT_EQ(c.DefaultScale, -2);
    }
    PERF_INSTANCE_DEFINITION i1 = At<PERF_INSTANCE_DEFINITION>(r, 1024);
    EXPECT_EQ(i1.ByteLength, 44u);
    EXPECT_EQ(i1.NameLength, 20u);
    EXPECT_EQ(i1.UniqueID, -1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.data.data() + 1024 + 24)), u"Session 2");
    EXPECT_EQ(At<DWORD>(r, 1024 + 44), 100u);
    for (DWORD n = 1; n <= 24; ++n) EXPECT_EQ(At<DWORD>(r, 1024 + 44 + 4 * n), 1000 + n) << "counter " << n;
    PERF_INSTANCE_DEFINITION i2 = At<PERF_INSTANCE_DEFINITION>(r, 1024 + first);
    EXPECT_EQ(i2.ByteLength, 44u);
    // The name length leaves the padding out, while ByteLength includes it: 24 + 18 + 2 = 44. A
    // reader finds the counter block through ByteLength.
    EXPECT_EQ(i2.NameLength, 18u);
    // The buffer was filled with 0xCD, so a zero here proves that the padding was written and not
    // just skipped.
    EXPECT_EQ(At<WORD>(r, 1024 + first + 24 + 18), 0u);  // the padding
    for (DWORD n = 1; n <= 24; ++n) EXPECT_EQ(At<DWORD>(r, 1024 + first + 44 + 4 * n), 2000 + n);

    // The platform's consumer reads it back whole.
    std::u16string text;
    EXPECT_EQ(kav::perf::DecodePerfData(r.data.data(), r.bytes, r.objects, text), 0u);
    EXPECT_NE(text.find(u"Instance \"Abcdefgh\""), std::u16string::npos);
}

// A buffer one byte short or any amount short, the final padding included, gets 234 and nothing.
TEST_F(KavPerfTest, BufferShortByAnyAmountGetsMoreData) {
    WriteIndexes();
    CreateSection();
    WriteRecord(0, kavperf::kRecordInUse, 12, u"Session 12");  // 11 with NUL: 2 bytes of padding
    ASSERT_EQ(m_open(nullptr), 0u);
    const DWORD total = Collect(u"Global").bytes;
    ASSERT_EQ(total, 1024u + 48 + 100 + 4);  // 4 bytes round the object up to a multiple of 8
    // The sizes pass through each of the writer's three refusals: below 1024 the definition
    // doesn't fit, from 1024 to 1171 the 148-byte instance doesn't, and from 1172 to 1175 only the
    // final padding is missing.
    for (DWORD size = 0; size < total; ++size) {
        Result r = Collect(u"Global", size);
        ASSERT_EQ(r.rc, static_cast<DWORD>(ERROR_MORE_DATA)) << "buffer of " << size;
        ASSERT_EQ(r.bytes, 0u);
        ASSERT_EQ(r.objects, 0u);
    }
    EXPECT_EQ(Collect(u"Global", total).rc, 0u);
}

struct DamageCase {
    const char* name;
    DWORD records, nameLength;
};

class KavPerfHeaderTest : public KavPerfTest, public ::testing::WithParamInterface<DamageCase> {};

// A header beyond what the service writes: open refuses, and a header damaged after open gets
// nothing from collect.
TEST_P(KavPerfHeaderTest, DamagedHeaderPublishesNothing) {
    WriteIndexes();
    CreateSection();
    WriteRecord(0, kavperf::kRecordInUse, 2, u"Session 2");
    SetHeader(GetParam().records, GetParam().nameLength);
    // A refused open also unmaps the section and leaves the provider closed, so the collect below
    // answers success with no object.
    EXPECT_EQ(m_open(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Result r = Collect(u"Global");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.objects, 0u);

    SetHeader(4, kavperf::kMaxNameLength);
    // The retry works because the refused open didn't mark the provider open; otherwise this call
    // would return at once without mapping anything.
    ASSERT_EQ(m_open(nullptr), 0u);
    EXPECT_EQ(Collect(u"Global").objects, 1u);
    SetHeader(GetParam().records, GetParam().nameLength);
    // The provider is open now, so the refusal comes from the writer, which reads the header again
    // on each collect. Collect turns that error into success with nothing in it.
    r = Collect(u"Global");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.objects, 0u);
    EXPECT_EQ(r.bytes, 0u);
}

// The first two cases exceed one limit by one and keep the other count valid, so each check is
// shown to work without the other.
INSTANTIATE_TEST_SUITE_P(Cases, KavPerfHeaderTest,
                         ::testing::Values(DamageCase{"TooManyRecords", 10001, 35},
                                           DamageCase{"NameTooLong", 4, 36},
                                           DamageCase{"Both", 0xFFFFFFFF, 0xFFFFFFFF}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(KavPerfTest, DamagedRecordsAreSkippedOthersPublished) {
    WriteIndexes();
    // The header must count all six: the record at index 5 is the proof that the pass goes on
    // after the damaged ones.
    CreateSection(6);
    WriteRecord(0, kavperf::kRecordInUse, 1, u"");                                       // empty name
    WriteRecord(1, kavperf::kRecordInUse, 2, std::u16string(35, u'x'));                  // no NUL in the field
    WriteRecord(2, kavperf::kRecordInUse, 3, std::u16string(34, u'y'));                  // longest kept
    WriteRecord(3, 0, 4, u"Session 4");                                                   // free
    WriteRecord(4, 7, 5, u"Session 5");                                                   // unknown state
    WriteRecord(5, kavperf::kRecordInUse, 6, u"Session 6");
    ASSERT_EQ(m_open(nullptr), 0u);
    Result r = Collect(u"Global");
    ASSERT_EQ(r.objects, 1u);
    std::u16string text;
    ASSERT_EQ(kav::perf::DecodePerfData(r.data.data(), r.bytes, r.objects, text), 0u);
    // Records 2 and 5 remain. The 34 characters of record 2 and their NUL fill the 35-character
    // field exactly.
    EXPECT_NE(text.find(u"2 instances"), std::u16string::npos) << kav::testing::Narrow(text);
    EXPECT_NE(text.find(u"Instance \"" + std::u16string(34, u'y') + u"\""), std::u16string::npos);
    EXPECT_NE(text.find(u"Instance \"Session 6\""), std::u16string::npos);
}

TEST_F(KavPerfTest, ClosedOrWithoutIndexesAnswersNothing) {
    CreateSection();
    WriteRecord(0, kavperf::kRecordInUse, 2, u"Session 2");
    EXPECT_EQ(Collect(u"Global").objects, 0u);  // before any open
    EXPECT_EQ(m_open(nullptr), 0u);              // no indexes: stays closed
    EXPECT_EQ(Collect(u"Global").objects, 0u);
    WriteIndexes();
    // The earlier open returned success but left the provider closed, so this one reads the
    // registry again and maps the section.
    EXPECT_EQ(m_open(nullptr), 0u);
    EXPECT_EQ(Collect(u"Global").objects, 1u);
    EXPECT_EQ(m_close(), 0u);
    Result r = Collect(u"Global");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.objects, 0u);
    EXPECT_EQ(r.bytes, 0u);
}

// Open finds no section and still succeeds, and the writer then gets a null view. A section
// created later would go unnoticed until the provider is closed and opened again.
TEST_F(KavPerfTest, NoSharedMemoryPublishesTheObjectWithoutInstances) {
    WriteIndexes();
    ASSERT_EQ(m_open(nullptr), 0u);
    Result r = Collect(u"Global");
    EXPECT_EQ(r.objects, 1u);
    EXPECT_EQ(r.bytes, 1024u);
    EXPECT_EQ(At<PERF_OBJECT_TYPE>(r, 0).NumInstances, 0);
}

// Installation from a folder with and without the counter text file.
class KavPerfInstallTest : public KavPerfTest {
protected:
    typedef DWORD (*InstallProc)(LPCWSTR);
    typedef DWORD (*UninstallProc)();
    // Puts the text file under the name that install builds from the folder. Overwriting lets the
    // same folder be prepared more than once.
    void PlaceTextFile(const std::string& folder) {
        std::filesystem::create_directories(HostPath(Wide(folder)));
        std::filesystem::copy_file(KAV_PERF_INI, HostPath(Wide(folder + "\\kavperf.ini")),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    static std::u16string Wide(const std::string& s) { return kav::testing::Wide(s); }
    // The type flag makes a value that isn't a DWORD come back as an error, not as a number.
    DWORD ReadDword(const char16_t* name, DWORD* value) {
        DWORD cb = 4;
        return static_cast<DWORD>(RegGetValueW(HKEY_LOCAL_MACHINE, kPerfKey, name, RRF_RT_REG_DWORD, nullptr,
                                               value, &cb));
    }
};

TEST_F(KavPerfInstallTest, InstallLoadsTheTextsAndUninstallRemovesBoth) {
    auto install = reinterpret_cast<InstallProc>(GetProcAddress(m_hModule, "KAVPerfMon_Install"));
    auto uninstall = reinterpret_cast<UninstallProc>(GetProcAddress(m_hModule, "KAVPerfMon_Uninstall"));
    ASSERT_TRUE(install && uninstall);
    PlaceTextFile("C:\\Program Files\\Varnel\\KavService");
    ASSERT_EQ(install(u"C:\\Program Files\\Varnel\\KavService"), 0u);
    DWORD first = 0, help = 0, last = 0;
    ASSERT_EQ(ReadDword(u"First Counter", &first), 0u);
    ASSERT_EQ(ReadDword(u"First Help", &help), 0u);
    ASSERT_EQ(ReadDword(u"Last Counter", &last), 0u);
    // Install first writes 0 to both indexes, so a value above 0 shows that loading the texts
    // replaced it.
    EXPECT_GT(first, 0u);
    EXPECT_EQ(first % 2, 0u);
    EXPECT_EQ(help, first + 1);
    // Each text pair takes two indexes, so the name of counter 24 lies 2 * 24 = 48 after the
    // object's.
    EXPECT_EQ(last, first + 48);  // the object and 24 counters
    WCHAR library[MAX_PATH];
    DWORD cb = sizeof(library);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kPerfKey, u"Library", RRF_RT_REG_SZ, nullptr, library, &cb), 0);
    EXPECT_EQ(std::u16string(library), u"C:\\Program Files\\Varnel\\KavService\\kavperf.dll");

    // The consumer names the object and the counters from the texts.
    CreateSection();
    // With base 0 each counter holds its own number, so the value 24 expected below must come from
    // counter 24, at record offset 28.
    WriteRecord(0, kavperf::kRecordInUse, 2, u"Session 2");
    std::u16string text;
    ASSERT_EQ(kav::perf::ConsumeProvider(u"Varnel Kav Service", text), 0u);
    EXPECT_NE(text.find(u"Object \"Kav Profile Sessions\""), std::u16string::npos) << kav::testing::Narrow(text);
    EXPECT_NE(text.find(u"New profile set-up at logon (ms) = 24"), std::u16string::npos);

    EXPECT_EQ(uninstall(), 0u);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPerfKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // Uninstall returns the result of deleting the key, so a second call reports that the key is
    // gone.
    EXPECT_EQ(uninstall(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The texts went with it: a later install gets the same indexes again.
    ASSERT_EQ(install(u"C:\\Program Files\\Varnel\\KavService"), 0u);
    DWORD again = 0;
    ASSERT_EQ(ReadDword(u"First Counter", &again), 0u);
    EXPECT_EQ(again, first);
}

TEST_F(KavPerfInstallTest, MissingTextFileLeavesNoRegistration) {
    auto install = reinterpret_cast<InstallProc>(GetProcAddress(m_hModule, "KAVPerfMon_Install"));
    ASSERT_NE(install, nullptr);
    // The folder exists and is empty, so the text file is the only thing install can miss.
    std::filesystem::create_directories(HostPath(u"C:\\Empty"));
    // The registration has been written by the time the load fails. Install removes it again but
    // returns the load's error, not the result of the removal.
    EXPECT_EQ(install(u"C:\\Empty"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPerfKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
