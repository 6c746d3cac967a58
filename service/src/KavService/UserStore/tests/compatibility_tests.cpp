// KvCompatibility.ini as machines of different versions leave it: the version findings (only
// logged), the features that make a profile unusable here, the keys this version adds or drops,
// and files it cannot read, which it must leave exactly as they are.
#include "store_fixture.h"

#include "Common/SystemQueries.h"
#include "core/faultplan.h"
#include "UserStore/KvCompatibility.h"

namespace {

const CString kIni = kAliceStore + TEXT("\\KvCompatibility.ini");
constexpr ULONGLONG kHiveTime = 133000000001230000ULL;

FILETIME HiveTime() {
    return FILETIME{static_cast<DWORD>(kHiveTime), static_cast<DWORD>(kHiveTime >> 32)};
}

// The hive time as the file records it.
std::string Stamp() {
    SYSTEMTIME st{};
    FILETIME ft = HiveTime();
    FileTimeToSystemTime(&ft, &st);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return buf;
}

class CompatibilityTest : public UserStoreTest {
protected:
    void SetUp() override {
        UserStoreTest::SetUp();
        KavConfig::GetInstance().SetLoggingEnabled(1);
        KavConfig::GetInstance().SetLogLevelWarnings(1);  // the version findings' class
    }
    void WriteIni(const std::string& text) { WriteHostFile(HostStore() / "KvCompatibility.ini", text); }
    std::string IniText() { return ReadHostFile(HostStore() / "KvCompatibility.ini"); }
    static std::u16string Value(LPCWSTR pszSection, LPCWSTR pszKey) {
        WCHAR buf[128];
        GetPrivateProfileStringW(pszSection, pszKey, TEXT("<missing>"), buf, 128, kIni);
        return buf;
    }
    static std::u16string ThisMachine() { return KavConfig::GetInstance().GetComputerName().GetString(); }
};

struct CheckCase {
    const char* name;
    std::string ini;  // "%T" stands for the hive's stamp, "%t" for it without milliseconds
    BOOL compatible;
    const char16_t* olderServer;  // named by the older-version line, nullptr: no such line
    const char16_t* newerServer;
};

class CheckTest : public CompatibilityTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTest, FindsVersionsAndFeatures) {
    const CheckCase& c = GetParam();
    std::string ini = c.ini;
    for (size_t at; (at = ini.find("%t")) != std::string::npos;) ini.replace(at, 2, Stamp().substr(0, 19));
    for (size_t at; (at = ini.find("%T")) != std::string::npos;) ini.replace(at, 2, Stamp());
    if (!ini.empty()) WriteIni(ini);
    EXPECT_EQ(CheckKvCompatibility(kAliceStore, HiveTime(), TRUE), c.compatible);

    auto lines = [](const char16_t* pszServer, bool bOlder) {
        std::u16string s = bOlder ? u"An older version of Kavelin is running on server '"
                                  : u"A newer version of Kavelin was detected running on server '";
        return LogLinesWith((s + pszServer + u"'").c_str());
    };
    EXPECT_EQ(LogLinesWith(u"An older version of Kavelin"), c.olderServer ? 1 : 0);
    if (c.olderServer) {
        EXPECT_EQ(lines(c.olderServer, true), 1);
    }
    EXPECT_EQ(LogLinesWith(u"A newer version of Kavelin"), c.newerServer ? 1 : 0);
    if (c.newerServer) {
        EXPECT_EQ(lines(c.newerServer, false), 1);
    }

