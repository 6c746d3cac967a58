// Performance library: counter texts loaded from a provider's INI file and given back, and a test
// provider's counters decoded and printed; hostile collect data is refused without a crash.
#include <cstring>

#include "files/files.h"
#include "perf/perf.h"
#include "registry/registry.h"
#include "testing/machinetest.h"

using namespace kav;
using kav::testing::KavMachineTest;

namespace {

class PerfTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        Machine().MapModule(u"kavtestperf.dll", KAV_TESTPERF_PATH);
        ASSERT_WIN32_OK(CreateDirectoryW(TEXT("C:\\perf"), nullptr) ||
                        GetLastError() == ERROR_ALREADY_EXISTS);
        RegisterProvider(u"TestPerf");
        WriteText(
            u"C:\\perf\\testperf.ini",
            "[info]\r\ndrivername=TestPerf\r\nsymbolfile=testperfsym.h\r\n[languages]\r\n009=English\r\n"
            "[text]\r\nOBJ_009_NAME=Test Profiles\r\nOBJ_009_HELP=Profiles served\r\n"
            "LOGON_009_NAME=Logon time (ms)\r\nLOGON_009_HELP=Last logon\r\n"
            "FILES_009_NAME=Files copied\r\nFILES_009_HELP=Files copied at logon\r\n");
        WriteText(u"C:\\perf\\testperfsym.h", "#define OBJ 0\n#define LOGON 2\n#define FILES 4\n");
    }

    void RegisterProvider(const std::u16string& service) {
        HKEY key = nullptr;
        std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service + u"\\Performance";
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        for (auto [name, value] :
             {std::pair{u"Library", u"kavtestperf.dll"}, std::pair{u"Open", u"TestPerf_Open"},
              std::pair{u"Collect", u"TestPerf_Collect"}, std::pair{u"Close", u"TestPerf_Close"}})
            RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * 2));
        RegCloseKey(key);
    }

    void WriteText(const std::u16string& path, const std::string& text) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_WIN32_OK(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        CloseHandle(h);
    }

    DWORD PerfValue(const std::u16string& service, const WCHAR* name) {
        DWORD v = 0, size = sizeof(v);
        std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service + u"\\Performance";
        if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &size) !=
            ERROR_SUCCESS)
            return 0;
        return v;
    }
};

