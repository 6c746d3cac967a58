// Test machine for the configuration: policy values in the two policy keys, a defaults INI file
// in the installation folder, and the log lines of the latest read.
#pragma once

#include <string>
#include <vector>

#include "../../Common/tests/common_fixture.h"
#include "Common/RegistryValues.h"
#include "Configuration/PolicyReaders.h"

class ConfigTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        CreateDirectoryW(TEXT("C:\\Program Files"), nullptr);
        CreateDirectoryW(TEXT("C:\\Program Files\\Kav"), nullptr);
        ASSERT_EQ(KavConfig::GetInstance().SetInstallationDirectory(TEXT("C:\\Program Files\\Kav")), 0u);
        g_bReadingConfiguration = 1;  // every line passes the filter, as inside a read pass
    }
    void TearDown() override {
        g_bReadingConfiguration = 0;
        CommonTest::TearDown();
    }
    static CString Ini() { return KavConfig::GetInstance().GetIniFilePath(); }
    void WriteIni(const char* text) { WriteTestFile(Ini(), text); }
    static void PolicyDword(const CString& name, DWORD value, bool zrb = false) {
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, zrb ? g_szPolicyKeyZRB : g_szPolicyKey, name, value,
                                  FALSE, FALSE),
                  0u);
    }
    static void PolicyString(const CString& name, const CString& value, bool zrb = false) {
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, zrb ? g_szPolicyKeyZRB : g_szPolicyKey, name, value,
                                   FALSE, FALSE),
                  0u);
    }
    // Policy list: subkey N with "Enabled" and the entries as values of N\List.
    static void PolicyList(const CString& name, DWORD enabled, const std::vector<const char16_t*>& entries,
                           bool withList = true) {
        const CString key = CString(g_szPolicyKey) + TEXT("\\") + name;
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, key, TEXT("Enabled"), enabled, FALSE, FALSE), 0u);
        if (!withList) return;
        int i = 0;
        for (const char16_t* e : entries) {
            CString valueName;
            valueName.Format(TEXT("%d"), ++i);
            ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, key + TEXT("\\List"), valueName, e, FALSE, FALSE),
                      0u);
        }
    }
    // Second policy key: REG_MULTI_SZ N in subkey N.
    static void ZrbList(const CString& name, const std::vector<const char16_t*>& entries) {
        std::u16string multi;
        for (const char16_t* e : entries) multi += std::u16string(e) + u'\0';
        multi += u'\0';
        ASSERT_EQ(
            SetRegMultiStringData(HKEY_LOCAL_MACHINE, CString(g_szPolicyKeyZRB) + TEXT("\\") + name, name,
                                  multi.data(), static_cast<DWORD>(multi.size() * 2), FALSE, FALSE),
            0u);
    }
    // Log lines written so far, narrowed.
    // Flushed and read as the service: the test thread may be impersonating a user, who may not
    // create files in the log folder.
    std::vector<std::string> Lines() {
        HANDLE token = nullptr;
        OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &token);
        RevertToSelf();
        FlushLogQueue();
        std::vector<std::string> out;
        for (const auto& l : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
            out.push_back(kav::testing::Narrow(l));
        if (token) {
            SetThreadToken(nullptr, token);
            CloseHandle(token);
        }
        return out;
    }
    bool Logged(const std::string& text) {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int CountLogged(const std::string& text) {
        int n = 0;
        for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    static std::vector<std::string> Entries(const CStringArray& a) {
        std::vector<std::string> out;
        for (INT_PTR i = 0; i < a.GetSize(); ++i) out.push_back(kav::testing::Narrow(a.GetAt(i).GetString()));
        return out;
    }
};