    // Whatever was found, this version's base feature is recorded and the old streaming mark goes.
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("BaseFeatures")), u"");
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("ProfileStreaming")), u"<missing>");
    EXPECT_EQ(LogLinesWith(u"has been used with this profile"), c.compatible ? 0 : 1);
    EXPECT_EQ(Value(TEXT("IncompatibleServers"), TEXT("LastIncompatibleServerName")),
              c.compatible ? u"<missing>" : ThisMachine());
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckTest,
    ::testing::Values(
        CheckCase{"NoFile", "", TRUE, nullptr, nullptr},
        CheckCase{"WrittenByThisVersion", "[VersionUpdateTimeStamps]\r\n7.17=%T\r\n", TRUE, nullptr, nullptr},
        CheckCase{"WrittenByAnOlderVersion",
                  "[VersionUpdateTimeStamps]\r\n6.3=%T\r\n7.17=2020-01-01 00:00:00.000\r\n"
                  "[LastUpdateServerName]\r\n6.3=OLDPC\r\n7.17=PC9\r\n",
                  TRUE, u"OLDPC", nullptr},
        CheckCase{"NewerVersionAndNoMatch",
                  "[VersionUpdateTimeStamps]\r\n7.17=2020-01-01 00:00:00.000\r\n8.0=2021-01-01 00:00:00.000\r\n"
                  "[LastUpdateServerName]\r\n7.17=PC9\r\n8.0=NEWPC\r\n",
                  TRUE, u"<Unknown>", u"NEWPC"},
        CheckCase{"OnlyOlderVersionsNoMatch",
                  "[VersionUpdateTimeStamps]\r\n6.3=2020-01-01 00:00:00.000\r\n[LastUpdateServerName]\r\n6.3=OLDPC\r\n",
                  TRUE, nullptr, nullptr},
        CheckCase{"StampInAnotherFormatNeverMatches",
                  "[VersionUpdateTimeStamps]\r\n6.3=%t\r\n7.17=2020-1-1 0:00:00\r\n[LastUpdateServerName]\r\n"
                  "6.3=OLDPC\r\n",
                  TRUE, u"<Unknown>", nullptr},
        CheckCase{"VersionKeysThatAreNoNumbersSkipped",
                  "[VersionUpdateTimeStamps]\r\nabc=%T\r\n0.9=%T\r\n7.17=%T\r\n", TRUE, nullptr, nullptr},
        CheckCase{"OldStreamingMarkAccepted", "[FeaturesUsed]\r\nProfileStreaming=\r\npendingareaused=\r\n", TRUE,
                  nullptr, nullptr},
        CheckCase{"UnknownFeatureRefused", "[FeaturesUsed]\r\nBaseFeatures=\r\nProfileStreaming=\r\nFeature9=\r\n",
                  FALSE, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A store without a hive is not checked and gets no file.
TEST_F(CompatibilityTest, StoreWithoutHiveIsNotChecked) {
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    EXPECT_TRUE(store->CheckCompatibility(TRUE));
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "KvCompatibility.ini"));
}

// PC2, running a later version, writes the hive and a feature of its own into a UTF-16 file;
// PC1 (this version) refuses the profile, names the newer writer, and keeps every key PC2 wrote.
TEST_F(CompatibilityTest, FeatureOfALaterVersionMakesTheProfileIncompatible) {
    auto pc2 = BootPC2();
    On(*pc2, [&] {
        CreateUnicodeIniFile(kIni);
        FILETIME ft = HiveTime();
        SYSTEMTIME st{};
        FileTimeToSystemTime(&ft, &st);
        CString sStamp = Formatted(TEXT("%04d-%02d-%02d %02d:%02d:%02d.%03d"), st.wYear, st.wMonth, st.wDay,
                                   st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
        WriteINIValue(kIni, TEXT("VersionUpdateTimeStamps"), TEXT("8.2"), sStamp, TRUE);
        WriteINIValue(kIni, TEXT("LastUpdateServerName"), TEXT("8.2"), TEXT("PC2"), TRUE);
        WriteINIValue(kIni, TEXT("FeaturesUsed"), TEXT("BaseFeatures"), CString(), TRUE);
        WriteINIValue(kIni, TEXT("FeaturesUsed"), TEXT("SharedCache"), CString(), TRUE);
        return DWORD{0};
    });
    ASSERT_EQ(IniText().substr(0, 2), "\xFF\xFE");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
    WriteHostFile(HostStore() / "KAV_Profile" / "NTUSER.DAT", "hive");
    FILETIME ft = HiveTime();
    HANDLE h = CreateFileW(kAliceStore + TEXT("\\KAV_Profile\\NTUSER.DAT"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);

    EXPECT_FALSE(store->CheckCompatibility(TRUE));
    EXPECT_EQ(LogLinesWith(u"An unrecognised or disabled feature, SharedCache, has been used with this profile"), 1);
    EXPECT_EQ(LogLinesWith(u"A newer version of Kavelin was detected running on server 'PC2'"), 1);
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("SharedCache")), u"");
    EXPECT_EQ(Value(TEXT("LastUpdateServerName"), TEXT("8.2")), u"PC2");
    EXPECT_EQ(Value(TEXT("IncompatibleServers"), TEXT("LastIncompatibleServerName")),
              ThisMachine());
    EXPECT_EQ(IniText().substr(0, 2), "\xFF\xFE");

    // The logoff's check does not report, yet still names this machine.
    WritePrivateProfileStringW(TEXT("IncompatibleServers"), nullptr, nullptr, kIni);
    EXPECT_FALSE(store->CheckCompatibility(FALSE));
    EXPECT_EQ(LogLinesWith(u"An unrecognised or disabled feature"), 1);
    EXPECT_EQ(Value(TEXT("IncompatibleServers"), TEXT("LastIncompatibleServerName")),
              ThisMachine());
}

