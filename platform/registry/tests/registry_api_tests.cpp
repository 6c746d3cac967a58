// The Win32 registry API on a booted machine: value semantics, last-write-time rules,
// hives loaded, saved, restored and reloaded (with hivex reading what we flush), corrupt
// and busy hives, notifications across emulated processes, and persistence across a reboot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "boot/boot.h"
#include "core/core.h"
#include "files/faults.h"
#include "files/files.h"
#include "registry/callbacks.h"
#include "registry/hive/hivelog.h"
#include "registry/hive/regf.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "test_util.h"
#include "testing/machinetest.h"

namespace kav::registry {
namespace {

using kav::testing::KavMachineTest;
using registry::testing::RunCommand;

// Turns a string into value data as the registry stores it: two bytes a unit, then two zero bytes
// for the terminator if asked. u"abc" gives 8 bytes, or 6 without the terminator. The length comes
// from the string object, so NULs inside it are kept.
std::vector<BYTE> Sz(const std::u16string& s, bool terminator = true) {
    std::vector<BYTE> out(reinterpret_cast<const BYTE*>(s.data()),
                          reinterpret_cast<const BYTE*>(s.data() + s.size()));
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

// Joins the two 32-bit halves of the FILETIME into one count of 100 ns units, so that tests can
// compare times as plain numbers.
LONGLONG WriteTime(HKEY key) {
    FILETIME ft{};
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &ft),
              ERROR_SUCCESS);
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Reads in two calls: without a buffer the first yields the size, then the second fills a vector
// of that size. A value that is not there fails the EXPECTs, so use this only for values that must
// exist.
std::vector<BYTE> Query(HKEY key, const char16_t* name, DWORD* type = nullptr) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
    return data;
}

using kav::testing::EnablePrivilege;

class RegistryApiTest : public KavMachineTest {
protected:
    // Without these two privileges RegLoadKeyW answers ERROR_PRIVILEGE_NOT_HELD. An ASSERT here
    // leaves only this helper, so a test whose privilege could not be enabled goes on and fails at
    // its first hive call.
    void EnableHivePrivileges() {
        ASSERT_TRUE(EnablePrivilege(SE_BACKUP_NAME));
        ASSERT_TRUE(EnablePrivilege(SE_RESTORE_NAME));
    }
    // Opens the key if it exists and creates it otherwise, levels in between included; the
    // disposition tells which. The caller closes the handle, which is null after a recorded
    // failure.
    HKEY Create(HKEY base, const char16_t* path, DWORD options = 0, const char16_t* cls = nullptr,
                DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(base, path, 0, const_cast<LPWSTR>(cls), options, KEY_ALL_ACCESS, nullptr,
                                  &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    // The size passed is the vector's, in bytes, so a string goes in with or without its
    // terminator just as Sz built it, and an empty vector sets a value without data.
    void Set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    std::string Host(const std::u16string& windowsPath) { return HostPath(windowsPath); }
};

TEST_F(RegistryApiTest, QueryReportsSizesTypesAndRawBytes) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Values");
    Set(key, u"Bare", REG_SZ, Sz(u"abc", false));
    Set(key, u"Term", REG_SZ, Sz(u"abc"));
    // A null name means the key's default value; it is read back below through the empty name,
    // which means the same.
    Set(key, nullptr, REG_DWORD, {1, 0, 0, 0});
    Set(key, u"Odd", 0xABCD, {1, 2, 3});

    // The data of Term is three units and a terminator, 8 bytes. A 2-byte buffer gets
    // ERROR_MORE_DATA with size raised from 2 to 8. The name is found although its case differs.
    DWORD type = 0, size = 2;
    BYTE small[2];
    EXPECT_EQ(RegQueryValueExW(key, u"term", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Query(key, u"BARE"), Sz(u"abc", false));
    EXPECT_EQ(Query(key, u"Term"), Sz(u"abc"));
    EXPECT_EQ(Query(key, u"", &type), (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(Query(key, u"Odd", &type), (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(type, 0xABCDu);
    // A size query for a name that does not exist is an error of its own, not a size of zero.
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // Enumeration: stable order, 234 on a short name buffer, 259 at the end.
    std::vector<std::u16string> names;
    // The call replaces cch with the length of the name it found, so the capacity has to be set
    // again in each round. Any result but success or the end of the list fails the test.
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        DWORD cch = 64;
        LSTATUS rc = RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        names.emplace_back(name, cch);
    }
    // Values come in the order they were first set, under their stored case. The default value has
    // no special place: it was set third and is listed third, with an empty name.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Bare", u"Term", u"", u"Odd"}));
    // Two units cannot hold the four of Bare and a terminator.
    WCHAR tiny[2];
    DWORD cch = 2;
    EXPECT_EQ(RegEnumValueW(key, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    // RegGetValueW terminates strings, filters types and checks binary sizes.
    WCHAR text[16];
    DWORD cb = sizeof text;
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Values", u"Bare", RRF_RT_REG_SZ, &type, text, &cb),
        ERROR_SUCCESS);
    // Bare is stored as 6 bytes without a terminator. RegGetValueW adds one and counts it, hence 8
    // bytes, and text can be read as a C string.
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(std::u16string(text), u"abc");
    DWORD dw = 0;
    cb = sizeof dw;
    // The filter admits REG_DWORD only, and the stored type is REG_SZ, so the call fails on the
    // type before any size matters.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"Bare", RRF_RT_REG_DWORD, nullptr, &dw, &cb),
              ERROR_UNSUPPORTED_TYPE);
    cb = sizeof dw;
    // With both names null the call reads the default value of the key itself: the bytes 1, 0, 0,
    // 0 set above, little-endian 1.
    EXPECT_EQ(RegGetValueW(key, nullptr, nullptr, RRF_RT_DWORD, nullptr, &dw, &cb), ERROR_SUCCESS);
    EXPECT_EQ(dw, 1u);
    Set(key, u"Short", REG_BINARY, {1, 2});
    cb = sizeof dw;
    // RRF_RT_DWORD admits REG_DWORD and also REG_BINARY, the latter only with 4 bytes. Short
    // passes the type filter and fails on its 2 bytes, hence a mismatch error and not the
    // unsupported type seen above.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"Short", RRF_RT_DWORD, nullptr, &dw, &cb), ERROR_DATATYPE_MISMATCH);
    // Expandable strings come back expanded as REG_SZ unless RRF_NOEXPAND.
    ASSERT_WIN32_OK(SetEnvironmentVariableW(u"KAVDIR", u"C:\\Kav"));
    Set(key, u"Path", REG_EXPAND_SZ, Sz(u"%KAVDIR%\\bin"));
    cb = sizeof text;
    // The value is stored as REG_EXPAND_SZ, yet the filter asks for REG_SZ: after expansion the
    // result is a plain string, and both the filter and the reported type go by that.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"Path", RRF_RT_REG_SZ, &type, text, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"C:\\Kav\\bin");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    cb = sizeof text;
    // Unexpanded, the value keeps its stored type, so here the filter has to name REG_EXPAND_SZ.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"Path", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"%KAVDIR%\\bin");
    RegCloseKey(key);
}

TEST_F(RegistryApiTest, KeysAreCaseInsensitiveAndReportDispositionClassAndInfo) {
    DWORD disposition = 0;
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\MixedCase", 0, u"MyClass", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // The path differs from the first only in case and leads to the same key. No class is passed
    // this time, and the one given at creation is still read through this handle below.
    HKEY again = Create(HKEY_LOCAL_MACHINE, u"software\\KAV\\mixedcase", 0, nullptr, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    HKEY child = Create(key, u"ChildName");
    Set(key, u"LongerValueName", REG_BINARY, std::vector<BYTE>(300));

    WCHAR cls[4];
    // MyClass takes seven units and a terminator, so a buffer of 4 is refused although no other
    // answer was asked for.
    DWORD cch = 4, subkeys = 0, maxSub = 0, values = 0, maxValueName = 0, maxValue = 0;
    EXPECT_EQ(RegQueryInfoKeyW(again, cls, &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    WCHAR clsBig[16];
    cch = 16;
    EXPECT_EQ(RegQueryInfoKeyW(again, clsBig, &cch, nullptr, &subkeys, &maxSub, nullptr, &values,
                               &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(clsBig, cch), u"MyClass");
    EXPECT_EQ(subkeys, 1u);
    // Lengths are counted in characters without the terminator: 9 for ChildName and, below, 15 for
    // LongerValueName. The largest value data is counted in bytes, 300.
    EXPECT_EQ(maxSub, 9u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(maxValueName, 15u);
    EXPECT_EQ(maxValue, 300u);

    WCHAR name[64];
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"ChildName");
    // The key has one subkey, so index 1 is the first one past the end.
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    EXPECT_EQ(RegRenameKey(key, u"ChildName", u"Renamed"), ERROR_SUCCESS);
    cch = 64;
    // Index 0 is asked again: the renamed subkey is still the only one, and only its name has
    // changed.
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Renamed");
    Set(child, u"stillOpen", REG_DWORD, {1, 0, 0, 0});  // the handle follows the renamed key
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\MixedCase"),
              ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Nope"), ERROR_FILE_NOT_FOUND);
    // SHDeleteKeyW reports a missing key just as RegDeleteKeyW does, but where the key has subkeys
    // it removes the whole tree instead of refusing.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\MixedCase"), ERROR_SUCCESS);
    // The handle outlives its key. Calls through it answer ERROR_KEY_DELETED, not an invalid
    // handle, and it still has to be closed, which succeeds below.
    EXPECT_EQ(RegSetValueExW(child, u"x", 0, REG_DWORD, nullptr, 0), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // harmless
    // This number is no open handle and no predefined root, so unlike the root above it is
    // refused.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7770))), ERROR_INVALID_HANDLE);
    for (HKEY k : {key, again, child}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

// Key and value names fold through the same table as file names: two names are one key exactly
// when they are one file. The table covers units the registry used to fold on its own.
TEST_F(RegistryApiTest, NamesFoldAsFileNamesDo) {
    // Each pair goes through three look-ups: as a subkey, as a value and as a file. All three must
    // agree with same.
    struct {
        const char16_t *name, *other;
        bool same;
    } const cases[] = {
        {u"\u0131", u"I", false},                                          // dotless i
        {u"\u0131", u"i", false},         {u"x\u01CE", u"X\u01CD", true},  // pinyin a with caron
        {u"\u0223", u"\u0222", true},                                      // ou
        {u"\u03C2", u"\u03A3", true},                                      // final sigma
        {u"\u03C2", u"\u03C3", true},     {u"\u0501", u"\u0500", true},    // Cyrillic supplement
        {u"\u0515", u"\u0514", false},                                     // beyond Windows' table
        {u"\u24D0bc", u"\u24B6BC", true},                                  // circled letters
        {u"\u1F00", u"\u1F08", true},                                      // polytonic Greek
        {u"\u017F", u"S", false},                                          // long s
    };
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Fold", nullptr));
    HKEY base = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Fold");
    for (const auto& c : cases) {
        SCOPED_TRACE(::kav::testing::Narrow(c.name) + " / " + ::kav::testing::Narrow(c.other));
        HKEY key = Create(base, c.name);
        Set(key, c.name, REG_DWORD, {1, 0, 0, 0});
        HKEY other = nullptr;
        // other stays null when the open fails, so the same line that checks the fold also decides
        // whether there is a handle to close.
        EXPECT_EQ(RegOpenKeyExW(base, c.other, 0, KEY_READ, &other) == ERROR_SUCCESS, c.same);
        if (other) RegCloseKey(other);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key, c.other, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS, c.same);
        RegCloseKey(key);
        // The key goes away before the next pair, as does the file below: two of the names appear
        // in two pairs each, and a leftover would be opened instead of created.
        ASSERT_EQ(RegDeleteKeyW(base, c.name), ERROR_SUCCESS);

        std::u16string file = std::u16string(u"C:\\Fold\\") + c.name;
        // CREATE_NEW fails if a file that folds to this name is already there, so the file look-up
        // below can only find the one made in this round.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        std::u16string otherFile = std::u16string(u"C:\\Fold\\") + c.other;
        EXPECT_EQ(GetFileAttributesW(otherFile.c_str()) != INVALID_FILE_ATTRIBUTES, c.same);
        ASSERT_WIN32_OK(DeleteFileW(file.c_str()));
    }
    RegCloseKey(base);
}

// RegDeleteTreeW without a subkey empties the key through a handle with the documented rights
// (enumerate, query); set-value is needed only when the key has values.
TEST_F(RegistryApiTest, DeleteTreeOfTheKeyItselfNeedsTheDocumentedRights) {
    // Each case pairs the rights of the handle with whether the key holds a value. The third
    // succeeds without DELETE because the key itself stays; the fourth fails for lack of the query
    // right, although it has no value to delete.
    struct {
        REGSAM access;
        bool withValue;
        LSTATUS rc;
    } const cases[] = {
        {DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, false, ERROR_SUCCESS},
        {DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, true, ERROR_ACCESS_DENIED},
        {KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, true, ERROR_SUCCESS},
        {KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE, false, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.access) + (c.withValue ? " with a value" : ""));
        HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Tree");
        // One call makes both levels and returns a handle to the lower one, which is closed at
        // once so that no handle is open inside the tree.
        RegCloseKey(Create(key, u"Child\\Grandchild"));
        if (c.withValue) Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
        RegCloseKey(key);
        // Rights belong to the handle and not to the key, so the full-access handle is closed and
        // the key opened anew with just the rights of the case.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Tree", 0, c.access, &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteTreeW(key, nullptr), c.rc);
        // 99 is a count no case expects, so an answer that was never filled in fails the checks.
        DWORD subkeys = 99, values = 99;
        // The key exists in every case, as only its contents may go, so this create opens it. It
        // needs a handle of its own because c.access may lack the query right.
        HKEY check = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Tree");
        ASSERT_EQ(RegQueryInfoKeyW(check, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                   nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        // Refused, nothing is deleted; done, the key itself stays, empty.
        EXPECT_EQ(subkeys, c.rc == ERROR_SUCCESS ? 0u : 1u);
        // A value is expected only where one was made and the call was refused, as in the second
        // case. The fourth is refused too but never had a value, so it expects 0.
        EXPECT_EQ(values, c.rc == ERROR_SUCCESS || !c.withValue ? 0u : 1u);
        RegCloseKey(check);
        RegCloseKey(key);
        // Given a subkey name, the call removes that key as well, so the next case starts from
        // nothing.
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Tree"), ERROR_SUCCESS);
    }
}

TEST_F(RegistryApiTest, LastWriteTimeFollowsChangesAndNeverReads) {
    HKEY parent = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Times");
    HKEY child = Create(parent, u"Child");
    Set(child, u"v", REG_DWORD, {1, 0, 0, 0});
    // Moves the machine's clock on by ten seconds and returns the new time. The checks ask for
    // exactly this time, so they rely on the clock standing still while a change is made.
    auto step = [&] {
        Clock().Advance(10 * core::k100nsPerSecond);
        return core::NowFileTime();
    };
    // A change to a key's values or to its direct subkeys moves that key's own time and not its
    // parent's. So creating Grand below the child marks the child alone, and creating Sibling
    // marks the parent alone.
    struct Case {
        const char* what;
        std::function<void()> act;
        bool parentChanges, childChanges;
    } cases[] = {
        {"set value",
         [&] {
             Set(child, u"v", REG_DWORD, {2, 0, 0, 0});
         },
         false, true},
        {"new value", [&] { Set(child, u"w", REG_SZ, Sz(u"x")); }, false, true},
        {"delete value", [&] { EXPECT_EQ(RegDeleteValueW(child, u"w"), ERROR_SUCCESS); }, false, true},
        {"create subkey", [&] { RegCloseKey(Create(child, u"Grand")); }, false, true},
        {"delete subkey", [&] { EXPECT_EQ(RegDeleteKeyW(child, u"Grand"), ERROR_SUCCESS); }, false, true},
        {"reads",
         [&] {
             // Every call here must leave both times alone. That includes the flush, which may
             // write the file but changes nothing in the key, and opening and closing a handle.
             Query(child, u"v");
             WCHAR n[32];
             DWORD c = 32;
             RegEnumKeyExW(parent, 0, n, &c, nullptr, nullptr, nullptr, nullptr);
             c = 32;
             RegEnumValueW(child, 0, n, &c, nullptr, nullptr, nullptr, nullptr);
             HKEY k = nullptr;
             RegOpenKeyExW(parent, u"Child", 0, KEY_READ, &k);
             RegCloseKey(k);
             RegFlushKey(child);
             BYTE sd[512];
             DWORD cb = sizeof sd;
             RegGetKeySecurity(child, DACL_SECURITY_INFORMATION, sd, &cb);
         },
         false, false},
        {"create sibling under parent", [&] { RegCloseKey(Create(parent, u"Sibling")); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both times are taken before the clock moves, so a time that follows now cannot be
        // mistaken for one that stayed.
        LONGLONG parentBefore = WriteTime(parent), childBefore = WriteTime(child);
        LONGLONG now = step();
        c.act();
        EXPECT_EQ(WriteTime(parent), c.parentChanges ? now : parentBefore);
        EXPECT_EQ(WriteTime(child), c.childChanges ? now : childBefore);
    }
    // Set directly, as profile tools do to carry a time across a copy.
    KEY_WRITE_TIME_INFORMATION info;
    // The count is in 100 ns units from the start of 1601, so this is a moment in that year. It is
    // taken as given: a set time may lie before the key's present one.
    info.LastWriteTime.QuadPart = 123456789012345LL;
    EXPECT_EQ(NtSetInformationKey(child, KeyWriteTimeInformation, &info, sizeof info), 0);
    EXPECT_EQ(WriteTime(child), 123456789012345LL);
    RegCloseKey(child);
    RegCloseKey(parent);
}

// Builds a small tree with every value type, a class, a set time and a descriptor of its own.
void FillSample(HKEY root) {
    // Makes both levels in one call, below a root that needs rights to create. A failed ASSERT
    // leaves only this helper, so callers find out from what they read afterwards.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, u"Data\\Inner", 0, const_cast<LPWSTR>(u"InnerClass"), 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The nine values cover the string types with and without a terminator, an empty one and a
    // type number of no standard kind. The 20000 bytes are long enough for the format's storage in
    // segments. The multi string is built with length 4 to keep its inner NULs, and Sz adds the
    // last one: 10 bytes.
    struct {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } values[] = {{u"", REG_SZ, Sz(u"default")},
                  {u"sz", REG_SZ, Sz(u"text", false)},
                  {u"exp", REG_EXPAND_SZ, Sz(u"%TEMP%\\x")},
                  {u"bin", REG_BINARY, std::vector<BYTE>(20000, 0x5A)},
                  {u"dw", REG_DWORD, {1, 2, 3, 4}},
                  {u"multi", REG_MULTI_SZ, Sz(std::u16string(u"a\0b\0", 4))},
                  {u"qw", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                  {u"none", REG_NONE, {}},
                  {u"custom", 0x7FFF0001, {9, 9}}};
    for (auto& v : values)
        ASSERT_EQ(RegSetValueExW(key, v.name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
                  ERROR_SUCCESS);
    KEY_WRITE_TIME_INFORMATION info;
    // The time is set after the values, because setting a value would move it again.
    info.LastWriteTime.QuadPart = 130000000000000000LL;
    ASSERT_EQ(NtSetInformationKey(key, KeyWriteTimeInformation, &info, sizeof info), 0);
    BYTE sd[1024];
    DWORD cb = sizeof sd;
    ASSERT_EQ(RegGetKeySecurity(
                  key, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                  sd, &cb),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// What a key reads as through the API: values, class, last write, subkeys and descriptor.
struct KeyState {
    // The order of the entries counts when two states are compared, so a key whose values come
    // back in another order is a different state.
    std::vector<std::tuple<std::u16string, DWORD, std::vector<BYTE>>> values;
    std::u16string cls;
    LONGLONG time = 0;
    std::vector<std::u16string> subkeys;
    std::vector<BYTE> sd;
    // The comparison takes in every field, so a changed write time or a single byte of the
    // descriptor makes two states unequal.
    bool operator==(const KeyState&) const = default;
};

KeyState ReadState(HKEY key) {
    KeyState s;
    for (DWORD i = 0;; ++i) {
        // Names must stay below 64 units with the terminator. Any failure ends the loop, so a
        // longer name would silently cut the list short instead of failing the test.
        WCHAR name[64];
        DWORD cch = 64, type = 0, cb = 0;
        // With a null data buffer this call yields only the size and the name. It also sets cch to
        // the name's length, so the capacity is restored before the second call, which would
        // otherwise lack room for the terminator.
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(cb);
        cch = 64;
        EXPECT_EQ(RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb), ERROR_SUCCESS);
        s.values.emplace_back(std::u16string(name, cch), type, data);
    }
    WCHAR cls[64];
    DWORD cch = 64;
    FILETIME ft{};
    EXPECT_EQ(RegQueryInfoKeyW(key, cls, &cch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &ft),
              ERROR_SUCCESS);
    s.cls.assign(cls, cch);
    s.time = static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // Subkeys are kept by name in enumeration order; their own contents are not read, so a state
    // covers one key and not its tree.
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        DWORD cchName = 64;
        if (RegEnumKeyExW(key, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        s.subkeys.emplace_back(name, cchName);
    }
    BYTE sd[1024];
    DWORD cb = sizeof sd;
    EXPECT_EQ(RegGetKeySecurity(
                  key, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                  sd, &cb),
              ERROR_SUCCESS);
    // Only the cb bytes the call reported are kept; the rest of the buffer was never filled and
    // would make equal descriptors differ.
    s.sd.assign(sd, sd + cb);
    return s;
}

// The sample key FillSample made below `root`.
KeyState Take(HKEY root) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(root, u"Data\\Inner", 0, KEY_READ, &key), ERROR_SUCCESS);
    // After a failed open an empty state is returned, so that nothing is read through a null
    // handle.
    if (!key) return {};
    KeyState s = ReadState(key);
    RegCloseKey(key);
    return s;
}

TEST_F(RegistryApiTest, LoadedHiveRoundTripsThroughUnloadReloadAndFileCopy) {
    // The same path is tried twice: without the privilege the call fails on that before it looks
    // at the path, and with it on the missing directory. A missing file is created, a missing
    // directory is not.
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"KavTest", u"C:\\Hives\\user.dat"), ERROR_PRIVILEGE_NOT_HELD);
    EnableHivePrivileges();
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"KavTest", u"C:\\Hives\\user.dat"), ERROR_PATH_NOT_FOUND);
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavTest", u"C:\\Hives\\user.dat"),
              ERROR_SUCCESS);  // missing: created
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavTest", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);
    FillSample(root);
    HKEY vol = Create(root, u"Scratch", REG_OPTION_VOLATILE);
    // A key that is to be saved cannot live below one that is not, since its parent would be
    // missing from the file.
    EXPECT_EQ(RegCreateKeyExW(vol, u"Durable", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &vol, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    RegCloseKey(vol);
    // The state is read while the hive is still loaded for the first time, and is what both files
    // must reproduce below.
    KeyState before = Take(root);
    ASSERT_EQ(before.values.size(), 9u);

    // The open root handle blocks the unload. Once it is closed the same call succeeds, and the
    // name is gone from HKEY_USERS.
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavTest"), ERROR_ACCESS_DENIED);  // a handle is open below
    RegCloseKey(root);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavTest"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavTest", 0, KEY_READ, &root), ERROR_FILE_NOT_FOUND);

    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Copies", nullptr));
    // The copy comes after the unload because a loaded hive's file is held without sharing. TRUE
    // makes it fail if the target exists.
    ASSERT_WIN32_OK(CopyFileW(u"C:\\Hives\\user.dat", u"C:\\Copies\\copy.dat", TRUE));
    for (const char16_t* file : {u"C:\\Hives\\user.dat", u"C:\\Copies\\copy.dat"}) {
        // copy.dat is loaded without any log files beside it, so the primary file alone must hold
        // the whole hive after an unload.
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Again", file), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Again", 0, KEY_READ, &root), ERROR_SUCCESS);
        EXPECT_TRUE(Take(root) == before);
        EXPECT_EQ(RegOpenKeyExW(root, u"Scratch", 0, KEY_READ, &vol),
                  ERROR_FILE_NOT_FOUND);  // volatile: not saved
        RegCloseKey(root);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Again"), ERROR_SUCCESS);
    }

    // The skip stands behind the API checks, so these have already run, and have failed if they
    // were going to, when the tools are missing.
    if (!registry::testing::HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    std::string file = Host(u"C:\\Hives\\user.dat");
    EXPECT_EQ(RunCommand("hivexget '" + file + "' '\\Data\\Inner' sz"), "text\n");
    // The bytes 1, 2, 3, 4 are read little-endian: 0x04030201 is 67305985.
    EXPECT_EQ(RunCommand("hivexget '" + file + "' '\\Data\\Inner' dw"), "67305985\n");
}

// A loaded key's values are enumerated straight from the image until its list is decoded, a
// value in segments excepted: either way every buffer size must get what Windows gives, names
// stored as Latin-1 or UTF-16, data resident in the value's cell, empty, in a cell or in segments.
TEST_F(RegistryApiTest, ValueEnumerationFromTheImageAgreesWithTheDecodedList) {
    EnableHivePrivileges();
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    struct Value {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    std::vector<BYTE> big(20000);
    // A counting pattern shows data that was shifted, cut or put together in the wrong order,
    // which a constant fill would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    // The 4 and 3 byte values are short enough to lie in the value's own cell. Café fits Latin-1
    // and the Cyrillic name does not. The order here is the order in which enumeration must return
    // them.
    const std::vector<Value> values = {
        {u"", REG_DWORD, {1, 2, 3, 4}},
        {u"Empty", REG_BINARY, {}},
        {u"Three", REG_BINARY, {5, 6, 7}},
        {u"Text", REG_SZ, Sz(u"hello")},
        {u"Caf\u00e9", REG_SZ, Sz(u"latin")},
        {u"\u041a\u043b\u044e\u0447", REG_BINARY, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {u"Big", REG_BINARY, big},
    };
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavEnum", u"C:\\Hives\\enum.dat"), ERROR_SUCCESS);
    HKEY key = Create(HKEY_USERS, u"KavEnum\\V");
    for (const Value& v : values) Set(key, v.name.c_str(), v.type, v.data);
    RegCloseKey(key);
    // Unloading writes the hive out, and loading it again makes the key come from the file, not
    // from the lists built while it was filled.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavEnum"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavEnum", u"C:\\Hives\\enum.dat"), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavEnum\\V", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);

    // The pass over the image has to come first: once the list is decoded, nothing in this test
    // takes the key back to being read from the image.
    for (const char* pass : {"from the image", "decoded"}) {
        SCOPED_TRACE(pass);
        if (std::string(pass) == "decoded") {  // a change decodes the key's list
            // The same type and bytes are written again, so the table of expected values still
            // holds and Text keeps its place.
            Set(key, u"Text", REG_SZ, values[3].data);
        }
        for (DWORD i = 0; i < values.size(); ++i) {
            const Value& v = values[i];
            SCOPED_TRACE(kav::Utf16ToUtf8(v.name));
            const auto size = static_cast<DWORD>(v.data.size());
            // The name buffer has two units more than the name, one for the terminator and one to
            // spare. The data buffer has one extra byte of 0xEE, which must still be there after
            // the call.
            std::vector<WCHAR> name(v.name.size() + 2, u'#');
            std::vector<BYTE> data(v.data.size() + 1, 0xEE);
            DWORD cch = static_cast<DWORD>(name.size()), type = 0, cb = static_cast<DWORD>(data.size());
            ASSERT_EQ(RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb),
                      ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(name.data(), cch), v.name);
            EXPECT_EQ(name[cch], u'\0');
            EXPECT_EQ(type, v.type);
            ASSERT_EQ(cb, size);
            EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + cb), v.data);
            EXPECT_EQ(data[cb], 0xEE);  // nothing written past the data

            cch = static_cast<DWORD>(name.size());
            // With no data buffer a size of 0 is a question and not a short buffer, so the call
            // succeeds and returns the full size.
            cb = 0;
            EXPECT_EQ(RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, &cb),
                      ERROR_SUCCESS);
            EXPECT_EQ(cb, size);  // the size alone
            // An empty value is left out, because size - 1 would wrap to the largest DWORD and
            // claim a huge buffer. The others are offered one byte too few and must still learn
            // the full size.
            if (size > 0) {
                cch = static_cast<DWORD>(name.size());
                cb = size - 1;
                EXPECT_EQ(RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, data.data(), &cb),
                          ERROR_MORE_DATA);
                EXPECT_EQ(cb, size);
            }
            // A capacity equal to the length lacks the terminator's unit. This holds for the
            // default value too, whose empty name is refused with a capacity of 0.
            cch = static_cast<DWORD>(v.name.size());  // no room for the terminator
            EXPECT_EQ(RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr),
                      ERROR_MORE_DATA);
            cch = static_cast<DWORD>(name.size());
            EXPECT_EQ(RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(cch, v.name.size());
        }
        WCHAR name[8];
        DWORD cch = 8;
        // There are seven values, so index 7 is the first past the end.
        EXPECT_EQ(RegEnumValueW(key, static_cast<DWORD>(values.size()), name, &cch, nullptr, nullptr, nullptr,
                                nullptr),
                  ERROR_NO_MORE_ITEMS);
    }
    RegCloseKey(key);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavEnum"), ERROR_SUCCESS);
}

// The native enumeration must tell of each subkey what opening it would: same order as
// RegEnumKeyEx, and the counts and maxima of RegQueryInfoKey, whether the level was decoded or
// is still read from the loaded image.
TEST_F(RegistryApiTest, NativeEnumerationAgreesWithOpeningEachSubkey) {
    EnableHivePrivileges();
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavNative", u"C:\\Hives\\native.dat"), ERROR_SUCCESS);
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavNative", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);
    FillSample(root);
    RegCloseKey(Create(root, u"Data\\Leaf"));
    HKEY wide = Create(root, u"Data\\Wide", 0, u"C");
    // With the subkey made next, Wide has known maxima: a value name of 19 units, 300 bytes of
    // data, a subkey name of 18 units and a subkey class of 10. The native call must give 38, 300,
    // 36 and 20, all in bytes.
    Set(wide, u"a-longer-value-name", REG_BINARY, std::vector<BYTE>(300, 1));
    RegCloseKey(Create(wide, u"Sub-with-long-name", 0, u"ClassOfSub"));
    RegCloseKey(wide);
    RegCloseKey(root);
    // The tree is unloaded and loaded again so that the levels below come from the image.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavNative"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavNative", u"C:\\Hives\\native.dat"), ERROR_SUCCESS);

    // First straight from the image, then again once every subkey was opened and decoded.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "decoded" : "from the image");
        HKEY data = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavNative\\Data", 0, KEY_READ, &data), ERROR_SUCCESS);
        // The handles stay open until the end of the pass, so no subkey is closed while its
        // neighbours are still being compared.
        std::vector<HKEY> opened;
        DWORD i = 0;
        for (;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            FILETIME ft{};
            LSTATUS rc = RegEnumKeyExW(data, i, name, &cch, nullptr, nullptr, nullptr, &ft);
            // The structures begin with a 64-bit time, hence the alignment.
            alignas(8) BYTE buf[1024];
            ULONG got = 0;
            // Both calls are asked for the same index, so they must agree on the order and also
            // reach the end of the list at the same one.
            NTSTATUS st = NtEnumerateKey(data, i, KeyFullInformation, buf, sizeof buf, &got);
            if (rc == ERROR_NO_MORE_ITEMS) {
                EXPECT_EQ(st, STATUS_NO_MORE_ENTRIES);
                break;
            }
            ASSERT_EQ(rc, ERROR_SUCCESS);
            ASSERT_EQ(st, STATUS_SUCCESS);
            const std::u16string sName(name, cch);
            SCOPED_TRACE(std::string(sName.begin(), sName.end()));
            HKEY child = nullptr;
            ASSERT_EQ(RegOpenKeyExW(data, name, 0, KEY_READ, &child), ERROR_SUCCESS);
            opened.push_back(child);
            WCHAR cls[64];
            DWORD cchClass = 64, subkeys = 0, maxName = 0, maxClass = 0, values = 0, maxValueName = 0,
                  maxData = 0;
            ASSERT_EQ(RegQueryInfoKeyW(child, cls, &cchClass, nullptr, &subkeys, &maxName, &maxClass, &values,
                                       &maxValueName, &maxData, nullptr, nullptr),
                      ERROR_SUCCESS);
            KEY_FULL_INFORMATION full;
            // Only the fixed part is copied. The structure's size counts a first class character
            // and padding, which an answer without a class does not contain.
            memcpy(&full, buf, offsetof(KEY_FULL_INFORMATION, Class));
            EXPECT_EQ(
                full.LastWriteTime.QuadPart,
                static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
            EXPECT_EQ(full.SubKeys, subkeys);
            // The native call counts names and classes in bytes and the Win32 call in characters,
            // hence the factor 2. Value data is in bytes on both sides.
            EXPECT_EQ(full.MaxNameLen, maxName * 2);
            EXPECT_EQ(full.MaxClassLen, maxClass * 2);
            EXPECT_EQ(full.Values, values);
            EXPECT_EQ(full.MaxValueNameLen, maxValueName * 2);
            EXPECT_EQ(full.MaxValueDataLen, maxData);
            EXPECT_EQ(full.ClassLength, cchClass * 2);
            // The length returned is exact: the fixed part and the class without a terminator.
            EXPECT_EQ(got, offsetof(KEY_FULL_INFORMATION, Class) + cchClass * 2);
            if (cchClass) {
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf + full.ClassOffset), cchClass),
                          std::u16string(cls, cchClass));
            } else {
                // Without a class there is nothing to point to, and the offset says so with all
                // bits set instead of 0.
                EXPECT_EQ(full.ClassOffset, 0xFFFFFFFFu);
            }

            ASSERT_EQ(NtEnumerateKey(data, i, KeyBasicInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
            KEY_BASIC_INFORMATION basic;
            memcpy(&basic, buf, offsetof(KEY_BASIC_INFORMATION, Name));
            EXPECT_EQ(basic.LastWriteTime.QuadPart, full.LastWriteTime.QuadPart);
            // The name in the buffer has no terminator, so its end comes from NameLength, which is
            // in bytes.
            EXPECT_EQ(
                std::u16string(reinterpret_cast<const char16_t*>(buf + offsetof(KEY_BASIC_INFORMATION, Name)),
                               basic.NameLength / 2),
                sName);
            ASSERT_EQ(NtEnumerateKey(data, i, KeyNodeInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
            KEY_NODE_INFORMATION node;
            memcpy(&node, buf, offsetof(KEY_NODE_INFORMATION, Name));
            // This class carries name and class together, with the class found through its own
            // offset behind the name.
            EXPECT_EQ(node.NameLength, sName.size() * 2);
            EXPECT_EQ(node.ClassLength, cchClass * 2);
            if (cchClass) {
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf + node.ClassOffset), cchClass),
                          std::u16string(cls, cchClass));
            }
        }
        // The subkeys of Data are Inner, Leaf and Wide. Without this a list that ended at once
        // would pass.
        EXPECT_EQ(i, 3u);
        for (HKEY k : opened) RegCloseKey(k);
        RegCloseKey(data);
    }
    // A subkey changed since the load is told as it is now, not as the image holds it.
    HKEY leaf = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavNative\\Data\\Leaf", 0, KEY_ALL_ACCESS, &leaf), ERROR_SUCCESS);
    Set(leaf, u"added-value", REG_BINARY, std::vector<BYTE>(700, 2));
    RegCloseKey(Create(leaf, u"AddedSub"));
    RegCloseKey(leaf);
    HKEY data = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavNative\\Data", 0, KEY_READ, &data), ERROR_SUCCESS);
    // Guards the loop below: if Leaf were never listed, its checks would be skipped and the test
    // would pass on nothing.
    bool seen = false;
    for (DWORD i = 0;; ++i) {
        alignas(8) BYTE buf[1024];
        ULONG got = 0;
        NTSTATUS st = NtEnumerateKey(data, i, KeyFullInformation, buf, sizeof buf, &got);
        if (st == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(st, STATUS_SUCCESS);
        WCHAR name[256];
        DWORD cch = 256;
        ASSERT_EQ(RegEnumKeyExW(data, i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        if (std::u16string(name, cch) != u"Leaf") continue;
        seen = true;
        KEY_FULL_INFORMATION full;
        memcpy(&full, buf, offsetof(KEY_FULL_INFORMATION, Class));
        // AddedSub has 8 units and added-value 11, counted in bytes here, and the new value is 700
        // bytes long. Leaf was empty when the hive was loaded, so stale numbers from the image
        // would all be 0.
        EXPECT_EQ(full.SubKeys, 1u);
        EXPECT_EQ(full.Values, 1u);
        EXPECT_EQ(full.MaxNameLen, 8u * 2);
        EXPECT_EQ(full.MaxValueNameLen, 11u * 2);
        EXPECT_EQ(full.MaxValueDataLen, 700u);
    }
    EXPECT_TRUE(seen);
    RegCloseKey(data);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavNative"), ERROR_SUCCESS);
}

// A walk opening keys one by one lets each go at its close, and the next key found reuses what it
// let go: every key must still read as its own, whatever was opened and closed before it, and a
// key still held by another handle must be left alone.
TEST_F(RegistryApiTest, KeysOpenedOneByOneReadAsTheirOwnWhateverWasClosedBefore) {
    EnableHivePrivileges();
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavReuse", u"C:\\Hives\\reuse.dat"), ERROR_SUCCESS);
    // Keys unlike their neighbours: with and without a class, values, subkeys and a descriptor of
    // their own, names shorter and longer than a string keeps inline, and a level deeper than the
    // few nodes a walk keeps for reuse.
    struct Made {
        const char16_t* path;
        const char16_t* cls;
        int values;
        const char16_t* sddl;
    } made[] = {{u"Classy-key-with-a-long-name", u"SomeClass", 3, u"D:(A;;KA;;;WD)"},
                {u"P", nullptr, 0, nullptr},
                {u"Classy-key-with-a-long-name\\Inner", u"InnerClass", 1, nullptr},
                {u"Plain-{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", nullptr, 0, u"D:(A;;KR;;;BU)(A;;KA;;;SY)"},
                {u"D1\\D2\\D3\\D4\\D5\\D6\\D7\\D8\\D9\\D10", u"Deepest", 2, nullptr},
                {u"D1\\D2\\D3\\Side", nullptr, 1, u"D:(A;;KA;;;BA)"}};
    // Keys are made in table order. Classy-key-with-a-long-name exists already when its Inner is
    // added, and Side is added to the D1\D2\D3 that the deep path made.
    for (const Made& m : made) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavReuse", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        HKEY sub = Create(key, m.path, 0, m.cls);
        RegCloseKey(key);
        for (int v = 0; v < m.values; ++v) {
            // Value number v is named v0, v1 or v2 and holds v + 1 bytes of v, so v2 is 2, 2, 2.
            // Names and sizes thus tell apart values that come from another key.
            const std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'0' + v));
            Set(sub, name.c_str(), REG_BINARY,
                std::vector<BYTE>(static_cast<size_t>(v) + 1, static_cast<BYTE>(v)));
        }
        if (m.sddl) {
            PSECURITY_DESCRIPTOR sd = nullptr;
            ASSERT_TRUE(
                ConvertStringSecurityDescriptorToSecurityDescriptorW(m.sddl, SDDL_REVISION_1, &sd, nullptr));
            EXPECT_EQ(RegSetKeySecurity(sub, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
            // The conversion allocates the descriptor for the caller, who frees it once it has
            // been set on the key.
            LocalFree(sd);
        }
        RegCloseKey(sub);
    }
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavReuse"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavReuse", u"C:\\Hives\\reuse.dat"), ERROR_SUCCESS);

    // What each key reads as with every key held open at once, so that nothing is let go.
    std::vector<std::u16string> paths{u""};
    std::vector<HKEY> held;
    std::map<std::u16string, KeyState> expected;
    // The list grows while it is walked: each key adds the paths of its subkeys at the end, so
    // every level is read before the next. An index is used because adding may move the vector's
    // storage, which would break an iterator.
    for (size_t i = 0; i < paths.size(); ++i) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (u"KavReuse\\" + paths[i]).c_str(), 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        held.push_back(key);
        expected[paths[i]] = ReadState(key);
        for (const auto& sub : expected[paths[i]].subkeys)
            paths.push_back(paths[i].empty() ? sub : paths[i] + u"\\" + sub);
    }
    // The root, Classy and its Inner, P, Plain, D1 to D10 and Side: 1 + 2 + 1 + 1 + 10 + 1 = 16.
    ASSERT_EQ(paths.size(), 16u);
    for (HKEY key : held) RegCloseKey(key);
    // These three checks read the reference itself: were classes or descriptors mixed up already
    // here, the comparisons below would only repeat the mistake.
    EXPECT_EQ(expected[u"Classy-key-with-a-long-name"].cls, u"SomeClass");
    EXPECT_EQ(expected[u"P"].cls, u"");
    EXPECT_NE(expected[u"P"].sd, expected[u"Classy-key-with-a-long-name"].sd);

    // Depth first, each key opened below its parent and closed before its next sibling, as a walk goes.
    std::function<void(HKEY, const std::u16string&)> walk = [&](HKEY key, const std::u16string& path) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        KeyState state = ReadState(key);
        // A path that the first reading did not know gets an empty state from the map, so a key
        // that appears from nowhere is compared too.
        EXPECT_TRUE(state == expected[path]);
        for (const auto& sub : state.subkeys) {
            HKEY child = nullptr;
            // The child is opened through its parent's handle by its bare name. An ASSERT leaves
            // only this level of the walk, and the levels above go on.
            ASSERT_EQ(RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child), ERROR_SUCCESS);
            walk(child, path.empty() ? sub : path + u"\\" + sub);
            RegCloseKey(child);
        }
    };
    // Then every key by its full path, one at a time, in both orders.
    auto oneByOne = [&](auto begin, auto end) {
        for (auto it = begin; it != end; ++it) {
            SCOPED_TRACE(std::string(it->begin(), it->end()));
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (u"KavReuse\\" + *it).c_str(), 0, KEY_READ, &key),
                      ERROR_SUCCESS);
            EXPECT_TRUE(ReadState(key) == expected[*it]);
            RegCloseKey(key);
        }
    };
    // The second round starts from whatever the closes of the first have left behind for reuse.
    for (int round = 0; round < 2; ++round) {
        HKEY root = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavReuse", 0, KEY_READ, &root), ERROR_SUCCESS);
        walk(root, u"");
        RegCloseKey(root);
        oneByOne(paths.begin(), paths.end());
        // The list runs from the root down, so backwards the deeper keys are opened before those
        // above them, each with no other handle on its path.
        oneByOne(paths.rbegin(), paths.rend());
    }

