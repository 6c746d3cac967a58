// The hive object: load options, unload with and without file deletion, opening a key that
// loads on demand, the security reset of a mounted user hive, and the key-tree walk.
#include <gtest/gtest.h>

#include "Common/FileWrappers.h"
#include "UserStore/RegistryHive.h"
#include "UserStore/tests/registry_fixture.h"

namespace {

// Drives CRegistryHive and RecurseRegistry against hive files that WithHive builds, then checks
// the outcome through direct registry and file calls as well as through the object's own state.
// The tests share one mount name under HKEY_USERS, so each has to leave that name free at its end.
// A load with kUnloadOnDestroy leaves this to the destructor, while one with kStayLoadedOnDestroy
// needs an explicit unload. Handles opened below the mount must be closed first, because a hive
// with an open key cannot be unloaded.
const CString kHive = TEXT("C:\\Users\\alice\\NTUSER.DAT");
const CString kOther = TEXT("C:\\Users\\alice\\other.dat");
const CString kMount = TEXT("kav_test");

// Asks the registry instead of the hive object, so it can contradict IsLoaded. Any failure to open
// counts as not mounted. The handle is closed at once, since leaving it open would block a later
// unload.
bool Mounted(const CString& sMount = kMount) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, sMount, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// ASSERT macros return only from this helper, so a failure here is recorded but the calling test
// runs on. CREATE_ALWAYS empties a file left from before.
void WriteJunk(const CString& sFile) {
    HANDLE h = CreateFileW(sFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The text begins with regf, the signature of real hive files, so a loader that looked at
    // those four bytes alone would accept it.
    const char junk[] = "regf? no: a text file where a hive should be";
    DWORD n = 0;
    ASSERT_WIN32_OK(WriteFile(h, junk, sizeof junk, &n, nullptr));
    CloseHandle(h);
}

using RegistryHiveTest = RegistryTest;

TEST_F(RegistryHiveTest, LoadOptions) {
    // The value tells the two files apart once mounted: reading 1 means kHive is behind the mount
    // name, 2 means kOther.
    WithHive(kHive, [](HKEY h) { SetDword(h, TEXT("Software"), TEXT("which"), 1); });
    WithHive(kOther, [](HKEY h) { SetDword(h, TEXT("Software"), TEXT("which"), 2); });
    WriteJunk(TEXT("C:\\Users\\alice\\junk.dat"));
    struct Case {
        const char* name;
        CString file;
        BOOL skipCheck, retry;
        bool mountTaken;
        DWORD rc;
        DWORD which;  // the hive mounted afterwards (0: none)
    } const cases[] = {
        {"missing file", TEXT("C:\\Users\\alice\\none.dat"), FALSE, FALSE, false, ERROR_FILE_NOT_FOUND, 0},
        {"missing file, check skipped: the system makes it", TEXT("C:\\Users\\alice\\made.dat"), TRUE, FALSE,
         false, ERROR_SUCCESS, 0},
        {"no file name", TEXT(""), FALSE, FALSE, false, ERROR_INVALID_PARAMETER, 0},
        {"damaged file", TEXT("C:\\Users\\alice\\junk.dat"), FALSE, FALSE, false, ERROR_BADDB, 0},
        {"mount name taken", kOther, FALSE, FALSE, true, ERROR_ACCESS_DENIED, 1},
        {"mount name taken, retry asked: unloaded once and loaded", kOther, FALSE, TRUE, true, ERROR_SUCCESS,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block so that its mount is in place before the second object
        // tries to load. In the retry case it mounts kHive (which is 1), the second Load is
        // refused, unloads that hive and mounts kOther (which is 2). Without retry the refusal is
        // final and which still reads 1.
        CRegistryHive holder(HKEY_USERS, kMount, kHive);
        if (c.mountTaken) {
            ASSERT_EQ(holder.Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied,
                                  kStayLoadedOnDestroy, kLogFailure, kLogProgress),
                      ERROR_SUCCESS);
        }
        {
            CRegistryHive hive(HKEY_USERS, kMount, c.file);
            EXPECT_EQ(hive.Load(kKeepFilesOnUnload, c.skipCheck, c.retry, kStayLoadedOnDestroy, kLogFailure,
                                kLogProgress),
                      c.rc);
            EXPECT_EQ(hive.IsLoaded(), c.rc == ERROR_SUCCESS);
            // The result of the read is ignored on purpose: when nothing is mounted, or the hive
            // is new and has no Software key, which keeps its 0. That is why the case of the file
            // made by the system expects success together with 0.
            DWORD which = 0, cb = sizeof which;
            RegGetValueW(HKEY_USERS, kMount + TEXT("\\Software"), TEXT("which"), RRF_RT_REG_DWORD, nullptr,
                         &which, &cb);
            EXPECT_EQ(which, c.which);
            // The load asked to stay mounted on destruction, so without this the next case would
            // find the name taken.
            if (c.rc == ERROR_SUCCESS) {
                EXPECT_EQ(hive.Unload(kLogFailure, kLogSuccess, kFlushHive), ERROR_SUCCESS);
            }
        }
        // Reached with a mount when the name was taken and no retry was asked: the second object
        // never loaded, and the holder's hive is still there.
        if (Mounted()) {
            EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, kMount), ERROR_SUCCESS);
        }
    }
    // Counted after the loop, so it proves that the line was written but not by which case.
    EXPECT_GE(LogLinesWith(u"The hive file is probably corrupt."), 1);
}