// The pending area's feature comes and goes without touching the other keys.
TEST_F(CompatibilityTest, PendingAreaFeatureIsSetAndCleared) {
    WriteIni("; kept\r\n[FeaturesUsed]\r\nBaseFeatures=\r\n");
    EXPECT_EQ(SetPendingAreaUsedFeature(kAliceStore + TEXT("\\"), FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("PendingAreaUsed")), u"");
    EXPECT_EQ(SetPendingAreaUsedFeature(kAliceStore, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("PendingAreaUsed")), u"<missing>");
    EXPECT_EQ(IniText(), "; kept\r\n[FeaturesUsed]\r\nBaseFeatures=\r\n");
}

// The pending area marks the store while it holds data and unmarks it once a migration has
// moved everything into KAV_Profile; the base feature another machine wrote stays.
TEST_F(CompatibilityTest, PendingAreaMarksTheStoreWhileItHoldsData) {
    WriteIni("[FeaturesUsed]\r\nBaseFeatures=\r\n");
    WriteHostFile(HostStore() / "KAV_Profile" / "Desktop" / "a.txt", "a");
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice"), TEXT("C:\\Users\\alice")));
    ASSERT_EQ(store->MarkStreamedSession(), ERROR_SUCCESS);
    ASSERT_EQ(
        store->DeleteFileW(TEXT("Desktop\\a.txt"), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("PendingAreaUsed")), u"");
    ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
    EXPECT_EQ(store->MigrateToUserStore(CStringArray()), ERROR_SUCCESS);
    store->Unlock(TEXT("ProcessLogoff"));
    EXPECT_FALSE(std::filesystem::exists(HostStore() / "KAV_Profile" / "Desktop" / "a.txt"));
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("PendingAreaUsed")), u"<missing>");
    EXPECT_EQ(Value(TEXT("FeaturesUsed"), TEXT("BaseFeatures")), u"");
}

// The hive's stamp and the machine that wrote it reach the store's file in one replacement: a kill
// at any of its disk changes leaves the file before both or after both, never with one alone.
TEST_F(CompatibilityTest, StampAndItsMachineReplaceTheFileTogether) {
    const std::string before = "[FeaturesUsed]\r\nBaseFeatures=\r\n";
    WriteIni(before);
    auto counting = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(counting);
    ASSERT_EQ(WriteVersionUpdateTimeStamp(kAliceStore, HiveTime()), static_cast<DWORD>(ERROR_SUCCESS));
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(counting->Count(kav::core::HostOp::Rename), 1u);
    const std::string after = IniText();
    ASSERT_NE(after.find(Stamp()), std::string::npos);
    ASSERT_NE(after, before);
    const uint64_t steps = counting->Count(kav::core::HostOp::AnyMutation);
    for (uint64_t at = 1; at <= steps; ++at) {
        SCOPED_TRACE(::testing::Message() << "killed at change " << at << " of " << steps);
        WriteIni(before);
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->CrashAt(kav::core::HostOp::AnyMutation, at);
        Machine().InstallFaults(plan);
        WriteVersionUpdateTimeStamp(kAliceStore, HiveTime());
        Machine().InstallFaults(nullptr);
        const std::string text = IniText();
        EXPECT_TRUE(text == before || text == after) << text;
    }
}

// Files this version cannot read faithfully: the check says so in the log and goes on, every
// write is refused, and the file keeps every byte.
TEST_F(CompatibilityTest, UnreadableFileIsReportedAndKept) {
    const std::string files[] = {
        std::string("\xFF\xFE[\0F\0", 6) + "\x01",               // UTF-16 cut in the middle of a character
        std::string("[FeaturesUsed]\r\nBase\0Features=\r\n", 32),  // a NUL inside the text
    };
    for (const std::string& bytes : files) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        WriteIni(bytes);
        const int nBefore = LogLinesWith(u"KvCompatibility.ini> failed with");
        EXPECT_TRUE(CheckKvCompatibility(kAliceStore, HiveTime(), TRUE));
        EXPECT_GT(LogLinesWith(u"KvCompatibility.ini> failed with"), nBefore);
        EXPECT_EQ(WriteVersionUpdateTimeStamp(kAliceStore, HiveTime()), static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(SetPendingAreaUsedFeature(kAliceStore, FALSE), static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(SetPendingAreaUsedFeature(kAliceStore, TRUE), static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(IniText(), bytes);
    }
}

}  // namespace