    // A key with two handles: closing one leaves the key to the other, however many keys are
    // opened and closed meanwhile.
    const std::u16string kept = u"Classy-key-with-a-long-name\\Inner";
    HKEY first = nullptr, second = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (u"KavReuse\\" + kept).c_str(), 0, KEY_READ, &first), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (u"KavReuse\\" + kept).c_str(), 0, KEY_READ, &second), ERROR_SUCCESS);
    // From here on only second keeps the key, while the loop opens and closes the same path and
    // all the others. The state read afterwards must still be the one recorded at the start.
    RegCloseKey(first);
    oneByOne(paths.begin(), paths.end());
    EXPECT_TRUE(ReadState(second) == expected[kept]);
    RegCloseKey(second);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavReuse"), ERROR_SUCCESS);
}

// A walk opens each subkey by the name enumeration just gave it. Whatever path is passed after an
// enumeration must open what the same path opens through a handle that enumerated nothing: the
// name in other case, a path through the key, a trailing backslash, names cut short or made
// longer, and names only a foreign file carries (a backslash, a NUL, more than 255 units), which
// must not be taken for the key they spell. A key already open stays the one node.
TEST_F(RegistryApiTest, APathOpenedAfterEnumerationOpensWhatItNames) {
    EnableHivePrivileges();
    constexpr size_t kLongestName = 255;
    // The tree is built in memory and written out as an image, because the API takes a backslash
    // as a separator and ends a name at a NUL, so it could not make some of these keys.
    auto root = std::make_shared<KeyNode>();
    root->name = u"ROOT";
    // Adds a subkey under its folded name, with a value who that tells which key was really
    // opened. The reference stays good after the pointer has moved, as the parent now owns the
    // same node.
    auto add = [](KeyNode& parent, const std::u16string& name, const std::u16string& who) -> KeyNode& {
        auto key = std::make_shared<KeyNode>();
        key->name = name;
        key->AddValue({u"who", REG_SZ, Sz(who)});
        KeyNode& ref = *key;
        parent.Subkeys()[FoldName(name)] = std::move(key);
        return ref;
    };
    add(add(*root, u"Alpha", u"Alpha"), u"Inner", u"Alpha\\Inner");
    add(add(*root, u"A", u"A"), u"B", u"A\\B");
    // The root now holds a key A with a subkey B and also a single key named A\B. The path A\B
    // must lead to the first, since a backslash in a path separates.
    add(*root, u"A\\B", u"the key named A\\B");
    add(*root, u"Nul", u"Nul");
    // The length 8 is passed because the constructor would otherwise stop at the NUL: three units,
    // the NUL and four more.
    add(*root, std::u16string(u"Nul\0Tail", 8), u"the key named Nul NUL Tail");
    add(*root, u"Caf\u00e9-Latin-1", u"Caf\u00e9");
    add(*root, u"\u041a\u043b\u044e\u0447", u"UTF-16");
    add(add(*root, u"\u041a", u"K"), u"B", u"K\\B");
    add(*root, u"\u041a\\B", u"the key named K\\B");
    add(*root, std::u16string(u"\u041a\0Tail", 6), u"the key named K NUL Tail");
    // With its five-unit prefix this name has 260 units, over the limit, while the next has 5 +
    // 250 = 255, exactly the longest allowed.
    add(*root, u"Long-" + std::u16string(kLongestName, u'x'), u"over-long");
    add(*root, u"Long-" + std::u16string(kLongestName - 5, u'y'), u"longest");
    std::vector<BYTE> image;
    ASSERT_EQ(hive::SerializeHive(*root, hive::WriteOptions{}, image), ERROR_SUCCESS);
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    registry::testing::WriteBytes(Host(u"C:\\Hives\\enum.dat"), image);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavEnum", u"C:\\Hives\\enum.dat"), ERROR_SUCCESS);

    struct Opened {
        LSTATUS rc;
        std::u16string who;
        bool operator==(const Opened&) const = default;
    };
    // Returns the result of the open and the name the opened key gives itself. The path goes in
    // through c_str(), so a name with a NUL ends there for the API and asks for the shorter key.
    auto open = [&](HKEY base, const std::u16string& path) {
        HKEY key = nullptr;
        Opened out{RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, &key), u""};
        if (out.rc != ERROR_SUCCESS) return out;
        // The base itself (an empty path) has none.
        WCHAR who[300] = {};
        DWORD size = sizeof who;
        if (RegQueryValueExW(key, u"who", nullptr, nullptr, reinterpret_cast<BYTE*>(who), &size) ==
            ERROR_SUCCESS)
            out.who = who;
        RegCloseKey(key);
        return out;
    };
    // Two handles to the same root: walked enumerates before each open and fresh never does, so
    // what fresh finds is the answer that walked must give too.
    HKEY walked = nullptr, fresh = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavEnum", 0, KEY_READ, &walked), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavEnum", 0, KEY_READ, &fresh), ERROR_SUCCESS);
    size_t found = 0, opened = 0;
    for (DWORD i = 0;; ++i) {
        std::vector<WCHAR> buffer(1024);
        DWORD cch = static_cast<DWORD>(buffer.size());
        const LSTATUS rc = RegEnumKeyExW(walked, i, buffer.data(), &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        const std::u16string name(buffer.data(), cch);
        ++found;
        // The name is raised unit by unit, which gives another spelling of the same key for cased
        // letters and the same spelling elsewhere.
        std::u16string upper = name;
        for (auto& c : upper) c = kav::ToUpperW(c);
        // Inner exists only below Alpha, and B only below A and the one-letter Cyrillic key, so
        // most of these paths must fail, and fail alike. Cutting a unit off a one-letter name
        // leaves the empty path, which opens the base itself.
        for (const std::u16string& path : {name, upper, name + u"\\Inner", name + u"\\", name + u"\\B",
                                           name.substr(0, name.size() - 1), name + u"x"}) {
            SCOPED_TRACE(kav::Utf16ToUtf8(path));
            // Enumerated again before each open, as a walk opens the key it just enumerated.
            cch = static_cast<DWORD>(buffer.size());
            ASSERT_EQ(RegEnumKeyExW(walked, i, buffer.data(), &cch, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            // The open through walked has to come straight after the enumeration. The two
            // initialisers run from left to right, so the one through fresh cannot come between.
            const Opened got = open(walked, path), expected = open(fresh, path);
            EXPECT_EQ(got.rc, expected.rc);
            EXPECT_EQ(kav::Utf16ToUtf8(got.who), kav::Utf16ToUtf8(expected.who));
            if (got.rc == ERROR_SUCCESS) ++opened;
        }
    }
    // Twelve keys were added directly below the root; Inner and the two named B lie one level
    // deeper and are not counted.
    EXPECT_EQ(found, 12u);
    EXPECT_EQ(open(fresh, u"A\\B").who, u"A\\B");
    // The name was listed by enumeration, and still a path with a component of 260 units is
    // refused as a parameter, not reported as missing.
    EXPECT_EQ(open(fresh, u"Long-" + std::u16string(kLongestName, u'x')).rc, ERROR_INVALID_PARAMETER);
    // Two opens that fail alike count as agreement above, so a minimum of successful ones keeps
    // the comparison from being empty.
    EXPECT_GE(opened, 20u);

    // A key held open is the key an enumerated open finds: a change through one handle is seen
    // through the other.
    HKEY held = nullptr, again = nullptr;
    // This handle is opened in another case and through fresh, so the enumerated open below has to
    // find the same key by another route.
    ASSERT_EQ(RegOpenKeyExW(fresh, u"ALPHA", 0, KEY_ALL_ACCESS, &held), ERROR_SUCCESS);
    WCHAR name[300] = {};
    // The loop stops with Alpha as the last name enumerated, just before it is opened. If Alpha
    // were missing, the ASSERT on the end of the list would stop it.
    for (DWORD i = 0; std::u16string(name) != u"Alpha"; ++i) {
        DWORD cch = 300;
        ASSERT_EQ(RegEnumKeyExW(walked, i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    }
    ASSERT_EQ(RegOpenKeyExW(walked, name, 0, KEY_READ, &again), ERROR_SUCCESS);
    Set(held, u"later", REG_SZ, Sz(u"seen"));
    EXPECT_EQ(Query(again, u"later"), Sz(u"seen"));
    for (HKEY k : {held, again, walked, fresh}) RegCloseKey(k);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavEnum"), ERROR_SUCCESS);
}

// Short buffers, wrong classes and handles the native call does not take.
TEST_F(RegistryApiTest, NativeEnumerationRefusesWhatItCannotAnswer) {
    HKEY parent = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KavNative");
    RegCloseKey(Create(parent, u"Child", 0, u"Klass"));
    // doomed is opened before its tree is deleted below, so it stays a handle to a key that no
    // longer exists. The other two handles each have a single right, one to list subkeys and one
    // to read values.
    HKEY listOnly = nullptr, valuesOnly = nullptr, doomed = Create(parent, u"Doomed");
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KavNative", 0, KEY_ENUMERATE_SUB_KEYS, &listOnly),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KavNative", 0, KEY_QUERY_VALUE, &valuesOnly),
              ERROR_SUCCESS);
    RegCloseKey(Create(doomed, u"Inner"));
    // After this, Child is the only subkey left, which makes index 1 the one past the end.
    ASSERT_EQ(RegDeleteTreeW(parent, u"Doomed"), ERROR_SUCCESS);
    constexpr ULONG kBasicFixed = offsetof(KEY_BASIC_INFORMATION, Name);
    // The fixed part is an 8-byte time and two 4-byte numbers, 16 bytes. Five units of name make
    // it 26, without a terminator.
    constexpr ULONG kNeed = kBasicFixed + 10;  // "Child"
    // The table pairs a call with the status it must get. HKEY_LOCAL_MACHINE serves the Win32
    // calls as a key, but the native call takes real handles only.
    struct Case {
        const char* what;
        HKEY key;
        ULONG index;
        KEY_INFORMATION_CLASS cls;
        ULONG length;
        NTSTATUS status;
        ULONG resultLength;  // checked when not 0
    } const cases[] = {
        {"exact buffer", listOnly, 0, KeyBasicInformation, kNeed, STATUS_SUCCESS, kNeed},
        {"names cut", listOnly, 0, KeyBasicInformation, kNeed - 1, STATUS_BUFFER_OVERFLOW, kNeed},
        {"fixed part cut", listOnly, 0, KeyBasicInformation, kBasicFixed - 1, STATUS_BUFFER_TOO_SMALL, kNeed},
        {"past the end", listOnly, 1, KeyBasicInformation, 512, STATUS_NO_MORE_ENTRIES, 0},
        {"class not for enumeration", listOnly, 0, KeyNameInformation, 512, STATUS_INVALID_PARAMETER, 0},
        {"no right to list", valuesOnly, 0, KeyBasicInformation, 512, STATUS_ACCESS_DENIED, 0},
        {"predefined root", HKEY_LOCAL_MACHINE, 0, KeyBasicInformation, 512, STATUS_INVALID_HANDLE, 0},
        {"deleted key", doomed, 0, KeyBasicInformation, 512, STATUS_KEY_DELETED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(8) BYTE buf[512];
        memset(buf, 0xEE, sizeof buf);
        ULONG got = 0;
        EXPECT_EQ(NtEnumerateKey(c.key, c.index, c.cls, buf, c.length, &got), c.status);
        // Where the call cannot name a length the table holds 0 and got is not looked at. For both
        // short buffers the full 26 bytes must be reported, so a caller can try again with enough.
        if (c.resultLength) {
            EXPECT_EQ(got, c.resultLength);
        }
        // With 25 bytes the fixed part fits and only the name is cut, so NameLength is valid and
        // tells the full 10 bytes.
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            KEY_BASIC_INFORMATION b;
            memcpy(&b, buf, kBasicFixed);
            EXPECT_EQ(b.NameLength, 10u);
        }
        // With 15 bytes not even the fixed part fits, and the buffer must be left as it was
        // filled.
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buf[0], 0xEE);
        }
    }
    for (HKEY k : {listOnly, valuesOnly, doomed, parent}) RegCloseKey(k);
}

