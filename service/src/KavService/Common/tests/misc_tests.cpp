// Error texts, system queries and INI files, the settings object's identity, the definition-file
// vocabulary and the WMI connection helper.
#include <gtest/gtest.h>

#include "Common/CpsVocabulary.h"
#include "Common/ErrorText.h"
#include "Common/PathHelpers.h"
#include "Common/SystemQueries.h"
#include "Common/WmiNamespaceCommon.h"
#include "domain_fixture.h"

using kav::testing::Narrow;

namespace {

std::string Text(DWORD code) {
    return Narrow(GetErrorMessageText(code).GetString());
}

TEST_F(CommonTest, ErrorTexts) {
    SetLastError(5);
    EXPECT_NE(Text(0).find("denied"), std::string::npos);
    EXPECT_EQ(Text(0x80005014), "E_ADS_INVALID_FILTER");
    EXPECT_EQ(Text(0x80005000), "E_ADS_BAD_PATHNAME");
    EXPECT_EQ(Text(0x80005011), "");  // directory-service code outside the table
    EXPECT_EQ(Text(0x80070005), "");  // facility 7: only the directory's extended error, none here
    EXPECT_EQ(Narrow(GetAdsErrorName(0x80070005).GetString()), "");
    EXPECT_NE(Text(2).find("cannot find"), std::string::npos);
}

TEST_F(CommonTest, ZeroTerminatedStringsFromAFile) {
    const CString sFile = u"C:\\strings.bin";
    HANDLE h = CreateFileW(sFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const WCHAR data[] = {u'a', u'b', u'c', 0, u'd'};
    DWORD n = 0;
    WriteFile(h, data, sizeof(data), &n, nullptr);
    CloseHandle(h);
    FILE* pFile = _wfopen(sFile, u"rb");
    ASSERT_NE(pFile, nullptr);
    std::vector<WCHAR> buffer(FILE_READ_STRING_BUFFER);
    CString sOut;
    EXPECT_EQ(FileReadString(pFile, sOut, buffer.data()), 0u);
    EXPECT_EQ(sOut, u"abc");
    EXPECT_EQ(FileReadString(pFile, sOut, buffer.data()), 13u);  // ends before its terminator
    EXPECT_EQ(FileReadString(nullptr, sOut, buffer.data()), 87u);
    fclose(pFile);

    // 32 766 characters before the terminator are too many.
    std::vector<WCHAR> longText(32766, u'x');
    longText.push_back(0);
    h = CreateFileW(sFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    WriteFile(h, longText.data(), static_cast<DWORD>(longText.size() * sizeof(WCHAR)), &n, nullptr);
    CloseHandle(h);
    pFile = _wfopen(sFile, u"rb");
    EXPECT_EQ(FileReadString(pFile, sOut, buffer.data()), 1392u);
    fclose(pFile);
}

TEST_F(CommonTest, IniFilesStayUtf16) {
    const CString sIni = u"C:\\settings.ini";
    CreateUnicodeIniFile(sIni);
    EXPECT_EQ(WriteINIValue(sIni, u"General Settings", u"Max", 4294967295u, TRUE), 0u);
    EXPECT_EQ(WriteINIValue(sIni, u"General Settings", u"Name", CString(u"x"), TRUE), 0u);
    CStringArray list;
    list.Add(u"a");
    list.Add(u"b");
    CCriticalSection lock;
    EXPECT_EQ(WriteINIValue(sIni, u"List", u"Entry", list, &lock, TRUE), 0u);
    EXPECT_EQ(WriteINIValue(sIni, u"List", u"Entry", list, nullptr, FALSE), 87u);
    auto bytes = ReadWholeFile(sIni);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    EXPECT_EQ(text.rfind(u"// UNICODE INI FILE\r\n", 0), 0u);
    WCHAR value[32] = {0};
    GetPrivateProfileStringW(u"General Settings", u"Max", u"", value, 32, sIni);
    EXPECT_EQ(Narrow(value), "-1");
    GetPrivateProfileStringW(u"List", u"Entry1", u"", value, 32, sIni);
    EXPECT_EQ(Narrow(value), "b");
}

TEST_F(CommonTest, InstallationPathsAndMachineFacts) {
    KavConfig& config = KavConfig::GetInstance();
    CString sPath = u"already";
    EXPECT_EQ(BuildConfigFilePath(&sPath), 0u);
    EXPECT_EQ(sPath, u"already");
    EXPECT_EQ(config.SetInstallationDirectory(u"C:\\Program Files\\X  "), 0u);
    EXPECT_EQ(config.GetIniFilePath(), u"C:\\Program Files\\X\\KAVPolicyDefaults_all.ini");
    EXPECT_EQ(config.GetCEIPConfigFilePath(), u"C:\\Program Files\\X\\CEIP\\CEIPConfig.ini");
    EXPECT_EQ(BuildConfigFilePath(nullptr), 87u);

    CString sName;
    EXPECT_EQ(GetComputerNameAPIWrapper(&sName, TRUE), 0u);
    EXPECT_EQ(sName, u"PC1");
    OSVERSIONINFOEXW version{};
    EXPECT_EQ(GetOSVersionInfo(&version), 0u);
    EXPECT_EQ(version.dwMajorVersion, 10u);
    EXPECT_TRUE(IsWindowsXPOrLater());
    EXPECT_EQ(GetOSVersionInfo(nullptr), 87u);
    CString sLanguage = u"x";
    EXPECT_EQ(GetSystemLanguageName(&sLanguage), 0u);
    EXPECT_EQ(sLanguage.GetLength(), 2);
    CString sDefault;
    EXPECT_EQ(GetDefaultUserProfileDirectoryAPIWrapper(&sDefault, TRUE, FALSE), 0u);
    EXPECT_NE(Narrow(sDefault.GetString()).find("Default"), std::string::npos);
    CString sText;
    EXPECT_FALSE(LoadStringResourceWrapper(nullptr, 4242, &sText, u"fallback", TRUE));
    EXPECT_EQ(sText, u"fallback");
    WCHAR szWallpaper[MAX_PATH] = {0};
    EXPECT_EQ(SetSystemParametersInfo(SPI_GETDESKWALLPAPER, MAX_PATH, szWallpaper, 0, TRUE), 0u);
    EXPECT_NE(SetSystemParametersInfo(0xFFFF, 7, nullptr, 0, 0x100),
              0u);  // only the low byte asks for the line
    auto lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    ASSERT_EQ(lines.size(), 1u);  // the resource failure; not the parameter failure
    EXPECT_NE(Narrow(lines[0]).find("ID 4242 failed!"), std::string::npos);
}

TEST_F(CommonTest, OperatingSystemIdentity) {
    // The test machine runs Windows 10.0 build 19045 as a workstation.
    KavConfig& config = KavConfig::GetInstance();
    EXPECT_EQ(config.GetOSName(), u"Windows 10 RedStone 3");
    EXPECT_EQ(config.GetOSShortName(), u"Win10RS3");
    EXPECT_EQ(config.GetProfileVersion(), u"V6");
    EXPECT_TRUE(KavConfig::IsWindows10Build16000OrLater());
    EXPECT_FALSE(KavConfig::IsWindows81());
}

TEST_F(DomainTest, LogFileNamedAfterDomainAndComputer) {
    KavConfig& config = KavConfig::GetInstance();
    EXPECT_EQ(config.GetDomainName(), u"corp.example.com");
    EXPECT_EQ(config.GetLogFilePath(), config.GetLogDirectory() + u"\\corp.example.com#PC1_kv.log");
    EXPECT_EQ(config.GetConfigLogFilePath(),
              config.GetLogDirectory() + u"\\corp.example.com#PC1_kv_config.log");
    CString sDns;
    EXPECT_EQ(GetComputerADDomainNameDNS(&sDns), 0u);
    EXPECT_EQ(sDns, u"corp.example.com");
}

TEST(CpsVocabularyTest, NamesAndTypeWords) {
    EXPECT_EQ(Narrow(g_cpsDefinition.GUID_), "GUID");
    EXPECT_EQ(Narrow(g_cpsDataFile.Guid), "Guid");
    EXPECT_EQ(Narrow(g_cpsDefinition.SchemaLocation), "xsi:noNamespaceSchemaLocation");
    const std::pair<DWORD, const char*> words[] = {
        {0, "None"},  {1, "String"}, {2, "ExpandableString"}, {3, "Binary"},       {4, "Integer"},
        {5, "Float"}, {6, "Path"},   {7, "MultilineString"},  {11, "LargeInteger"}};
    for (const auto& w : words) {
        CString sWord;
        ASSERT_TRUE(GetCpsValueTypeWord(w.first, sWord)) << w.first;
        EXPECT_EQ(Narrow(sWord.GetString()), w.second);
    }
    for (DWORD code : {8u, 9u, 10u, 12u}) {
        CString sWord;
        EXPECT_FALSE(GetCpsValueTypeWord(code, sWord)) << code;
    }
}

TEST_F(CommonTest, WmiConnection) {
    KavConfig::GetInstance().SetLoggingEnabled(1);
    int bLocator = -1;
    {
        WmiNamespaceCommon missing;
        EXPECT_EQ(missing.Initialise(u"ROOT\\NoSuchNamespace", &bLocator), 0);
        EXPECT_EQ(bLocator, 1);
        EXPECT_EQ(missing.m_pLocator, nullptr);
        EXPECT_FALSE(missing.m_bComInitialised);
    }
    auto lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(Narrow(lines.back())
                  .find("WmiNamespaceCommon::Initialise: Could not connect to 'ROOT\\NoSuchNamespace'"),
              std::string::npos);
    WmiNamespaceCommon cimv2;
    EXPECT_EQ(cimv2.Initialise(u"ROOT\\CIMV2", &bLocator), 1);
    EXPECT_NE(cimv2.m_pServices, nullptr);
    cimv2.Uninitialise();
    EXPECT_EQ(cimv2.m_pServices, nullptr);
}

}  // namespace