// Deletion asked at load time removes, after a successful unload, the hive file and every file
// whose name begins with its name; a failed unload deletes nothing and leaves the object loaded.
TEST_F(RegistryHiveTest, UnloadDeletesTheHiveFilesOnlyAfterItSucceeds) {
    WithHive(kHive, [](HKEY h) { SetDword(h, TEXT("Software"), TEXT("v"), 1); });
    // The two copies test the name match: NTUSER.DAT.START begins with the hive's full name and
    // must go, while other.dat lies in the same folder but must survive.
    ASSERT_WIN32_OK(CopyFileW(kHive, kHive + TEXT(".START"), FALSE));
    ASSERT_WIN32_OK(CopyFileW(kHive, kOther, FALSE));
    CRegistryHive hive(HKEY_USERS, kMount, kHive);
    EXPECT_EQ(hive.Unload(kLogFailure, kLogSuccess, kFlushHive), ERROR_SUCCESS);  // not loaded: nothing to do
    EXPECT_TRUE(IsFileExistent(kHive, nullptr));
    ASSERT_EQ(hive.Load(kDeleteFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied, kUnloadOnDestroy,
                        kLogFailure, kLogProgress),
              ERROR_SUCCESS);
    // An open key inside the hive makes the system refuse the unload with ERROR_ACCESS_DENIED,
    // which gives a failure that can be lifted again by closing the handle.
    HKEY hHeld = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, kMount + TEXT("\\Software"), 0, KEY_READ, &hHeld), ERROR_SUCCESS);
    EXPECT_EQ(hive.Unload(kLogFailure, kLogSuccess, kFlushHive), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(hive.IsLoaded());
    EXPECT_TRUE(IsFileExistent(kHive, nullptr));
    RegCloseKey(hHeld);
    // The same object can try again because the failed attempt kept its loaded state; the deletion
    // asked for at load time still applies.
    EXPECT_EQ(hive.Unload(kLogFailure, kLogSuccess, kFlushHive), ERROR_SUCCESS);
    EXPECT_FALSE(hive.IsLoaded());
    EXPECT_FALSE(IsFileExistent(kHive, nullptr));
    EXPECT_FALSE(IsFileExistent(kHive + TEXT(".START"), nullptr));
    EXPECT_TRUE(IsFileExistent(kOther, nullptr));
}

// Both blocks load the same file and differ only in the destroy option, so the mount state after
// each closing brace shows what the destructor did.
TEST_F(RegistryHiveTest, DestructorUnloadsOnlyWhenTheLoadAskedForIt) {
    WithHive(kHive, [](HKEY h) { SetDword(h, TEXT("Software"), TEXT("v"), 1); });
    {
        CRegistryHive hive(HKEY_USERS, kMount, kHive);
        ASSERT_EQ(hive.Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied, kUnloadOnDestroy,
                            kLogFailure, kLogProgress),
                  ERROR_SUCCESS);
    }
    EXPECT_FALSE(Mounted());
    {
        CRegistryHive hive(HKEY_USERS, kMount, kHive);
        ASSERT_EQ(hive.Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied,
                            kStayLoadedOnDestroy, kLogFailure, kLogProgress),
                  ERROR_SUCCESS);
    }
    EXPECT_TRUE(Mounted());
    // The object is gone by now, so the mount has to be removed by a direct call.
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, kMount), ERROR_SUCCESS);
}