// Keys a reader decoded from a loaded hive are let go when its handles close, while the hive
// is unchanged. Every kind of change must end that: made through one handle chain, closed, and
// read back through another, each is still there.
// A key with many values finds them through a name index: whatever sets, deletes and case
// variants do to the list, look-ups must agree with enumeration, with the list decoded from a
// reloaded hive too, and while the key shrinks back below the index's threshold and grows again.
TEST_F(RegistryApiTest, ValueLookUpsAgreeWithEnumerationThroughManyChanges) {
    EnableHivePrivileges();
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Many", u"C:\\Hives\\many.dat"), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Many", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);

    // Names as stored, in enumeration order, with their data.
    std::vector<std::pair<std::u16string, std::vector<BYTE>>> model;
    // Folds unit by unit with the upper-case table, so that names in the model match whatever case
    // a step uses.
    auto fold = [](std::u16string s) {
        for (auto& c : s) c = kav::ToUpperW(c);
        return s;
    };
    auto inModel = [&](const std::u16string& name) {
        return std::find_if(model.begin(), model.end(),
                            [&](const auto& e) { return fold(e.first) == fold(name); });
    };
    enum Op { kSet, kDelete };
    // first 0, last 100 and every 3 name the values 0, 3, 6 up to 99, which are 34.
    struct Step {
        Op op;
        int first, last, every;  // value numbers first, first + every, ... below last
        const char16_t* prefix;  // the name's case for this step
    };
    auto apply = [&](const Step& step, int round) {
        for (int i = step.first; i < step.last; i += step.every) {
            std::u16string name = step.prefix + kav::Utf8ToUtf16(std::to_string(i));
            // Numbers ending in 7 get an accented letter, so 7, 17 and 27 need folding beyond
            // ASCII, while the rest do not.
            if (i % 10 == 7) name += u"\u00e9";  // folds beyond ASCII
            if (step.op == kSet) {
                // The round is part of the data: value 5 holds 1005 after the first round and 2005
                // after the second, so data left over from an earlier round does not pass.
                std::vector<BYTE> data = Sz(kav::Utf8ToUtf16(std::to_string(round * 1000 + i)));
                Set(key, name.c_str(), REG_SZ, data);
                // A set that finds the name in any case replaces only the data: the model keeps
                // the old spelling and the old place, as the key must. Only a new name goes to the
                // end.
                auto it = inModel(name);
                if (it == model.end())
                    model.emplace_back(name, data);
                else
                    it->second = data;
            } else {
                // Looked up before the delete, since whether the name is there decides which
                // result the call has to give.
                auto it = inModel(name);
                EXPECT_EQ(RegDeleteValueW(key, name.c_str()),
                          it == model.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS)
                    << kav::Utf16ToUtf8(name);
                if (it != model.end()) model.erase(it);
            }
        }
    };
    // Compares the key with the model in three ways: the whole list in order, each value by a name
    // in other case, and each possible number, including those that are not there.
    auto check = [&](const char* where) {
        SCOPED_TRACE(where);
        std::vector<std::pair<std::u16string, std::vector<BYTE>>> listed;
        for (DWORD i = 0;; ++i) {
            char16_t name[64];
            DWORD chars = 64, size = 64;
            // 64 bytes are enough: the longest data is four digits and a terminator, 10 bytes.
            std::vector<BYTE> data(size);
            LSTATUS rc = RegEnumValueW(key, i, name, &chars, nullptr, nullptr, data.data(), &size);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            ASSERT_EQ(rc, ERROR_SUCCESS);
            data.resize(size);
            listed.emplace_back(std::u16string(name, chars), data);
        }
        // Order and stored case take part in the comparison, not only the set of names.
        EXPECT_TRUE(listed == model) << listed.size() << " listed, " << model.size() << " expected";
        for (const auto& [name, data] : model) {
            std::u16string other = name;
            // Plain letters go to lower case while the accented one goes to upper, so the spelling
            // looked up mixes the two and both kinds of folding are needed to find it.
            for (auto& c : other) c = c == u'\u00e9' ? u'\u00c9' : kav::ToLowerW(c);
            EXPECT_EQ(Query(key, other.c_str()), data) << kav::Utf16ToUtf8(name);
        }
        // All 120 numbers the steps ever use are asked for, so a deleted value that an index still
        // knew would show here.
        for (int i = 0; i < 120; ++i) {
            std::u16string name =
                u"value" + kav::Utf8ToUtf16(std::to_string(i)) + (i % 10 == 7 ? u"\u00e9" : u"");
            DWORD size = 0;
            EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size),
                      inModel(name) == model.end() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS)
                << kav::Utf16ToUtf8(name);
        }
    };
    // The steps build on each other. Value 1 is deleted by the third and comes back at the end by
    // the fourth. Value 21 is deleted by the third and not restored, so the fifth, which reaches
    // 21 as 7 times 3, must get a not-found.
    const Step grow[] = {
        {kSet, 0, 100, 1, u"Value"},     // crosses the threshold one value at a time
        {kSet, 0, 100, 3, u"VALUE"},     // case variants replace, never add
        {kDelete, 1, 100, 4, u"value"},  // holes all along the list
        {kSet, 1, 100, 8, u"vAlUe"},     // back at the end, in the new case
        {kDelete, 0, 100, 7, u"VaLuE"},  // some gone already: not found
        {kSet, 100, 120, 1, u"value"},
    };
    // The first step takes all 120 numbers, present or not. The second then sets 50, 52 up to 118,
    // which are 35, and the last removes every third of these, 12, leaving 23.
    const Step shrink[] = {
        {kDelete, 0, 120, 1, u"VALUE"},  // below the threshold and to empty
        {kSet, 50, 120, 2, u"Value"},
        {kDelete, 50, 120, 6, u"value"},
    };
    for (const Step& step : grow) {
        apply(step, 1);
        check("filling");
    }
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Many"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Many", u"C:\\Hives\\many.dat"), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Many", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Checked before any new change, so these look-ups meet the list just as it comes from the
    // file.
    check("reloaded");
    for (const Step& step : grow) {
        // The same steps now meet a key that is already filled: the first replaces the values that
        // survived and adds back the ones that did not.
        apply(step, 2);
        check("changed after reload");
    }
    for (const Step& step : shrink) {
        apply(step, 3);
        check("shrinking");
    }
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Many"), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, ChangesToALoadedHiveOutliveTheHandlesThatMadeThem) {
    EnableHivePrivileges();
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Base", u"C:\\Hives\\base.dat"), ERROR_SUCCESS);
    {
        // The base holds A\B\C with a value of its own and a value old on B, so each case has
        // something to replace, delete or rename, and something below B that must stay.
        HKEY key = Create(HKEY_USERS, u"Base\\A\\B\\C");
        Set(key, u"deep", REG_DWORD, {1, 0, 0, 0});
        RegCloseKey(key);
        key = Create(HKEY_USERS, u"Base\\A\\B");
        Set(key, u"old", REG_SZ, Sz(u"old"));
        RegCloseKey(key);
    }
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Base"), ERROR_SUCCESS);
    const std::string file = Host(u"C:\\Hives\\base.dat");
    // The bytes are kept so that each case can start from the same hive, whatever the one before
    // it wrote.
    const auto original = registry::testing::ReadBytes(file);

    auto sdOf = [](HKEY key) {
        std::vector<BYTE> sd(1024);
        DWORD cb = static_cast<DWORD>(sd.size());
        EXPECT_EQ(
            RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd.data(), &cb),
            ERROR_SUCCESS);
        sd.resize(cb);
        return sd;
    };
    auto exists = [](HKEY key, const char16_t* sub) {
        HKEY k = nullptr;
        LSTATUS rc = RegOpenKeyExW(key, sub, 0, KEY_READ, &k);
        if (rc == ERROR_SUCCESS) RegCloseKey(k);
        return rc == ERROR_SUCCESS;
    };
    // Used by the descriptor case only: what is read back later is compared with what was read
    // back right after the change, not with the structure passed in.
    std::vector<BYTE> seen;  // what a change left, read before its handles closed
    struct Case {
        // change works through the handle that ends a reader's walk, and stillThere through one
        // opened after all of those are closed. A case passes only if the change belongs to the
        // hive and not to the handles.
        const char* what;
        std::function<void(HKEY)> change;      // on Base\A\B
        std::function<bool(HKEY)> stillThere;  // read on Base\A\B opened anew
    } cases[] = {
        {"set value",
         [&](HKEY b) {
             Set(b, u"new", REG_DWORD, {7, 0, 0, 0});
         },
         [&](HKEY b) {
             return Query(b, u"new") == std::vector<BYTE>{7, 0, 0, 0};
         }},
        {"replace value", [&](HKEY b) { Set(b, u"old", REG_SZ, Sz(u"replaced")); },
         [&](HKEY b) { return Query(b, u"old") == Sz(u"replaced"); }},
        {"delete value", [&](HKEY b) { EXPECT_EQ(RegDeleteValueW(b, u"old"), ERROR_SUCCESS); },
         [&](HKEY b) {
             return RegQueryValueExW(b, u"old", nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND;
         }},
        {"create volatile subkey", [&](HKEY b) { RegCloseKey(Create(b, u"Vol", REG_OPTION_VOLATILE)); },
         [&](HKEY b) { return exists(b, u"Vol"); }},
        {"create subkey", [&](HKEY b) { RegCloseKey(Create(b, u"C\\Grand")); },
         [&](HKEY b) { return exists(b, u"C\\Grand"); }},
        {"delete subkey", [&](HKEY b) { EXPECT_EQ(RegDeleteKeyW(b, u"C"), ERROR_SUCCESS); },
         [&](HKEY b) { return !exists(b, u"C"); }},
        {"rename subkey", [&](HKEY b) { EXPECT_EQ(RegRenameKey(b, u"C", u"Renamed"), ERROR_SUCCESS); },
         [&](HKEY b) { return exists(b, u"Renamed") && !exists(b, u"C"); }},
        {"set security",
         [&](HKEY b) {
             SECURITY_DESCRIPTOR sd;
             ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
             // A DACL that is present but null grants everyone full access, so the key can still
             // be opened for reading afterwards.
             ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
             ASSERT_EQ(RegSetKeySecurity(b, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
             seen = sdOf(b);
         },
         [&](HKEY b) { return sdOf(b) == seen; }},
        {"set last-write time",
         [&](HKEY b) {
             KEY_WRITE_TIME_INFORMATION info;
             info.LastWriteTime.QuadPart = 123456789012345LL;
             EXPECT_EQ(NtSetInformationKey(b, KeyWriteTimeInformation, &info, sizeof info), 0);
         },
         [&](HKEY b) { return WriteTime(b) == 123456789012345LL; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The hive is unloaded at this point, so its file can be written from the host. The stream
        // is a temporary and closes at the end of the statement, before the load reads the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(original.data()),
                   static_cast<std::streamsize>(original.size()));
        // Logs from the previous case belong to a hive that no longer exists, and must not be
        // found beside the restored primary.
        for (const char* log : {".LOG1", ".LOG2"}) std::filesystem::remove(file + log);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Base", u"C:\\Hives\\base.dat"), ERROR_SUCCESS);
        // A reader's walk first, each level through the handle of the one above, then the change.
        HKEY root = nullptr, a = nullptr, b = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Base", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);
        // Each level is opened through the one above, so every key on the way is held by a handle
        // of its own until the closes below.
        ASSERT_EQ(RegOpenKeyExW(root, u"A", 0, KEY_ALL_ACCESS, &a), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(a, u"B", 0, KEY_ALL_ACCESS | WRITE_DAC, &b), ERROR_SUCCESS);
        EXPECT_TRUE(exists(b, u"C"));
        EXPECT_EQ(Query(b, u"old"), Sz(u"old"));
        c.change(b);
        // The closes go from the lowest key up, and the key is then opened by its full path, so
        // every level has to be found again.
        for (HKEY k : {b, a, root}) RegCloseKey(k);
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Base\\A\\B", 0, KEY_READ, &b), ERROR_SUCCESS);
        EXPECT_TRUE(c.stillThere(b));
        HKEY c2 = nullptr;
        // Two of the cases delete or rename C, so a failed open is no error here. Where C is still
        // there, its value must be untouched.
        if (RegOpenKeyExW(b, u"C", 0, KEY_READ, &c2) == ERROR_SUCCESS) {  // untouched below
            EXPECT_EQ(Query(c2, u"deep"), (std::vector<BYTE>{1, 0, 0, 0}));
            RegCloseKey(c2);
        }
        RegCloseKey(b);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Base"), ERROR_SUCCESS);
    }
}

TEST_F(RegistryApiTest, RealWindowsUserHiveLoadsReadsAndUnloadsUntouched) {
    EnableHivePrivileges();
    // The temporary directory is declared before the path taken from it and lasts for the whole
    // test, as the source file is read twice.
    registry::testing::CTempDir tmp;
    auto source = registry::testing::RealNtuserHive(tmp);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Real", nullptr));
    std::filesystem::copy_file(source, Host(u"C:\\Real\\NTUSER.DAT"));
    // Read from the source and not from the copy, so the comparison at the end also covers the
    // copying.
    auto original = registry::testing::ReadBytes(source);

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Real", u"C:\\Real\\NTUSER.DAT"), ERROR_SUCCESS);
    WCHAR text[64];
    DWORD cb = sizeof text;
    EXPECT_EQ(RegGetValueW(HKEY_USERS, u"Real\\AppEvents\\EventLabels\\.Default", nullptr, RRF_RT_REG_SZ,
                           nullptr, text, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Default Beep");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Real", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // A loose lower bound: it shows that the root was really read, without tying the test to one
    // exact hive.
    EXPECT_GT(subkeys, 3u);
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Real"), ERROR_SUCCESS);
    // Only reads happened: the file is not rewritten.
    EXPECT_EQ(registry::testing::ReadBytes(Host(u"C:\\Real\\NTUSER.DAT")), original);
}

// The machine's own hives stay mounted whoever asks, even with both hive privileges enabled;
// an ordinary loaded hive still unloads.
TEST_F(RegistryApiTest, MachineHivesRefuseToUnload) {
    EnableHivePrivileges();
    // sam is written in lower case, so the refusal has to go by the key the name leads to and not
    // by its spelling.
    struct {
        HKEY root;
        const char16_t* name;
    } const hives[] = {{HKEY_LOCAL_MACHINE, u"SYSTEM"},
                       {HKEY_LOCAL_MACHINE, u"SOFTWARE"},
                       {HKEY_LOCAL_MACHINE, u"sam"},
                       {HKEY_LOCAL_MACHINE, u"SECURITY"},
                       {HKEY_USERS, u".DEFAULT"}};
    for (const auto& h : hives) {
        SCOPED_TRACE(::kav::testing::Narrow(h.name));
        EXPECT_EQ(RegUnLoadKeyW(h.root, h.name), ERROR_ACCESS_DENIED);
        HKEY key = nullptr;
        // A refusal alone is not enough: the hive must still be there and open after the attempt.
        EXPECT_EQ(RegOpenKeyExW(h.root, h.name, 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // An elevated administrator (a batch logon is not filtered) with both privileges enabled on its
    // own token is refused the same way.
    ASSERT_EQ(security::CreateLocalAccount(Machine(), u"admin", u"Admin-pw1", true), ERROR_SUCCESS);
    HANDLE admin = nullptr, thread = nullptr;
    ASSERT_WIN32_OK(
        LogonUserW(u"admin", u".", u"Admin-pw1", LOGON32_LOGON_BATCH, LOGON32_PROVIDER_DEFAULT, &admin));
    // From here until RevertToSelf the thread acts as the new account, so the privileges enabled
    // above, which belong to the test's own token, no longer count.
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(admin));
    ASSERT_WIN32_OK(
        OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &thread));
    for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        ASSERT_WIN32_OK(LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid));
        ASSERT_WIN32_OK(AdjustTokenPrivileges(thread, FALSE, &tp, sizeof tp, nullptr, nullptr));
        // AdjustTokenPrivileges also returns success when the token lacks the privilege and then
        // sets ERROR_NOT_ALL_ASSIGNED, so the last error has to be looked at as well.
        ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u".DEFAULT"), ERROR_ACCESS_DENIED);
    // Reverted before the last load, which depends on the privileges of the test's own token.
    ASSERT_WIN32_OK(RevertToSelf());
    CloseHandle(thread);
    CloseHandle(admin);

    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Hives", nullptr));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Plain", u"C:\\Hives\\plain.dat"), ERROR_SUCCESS);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Plain"), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, CorruptAndBusyHivesFailCleanly) {
    EnableHivePrivileges();
    std::filesystem::create_directories(Host(u"C:\\Hives"));
    {
        // The braces close the stream, so the whole file is on disk before the load reads it.
        std::ofstream bad(Host(u"C:\\Hives\\bad.dat"), std::ios::binary);
        // The signature is right and the 5004 bytes are more than the 4096 of a header block, so
        // the load cannot refuse it for a wrong signature or for a file too short for a header.
        bad << "regf" << std::string(5000, '\x7f');
    }
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Bad", u"C:\\Hives\\bad.dat"), ERROR_BADDB);
    HKEY key = nullptr;
    // A failed load must not leave an empty key behind under the name.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"Bad", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::filesystem::file_size(Host(u"C:\\Hives\\bad.dat")), 5004u);  // left as it was

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Good", u"C:\\Hives\\good.dat"), ERROR_SUCCESS);
    // The loaded hive's file is held without sharing.
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\Hives\\good.dat", u"C:\\Hives\\copy.dat", TRUE),
                      ERROR_SHARING_VIOLATION);
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\Hives\\good.dat"), ERROR_SHARING_VIOLATION);
    // The error tells the two conflicts apart: a name already mounted gives access denied, and a
    // file already held gives a sharing violation under whatever name it is loaded.
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Good", u"C:\\Hives\\other.dat"), ERROR_ACCESS_DENIED);  // name in use
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"Second", u"C:\\Hives\\good.dat"),
              ERROR_SHARING_VIOLATION);  // file held
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE", u"C:\\Hives\\x.dat"), ERROR_ACCESS_DENIED);
    // Hives are mounted below HKEY_LOCAL_MACHINE or HKEY_USERS; another root is a wrong parameter,
    // whatever the file.
    EXPECT_EQ(RegLoadKeyW(HKEY_CURRENT_USER, u"X", u"C:\\Hives\\x.dat"), ERROR_INVALID_PARAMETER);
    HKEY save = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &save), ERROR_SUCCESS);
    // Saving onto an existing file normally gives ERROR_ALREADY_EXISTS, but here the loaded hive's
    // hold on the file is met first.
    EXPECT_EQ(RegSaveKeyExW(save, u"C:\\Hives\\good.dat", nullptr, REG_LATEST_FORMAT),
              ERROR_SHARING_VIOLATION);
    RegCloseKey(save);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Good"), ERROR_SUCCESS);
    // The name was freed by the first unload, so a second one finds no hive.
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Good"), ERROR_FILE_NOT_FOUND);
    // The copy and the delete that failed above now succeed, which shows that the unload let go of
    // the file.
    EXPECT_WIN32_OK(CopyFileW(u"C:\\Hives\\good.dat", u"C:\\Hives\\copy.dat", TRUE));
    EXPECT_WIN32_OK(DeleteFileW(u"C:\\Hives\\good.dat"));
}

