// Registry value operations: types, exact failure codes, two-step readers, mapped reader, multi-strings.
#include <gtest/gtest.h>

#include "Common/RegistryValues.h"
#include "common_fixture.h"

namespace {

const CString kKey = u"Software\\KavTest";

class RegistryTest : public CommonTest {};

TEST_F(RegistryTest, NumbersAndTypeMismatches) {
    EXPECT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"D", 0xFFFFFFFF, TRUE, TRUE), 0u);
    EXPECT_EQ(SetRegQWORDData(HKEY_LOCAL_MACHINE, kKey, u"Q", 1ull << 40, TRUE, TRUE), 0u);
    EXPECT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kKey, u"S", u"a", TRUE, TRUE), 0u);
    EXPECT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kKey, u"Long", u"longer text", TRUE, TRUE), 0u);
    BYTE none = 0;
    EXPECT_EQ(SetRegNoneData(HKEY_LOCAL_MACHINE, kKey, u"N", &none, 0, TRUE, TRUE), 0u);
    DWORD d = 7;
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"D", &d, TRUE, TRUE), 0u);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    ULONGLONG q = 0;
    EXPECT_EQ(GetRegQWORDData(HKEY_LOCAL_MACHINE, kKey, u"Q", &q, TRUE, TRUE), 0u);
    EXPECT_EQ(q, 1ull << 40);
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"S", &d, TRUE, TRUE), 1629u);
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"Long", &d, TRUE, TRUE),
              234u);  // larger than 4 bytes
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"N", &d, TRUE, TRUE), 1629u);
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"Missing", &d, TRUE, TRUE), 2u);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey + u"\\NoKey", u"D", &d, FALSE, FALSE), 2u);
    EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, u"D", nullptr, TRUE, TRUE), 87u);
    EXPECT_EQ(GetRegQWORDData(HKEY_LOCAL_MACHINE, kKey, u"D", &q, TRUE, TRUE), 1629u);
    EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey + u"\\NoKey"));
}

TEST_F(RegistryTest, Strings) {
    SetEnvironmentVariableW(u"KAVTESTVAR", u"Value");
    CTlsUserData context;
    context.m_sUser = u"JDoe";
    g_pTlsUserData = &context;
    EXPECT_EQ(SetRegExpStringData(HKEY_LOCAL_MACHINE, kKey, u"E", u"C:\\Users\\%USERNAME%\\%KAVTESTVAR%",
                                  TRUE, TRUE),
              0u);
    CString s;
    EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, kKey, u"E", &s, nullptr, TRUE, TRUE), 0u);
    EXPECT_EQ(s, u"c:\\users\\jdoe\\Value");
    EXPECT_EQ(GetRegStringRawData(HKEY_LOCAL_MACHINE, kKey, u"E", &s, nullptr, TRUE, TRUE), 0u);
    EXPECT_EQ(s, u"C:\\Users\\%USERNAME%\\%KAVTESTVAR%");
    g_pTlsUserData = nullptr;

    // Stored without its terminator, the text reads the same.
    const WCHAR raw[] = {u'a', u'b'};
    EXPECT_EQ(SetRegNoneData(HKEY_LOCAL_MACHINE, kKey, u"Tmp", raw, sizeof(raw), TRUE, FALSE), 0u);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | KEY_READ, &hKey), 0);
    RegSetValueExW(hKey, u"NoTerm", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), sizeof(raw));
    RegSetValueExW(hKey, u"EmptyBinary", 0, REG_BINARY, nullptr, 0);
    EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, u"ignored", u"NoTerm", &s, hKey, TRUE, TRUE), 0u);
    EXPECT_EQ(s, u"ab");
    RegCloseKey(hKey);
    EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, kKey, u"EmptyBinary", &s, nullptr, TRUE, TRUE), 1629u);
    EXPECT_EQ(GetRegStringRawData(HKEY_LOCAL_MACHINE, kKey, u"EmptyBinary", &s, nullptr, TRUE, TRUE), 0u);
    EXPECT_EQ(s, u"");
    EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, kKey, u"E", nullptr, nullptr, TRUE, TRUE), 87u);
}

