// Test support for the registry hive, difference and merge tests: a user context for alice, the
// privileges hive work needs, and small hives built, edited and read back through the registry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/tests/common_fixture.h"

inline constexpr WCHAR kAliceSid[] = TEXT("S-1-5-21-1111-2222-3333-1001");

// One key of a dumped hive: class, DWORD values, and its owner and DACL.
struct DumpedKey {
    std::u16string className;
    std::map<std::u16string, DWORD> values;  // lower-cased names
    std::vector<BYTE> security;
    bool operator==(const DumpedKey&) const = default;
};
using HiveDump = std::map<std::u16string, DumpedKey>;  // lower-cased key paths below the top

class RegistryTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_SECURITY_NAME})
            ASSERT_TRUE(kav::testing::EnablePrivilege(name));
        m_tls.m_sUser = TEXT("alice");
        m_tls.m_sDomain = TEXT("DOM");
        m_tls.m_sSID = kAliceSid;
        m_tls.m_sProfilePath = TEXT("C:\\Users\\alice");
        g_pTlsUserData = &m_tls;
        ASSERT_WIN32_OK(CreateDirectoryW(TEXT("C:\\Users\\alice"), nullptr));
    }

    // Mounts the file (made when missing) for the body, then unloads it, which writes it.
    static void WithHive(const CString& sFile, const std::function<void(HKEY)>& body) {
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, TEXT("kavtest_edit"), sFile), ERROR_SUCCESS) << CStringA(sFile).GetString();
        HKEY hRoot = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, TEXT("kavtest_edit"), 0, KEY_ALL_ACCESS, &hRoot), ERROR_SUCCESS);
        body(hRoot);
        RegCloseKey(hRoot);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, TEXT("kavtest_edit")), ERROR_SUCCESS);
    }

    static void SetDword(HKEY hRoot, LPCWSTR pszKey, LPCWSTR pszName, DWORD nValue) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(hRoot, pszKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(hKey, pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nValue), 4),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
    }

    static void Dump(HKEY hKey, const std::u16string& path, HiveDump& out) {
        DumpedKey& key = out[Lower(path)];
        WCHAR cls[256];
        DWORD nCls = 256;
        ASSERT_EQ(RegQueryInfoKeyW(hKey, cls, &nCls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
                  ERROR_SUCCESS);
        key.className.assign(cls, nCls);
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD nName = 256, type = 0, data = 0, cb = sizeof data;
            LSTATUS rc = RegEnumValueW(hKey, i, name, &nName, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            ASSERT_EQ(rc, ERROR_SUCCESS);
            key.values[Lower(std::u16string(name, nName))] = data;
        }
        BYTE sd[4096];
        DWORD nSd = sizeof sd;
        ASSERT_EQ(RegGetKeySecurity(hKey, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd, &nSd),
                  ERROR_SUCCESS);
        key.security.assign(sd, sd + nSd);
        std::vector<std::u16string> subkeys;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD nName = 256;
            if (RegEnumKeyExW(hKey, i, name, &nName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            subkeys.emplace_back(name, nName);
        }
        for (const auto& name : subkeys) {
            HKEY hSub = nullptr;
            ASSERT_EQ(RegOpenKeyExW(hKey, name.c_str(), 0, KEY_READ, &hSub), ERROR_SUCCESS);
            Dump(hSub, path.empty() ? name : path + u"\\" + name, out);
            RegCloseKey(hSub);
        }
    }

    static HiveDump DumpHive(const CString& sFile) {
        HiveDump dump;
        WithHive(sFile, [&](HKEY hRoot) { Dump(hRoot, u"", dump); });
        return dump;
    }

    static std::optional<DWORD> Value(const HiveDump& dump, const std::u16string& key, const std::u16string& name) {
        auto k = dump.find(Lower(key));
        if (k == dump.end()) return std::nullopt;
        auto v = k->second.values.find(Lower(name));
        if (v == k->second.values.end()) return std::nullopt;
        return v->second;
    }

    static std::u16string Lower(std::u16string s) {
        for (auto& c : s)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return s;
    }

    CTlsUserData m_tls;
};