TEST_F(RegistryApiTest, FailedFlushLeavesTheOldHiveWhole) {
    EnableHivePrivileges();
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Hives", nullptr));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Flush", u"C:\\Hives\\flush.dat"), ERROR_SUCCESS);
    HKEY key = Create(HKEY_USERS, u"Flush\\Data");
    Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
    // Leaves a known good state on disk with v equal to 1; everything after this is measured
    // against it.
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);

    auto* faults = files::FileFaults(Machine());
    ASSERT_NE(faults, nullptr);
    faults->SetFull(u"C:", true);
    Set(key, u"v", REG_DWORD, {2, 0, 0, 0});
    // The large value makes the hive need more room, so the failed flush is one that had to grow
    // the file and not just overwrite a few bytes.
    Set(key, u"big", REG_BINARY, std::vector<BYTE>(100000, 1));
    EXPECT_EQ(RegFlushKey(key), ERROR_DISK_FULL);

    // The file on disk is still the hive of the last good flush, and no temporary is left.
    std::string host = Host(u"C:\\Hives\\flush.dat");
    EXPECT_FALSE(std::filesystem::exists(host + ".kavtmp"));
    // Reads the file on the host and parses it without the mounted hive, whose memory already
    // holds the new value. Anything that cannot be read gives -1, so a damaged file fails the
    // checks. Only the first data byte is looked at, enough for 1 and 2.
    auto storedValue = [&] {
        auto bytes = registry::testing::ReadBytes(host);
        std::shared_ptr<KeyNode> root;
        if (hive::ParseHive(bytes.data(), bytes.size(), root) != ERROR_SUCCESS) return -1;
        KeyNode* data = root->FindSubkey(u"Data");
        KeyValue* v = data ? data->FindValue(u"v") : nullptr;
        return v && v->data.size() == 4 ? static_cast<int>(v->data[0]) : -1;
    };
    EXPECT_EQ(storedValue(), 1);
    faults->SetFull(u"C:", false);
    // Nothing is changed between the two flushes, so the second can only write 2 if the failed one
    // left the hive marked as still to be written.
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_EQ(storedValue(), 2);
    RegCloseKey(key);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Flush"), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, SaveRestoreAndCopyTreeCarryTheWholeSubtree) {
    EnableHivePrivileges();
    HKEY src = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Source");
    FillSample(src);
    KeyState original = Take(src);
    ASSERT_EQ(RegSaveKeyExW(src, u"C:\\saved.dat", nullptr, REG_LATEST_FORMAT), ERROR_SUCCESS);
    // An existing file is never saved over: the second call fails and leaves the first save in
    // place for the restore below.
    EXPECT_EQ(RegSaveKeyExW(src, u"C:\\saved.dat", nullptr, REG_LATEST_FORMAT), ERROR_ALREADY_EXISTS);

    HKEY dst = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Restored");
    // This subkey is not in the saved file. It must be gone afterwards, since a restore replaces
    // what the key holds and does not merge into it.
    RegCloseKey(Create(dst, u"WillBeReplaced"));
    ASSERT_EQ(RegRestoreKeyW(dst, u"C:\\saved.dat", REG_FORCE_RESTORE), ERROR_SUCCESS);
    // The comparison takes in the write time, so the restored key keeps the saved time and does
    // not get that of the restore.
    EXPECT_TRUE(Take(dst) == original);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(dst, u"WillBeReplaced", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);

    HKEY copy = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Copy");
    ASSERT_EQ(RegCopyTreeW(src, nullptr, copy), ERROR_SUCCESS);
    KeyState copied = Take(copy);
    // Only the values are compared: a tree copy is not held here to the class, the write time or
    // the descriptor.
    EXPECT_EQ(copied.values, original.values);
    // A tree cannot be copied into itself, which would go on finding the keys it had just made.
    EXPECT_EQ(RegCopyTreeW(src, nullptr, src), ERROR_INVALID_PARAMETER);
    for (HKEY k : {src, dst, copy}) RegCloseKey(k);
}

