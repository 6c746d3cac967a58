// Machine facts from the configuration: version checks, names, environment, command lines.
#include <fstream>

#include "testing/machinetest.h"

using kav::testing::KavMachineTest;

namespace {

class ServerMachineTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override { return ""; }
    void SetUp() override {
        KavMachineTest::SetUp();
        // Reconfigure the running machine as Windows Server 2008 R2 SP1, domain joined.
        auto& c = Machine().Config();
        c.Set("machine", "OsMajor", "6");
        c.Set("machine", "OsMinor", "1");
        c.Set("machine", "OsBuild", "7601");
        c.Set("machine", "ServicePackMajor", "1");
        c.Set("machine", "ProductType", "3");
        c.Set("machine", "SuiteMask", "0x110");
        c.Set("machine", "ComputerName", "ts-host01");
        c.Set("machine", "DnsDomain", "corp.example.test");
    }
};

TEST_F(ServerMachineTest, VersionFactsComeFromTheConfiguration) {
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    ASSERT_WIN32_OK(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.dwBuildNumber, 7601u);
    EXPECT_EQ(v.wProductType, VER_NT_SERVER);
    EXPECT_EQ(v.wServicePackMajor, 1);
    EXPECT_EQ(std::u16string(v.szCSDVersion), u"Service Pack 1");
    OSVERSIONINFOW small{};
    small.dwOSVersionInfoSize = 12;
    EXPECT_WIN32_FAIL(GetVersionExW(&small), ERROR_INSUFFICIENT_BUFFER);
}

struct VersionCase {
    DWORD major, minor;
    WORD sp;
    BYTE cond;
    bool expected;
};

class VerifyVersionTest : public ServerMachineTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VerifyVersionTest, ComparesMajorMinorAndServicePackAsOneVersion) {
    const auto& c = GetParam();
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = c.major;
    want.dwMinorVersion = c.minor;
    want.wServicePackMajor = c.sp;
    ULONGLONG mask = 0;
    VER_SET_CONDITION(mask, VER_MAJORVERSION, c.cond);
    VER_SET_CONDITION(mask, VER_MINORVERSION, c.cond);
    VER_SET_CONDITION(mask, VER_SERVICEPACKMAJOR, c.cond);
    SetLastError(0);
    BOOL ok = VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
    EXPECT_EQ(ok != FALSE, c.expected);
    if (!ok) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyVersionTest,
                         ::testing::Values(VersionCase{6, 0, 0, VER_GREATER_EQUAL, true},
                                           VersionCase{6, 1, 1, VER_GREATER_EQUAL, true},
                                           VersionCase{6, 1, 2, VER_GREATER_EQUAL, false},
                                           VersionCase{6, 2, 0, VER_GREATER_EQUAL, false},
                                           VersionCase{5, 9, 9, VER_GREATER, true},
                                           VersionCase{6, 1, 1, VER_GREATER, false},
                                           VersionCase{6, 1, 1, VER_EQUAL, true},
                                           VersionCase{10, 0, 0, VER_LESS, true}));

TEST_F(ServerMachineTest, ProductTypeAndSuiteChecks) {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.wProductType = VER_NT_WORKSTATION;
    ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    EXPECT_WIN32_FAIL(VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, mask), ERROR_OLD_WIN_VERSION);
    want.wSuiteMask = VER_SUITE_TERMINAL;
    mask = VerSetConditionMask(0, VER_SUITENAME, VER_AND);
    EXPECT_WIN32_OK(VerifyVersionInfoW(&want, VER_SUITENAME, mask));
}

TEST_F(ServerMachineTest, ComputerNamesFollowWindowsForms) {
    WCHAR buf[64];
    DWORD n = 64;
    ASSERT_WIN32_OK(GetComputerNameW(buf, &n));
    EXPECT_EQ(std::u16string(buf, n), u"TS-HOST01");
    n = 64;
    ASSERT_WIN32_OK(GetComputerNameExW(ComputerNameDnsFullyQualified, buf, &n));
    EXPECT_EQ(std::u16string(buf), u"ts-host01.corp.example.test");
    n = 3;
    EXPECT_WIN32_FAIL(GetComputerNameExW(ComputerNameDnsDomain, buf, &n), ERROR_MORE_DATA);
    EXPECT_EQ(n, 18u);
}