TEST_F(PerfTest, LoadAssignsIndicesAndProviderCountersArePrinted) {
    WCHAR load[] = TEXT("UNUSEDTXT C:\\perf\\testperf.ini");
    ASSERT_EQ(LoadPerfCounterTextStringsW(load, FALSE), ERROR_SUCCESS);
    DWORD first = PerfValue(u"TestPerf", TEXT("First Counter"));
    EXPECT_GT(first, 0u);
    EXPECT_EQ(PerfValue(u"TestPerf", TEXT("First Help")), first + 1);
    EXPECT_EQ(PerfValue(u"TestPerf", TEXT("Last Counter")), first + 4);
    EXPECT_EQ(PerfValue(u"TestPerf", TEXT("Last Help")), first + 5);

    std::u16string text;
    ASSERT_EQ(perf::ConsumeProvider(u"TestPerf", text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Object \"Test Profiles\" (index " + kav::testing::Wide(std::to_string(first)) +
                        u"): 2 counters, 2 instances\n"
                        u"  Instance \"alice\"\n    Logon time (ms) = 1200\n    Files copied = 3\n"
                        u"  Instance \"bob\"\n    Logon time (ms) = 450\n    Files copied = 7\n");

    // A second provider gets the next block; loading the first again keeps the texts consistent.
    RegisterProvider(u"Other");
    WriteText(u"C:\\perf\\other.ini",
              "[info]\ndrivername=Other\n[text]\nX_009_NAME=Other object\nX_009_HELP=h\n");
    WCHAR loadOther[] = TEXT("lodctr \"C:\\perf\\other.ini\"");
    ASSERT_EQ(LoadPerfCounterTextStringsW(loadOther, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(PerfValue(u"Other", TEXT("First Counter")), first + 6);

    WCHAR unload[] = TEXT("UNUSEDTXT \"TestPerf\"");
    ASSERT_EQ(UnloadPerfCounterTextStringsW(unload, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(PerfValue(u"TestPerf", TEXT("First Counter")), 0u);
    text.clear();
    ASSERT_EQ(perf::ConsumeProvider(u"TestPerf", text), ERROR_SUCCESS);
    EXPECT_EQ(text.find(u"Object \"Test Profiles\""), std::u16string::npos);  // names are gone with the texts

    WCHAR missing[] = TEXT("UNUSEDTXT C:\\perf\\missing.ini");
    EXPECT_EQ(LoadPerfCounterTextStringsW(missing, FALSE), ERROR_FILE_NOT_FOUND);
    WCHAR noArgs[] = TEXT("UNUSEDTXT");
    EXPECT_EQ(LoadPerfCounterTextStringsW(noArgs, FALSE), ERROR_INVALID_PARAMETER);
    WCHAR unknown[] = TEXT("UNUSEDTXT NoSuchService");
    EXPECT_EQ(UnloadPerfCounterTextStringsW(unknown, FALSE), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(perf::ConsumeProvider(u"NoSuchService", text), ERROR_FILE_NOT_FOUND);
}

TEST_F(PerfTest, HostileCollectDataIsRefused) {
    // A well-formed object with one counter and one instance, then corrupted field by field.
    std::vector<BYTE> good(64 + 40 + 32 + 8);
    PERF_OBJECT_TYPE obj{};
    obj.TotalByteLength = static_cast<DWORD>(good.size());
    obj.DefinitionLength = 104;
    obj.HeaderLength = 64;
    obj.NumCounters = 1;
    obj.NumInstances = 1;
    PERF_COUNTER_DEFINITION cd{};
    cd.ByteLength = 40;
    cd.CounterType = PERF_COUNTER_RAWCOUNT;
    cd.CounterSize = 4;
    cd.CounterOffset = 4;
    PERF_INSTANCE_DEFINITION inst{};
    inst.ByteLength = 32;
    inst.NameOffset = 24;
    inst.NameLength = 4;
    std::memcpy(good.data(), &obj, sizeof(obj));
    std::memcpy(good.data() + 64, &cd, sizeof(cd));
    std::memcpy(good.data() + 104, &inst, sizeof(inst));
    std::memcpy(good.data() + 128, u"a", 4);
    DWORD block[2] = {8, 5};
    std::memcpy(good.data() + 136, block, sizeof(block));
    std::u16string text;
    ASSERT_EQ(perf::DecodePerfData(good.data(), static_cast<DWORD>(good.size()), 1, text), ERROR_SUCCESS);
    EXPECT_NE(text.find(u"Instance \"a\""), std::u16string::npos);

    struct Corruption {
        size_t offset;
        DWORD value;
    };
    const Corruption cases[] = {
        {0, 0xFFFF},       // object longer than the data
        {4, 8},            // definitions shorter than the header
        {8, 4},            // header too short
        {32, 100000},      // counter count over the cap
        {40, 0x7FFFFFFF},  // instance count over the cap
        {64, 0},           // counter definition of length 0
        {64 + 36, 64},     // counter offset outside its block
        {104, 2},          // instance definition too short
        {104 + 16, 30},    // name offset past the definition
        {104 + 20, 20},    // name longer than the definition
        {136, 200},        // counter block longer than the object
        {136, 2},          // counter block shorter than its length field
    };
    for (const auto& c : cases) {
        std::vector<BYTE> bad = good;
        std::memcpy(bad.data() + c.offset, &c.value, sizeof(c.value));
        text.clear();
        EXPECT_EQ(perf::DecodePerfData(bad.data(), static_cast<DWORD>(bad.size()), 1, text),
                  ERROR_INVALID_DATA)
            << "offset " << c.offset;
    }
    EXPECT_EQ(perf::DecodePerfData(good.data(), 40, 1, text), ERROR_INVALID_DATA);
    EXPECT_EQ(perf::DecodePerfData(good.data(), static_cast<DWORD>(good.size()), 2, text),
              ERROR_INVALID_DATA);
}

}  // namespace