TEST_F(RegistryApiTest, NotificationsFireOnceAcrossProcessesAndRearm) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Watched");
    HKEY sub = Create(key, u"Deep");
    RegCloseKey(sub);
    // The events reset themselves when a wait succeeds, so each later wait can only be satisfied
    // by a new signal.
    HANDLE values = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE names = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The two watches differ in depth and kind: this one covers values in the whole subtree, and
    // the next only the names of the key's direct subkeys.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, values, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, names, TRUE), ERROR_SUCCESS);

    // Another emulated process changes a value deep below the watched key.
    auto other = Machine().CreateProcessObject(core::ProcessParams{u"C:\\other.exe", u"other.exe"});
    // Each change runs on a thread of its own that the scope ties to the other process. It is
    // joined before returning, so the waits below need no timeout: the signal has either come by
    // then or will not come.
    auto change = [&](const char16_t* name) {
        std::thread([&, name] {
            core::CThreadScope scope(other);
            HKEY k = nullptr;
            ASSERT_EQ(
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Watched\\Deep", 0, KEY_SET_VALUE, &k),
                ERROR_SUCCESS);
            DWORD v = 7;
            RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
            RegCloseKey(k);
        }).join();
    };
    change(u"a");
    EXPECT_EQ(WaitForSingleObject(values, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(names, 0),
              static_cast<DWORD>(WAIT_TIMEOUT));  // value change is not a name change
    change(u"b");
    // The first change used up the watch, so the second goes unreported until the call is made
    // again.
    EXPECT_EQ(WaitForSingleObject(values, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // one-shot until re-armed
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, values, TRUE), ERROR_SUCCESS);
    change(u"c");
    EXPECT_EQ(WaitForSingleObject(values, 0), WAIT_OBJECT_0);

    RegCloseKey(Create(key, u"NewChild"));
    // This watch was armed at the start and survived three value changes without firing, so it is
    // the new subkey that completes it.
    EXPECT_EQ(WaitForSingleObject(names, 0), WAIT_OBJECT_0);

    // Deleting the watched key completes its watch.
    HKEY doomed = Create(key, u"Doomed");
    HANDLE gone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(doomed, FALSE, REG_NOTIFY_CHANGE_LAST_SET, gone, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key, u"Doomed"), ERROR_SUCCESS);
    // The filter asks for value changes only, and still the watch ends, since no later change
    // could ever complete it.
    EXPECT_EQ(WaitForSingleObject(gone, 0), WAIT_OBJECT_0);
    RegCloseKey(doomed);
    CloseHandle(gone);

    // Closing the watching handle completes its pending watch.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, values, TRUE), ERROR_SUCCESS);
    RegCloseKey(key);
    // The event must be signalled by the close itself, as nothing under the key was changed after
    // the watch was set.
    EXPECT_EQ(WaitForSingleObject(values, 0), WAIT_OBJECT_0);
    CloseHandle(values);
    CloseHandle(names);
}