TEST_F(RegistryTest, TwoStepReadersReportShortBuffers) {
    const BYTE data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(SetRegBinaryData(HKEY_LOCAL_MACHINE, kKey, u"B", data, sizeof(data), TRUE, TRUE), 0u);
    DWORD nSize = 0;
    EXPECT_EQ(GetBinaryValue(HKEY_LOCAL_MACHINE, kKey, u"B", nullptr, &nSize), 0u);
    EXPECT_EQ(nSize, 6u);
    BYTE small[2];
    nSize = sizeof(small);
    EXPECT_EQ(GetBinaryValue(HKEY_LOCAL_MACHINE, kKey, u"B", small, &nSize), 234u);
    EXPECT_EQ(nSize, 6u);
    EXPECT_EQ(GetBinaryValue(HKEY_LOCAL_MACHINE, kKey, u"Missing", nullptr, &nSize), 2u);

    CStringArray entries;
    entries.Add(u"a");
    entries.Add(u"bc");
    WCHAR* pMulti = nullptr;
    DWORD nLength = 0;
    ArrayToMultiString(entries, &pMulti, &nLength);
    ASSERT_NE(pMulti, nullptr);
    EXPECT_EQ(nLength, 6u);
    EXPECT_EQ(std::u16string(pMulti, 6), std::u16string(u"a\0bc\0\0", 6));
    EXPECT_EQ(SetRegMultiStringData(HKEY_LOCAL_MACHINE, kKey, u"M", pMulti, nLength * 2, TRUE, TRUE), 0u);
    LocalFree(pMulti);
    BYTE tiny[4];
    nSize = sizeof(tiny);
    DWORD nType = 0;
    EXPECT_EQ(GetRegMultiStringDataByte(HKEY_LOCAL_MACHINE, kKey, u"M", tiny, &nSize, TRUE, &nType), 234u);
    EXPECT_EQ(nSize, 12u);
    EXPECT_EQ(nType, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(GetRegMultiStringDataByte(HKEY_LOCAL_MACHINE, kKey, u"B", nullptr, &nSize, TRUE, nullptr),
              1629u);

    CStringArray none;
    ArrayToMultiString(none, &pMulti, &nLength);
    EXPECT_EQ(nLength, 1u);
    EXPECT_EQ(pMulti[0], 0);
    LocalFree(pMulti);
}

TEST_F(RegistryTest, MultiStringToArrayStopsAtTheEnd) {
    const WCHAR two[] = {u'a', 0, u'b', 0, 0};
    CStringArray out;
    MultiStringToArray(two, sizeof(two), out);
    ASSERT_EQ(out.GetSize(), 2);
    EXPECT_EQ(out[0], u"a");
    EXPECT_EQ(out[1], u"b");
    const WCHAR unterminated[] = {u'a', 0, u'x', u'y'};
    MultiStringToArray(unterminated, sizeof(unterminated), out);
    ASSERT_EQ(out.GetSize(), 2);
    EXPECT_EQ(out[1], u"xy");
    MultiStringToArray(two, 1, out);
    EXPECT_EQ(out.GetSize(), 0);
}

TEST_F(RegistryTest, MappedDefaultExclusions) {
    const CString sList = kKey + u"\\DefaultSyncExclusionListDir";
    SetRegDWORDData(HKEY_LOCAL_MACHINE, sList, u"Enabled", 1, TRUE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, sList, u"ExclusionDefaultDir01", 1, TRUE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, sList, u"ExclusionDefaultDir28", 2, TRUE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, sList, u"ExclusionDefaultDir30", 1, TRUE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, sList, u"UnknownRow", 1, TRUE, FALSE);
    CStringArray rows;
    EXPECT_EQ(GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, sList, &rows, TRUE, TRUE, 1), 0u);
    ASSERT_EQ(rows.GetSize(), 2);
    EXPECT_EQ(rows[0], u"!qvr_internetcache!");
    EXPECT_EQ(rows[1], u"Tracing");
    EXPECT_EQ(GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, sList, &rows, TRUE, TRUE, 3), 87u);
    EXPECT_EQ(GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, sList, &rows, TRUE, TRUE, 2), 0u);
    EXPECT_EQ(rows.GetSize(), 0);

    SetRegStringData(HKEY_LOCAL_MACHINE, kKey + u"\\Plain", u"one", u"1", TRUE, FALSE);
    SetRegDWORDData(HKEY_LOCAL_MACHINE, kKey + u"\\Plain", u"num", 1, TRUE, FALSE);
    EXPECT_EQ(GetRegMultipleStringsData(HKEY_LOCAL_MACHINE, kKey + u"\\Plain", &rows, TRUE, TRUE), 0u);
    ASSERT_EQ(rows.GetSize(), 1);
    EXPECT_EQ(rows[0], u"1");
}

TEST_F(RegistryTest, Deletion) {
    SetRegDWORDData(HKEY_LOCAL_MACHINE, kKey + u"\\Tree\\Sub", u"v", 1, TRUE, FALSE);
    EXPECT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kKey + u"\\Tree\\Sub", u"v", kMissingIsError, kLogFailure,
                             kLogSuccess),
              0u);
    EXPECT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kKey + u"\\Tree\\Sub", u"v", kMissingIsSuccess, kLogFailure,
                             kLogSuccess),
              0u);
    EXPECT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kKey + u"\\Tree\\Sub", u"v", kMissingIsError, kQuietFailure,
                             kQuietSuccess),
              2u);
    EXPECT_EQ(DeleteRegKey(HKEY_LOCAL_MACHINE, kKey + u"\\Tree", kMissingIsError, kLogFailure, kLogSuccess),
              0u);
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey + u"\\Tree"));
    EXPECT_EQ(DeleteRegKey(HKEY_LOCAL_MACHINE, kKey + u"\\Tree", kMissingIsSuccess, kLogFailure, kLogSuccess),
              0u);
    EXPECT_EQ(
        DeleteRegKey(HKEY_LOCAL_MACHINE, kKey + u"\\Tree", kMissingIsError, kQuietFailure, kQuietSuccess),
        2u);
    EXPECT_EQ(DeleteRegKey(nullptr, kKey, kMissingIsError, kQuietFailure, kQuietSuccess), 87u);
}

}  // namespace