TEST_F(KavMachineTest, EnvironmentExpansionKeepsUnknownNames) {
    ASSERT_WIN32_OK(SetEnvironmentVariableW(u"KAVHOME", u"C:\\Kav"));
    WCHAR buf[128];
    DWORD n = ExpandEnvironmentStringsW(u"%kavhome%\\%NOPE%\\%SystemRoot%", buf, 128);
    EXPECT_EQ(std::u16string(buf), u"C:\\Kav\\%NOPE%\\C:\\Windows");
    EXPECT_EQ(n, std::u16string(buf).size() + 1);
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%KAVHOME%", buf, 3), 7u);  // too small: size only
    EXPECT_EQ(GetEnvironmentVariableW(u"KavHome", buf, 3), 7u);
    EXPECT_EQ(GetEnvironmentVariableW(u"KavHome", buf, 128), 6u);
    EXPECT_WIN32_FAIL(GetEnvironmentVariableW(u"Missing", buf, 128), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(KavMachineTest, CommandLineSplitsLikeTheRuntime) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(u"KavService.exe -install \"-user:CORP\\svc acct\" a\\\\\"b c\" d\\\"e", &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 5);
    EXPECT_EQ(std::u16string(argv[2]), u"-user:CORP\\svc acct");
    EXPECT_EQ(std::u16string(argv[3]), u"a\\b c");
    EXPECT_EQ(std::u16string(argv[4]), u"d\"e");
    LocalFree(argv);
}

TEST_F(KavMachineTest, VersionResourceAndStringsComeFromTheModuleDescriptor) {
    std::string host = HostPath(u"C:\\Program Files\\Kav\\kavres.dll");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "KAVMODULE 1\n[Version]\nFileVersion=5.4.3.2\nCompanyName=Example\n"
                           "[Strings]\n101=Hello resource\n";
    DWORD size = GetFileVersionInfoSizeW(u"C:\\Program Files\\Kav\\kavres.dll", nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_WIN32_OK(GetFileVersionInfoW(u"C:\\Program Files\\Kav\\kavres.dll", 0, size, block.data()));
    VS_FIXEDFILEINFO* ffi = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&ffi), &len));
    EXPECT_EQ(ffi->dwFileVersionMS, 0x00050004u);
    EXPECT_EQ(ffi->dwFileVersionLS, 0x00030002u);
    WCHAR* company = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\CompanyName",
                               reinterpret_cast<LPVOID*>(&company), &len));
    EXPECT_EQ(std::u16string(company), u"Example");

    HMODULE res = LoadLibraryExW(u"C:\\Program Files\\Kav\\kavres.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(res, nullptr);
    WCHAR text[6];
    EXPECT_EQ(LoadStringW(res, 101, text, 6), 5);
    EXPECT_EQ(std::u16string(text), u"Hello");
    EXPECT_EQ(LoadStringW(res, 999, text, 6), 0);
    EXPECT_EQ(GetProcAddress(res, "Anything"), nullptr);
    EXPECT_WIN32_OK(FreeLibrary(res));
    EXPECT_WIN32_FAIL(LoadLibraryW(u"C:\\nowhere\\missing.dll"), ERROR_MOD_NOT_FOUND);
}

}  // namespace

namespace {

// What boot refuses in machine.ini (Problem names it) and what it takes.
TEST(MachineConfigTest, ProblemNamesTheBadLineOrValue) {
    const struct {
        const char* text;
        const char* problem;  // "" when the text configures a machine
    } rows[] = {
        {"[machine]\nComputerName=PC1\n", ""},
        {"; comment\n# comment\n[machine]\nOsMinor=0x0\nTimeZoneBias=-60\nClock=virtual\n\n[drives]\nD=d\n", ""},
        {"[machine]\nVirtualStart=134121888000000000\n", ""},
        {"", "no [machine] section"},
        {"[drives]\nD=d\n", "no [machine] section"},
        {"[machine]\ngarbage\n", "line 2"},
        {"[machine]\n=value\n", "line 2"},
        {"[machine]\nComputerName=PC\0" "1\n", "binary"},
        {"[machine]\nOsMinor=-1\n", "OsMinor"},
        {"[machine]\nOsMajor=0\n", "OsMajor"},
        {"[machine]\nProductType=7\n", "ProductType"},
        {"[machine]\nProductType=\n", "ProductType"},
        {"[machine]\nSuiteMask=0x10000\n", "SuiteMask"},
        {"[machine]\nOsBuild=19045abc\n", "OsBuild"},
        {"[machine]\nOsBuild=99999999999999999999999\n", "OsBuild"},
        {"[machine]\nTimeZoneBias=-900\n", "TimeZoneBias"},
        {"[machine]\nVirtualStart=abc\n", "VirtualStart"},
        {"[machine]\nVirtualStart=-5\n", "VirtualStart"},
        {"[machine]\nClock=Virtual\n", "Clock"},
        {"[machine]\nClockOffsetMinutes=-527040\n", ""},
        {"[machine]\nClockOffsetMinutes=527041\n", "ClockOffsetMinutes"},
        {"[machine]\nClockOffsetMinutes=+90\n", "ClockOffsetMinutes"},
        {"[machine]\nComputerName=\n", "ComputerName"},
        {"[machine]\n[registry]\nLazyFlushMs=0\n", "LazyFlushMs"},
        {"[machine]\n[files]\nShortNames=yes\n", "ShortNames"},
    };
    for (const auto& row : rows) {
        // The embedded NUL row keeps its bytes: the length comes from the literal, not strlen.
        std::string text = row.text;
        if (std::string(row.problem) == "binary") text = std::string("[machine]\nComputerName=PC\0" "1\n", 28);
        SCOPED_TRACE(text);
        kav::core::CMachineConfig config;
        config.Parse(text);
        std::string problem = config.Problem();
        if (*row.problem == 0)
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
    }
}

}  // namespace