TEST_F(RegistryApiTest, ConcurrentWritersFromSeveralProcessesKeepEveryChange) {
    constexpr int kThreads = 4, kKeys = 100;
    HKEY root = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Busy");
    // The event is reset by hand, so a signal from any of the writers is still there after all of
    // them have finished.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(
        RegNotifyChangeKeyValue(root, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
        ERROR_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        auto process = Machine().CreateProcessObject(core::ProcessParams{u"C:\\writer.exe", u"writer.exe"});
        threads.emplace_back([process, t] {
            core::CThreadScope scope(process);
            for (int i = 0; i < kKeys; ++i) {
                // The key name is built from i % 26 and i / 26: 0 gives Kaa, 27 gives Kbb and 99
                // gives Kvd. No two of the 100 numbers share a name, so a missing key shows in the
                // count.
                std::u16string path = u"SOFTWARE\\Kav\\Busy\\T" + std::u16string(1, u'0' + t) + u"\\K" +
                                      std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26);
                DWORD v = static_cast<DWORD>(i);
                // The call makes the missing levels of the path itself, so all the writers create
                // below the same parent at the same time.
                EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), u"v", REG_DWORD, &v, 4),
                          ERROR_SUCCESS);
                HKEY k = nullptr;
                if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Busy", 0, KEY_READ, &k) ==
                    ERROR_SUCCESS) {
                    WCHAR name[16];
                    DWORD cch = 16;
                    // The answer is not checked: this puts readers between the writers and only
                    // has to leave their changes alone.
                    RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
                    RegCloseKey(k);
                }
            }
        });
    }
    // All writers are done before anything is counted, so the numbers below are final.
    for (auto& th : threads) th.join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    DWORD total = 0;
    for (int t = 0; t < kThreads; ++t) {
        HKEY k = nullptr;
        std::u16string name = u"T" + std::u16string(1, u'0' + t);
        ASSERT_EQ(RegOpenKeyExW(root, name.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
        DWORD subkeys = 0;
        RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
        total += subkeys;
        RegCloseKey(k);
    }
    // Four writers with 100 keys each give 400. Anything less means that a change was lost to
    // another thread.
    EXPECT_EQ(total, static_cast<DWORD>(kThreads * kKeys));
    CloseHandle(event);
    RegCloseKey(root);
}

// Read calls reach a key through the handle table without a reference of their own: a handle
// closed by another thread while they run must never end the key under them. Its value may
// meanwhile name another key (values are reused), so only the answers any key gives are
// checked; a key opened below it is always the one. A writer keeps the registry lock busy, so
// both the cheap path and the waiting one run.
TEST_F(RegistryApiTest, ReadsRacingTheCloseOfTheirHandleSeeTheKeyOrAnInvalidHandle) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Raced\\Child");
    Set(key, u"v", REG_DWORD, {7, 0, 0, 0});
    RegCloseKey(key);
    // All threads enter the test's own process, because a handle value means something only in the
    // process it was opened in.
    auto process = core::CurrentThreadRef()->m_process;
    std::atomic<HKEY> shared{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread closer([&] {
        core::CThreadScope scope(process);
        for (int i = 0; i < 3000; ++i) {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Raced", 0, KEY_READ, &k) !=
                ERROR_SUCCESS) {
                ADD_FAILURE() << "open failed";
                break;
            }
            // The handle is published and then closed without clearing it, so readers go on using
            // the value while it is being closed and after. The yield gives them a chance to take
            // it while it is open.
            shared = k;
            std::this_thread::yield();
            RegCloseKey(k);
        }
        // Reached also after the break, so the writer and the readers end even if an open failed.
        stop = true;
    });
    std::thread writer([&] {
        core::CThreadScope scope(process);
        HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Raced\\Written");
        // The value changes in every round, so each set is a real write that takes the lock.
        for (DWORD i = 0; !stop; ++i) RegSetValueExW(k, u"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4);
        RegCloseKey(k);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            core::CThreadScope scope(process);
            while (!stop) {
                HKEY k = shared;
                // The closer may not have published its first handle yet.
                if (!k) continue;
                DWORD subkeys = 0;
                LSTATUS rc = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
                ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_INVALID_HANDLE) << rc;
                WCHAR name[16];
                DWORD cch = 16;
                rc = RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
                // The end of the list is allowed as well, since the number may by now stand for a
                // key without subkeys, such as Child or Written.
                ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_INVALID_HANDLE || rc == ERROR_NO_MORE_ITEMS)
                    << rc;
                HKEY child = nullptr;
                rc = RegOpenKeyExW(k, u"Child", 0, KEY_READ, &child);
                // Not found is allowed for the same reason: the value may name a key that has no
                // Child.
                ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_INVALID_HANDLE || rc == ERROR_FILE_NOT_FOUND)
                    << rc;
                if (rc != ERROR_SUCCESS) continue;
                DWORD v = 0, cb = 4;
                EXPECT_EQ(RegQueryValueExW(child, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
                          ERROR_SUCCESS);
                // The child is held by a handle of the reader's own, which no other thread closes,
                // so from here on the answer has to be exact.
                EXPECT_EQ(v, 7u);
                RegCloseKey(child);
                ++reads;
            }
        });
    }
    // The closer sets the flag that ends the other loops, so joining it first is no deadlock.
    closer.join();
    writer.join();
    for (auto& th : readers) th.join();
    // Failed opens are skipped above, so this makes sure that at least one reader really got
    // through to the child.
    EXPECT_GT(reads.load(), 0);
}

TEST_F(RegistryApiTest, ObserversSeeEveryChangeWithFullNameAndStableId) {
    std::vector<RegChangeInfo> seen;
    ULONGLONG cookie =
        AddRegistryObserver(Machine(), [&](const RegChangeInfo& info) { seen.push_back(info); });
    HKEY key = Create(HKEY_USERS, u".DEFAULT\\Software\\Observed");
    Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_SUCCESS);
    // An empty name deletes the key of the handle itself, so the same handle serves for all four
    // changes.
    EXPECT_EQ(RegDeleteKeyW(key, u""), ERROR_SUCCESS);
    // Removed before seen goes out of scope, since the lambda refers to it.
    RemoveRegistryObserver(Machine(), cookie);
    RegCloseKey(key);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].op, RegChangeOp::CreateKey);
    EXPECT_EQ(seen[0].keyName, u"\\REGISTRY\\USER\\.DEFAULT\\Software\\Observed");
    EXPECT_EQ(seen[1].op, RegChangeOp::SetValue);
    EXPECT_EQ(seen[1].valueName, u"v");
    EXPECT_EQ(seen[2].op, RegChangeOp::DeleteValue);
    EXPECT_EQ(seen[3].op, RegChangeOp::DeleteKey);
    // The id stays the same from creation to deletion, so entries about one key can be joined
    // without its name.
    for (const auto& s : seen) EXPECT_EQ(s.keyId, seen[0].keyId);
}

// Sets the delay of the automatic flush to 20 ms, so that a change reaches the file within the
// time of a test.
class LazyFlushTest : public RegistryApiTest {
protected:
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=20\n"; }
};

TEST_F(LazyFlushTest, ChangesReachTheHiveFileWithoutAnExplicitFlush) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kav\\Lazy");
    Set(key, u"v", REG_DWORD, {9, 0, 0, 0});
    RegCloseKey(key);
    std::string file = Host(u"C:\\Windows\\System32\\config\\SOFTWARE");
    // Parses the file on the host, not the mounted key, where the value is visible at once. A file
    // that does not parse at this moment counts as not flushed yet and is read again.
    auto flushed = [&] {
        auto bytes = registry::testing::ReadBytes(file);
        std::shared_ptr<KeyNode> root;
        if (hive::ParseHive(bytes.data(), bytes.size(), root) != ERROR_SUCCESS) return false;
        KeyNode* kav = root->FindSubkey(u"Kav");
        KeyNode* lazy = kav ? kav->FindSubkey(u"Lazy") : nullptr;
        return lazy && lazy->FindValue(u"v");
    };
    // The flusher runs on real time; wait for it (the bound only guards against a hang).
    for (int i = 0; i < 1500 && !flushed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above waits at most 1500 times 20 ms, which is 30 seconds, and usually ends with
    // the first flush. This last reading decides the test.
    EXPECT_TRUE(flushed());
}

TEST_F(RegistryApiTest, MachineHivesPersistAcrossReboot) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kav");
    Set(key, u"Setting", REG_SZ, Sz(u"kept"));
    RegCloseKey(key);
    for (const char16_t* file :
         {u"C:\\Windows\\System32\\config\\SOFTWARE", u"C:\\Windows\\System32\\config\\SYSTEM",
          u"C:\\Windows\\System32\\config\\DEFAULT", u"C:\\Users\\Default\\NTUSER.DAT"})
        EXPECT_TRUE(std::filesystem::exists(Host(file))) << ::kav::testing::Narrow(file);

    // The scope ties this thread to a process of the old machine, so it has to end before that
    // machine is shut down.
    m_scope.reset();
    kav::ShutdownMachine(m_machine);
    DWORD err = 0;
    // The same root directory is booted again, so whatever the key reads as now has to come from
    // the files the shutdown left.
    m_machine = kav::BootMachine(Root(), &err);
    ASSERT_TRUE(m_machine) << err;
    // The fixture's members are filled again with a process and a scope on the new machine,
    // because registry calls need a current thread and the rest of the fixture works through these
    // members.
    m_process = m_machine->CreateProcessObject(core::ProcessParams{u"C:\\kavtest.exe", u"kavtest.exe"});
    m_scope = std::make_unique<core::CThreadScope>(m_process);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kav", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(Query(key, u"Setting"), Sz(u"kept"));
    RegCloseKey(key);
}

// ---- Shortcuts of a loaded hive held against writes, handles and threads ----------------------

class HiveShortcutTest : public RegistryApiTest {
protected:
    // No lazy flush: its real-time timer would move the image's first write between the steps.
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=86400000\n"; }
    // Every test in this group loads a hive, so the privileges and the directory are made ready
    // here, after the machine has started. The delay of 86400000 ms above is a day, longer than a
    // test will run, so a hive is written only when a test flushes or unloads it.
    void SetUp() override {
        RegistryApiTest::SetUp();
        EnableHivePrivileges();
        std::filesystem::create_directories(Host(u"C:\\Hives"));
    }
    // Opens below HKEY_USERS, where these tests mount their hives. A failure is recorded with the
    // path, and the handle is then null.
    HKEY Open(const std::u16string& path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, sam, &key), ERROR_SUCCESS) << Utf8(path);
        return key;
    }
    static std::string Utf8(const std::u16string& s) { return registry::testing::Utf8(s); }
    // The shared hive Windows left dirty, with its two logs, at `file`.
    void PlaceDirtyHive(const std::u16string& file) {
        // The three files are stored compressed and unpacked by a shell command straight to their
        // host paths, replacing what is there. A test can therefore place the same hive again,
        // once it is unloaded, to get it back in its dirty state.
        const auto dir = registry::testing::SharedDir() / "fixtures" / "hives";
        for (const char* suffix : {"", ".LOG1", ".LOG2"})
            RunCommand("xz -dc '" + (dir / ("transactions_NTUSER.DAT" + std::string(suffix) + ".xz")).string() +
                       "' > '" + Host(file) + suffix + "'");
        // Checks that the primary really needs its logs. With a clean hive the tests below would
        // pass without replaying anything.
        ASSERT_TRUE(hive::NeedsRecovery(registry::testing::ReadBytes(Host(file))));
    }
};

// What RegQueryInfoKeyW says of a key's subkeys and values.
struct KeyInfo {
    // Name and class lengths are in characters without the terminator, data in bytes. Each maximum
    // is taken on its own and may come from a different subkey or value.
    DWORD subkeys = 0, nameChars = 0, classChars = 0, values = 0, valueNameChars = 0, dataBytes = 0;
    bool operator==(const KeyInfo&) const = default;
};

// Lets a failed comparison print both sides field by field instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const KeyInfo& i) {
    return out << "{" << i.subkeys << " subkeys, name " << i.nameChars << ", class " << i.classChars << "; "
               << i.values << " values, name " << i.valueNameChars << ", data " << i.dataBytes << "}";
}

KeyInfo QueryInfo(HKEY key) {
    KeyInfo i;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &i.subkeys, &i.nameChars, &i.classChars,
                               &i.values, &i.valueNameChars, &i.dataBytes, nullptr, nullptr),
              ERROR_SUCCESS);
    return i;
}