TEST_F(RegistryHiveTest, OpenKeyLoadsTheHiveWhenItsKeyDoesNotOpen) {
    WithHive(kHive, [](HKEY h) { SetDword(h, TEXT("Software"), TEXT("v"), 1); });
    CRegKeyHolder key;
    {
        CRegistryHive hive(HKEY_USERS, kMount, kHive);
        // No Load comes before this: the mount key does not exist yet, so the open fails first and
        // the hive is then loaded from its file.
        ASSERT_EQ(hive.OpenKey(&key), ERROR_SUCCESS);
        EXPECT_TRUE(hive.IsLoaded());
        DWORD v = 0, cb = sizeof v;
        EXPECT_EQ(RegGetValueW(key.Get(), TEXT("Software"), TEXT("v"), RRF_RT_REG_DWORD, nullptr, &v, &cb),
                  ERROR_SUCCESS);
        EXPECT_EQ(v, 1u);
        // The key holder outlives the hive object, so it is closed by hand; otherwise the
        // destructor's unload would meet an open handle.
        key.Close();
    }
    // No destroy option was ever passed, so this shows that a hive loaded on demand is unloaded by
    // the destructor.
    EXPECT_FALSE(Mounted());
    CRegistryHive unnamed;
    EXPECT_EQ(unnamed.OpenKey(&key), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Key order of the walk, by a value each key carries.
DWORD RecordOrder(void* pContext, HKEY hKey) {
    DWORD n = 0, cb = sizeof n;
    // A key without the value ends the walk with an error instead of being passed over, so an
    // unexpected key cannot go unnoticed.
    if (RegQueryValueExW(hKey, TEXT("n"), nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &cb) !=
        ERROR_SUCCESS)
        return ERROR_INVALID_DATA;
    auto* order = static_cast<std::vector<DWORD>*>(pContext);
    // Recorded before the return code is chosen, so the key that stops the walk is also in the
    // list.
    order->push_back(n);
    return n == 99 ? static_cast<DWORD>(ERROR_CANCELLED) : ERROR_SUCCESS;
}

TEST_F(RegistryHiveTest, RecurseRegistryWalksDepthFirstSkipsTheNamedKeyAndStopsOnFailure) {
    // The numbers follow the expected order, parent before children and a whole branch before its
    // sibling: T 0, a 1, x 2, b 3.
    WithHive(kHive, [](HKEY h) {
        SetDword(h, TEXT("T"), TEXT("n"), 0);
        SetDword(h, TEXT("T\\a"), TEXT("n"), 1);
        SetDword(h, TEXT("T\\a\\x"), TEXT("n"), 2);
        SetDword(h, TEXT("T\\b"), TEXT("n"), 3);
    });
    CRegistryHive hive(HKEY_USERS, kMount, kHive);
    ASSERT_EQ(hive.Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied, kUnloadOnDestroy,
                        kLogFailure, kLogProgress),
              ERROR_SUCCESS);
    std::vector<DWORD> order;
    RecurseRegistryCallback callback;
    callback.pContext = &order;
    callback.pfnWithContext = &RecordOrder;
    // The key to skip is given as t while the tree has T, so the match must ignore letter case.
    // Only that key's callback is left out; its subkeys are still visited, giving 1, 2, 3 without
    // the 0.
    EXPECT_EQ(RecurseRegistry(callback, HKEY_USERS, kMount + TEXT("\\T"), kMount + TEXT("\\t"), TRUE, FALSE),
              ERROR_SUCCESS);
    EXPECT_EQ(order, (std::vector<DWORD>{1, 2, 3}));
    // Turns x into the key on which RecordOrder fails. The walk then gives 0, 1, 99, never reaches
    // b with its 3, and hands the callback's code back unchanged.
    SetDword(HKEY_USERS, kMount + TEXT("\\T\\a\\x"), TEXT("n"), 99);
    order.clear();
    EXPECT_EQ(RecurseRegistry(callback, HKEY_USERS, kMount + TEXT("\\T"), nullptr, TRUE, FALSE),
              static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(order, (std::vector<DWORD>{0, 1, 99}));
    EXPECT_EQ(RecurseRegistry(callback, HKEY_USERS, kMount + TEXT("\\Nope"), nullptr, TRUE, FALSE),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The security reset gives the top key a fresh protected list (system, Administrators, the
// user, app packages; restricted code reads) owned by Administrators; every key below keeps only
// what it inherits and is owned by Administrators too.
TEST_F(RegistryHiveTest, ResetSecurityLeavesKeysBelowTheTopOnlyWhatTheyInherit) {
    WithHive(kHive, [](HKEY h) {
        SetDword(h, TEXT("Software\\Own"), TEXT("v"), 1);
        SetDword(h, TEXT("Software\\Own\\Deeper"), TEXT("v"), 1);
        PSECURITY_DESCRIPTOR pSd = nullptr;
        // Owner Everyone, and a protected list whose single entry gives Everyone full access and
        // passes to subkeys. It is the opposite of what the reset should leave, so any remainder
        // shows up as WD.
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("O:WDD:P(A;CI;KA;;;WD)"),
                                                                         SDDL_REVISION_1, &pSd, nullptr));
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(h, TEXT("Software\\Own"), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        ASSERT_EQ(RegSetKeySecurity(k, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, pSd),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        LocalFree(pSd);
    });
    CRegistryHive notLoaded(HKEY_USERS, kMount, kHive);
    EXPECT_EQ(notLoaded.ResetSecurity(kAliceSid, kLogFailure, kLogProgress, kHiveKeysOnly, &m_tls),
              static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // The hive is still not loaded here, yet the code differs from the call above: an empty SID is
    // rejected before the loaded state is looked at.
    EXPECT_EQ(notLoaded.ResetSecurity(TEXT(""), kLogFailure, kLogProgress, kHiveKeysOnly, &m_tls),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    CRegistryHive hive(HKEY_USERS, kMount, kHive);
    ASSERT_EQ(hive.Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied, kUnloadOnDestroy,
                        kLogFailure, kLogProgress),
              ERROR_SUCCESS);
    ASSERT_EQ(hive.ResetSecurity(kAliceSid, kLogFailure, kLogProgress, kHiveKeysOnly, &m_tls), ERROR_SUCCESS);
    auto sddlOf = [](const CString& sKey) {
        HKEY k = nullptr;
        // Opens by way of the backup and restore privileges, so that reading the descriptor does
        // not depend on the list under test. The checks are EXPECT because ASSERT cannot be used
        // in a lambda that returns a value.
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, sKey, REG_OPTION_BACKUP_RESTORE, KEY_READ, &k), ERROR_SUCCESS);
        BYTE sd[4096];
        DWORD n = sizeof sd;
        EXPECT_EQ(RegGetKeySecurity(k, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd, &n),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        LPWSTR text = nullptr;
        EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
        // A failed conversion yields an empty string, which the searches below can handle and the
        // prefix checks then report.
        std::u16string s = text ? text : u"";
        LocalFree(text);
        return s;
    };
    const std::u16string top = sddlOf(kMount);
    // Searching backwards from position 0 is a prefix test: owner Administrators, followed by a
    // list marked as protected.
    EXPECT_EQ(top.rfind(u"O:BAD:P", 0), 0u) << kav::testing::Narrow(top);
    // Looks for the presence of each account, not for the rights it was given.
    for (const char16_t* sid : {u"SY", u"BA", u"S-1-5-21-1111-2222-3333-1001", u"AC", u"RC"})
        EXPECT_NE(top.find(sid), std::u16string::npos) << kav::testing::Narrow(sid);
    for (const CString& sKey : {kMount + TEXT("\\Software\\Own"), kMount + TEXT("\\Software\\Own\\Deeper")}) {
        const std::u16string sddl = sddlOf(sKey);
        SCOPED_TRACE(kav::testing::Narrow(sddl));
        EXPECT_EQ(sddl.rfind(u"O:BA", 0), 0u);
        EXPECT_EQ(sddl.find(u"WD"), std::u16string::npos);   // the explicit entry is gone
        EXPECT_EQ(sddl.find(u"D:P"), std::u16string::npos);  // and the list inherits again
        // The user is named on the top key's list, so finding the SID down here shows that the
        // entry arrived by inheritance.
        EXPECT_NE(sddl.find(u"S-1-5-21-1111-2222-3333-1001"), std::u16string::npos);
    }
    // Success also shows that the reset left no key of the hive open.
    EXPECT_EQ(hive.Unload(kLogFailure, kLogSuccess, kFlushHive), ERROR_SUCCESS);

    CRegistryHive machineHive(HKEY_LOCAL_MACHINE, kMount, kHive);
    EXPECT_EQ(machineHive.ResetSecurityForUser(kAliceSid, TRUE), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

}  // namespace