// The same counted from what enumeration gives, with buffers larger than any answer; then every
// subkey and value read again with buffers sized from `claimed`, as a caller sizing them from
// RegQueryInfoKeyW does: each must fit.
KeyInfo EnumeratedInfo(HKEY key, const KeyInfo& claimed) {
    // Two results come out of one pass: the maxima counted here, which the caller compares with
    // claimed, and the proof that buffers of the claimed size are large enough.
    KeyInfo i;
    for (DWORD index = 0;; ++index) {
        WCHAR name[300], cls[300];
        DWORD cch = 300, cchClass = 300;
        LSTATUS rc = RegEnumKeyExW(key, index, name, &cch, nullptr, cls, &cchClass, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        // An unexpected error ends the loop. Without this it would go on for as long as the error
        // lasted.
        if (rc != ERROR_SUCCESS) break;
        ++i.subkeys;
        i.nameChars = std::max(i.nameChars, cch);
        i.classChars = std::max(i.classChars, cchClass);
        // One unit is added for the terminator, which the claimed maxima leave out. If a claimed
        // length is one too short, the call below fails even though the maximum may belong to
        // another entry.
        std::vector<WCHAR> sized(claimed.nameChars + 1), sizedClass(claimed.classChars + 1);
        cch = claimed.nameChars + 1;
        cchClass = claimed.classChars + 1;
        EXPECT_EQ(RegEnumKeyExW(key, index, sized.data(), &cch, nullptr, sizedClass.data(), &cchClass, nullptr),
                  ERROR_SUCCESS)
            << "subkey " << index << " does not fit the claimed maxima";
    }
    for (DWORD index = 0;; ++index) {
        WCHAR name[300];
        DWORD cch = 300, cb = 0;
        // No data buffer is passed, so cb comes back as the full size and the maximum does not
        // depend on any buffer.
        LSTATUS rc = RegEnumValueW(key, index, name, &cch, nullptr, nullptr, nullptr, &cb);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        ++i.values;
        i.valueNameChars = std::max(i.valueNameChars, cch);
        i.dataBytes = std::max(i.dataBytes, cb);
        std::vector<WCHAR> sized(claimed.valueNameChars + 1);
        // The vector has a spare byte so that its pointer is not null when the claim is 0, but the
        // call is told only the claimed size.
        std::vector<BYTE> data(claimed.dataBytes + 1);
        cch = claimed.valueNameChars + 1;
        cb = claimed.dataBytes;
        EXPECT_EQ(RegEnumValueW(key, index, sized.data(), &cch, nullptr, nullptr, data.data(), &cb),
                  ERROR_SUCCESS)
            << "value " << index << " does not fit the claimed maxima";
    }
    return i;
}

// Adds `delta` to a field of every other nk cell of a hive file: stored maxima wrong for some keys
// among right ones, as a user who edits their own hive file may leave them.
void SkewStoredMaxima(const std::string& file, size_t field, DWORD delta) {
    std::vector<BYTE> image = registry::testing::ReadBytes(file);
    // Reads a 32-bit field at a byte offset; the copy avoids an unaligned access.
    auto at32 = [&](size_t at) {
        DWORD v;
        memcpy(&v, &image[at], sizeof v);
        return v;
    };
    size_t nk = 0;
    // Bins start after the 4096-byte header, whose field at 0x28 holds their total size. Each bin
    // gives its own size at offset 8 and has a 32-byte header before its first cell.
    for (size_t bin = 4096; bin < 4096 + at32(0x28); bin += at32(bin + 8)) {
        for (size_t cell = bin + 32; cell < bin + at32(bin + 8);) {
            // A cell's size is signed: negative for a cell in use and positive for a free one.
            // Free cells are passed over, since they may still hold an old nk record.
            const auto size = static_cast<int32_t>(at32(cell));
            // The counter moves only for nk cells in use, because the tests before it cut the
            // condition short. The second, fourth and further even ones are changed, and the
            // others stay right.
            if (size < 0 && memcmp(&image[cell + 4], "nk", 2) == 0 && nk++ % 2 == 1) {
                // The sum wraps, so DWORD(-200) takes 200 away: a stored data maximum of 300
                // becomes 100. The header's checksum does not cover the cells, so nothing else
                // needs adjusting.
                const DWORD v = at32(cell + 4 + field) + delta;
                memcpy(&image[cell + 4 + field], &v, sizeof v);
            }
            // Steps over the cell by the size without its sign, used or free.
            cell += static_cast<size_t>(size < 0 ? -size : size);
        }
    }
    registry::testing::WriteBytes(file, image);
}

// A key's counts and maxima are read at once from its cell until the image's first write, and
// for keys whose stored maxima are wrong the load check's own are kept. Through a run of changes
// made from another thread (values and subkeys added, lengthened, removed and renamed, a flush
// between them, the key emptied), RegQueryInfoKeyW answers each key as it is, through a handle
// opened before the changes, the handle that made them and one opened after, for the key and its
// parent; buffers sized from the answers hold every name and data.
TEST_F(HiveShortcutTest, KeyInfoAnswersTheKeyAsItIsAfterEveryChange) {
    const std::u16string file = u"C:\\Hives\\info.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavInfo", file.c_str()), ERROR_SUCCESS);
    for (const char16_t* path : {u"KavInfo\\P\\K\\Sub", u"KavInfo\\P\\K\\Sub-with-longer-name\\Deep",
                                 u"KavInfo\\P\\Sibling", u"KavInfo\\Q"}) {
        // Each key gets a class and three values. The longest name belongs to a value of one byte
        // and the longest data, 300 bytes, to a value with a short name, so the two maxima come
        // from different values.
        HKEY key = Create(HKEY_USERS, path, 0, u"Cls");
        Set(key, u"vv", REG_BINARY, {1, 2, 3});
        Set(key, u"longest-value-name", REG_BINARY, {1});
        Set(key, u"big", REG_BINARY, std::vector<BYTE>(300, 7));
        RegCloseKey(key);
    }
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavInfo"), ERROR_SUCCESS);

    // Each entry names a field of the nk cell by its offset and what is added to it. The first
    // adds 0 and runs the same steps on an unchanged file. Of the others, one claims too much and
    // three too little, which would make callers' buffers too short.
    struct Skew {
        const char* name;
        size_t field;
        DWORD delta;
    } skews[] = {{"as written", 0x34, 0},
                 {"subkey name stored longer", 0x34, 40},
                 {"subkey class stored shorter", 0x38, DWORD(-2)},
                 {"value name stored shorter", 0x3C, DWORD(-4)},
                 {"value data stored shorter", 0x40, DWORD(-200)}};
    const std::u16string skewed = u"C:\\Hives\\skewed.dat";
    for (const Skew& skew : skews) {
        SCOPED_TRACE(skew.name);
        // Every round starts from a new copy of the same clean file, because the steps below end
        // by writing to it.
        std::filesystem::copy_file(Host(file), Host(skewed), std::filesystem::copy_options::overwrite_existing);
        SkewStoredMaxima(Host(skewed), skew.field, skew.delta);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavInfo", skewed.c_str()), ERROR_SUCCESS);

        HKEY before = Open(u"KavInfo\\P\\K", KEY_READ);
        HKEY parentBefore = Open(u"KavInfo\\P", KEY_READ);
        HKEY writer = Open(u"KavInfo\\P\\K");
        // Runs the function on a new thread of the same process, so that the handles stay valid,
        // and waits for it. The process is taken before the thread starts, as the new one has no
        // current thread until its scope is made.
        auto inOtherThread = [&](const std::function<void()>& fn) {
            auto process = core::CurrentThreadRef()->m_process;
            std::thread([&] {
                core::CThreadScope scope(process);
                fn();
            }).join();
        };
        const std::vector<BYTE> longData(1000, 9);
        // The steps run in this order and build on each other: the removals take away what earlier
        // steps added, and the rename needs the Sub made with the file. Each one that adds a new
        // longest entry is followed later by its removal, so a maximum has to go down as well as
        // up.
        struct Step {
            const char* name;
            std::function<void()> change;
        } steps[] = {
            {"nothing yet", [] {}},
            {"a value with a longer name", [&] { Set(writer, u"a-value-name-longer-than-any-before", 1, {1}); }},
            {"a value's data lengthened", [&] { Set(writer, u"vv", REG_BINARY, longData); }},
            {"the longest value removed",
             [&] { EXPECT_EQ(RegDeleteValueW(writer, u"a-value-name-longer-than-any-before"), ERROR_SUCCESS); }},
            {"a subkey with a longer name and class",
             [&] { RegCloseKey(Create(writer, u"A-subkey-name-longer-than-the-others", 0, u"LongerClass")); }},
            {"flushed: the image's first write", [&] { EXPECT_EQ(RegFlushKey(writer), ERROR_SUCCESS); }},
            {"the longest subkey removed",
             [&] { EXPECT_EQ(RegDeleteKeyW(writer, u"A-subkey-name-longer-than-the-others"), ERROR_SUCCESS); }},
            {"a subkey renamed longer",
             [&] { EXPECT_EQ(RegRenameKey(writer, u"Sub", u"Sub-renamed-to-the-longest-name"), ERROR_SUCCESS); }},
            {"the big data shortened", [&] { Set(writer, u"big", REG_BINARY, {1}); }},
            {"flushed again", [&] { EXPECT_EQ(RegFlushKey(writer), ERROR_SUCCESS); }},
            {"emptied", [&] { EXPECT_EQ(RegDeleteTreeW(writer, nullptr), ERROR_SUCCESS); }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            inOtherThread(step.change);
            // Opened anew after each step, so it starts from the hive as the step left it, while
            // before has been open since the load.
            HKEY after = Open(u"KavInfo\\P\\K", KEY_READ);
            for (HKEY key : {before, writer, after}) {
                const KeyInfo claimed = QueryInfo(key);
                // The answer serves twice: it must equal what enumeration counts, and it sizes the
                // buffers used for the second reading there.
                EXPECT_EQ(claimed, EnumeratedInfo(key, claimed));
            }
            // The parent's maxima depend on the names and classes of its subkeys, K and Sibling,
            // which no step changes, so it must give the same answer throughout.
            KeyInfo parent = QueryInfo(parentBefore);
            EXPECT_EQ(parent, EnumeratedInfo(parentBefore, parent));
            // The same question is asked through the old handle from a thread that has read
            // nothing before.
            inOtherThread([&] {
                KeyInfo claimed = QueryInfo(before);
                EXPECT_EQ(claimed, EnumeratedInfo(before, claimed));
            });
            RegCloseKey(after);
        }
        for (HKEY key : {before, parentBefore, writer}) RegCloseKey(key);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavInfo"), ERROR_SUCCESS);
    }
}

// Everything a reader sees of a key, its buffers sized from RegQueryInfoKeyW, as one string.
std::string KeyDigest(HKEY key, std::vector<std::u16string>* subkeys = nullptr) {
    std::string out;
    // Each piece is preceded by its length, so pieces cannot run into each other: ab and c give
    // 2:ab1:c, while a and bc give 1:a2:bc.
    auto put = [&](const void* p, size_t n) {
        out += std::to_string(n) + ":";
        out.append(static_cast<const char*>(p), n);
    };
    KeyInfo info;
    WCHAR cls[300];
    DWORD cchClass = 300, sdBytes = 0;
    FILETIME ft{};
    // Failures here and below become part of the text instead of failing the test at once. The
    // caller compares digests, and a text like this one will not match a key that was read in
    // full.
    if (RegQueryInfoKeyW(key, cls, &cchClass, nullptr, &info.subkeys, &info.nameChars, &info.classChars,
                         &info.values, &info.valueNameChars, &info.dataBytes, &sdBytes, &ft) != ERROR_SUCCESS)
        return "no info";
    put(cls, cchClass * 2);
    put(&ft, sizeof ft);
    // One buffer serves for value names and subkey names, so it is sized for the longer of the two
    // and a terminator.
    std::vector<WCHAR> name(std::max(info.nameChars, info.valueNameChars) + 1);
    std::vector<BYTE> data(info.dataBytes + 1);
    // The loop runs to the count RegQueryInfoKeyW gave. A count that is too high leaves the word
    // unread in the digest, and one that is too low leaves out an entry, so either changes the
    // result.
    for (DWORD i = 0; i < info.values; ++i) {
        DWORD cch = info.valueNameChars + 1, cb = info.dataBytes, type = 0;
        if (RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS)
            return out + " value " + std::to_string(i) + " unread";
        put(name.data(), cch * 2);
        put(&type, 4);
        put(data.data(), cb);
    }
    for (DWORD i = 0; i < info.subkeys; ++i) {
        DWORD cch = info.nameChars + 1;
        if (RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return out + " subkey " + std::to_string(i) + " unread";
        put(name.data(), cch * 2);
        if (subkeys) subkeys->emplace_back(name.data(), cch);
    }
    // The descriptor's size also comes from RegQueryInfoKeyW, so a wrong answer there makes the
    // read below fail and shows in the digest.
    std::vector<BYTE> sd(sdBytes);
    DWORD cb = sdBytes;
    if (RegGetKeySecurity(key, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          sd.data(), &cb) != ERROR_SUCCESS)
        return out + " no descriptor";
    put(sd.data(), cb);
    return out;
}

// A walk as the merge makes one: each key opened below its parent, read, its subkeys walked, and
// closed before its next sibling; the digest of each key by path, `skip` left out.
void WalkDigests(HKEY key, const std::u16string& path, std::map<std::u16string, std::string>& out,
                 const std::u16string& skip = u"") {
    std::vector<std::u16string> subkeys;
    // The digest contains the names of the subkeys, and the same read fills the list that the walk
    // follows.
    out[path] = KeyDigest(key, &subkeys);
    for (const auto& sub : subkeys) {
        const std::u16string below = path.empty() ? sub : path + u"\\" + sub;
        // Only the skipped key's own contents and what lies below it are left out; its name is
        // still part of the parent's digest. So values in it may change during a walk, but it must
        // not be renamed or deleted.
        if (below == skip) continue;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) {
            // The mark stays in the map, so a key that was listed but could not be opened fails
            // the comparison.
            out[below] = "not opened";
            continue;
        }
        WalkDigests(child, below, out, skip);
        RegCloseKey(child);
    }
}

// Keys let go at a close are kept per thread for the next key a walk finds. Walkers in several
// threads go through one hive at once while another thread opens keys by their full paths and
// holds them across the walkers' closes; halfway a write elsewhere in the hive makes the hive
// changed, which ends the reuse under keys still held. Every walk reads every key as its own.
TEST_F(HiveShortcutTest, ConcurrentWalksReadEveryKeyAsItsOwn) {
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavWalk", u"C:\\Hives\\walk.dat"), ERROR_SUCCESS);
    std::vector<std::u16string> paths;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c) {
                // The top names have 7, 14, 21 and 28 units, so a key that reuses what another let
                // go often needs a name of another length.
                std::u16string path = u"Level-" + std::u16string(1, u'A' + a) + std::u16string(a * 7, u'x') +
                                      u"\\B" + std::u16string(1, u'0' + b) + u"\\C" + std::u16string(1, u'0' + c);
                HKEY key = Create(HKEY_USERS, (u"KavWalk\\" + path).c_str(), 0, b % 2 ? u"Odd" : nullptr);
                // The value's name and its data both carry the path, so a key that shows another's
                // values is found out at once.
                Set(key, (u"value-of-" + path).c_str(), REG_SZ, Sz(path));
                // One key in three gets a descriptor of its own, of two kinds by the top level.
                // Together with the classes of the odd B keys, neighbours differ in more than
                // their names.
                if (c == 1) {
                    PSECURITY_DESCRIPTOR sd = nullptr;
                    const char16_t* sddl = a % 2 ? u"D:(A;;KA;;;WD)" : u"D:(A;;KR;;;BU)(A;;KA;;;SY)(A;;KA;;;BA)";
                    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                                       nullptr));
                    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
                    LocalFree(sd);
                }
                RegCloseKey(key);
                paths.push_back(path);
            }
    RegCloseKey(Create(HKEY_USERS, u"KavWalk\\Written"));
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavWalk"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavWalk", u"C:\\Hives\\walk.dat"), ERROR_SUCCESS);

    std::map<std::u16string, std::string> expected;
    HKEY root = Open(u"KavWalk", KEY_READ);
    // The reference walk runs alone, before any other thread starts. Written is left out since it
    // is the key that will change.
    WalkDigests(root, u"", expected, u"Written");
    RegCloseKey(root);
    // The root, 4 top keys, 4 times 4 below them and 3 under each of those: 69 in all.
    ASSERT_EQ(expected.size(), 1u + 4 + 16 + 48);

    auto process = core::CurrentThreadRef()->m_process;
    constexpr int kRounds = 6;
    std::atomic<int> walksDone{0};
    // Holds the written number plus one, so that 0 can mean that nothing was written yet, even if
    // the first write stores 0.
    std::atomic<DWORD> lastWritten{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            core::CThreadScope scope(process);
            for (int round = 0; round < kRounds; ++round) {
                // Each walk fills a map of its own, so the threads share only the reference, which
                // they read.
                std::map<std::u16string, std::string> seen;
                HKEY r = nullptr;
                ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavWalk", 0, KEY_READ, &r), ERROR_SUCCESS);
                WalkDigests(r, u"", seen, u"Written");
                RegCloseKey(r);
                for (const auto& [path, digest] : expected)
                    EXPECT_TRUE(seen[path] == digest) << Utf8(path) << " read otherwise in round " << round;
                ++walksDone;
            }
        });
    threads.emplace_back([&] {
        core::CThreadScope scope(process);
        std::vector<HKEY> held;
        // Opens Written with nothing but the right to set a value and closes it again at once, so
        // that no handle to it stays open between writes.
        auto write = [&](DWORD n) {
            HKEY w = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavWalk\\Written", 0, KEY_SET_VALUE, &w), ERROR_SUCCESS);
            EXPECT_EQ(RegSetValueExW(w, u"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4), ERROR_SUCCESS);
            RegCloseKey(w);
            lastWritten = n + 1;
        };
        size_t i = 0;
        for (; walksDone < 3 * kRounds; ++i) {
            const std::u16string& path = paths[i % paths.size()];
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (u"KavWalk\\" + path).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
            // The map is shared with the walkers, who read it without a lock. Each path used here
            // is already in it, so this look-up does not insert; a new path would change the map
            // under them.
            EXPECT_TRUE(KeyDigest(key) == expected[path]) << Utf8(path);
            held.push_back(key);
            // The last five handles stay open, so the holder always has keys in use that the
            // walkers close at the same time, and it gives up the oldest as it goes.
            if (held.size() > 5) {
                RegCloseKey(held.front());
                held.erase(held.begin());
            }
            // From halfway on, the hive changes where no walker reads.
            if (walksDone >= 3 * kRounds / 2 && (lastWritten == 0 || i % 50 == 0)) write(static_cast<DWORD>(i));
        }
        // The walkers may finish before the loop has seen the halfway mark, so the write is made
        // here if it has not happened yet.
        if (lastWritten == 0) write(static_cast<DWORD>(i));
        for (HKEY key : held) RegCloseKey(key);
    });
    for (auto& th : threads) th.join();
    // The write the holder made last is there, in the tree and in the file.
    ASSERT_NE(lastWritten.load(), 0u);
    // The first pass reads the number from the tree still loaded, the second after an unload and a
    // new load, thus from the file.
    for (int reload = 0; reload < 2; ++reload) {
        HKEY w = Open(u"KavWalk\\Written", KEY_READ);
        DWORD n = 0, cb = 4;
        EXPECT_EQ(RegQueryValueExW(w, u"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &cb), ERROR_SUCCESS);
        // lastWritten is one more than the number stored, hence the 1 added on this side.
        EXPECT_EQ(n + 1, lastWritten.load());
        RegCloseKey(w);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavWalk"), ERROR_SUCCESS);
        if (reload == 0) {
            ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavWalk", u"C:\\Hives\\walk.dat"), ERROR_SUCCESS);
        }
    }
}

// A hive left dirty loads with its replayed pages read where they lie in its logs, until its
// first write settles them into the image and writes the logs over. Walkers read the hive in
// several threads while another flushes it (the settle under the registry lock, the write
// without it) and then changes a key they leave out and flushes again: every walk reads every
// other key as before, and so does the hive reloaded from what was written.
TEST_F(HiveShortcutTest, WalksOfADirtyHiveReadAsBeforeAcrossItsSettleAndFlushes) {
    const std::u16string file = u"C:\\Hives\\dirty.dat";
    PlaceDirtyHive(file);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavDirty", file.c_str()), ERROR_SUCCESS);
    std::map<std::u16string, std::string> expected;
    HKEY root = Open(u"KavDirty", KEY_READ);
    // Console is left out because the third thread will write to it. The walk runs before any
    // flush, so this is the hive as its logs complete it.
    WalkDigests(root, u"", expected, u"Console");
    RegCloseKey(root);
    // Makes sure that the walk went through a hive of real size: a few keys would be read before
    // the flush could overlap with them.
    ASSERT_GT(expected.size(), 3000u);

    auto process = core::CurrentThreadRef()->m_process;
    // Lets the third thread wait until a walker has begun, so that its first flush falls into a
    // walk and not before it.
    std::atomic<int> walking{0};
    std::atomic<bool> flushed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            core::CThreadScope scope(process);
            for (int round = 0; round < 2; ++round) {
                ++walking;
                std::map<std::u16string, std::string> seen;
                HKEY r = nullptr;
                ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavDirty", 0, KEY_READ, &r), ERROR_SUCCESS);
                WalkDigests(r, u"", seen, u"Console");
                RegCloseKey(r);
                // All differences are counted but only the first five are printed, as one broken
                // page may change very many keys.
                size_t differ = 0;
                for (const auto& [path, digest] : expected)
                    if (!(seen[path] == digest) && differ++ < 5) ADD_FAILURE() << Utf8(path) << " read otherwise";
                EXPECT_EQ(differ, 0u);
            }
        });
    threads.emplace_back([&] {
        core::CThreadScope scope(process);
        while (walking == 0) std::this_thread::yield();
        HKEY r = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"KavDirty", 0, KEY_ALL_ACCESS, &r), ERROR_SUCCESS);
        // No change was made before this flush. It is the hive's first write, which has to move
        // what lay in the logs into the image while the walkers read.
        EXPECT_EQ(RegFlushKey(r), ERROR_SUCCESS);
        HKEY w = Create(r, u"Console");
        // 5000 bytes are more than a page of 4096, so the second flush has to write more than one
        // changed page.
        Set(w, u"KavWritten", REG_BINARY, std::vector<BYTE>(5000, 1));
        EXPECT_EQ(RegFlushKey(r), ERROR_SUCCESS);
        RegCloseKey(w);
        RegCloseKey(r);
        // An ASSERT above would leave the thread before this line, so the flag shows that both
        // flushes were really reached.
        flushed = true;
    });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(flushed);
    // And once more after everything, from the file as written.
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavDirty"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavDirty", file.c_str()), ERROR_SUCCESS);
    std::map<std::u16string, std::string> reloaded;
    root = Open(u"KavDirty", KEY_READ);
    WalkDigests(root, u"", reloaded, u"Console");
    RegCloseKey(root);
    size_t differ = 0;
    for (const auto& [path, digest] : expected)
        if (!(reloaded[path] == digest) && differ++ < 5) ADD_FAILURE() << Utf8(path) << " reloaded otherwise";
    EXPECT_EQ(differ, 0u);
    // The loop above looks only for the keys it expects, so a key that came in addition is caught
    // by the count.
    EXPECT_EQ(reloaded.size(), expected.size());
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavDirty"), ERROR_SUCCESS);
}

// Until its first write, a dirty hive's image reads replayed pages in place in its logs. Whoever
// else reaches the files meanwhile (the hive's user, an administrator) can neither write, cut,
// delete nor replace a log or the primary under it: each attempt fails, and the hive reads as
// loaded, before and after a flush that settles it.
TEST_F(HiveShortcutTest, ADirtyHivesLogsRefuseWritersWhileItReadsThem) {
    const std::u16string file = u"C:\\Hives\\held.dat";
    PlaceDirtyHive(file);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavHeld", file.c_str()), ERROR_SUCCESS);
    // Nothing is skipped here, since this test changes no key: the whole hive must read the same
    // each time.
    auto walk = [&] {
        std::map<std::u16string, std::string> digests;
        HKEY root = Open(u"KavHeld", KEY_READ);
        WalkDigests(root, u"", digests);
        RegCloseKey(root);
        return digests;
    };
    const auto expected = walk();
    // A file full of junk that stands ready to be moved over the hive's files. It is closed first,
    // so a refused move cannot be due to a handle of the test's own.
    HANDLE other = CreateFileW(u"C:\\Hives\\other.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const std::vector<BYTE> junk(8192, 0xEE);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(other, junk.data(), static_cast<DWORD>(junk.size()), &wrote, nullptr));
    CloseHandle(other);
    // The empty suffix is the primary file itself; it is tried last, after both logs.
    for (const char16_t* suffix : {u".LOG1", u".LOG2", u""}) {
        const std::u16string target = file + suffix;
        SCOPED_TRACE(Utf8(target));
        // The three ways of opening would overwrite the file, cut it to nothing or make it anew.
        // All sharing is granted, so the refusal comes from the hive's hold on the file and not
        // from what the attempt itself denies.
        for (DWORD disposition : {OPEN_EXISTING, TRUNCATE_EXISTING, CREATE_ALWAYS}) {
            HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, disposition, 0, nullptr);
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "opened for writing with disposition " << disposition;
            // If an open does succeed, the junk is written, so the walk after the loop shows
            // whether the hive reads from the file at that place.
            if (h != INVALID_HANDLE_VALUE) {
                WriteFile(h, junk.data(), static_cast<DWORD>(junk.size()), &wrote, nullptr);
                CloseHandle(h);
            }
        }
        EXPECT_FALSE(DeleteFileW(target.c_str()));
        EXPECT_FALSE(MoveFileExW(u"C:\\Hives\\other.bin", target.c_str(), MOVEFILE_REPLACE_EXISTING));
        // Moving the file away is tried as well as moving another over it.
        EXPECT_FALSE(MoveFileExW(target.c_str(), u"C:\\Hives\\moved.bin", MOVEFILE_REPLACE_EXISTING));
    }
    EXPECT_TRUE(walk() == expected) << "the hive reads otherwise after the attempts";
    HKEY root = Open(u"KavHeld");
    // The first write settles the logs into the image, so the walk after it no longer reads the
    // places the one before it did.
    EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    RegCloseKey(root);
    EXPECT_TRUE(walk() == expected) << "the hive reads otherwise after its first write";
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavHeld"), ERROR_SUCCESS);
    // Loaded once more from what the flush and the unload wrote, so that an error hidden by the
    // image in memory would show here.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavHeld", file.c_str()), ERROR_SUCCESS);
    EXPECT_TRUE(walk() == expected) << "the hive reloads otherwise";
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavHeld"), ERROR_SUCCESS);
}

// A dirty hive's logs hold the changes its primary lacks. A log that is there but that another
// holder keeps open for writing cannot be read for the load: the load fails with the sharing
// violation, leaving every file as it was, instead of going on without the log's changes (and
// at its first write dropping them for good). Once the holder lets go, the load replays all.
TEST_F(HiveShortcutTest, ADirtyHiveWhoseLogIsHeldForWritingFailsToLoadAndKeepsIt) {
    const std::u16string file = u"C:\\Hives\\logheld.dat";
    const std::u16string suffixes[] = {u"", u".LOG1", u".LOG2"};
    auto keys = [&] {
        std::map<std::u16string, std::string> digests;
        HKEY root = Open(u"KavLogHeld", KEY_READ);
        WalkDigests(root, u"", digests);
        RegCloseKey(root);
        return digests;
    };
    PlaceDirtyHive(file);
    // A load with no one else holding the logs gives the reference. The files are then placed
    // again in every round, so the load under test starts from a dirty hive.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavLogHeld", file.c_str()), ERROR_SUCCESS);
    const auto expected = keys();
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavLogHeld"), ERROR_SUCCESS);
    for (const char16_t* log : {u".LOG1", u".LOG2"}) {
        SCOPED_TRACE(Utf8(log));
        PlaceDirtyHive(file);
        std::vector<std::vector<BYTE>> before;
        for (const auto& suffix : suffixes) before.push_back(registry::testing::ReadBytes(Host(file + suffix)));
        // The holder shares everything, so what stands in the load's way is its write access,
        // which a reader of the log that denies writers cannot accept.
        HANDLE holder = CreateFileW((file + log).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"KavLogHeld", file.c_str()), ERROR_SHARING_VIOLATION);
        HKEY loaded = nullptr;
        // Should the hive be mounted after all, its keys are compared and it is unloaded again, so
        // that the rest of the round and the next log still start from a free name.
        if (RegOpenKeyExW(HKEY_USERS, u"KavLogHeld", 0, KEY_READ, &loaded) == ERROR_SUCCESS) {
            RegCloseKey(loaded);
            EXPECT_TRUE(keys() == expected) << "loaded without the held log's changes";
            ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavLogHeld"), ERROR_SUCCESS);
        }
        CloseHandle(holder);
        // The files are read from the host after the holder has closed. Primary and both logs must
        // be byte for byte as placed, so the failed load has neither settled nor cleared anything.
        for (size_t i = 0; i < std::size(suffixes); ++i)
            EXPECT_TRUE(registry::testing::ReadBytes(Host(file + suffixes[i])) == before[i]) << Utf8(suffixes[i]);
        // The same name and file are used again, which also shows that the failed load left no
        // hold on them.
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavLogHeld", file.c_str()), ERROR_SUCCESS);
        EXPECT_TRUE(keys() == expected);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavLogHeld"), ERROR_SUCCESS);
    }
}

// A dirty hive whose replay grows it past its primary file is replayed into a copy, which reads
// nothing in the logs; still the replayed entries are all the primary has until the first
// write, which appends its entry behind them. So the logs are held against writers until then
// as for a hive read in place, and let go by that write, which then writes them itself.
TEST_F(HiveShortcutTest, ADirtyHiveThatGrowsInItsReplayHoldsItsLogsUntilItsFirstWrite) {
    const std::u16string clean = u"C:\\Hives\\clean.dat", file = u"C:\\Hives\\grows.dat";
    // Loading the dirty hive and unloading it gives a clean file of real size, from which the cut
    // one is built. The check on NeedsRecovery below confirms that no log is needed any more.
    PlaceDirtyHive(clean);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavGrows", clean.c_str()), ERROR_SUCCESS);
    std::map<std::u16string, std::string> expected;
    HKEY root = Open(u"KavGrows", KEY_READ);
    WalkDigests(root, u"", expected, u"Console");
    RegCloseKey(root);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavGrows"), ERROR_SUCCESS);
    const std::vector<BYTE> whole = registry::testing::ReadBytes(Host(clean));
    ASSERT_FALSE(hive::NeedsRecovery(whole));
    DWORD sequence = 0, bins = 0;
    // Two header fields of the clean hive: the sequence number at offset 8 and the size of all
    // bins at 0x28.
    memcpy(&sequence, whole.data() + 8, 4);
    memcpy(&bins, whole.data() + 0x28, 4);
    // A write that grew the hive cut short before the primary reached its new end: the primary
    // holds the first half of the bins, the log every page from there on.
    const DWORD half = bins / 2 / hive::kHivePage * hive::kHivePage;
    std::vector<BYTE> primary(whole.begin(), whole.begin() + 4096 + half);
    // The header is replaced by one that says a write has begun, based on the same sequence number
    // as the log below. Its bins size still is that of the whole hive, so the file ends before its
    // own header says.
    const auto base = hive::MarkWriteInProgress(whole, sequence);
    std::copy(base.begin(), base.end(), primary.begin());
    registry::testing::WriteBytes(Host(file), primary);
    // The log covers the bytes from half to the end of the bins, just what the primary lacks.
    // There is no second log, so the replay depends on this one alone.
    registry::testing::WriteBytes(Host(file) + ".LOG1", hive::BuildLog(whole, {{half, bins - half}}, sequence));

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavGrows", file.c_str()), ERROR_SUCCESS);
    auto walk = [&] {
        std::map<std::u16string, std::string> digests;
        HKEY r = Open(u"KavGrows", KEY_READ);
        WalkDigests(r, u"", digests, u"Console");
        RegCloseKey(r);
        return digests;
    };
    EXPECT_TRUE(walk() == expected);
    // Shares everything and asks only to write, so a failure can only come from the hold on the
    // log.
    HANDLE writer = CreateFileW((file + u".LOG1").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "the log the first write appends to is open to writers";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    // Two flushes of a change where the walks do not look: the first appends behind the replayed
    // entries, the second writes the other log.
    root = Open(u"KavGrows\\Console");
    // The change goes into Console, which the walks skip, because its write time will differ from
    // the reference even after the value is deleted again.
    Set(root, u"KavAfterReplay", REG_DWORD, {1, 2, 3, 4});
    EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(root, u"KavAfterReplay"), ERROR_SUCCESS);
    // By now the value is gone, so the hive reloaded below must match the reference with both
    // flushes behind it.
    EXPECT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    RegCloseKey(root);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavGrows"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"KavGrows", file.c_str()), ERROR_SUCCESS);
    auto reloaded = walk();
    // The count is compared on its own first, so a failure tells a lost or added key from one that
    // reads otherwise.
    EXPECT_EQ(reloaded.size(), expected.size());
    EXPECT_TRUE(reloaded == expected);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"KavGrows"), ERROR_SUCCESS);
}

}  // namespace
}  // namespace kav::registry
