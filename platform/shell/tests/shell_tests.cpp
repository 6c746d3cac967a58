// Shell: known folders resolve through the user's registry, a redirection moves the folder and
// is what later queries see; the path helpers; elevation with "runas"; wallpaper; DllGetVersion.
#include <fstream>

#include "files/files.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "shell/shell.h"
#include "testing/machinetest.h"

using namespace kav;
using kav::testing::KavMachineTest;
using kav::testing::Narrow;

namespace {

using kav::testing::EnablePrivilege;

// Runs the shell functions against a test machine with a local user, alice, who has a profile, a
// loaded registry hive and a logon token. SetUp builds these as the test's own account, and a test
// then impersonates m_token to act as alice. The SID text in m_sid ties the parts together: it
// names her hive and her profile entry and appears in the access lists. Folder tests compare the
// returned path with what exists on disk and in the registry. TearDown drops any impersonation
// before it dismantles the machine.
class ShellTest : public KavMachineTest {
protected:
    // Maps the share \\store\profiles$ to a fresh temporary directory, which TearDown deletes.
    // SetUp and the redirection test create folders through the share path.
    std::string MachineConfigText() override {
        m_store = kav::testing::MakeTempDir("store");
        return "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n";
    }
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(security::CreateLocalAccount(Machine(), u"alice", u"", false), ERROR_SUCCESS);
        // SECURITY_MAX_SID_SIZE holds the largest possible SID, so no size query is needed first.
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof(sid), domainSize = 64;
        WCHAR domain[64];
        SID_NAME_USE use;
        ASSERT_WIN32_OK(LookupAccountNameW(nullptr, TEXT("alice"), sid, &sidSize, domain, &domainSize, &use));
        LPWSTR text = nullptr;
        ASSERT_WIN32_OK(ConvertSidToStringSidW(sid, &text));
        // Must be set before the first CreateOwnedDirectory call, which builds its access list
        // from it.
        m_sid = text;
        LocalFree(text);
        // The user's profile and loaded hive, as logon leaves them.
        SHCreateDirectoryExW(nullptr, TEXT("C:\\Users"), nullptr);  // may exist: ERROR_ALREADY_EXISTS
        // CreateDirectoryW makes one level only, which is why C:\Users is created first.
        CreateOwnedDirectory(u"C:\\Users\\alice");
        CreateOwnedDirectory(u"C:\\Redirected");
        // The Pictures redirection later creates its target below this folder while impersonating
        // alice, so she needs rights here.
        CreateOwnedDirectory(u"\\\\store\\profiles$\\alice");
        // Created without its own descriptor, so it takes the inheritable entries of
        // C:\Users\alice, alice's full control among them.
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, TEXT("C:\\Users\\alice\\Documents"), nullptr), ERROR_SUCCESS);
        // RegLoadKeyW requires both privileges to be enabled in the caller's token.
        ASSERT_TRUE(EnablePrivilege(SE_RESTORE_NAME) && EnablePrivilege(SE_BACKUP_NAME));
        // Mounted under the SID because HKEY_CURRENT_USER stands for that key under HKEY_USERS
        // once alice is impersonated.
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, m_sid.c_str(), TEXT("C:\\Users\\alice\\NTUSER.DAT")),
                  ERROR_SUCCESS);
        // Logon gives the user full control of the hive.
        HKEY hive = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, m_sid.c_str(), 0, KEY_ALL_ACCESS, &hive), ERROR_SUCCESS);
        PSECURITY_DESCRIPTOR sd = nullptr;
        // KA is full key access, granted to SYSTEM, the Administrators group and alice, and
        // inheritable by subkeys.
        std::u16string sddl = u"D:(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KA;;;" + m_sid + u")";
        ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                             &sd, nullptr));
        ASSERT_EQ(RegSetKeySecurity(hive, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
        LocalFree(sd);
        RegCloseKey(hive);
        // ProfileList is where Windows records each user's profile directory, one subkey per SID.
        std::u16string profileKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid;
        std::u16string profile = u"C:\\Users\\alice";
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, profileKey.c_str(), TEXT("ProfileImagePath"), REG_EXPAND_SZ,
                            profile.c_str(), static_cast<DWORD>((profile.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
        std::shared_ptr<core::KObject> token;
        ASSERT_EQ(
            security::CreateAccountToken(Machine(), u"alice", 1, LOGON32_LOGON_INTERACTIVE, false, token),
            ERROR_SUCCESS);
        // Turned into a handle because the Win32 impersonation calls take one; TearDown closes it.
        m_token = core::InsertHandle(token, TOKEN_ALL_ACCESS);
        // The file the redirection test expects to be moved; the path tests also use it as an
        // existing file.
        WriteFile(u"C:\\Users\\alice\\Documents\\report.txt", "quarterly");
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, possibly still impersonating alice, and the cleanup
        // below should run as the test's own account.
        RevertToSelf();
        CloseHandle(m_token);
        KavMachineTest::TearDown();
        // With an error_code, remove_all reports a problem here instead of throwing during
        // cleanup.
        std::error_code ec;
        std::filesystem::remove_all(m_store, ec);
    }

    // A folder the user has full control of, as a profile folder or a redirection target.
    void CreateOwnedDirectory(const std::u16string& path) {
        // P blocks entries inherited from the parent, so these three are the whole list. OICI
        // passes them on to files and subfolders created later.
        std::u16string sddl = u"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + m_sid + u")";
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
        ASSERT_WIN32_OK(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(path.c_str(), &sa));
        // The conversion allocates the descriptor with LocalAlloc, and the directory no longer
        // needs it once created.
        LocalFree(sa.lpSecurityDescriptor);
    }

    // Hides the Win32 function of the same name within the fixture, hence the :: on the call
    // inside. An existing file is replaced.
    void WriteFile(const std::u16string& path, const std::string& text) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Narrow(path);
        DWORD written = 0;
        ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(h);
    }
    // True for files and directories alike.
    static bool Exists(const char16_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

    // Returns an empty string on failure, so pass hr where the reason matters. The shell allocates
    // the path, and CoTaskMemFree accepts the null left by a failed call.
    std::u16string Known(REFKNOWNFOLDERID id, DWORD flags, HRESULT* hr = nullptr, HANDLE token = nullptr) {
        PWSTR path = nullptr;
        HRESULT r = SHGetKnownFolderPath(id, flags, token, &path);
        if (hr) *hr = r;
        std::u16string out = path ? path : u"";
        CoTaskMemFree(path);
        return out;
    }

    std::u16string m_sid;
    HANDLE m_token = nullptr;
    std::filesystem::path m_store;
};

TEST_F(ShellTest, FoldersResolveForTheUserAndCsidlQueriesAgree) {
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_token));
    // SetUp created this folder, so the default check for existence passes.
    EXPECT_EQ(Known(FOLDERID_Documents, 0), u"C:\\Users\\alice\\Documents");
    HRESULT hr = S_OK;
    // Nothing created Downloads. With no flags the folder must exist, so the query fails, while
    // KF_FLAG_DONT_VERIFY below returns the path anyway.
    EXPECT_EQ(Known(FOLDERID_Downloads, 0, &hr), u"");
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Known(FOLDERID_Downloads, KF_FLAG_DONT_VERIFY), u"C:\\Users\\alice\\Downloads");
    EXPECT_EQ(Known(FOLDERID_StartMenu, KF_FLAG_DONT_VERIFY | KF_FLAG_DEFAULT_PATH),
              u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu");
    // KF_FLAG_CREATE makes the missing folder, which the next check confirms on disk.
    EXPECT_EQ(Known(FOLDERID_Links, KF_FLAG_CREATE), u"C:\\Users\\alice\\Links");
    EXPECT_TRUE(Exists(u"C:\\Users\\alice\\Links"));
    // A made-up id that matches no known folder gives a different error from a known folder that
    // is missing.
    const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(Known(unknown, 0, &hr), u"");
    EXPECT_EQ(hr, E_INVALIDARG);

    WCHAR path[MAX_PATH];
    // CSIDL_PERSONAL is the older numeric name for Documents, so both interfaces must agree.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\alice\\Documents");
    // The flag shares one integer with the folder number and has to be separated from it before
    // the lookup.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES | CSIDL_FLAG_DONT_VERIFY, nullptr,
                               SHGFP_TYPE_CURRENT, path),
              S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files");
    EXPECT_EQ(
        SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_DEFAULT, path),
        S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\alice\\AppData\\Roaming");
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7E, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
    // SUCCEEDED also admits S_FALSE, which SHGetFolderPathW may return for a valid folder that
    // does not exist; the path is filled in all the same.
    EXPECT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COOKIES, nullptr, SHGFP_TYPE_CURRENT, path)));
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\INetCookies");
    // Impersonation ends first, so the next result can only come from the token argument.
    RevertToSelf();
    // An explicit token names the user without impersonating.
    EXPECT_EQ(Known(FOLDERID_Documents, 0, nullptr, m_token), u"C:\\Users\\alice\\Documents");
}

TEST_F(ShellTest, RedirectedFolderIsFoundByLaterQueries) {
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_token));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IKnownFolderManager* manager = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IKnownFolderManager, reinterpret_cast<void**>(&manager)),
              S_OK);
    // A non-null start value proves that a successful Redirect writes null here, rather than
    // leaving the variable alone.
    LPWSTR error = reinterpret_cast<LPWSTR>(1);
    // The two flags together amount to a move: the contents are copied, then removed from the
    // source. C:\Redirected\alice does not exist yet, so the call has to create the parent as
    // well.
    ASSERT_EQ(manager->Redirect(FOLDERID_Documents, nullptr,
                                KF_REDIRECT_COPY_CONTENTS | KF_REDIRECT_DEL_SOURCE_CONTENTS,
                                TEXT("C:\\Redirected\\alice\\Documents"), 0, nullptr, &error),
              S_OK);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(Known(FOLDERID_Documents, 0), u"C:\\Redirected\\alice\\Documents");
    EXPECT_TRUE(Exists(u"C:\\Redirected\\alice\\Documents\\report.txt"));
    EXPECT_FALSE(Exists(u"C:\\Users\\alice\\Documents\\report.txt"));
    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Redirected\\alice\\Documents");
    // SHGFP_TYPE_DEFAULT asks for the location before any redirection. CSIDL_FLAG_DONT_VERIFY
    // keeps the result independent of whether the old folder still exists.
    EXPECT_EQ(
        SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_DEFAULT, path),
        S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\alice\\Documents");
    WCHAR stored[MAX_PATH];
    DWORD size = sizeof(stored);
    // Read through HKEY_USERS to show that the redirection was written to alice's own hive. The
    // value still goes by the old name, Personal.
    std::u16string key = m_sid + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    ASSERT_EQ(RegGetValueW(HKEY_USERS, key.c_str(), TEXT("Personal"), RRF_RT_REG_SZ, nullptr, stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(stored), u"C:\\Redirected\\alice\\Documents");

    // AppData with Start Menu excluded: Start Menu stays, SendTo moves with its parent.
    ASSERT_EQ(
        SHCreateDirectoryExW(
            nullptr, TEXT("C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"), nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(SHCreateDirectoryExW(
                  nullptr, TEXT("C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\SendTo"), nullptr),
              ERROR_SUCCESS);
    // One file on each side of the exclusion, so that contents are checked as well as paths.
    WriteFile(u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\menu.lnk", "m");
    WriteFile(u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\send.lnk", "s");
    // Excluded folders keep their present location although their parent moves.
    KNOWNFOLDERID exclusion[] = {FOLDERID_StartMenu};
    ASSERT_EQ(manager->Redirect(FOLDERID_RoamingAppData, nullptr,
                                KF_REDIRECT_COPY_CONTENTS | KF_REDIRECT_DEL_SOURCE_CONTENTS,
                                TEXT("C:\\Redirected\\alice\\AppData"), 1, exclusion, nullptr),
              S_OK);
    EXPECT_EQ(Known(FOLDERID_RoamingAppData, 0), u"C:\\Redirected\\alice\\AppData");
    EXPECT_EQ(Known(FOLDERID_StartMenu, 0),
              u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu");
    EXPECT_TRUE(Exists(u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\menu.lnk"));
    // SendTo keeps its position relative to its parent: \Microsoft\Windows\SendTo is now joined to
    // C:\Redirected\alice\AppData.
    EXPECT_EQ(Known(FOLDERID_SendTo, 0), u"C:\\Redirected\\alice\\AppData\\Microsoft\\Windows\\SendTo");
    EXPECT_TRUE(Exists(u"C:\\Redirected\\alice\\AppData\\Microsoft\\Windows\\SendTo\\send.lnk"));
    EXPECT_FALSE(Exists(u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\SendTo\\send.lnk"));

    // To the user store share: the folder is created below the share and found there.
    ASSERT_EQ(manager->Redirect(FOLDERID_Pictures, nullptr,
                                KF_REDIRECT_COPY_CONTENTS | KF_REDIRECT_DEL_SOURCE_CONTENTS,
                                TEXT("\\\\store\\profiles$\\alice\\My Pictures"), 0, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Known(FOLDERID_Pictures, 0), u"\\\\store\\profiles$\\alice\\My Pictures");

    // Bad requests change nothing.
    EXPECT_EQ(manager->Redirect(FOLDERID_Windows, nullptr, 0, TEXT("C:\\X"), 0, nullptr, nullptr),
              E_INVALIDARG);
    // A target must be a full path, and a relative one is refused.
    EXPECT_EQ(manager->Redirect(FOLDERID_Documents, nullptr, 0, TEXT("relative\\path"), 0, nullptr, nullptr),
              E_INVALIDARG);
    // KF_REDIRECT_CHECK_ONLY reports whether the request would be accepted. It returns S_OK, so
    // the query after it is what shows that Documents did not move.
    EXPECT_EQ(manager->Redirect(FOLDERID_Documents, nullptr, KF_REDIRECT_CHECK_ONLY, TEXT("C:\\Elsewhere"), 0,
                                nullptr, nullptr),
              S_OK);
    EXPECT_EQ(Known(FOLDERID_Documents, 0), u"C:\\Redirected\\alice\\Documents");
    int csidl = 0;
    EXPECT_EQ(manager->FolderIdToCsidl(FOLDERID_Documents, &csidl), S_OK);
    EXPECT_EQ(csidl, CSIDL_PERSONAL);
    // Downloads has no CSIDL equivalent, so the conversion has nothing to return.
    EXPECT_EQ(manager->FolderIdToCsidl(FOLDERID_Downloads, &csidl), E_INVALIDARG);
    // The interface must be released before CoUninitialize closes COM on this thread.
    manager->Release();
    CoUninitialize();
}

TEST_F(ShellTest, PathHelpers) {
    // One input path with the expected result of each helper; fileSpecRemoved is the buffer after
    // PathRemoveFileSpecW.
    struct Case {
        const char16_t* in;
        BOOL unc, relative, root;
        const char16_t* fileSpecRemoved;
        const char16_t* fileName;
        const char16_t* extension;
    };
    // The rows cover the edges: a root is its own file name and loses nothing, C:\dir keeps the
    // backslash of its root, a dot in a directory name is no extension, a share is a root, and
    // only the last dot of file.tar.gz counts.
    const Case cases[] = {
        {u"C:\\dir\\file.txt", FALSE, FALSE, FALSE, u"C:\\dir", u"file.txt", u".txt"},
        {u"C:\\dir", FALSE, FALSE, FALSE, u"C:\\", u"dir", u""},
        {u"C:\\", FALSE, FALSE, TRUE, u"C:\\", u"C:\\", u""},
        {u"\\\\server\\share\\f.d\\x", TRUE, FALSE, FALSE, u"\\\\server\\share\\f.d", u"x", u""},
        {u"\\\\server\\share", TRUE, FALSE, TRUE, u"\\\\server\\share", u"share", u""},
        {u"file.tar.gz", FALSE, TRUE, FALSE, u"", u"file.tar.gz", u".gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.in));
        EXPECT_EQ(PathIsUNCW(c.in), c.unc);
        EXPECT_EQ(PathIsRelativeW(c.in), c.relative);
        EXPECT_EQ(PathIsRootW(c.in), c.root);
        EXPECT_EQ(std::u16string(PathFindFileNameW(c.in)), c.fileName);
        EXPECT_EQ(std::u16string(PathFindExtensionW(c.in)), c.extension);
        WCHAR buffer[MAX_PATH];
        std::u16string in(c.in);
        // PathRemoveFileSpecW edits its argument in place, so it gets a writable copy. The copy
        // carries no terminator, hence the next line.
        std::copy(in.begin(), in.end() + 0, buffer);
        buffer[in.size()] = 0;
        PathRemoveFileSpecW(buffer);
        EXPECT_EQ(std::u16string(buffer), c.fileSpecRemoved);
    }
    WCHAR out[MAX_PATH];
    // The .. cancels b and the single dot drops out, which leaves C:\a\c\d.txt.
    EXPECT_EQ(std::u16string(PathCombineW(out, TEXT("C:\\a\\b"), TEXT("..\\c\\.\\d.txt"))),
              u"C:\\a\\c\\d.txt");
    // A second path with its own drive replaces the first entirely; one that merely starts with a
    // backslash, as below, keeps the drive of the first.
    EXPECT_EQ(std::u16string(PathCombineW(out, TEXT("C:\\a"), TEXT("D:\\x"))), u"D:\\x");
    EXPECT_EQ(std::u16string(PathCombineW(out, TEXT("C:\\a"), TEXT("\\x"))), u"C:\\x");
    std::u16string p = u"C:\\base";
    WCHAR buffer[MAX_PATH];
    std::copy(p.begin(), p.end(), buffer);
    buffer[p.size()] = 0;
    // Unlike PathCombineW above, PathAppendW treats a leading backslash as a separator, so the
    // base is kept.
    EXPECT_TRUE(PathAppendW(buffer, TEXT("\\sub\\file")));
    EXPECT_EQ(std::u16string(buffer), u"C:\\base\\sub\\file");
    PathAddBackslashW(buffer);
    EXPECT_EQ(std::u16string(buffer), u"C:\\base\\sub\\file\\");
    PathRemoveBackslashW(buffer);
    EXPECT_EQ(std::u16string(buffer), u"C:\\base\\sub\\file");
    EXPECT_TRUE(PathStripToRootW(buffer));
    EXPECT_EQ(std::u16string(buffer), u"C:\\");
    // The comparison ignores case but matches whole components: C:\ba is no prefix of C:\base\x,
    // although its characters match.
    EXPECT_TRUE(PathIsPrefixW(TEXT("c:\\base"), TEXT("C:\\Base\\x")));
    EXPECT_FALSE(PathIsPrefixW(TEXT("C:\\ba"), TEXT("C:\\base\\x")));
    std::u16string longPath(MAX_PATH, u'a');
    EXPECT_EQ(PathCombineW(out, TEXT("C:\\"), longPath.c_str()), nullptr);
    EXPECT_TRUE(PathFileExistsW(TEXT("C:\\Users\\alice\\Documents\\report.txt")));
    EXPECT_FALSE(PathIsDirectoryW(TEXT("C:\\Users\\alice\\Documents\\report.txt")));
    EXPECT_TRUE(PathIsDirectoryW(TEXT("C:\\Users\\alice")));
}

TEST_F(ShellTest, RunasStartsTheProgramElevatedAsAdministrator) {
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, TEXT("C:\\Tools"), nullptr), ERROR_SUCCESS);
    // Here a program is a small text file whose Image entry points to the built test program. It
    // is written before impersonation starts, as the test's own account.
    WriteFile(u"C:\\Tools\\report.exe",
              std::string("KAVMODULE 1\n[Module]\nImage=") + KAV_TESTELEV_PATH + "\n");
    // The caller is alice, who is not elevated, so an elevated administrator in the result can
    // only come from the runas verb.
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_token));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // SEE_MASK_NOCLOSEPROCESS is what makes ShellExecuteExW hand back the process handle waited on
    // below.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = TEXT("runas");
    info.lpFile = TEXT("C:\\Tools\\report.exe");
    info.lpParameters = TEXT("-Notify:AutoAdd");
    info.nShow = SW_SHOWNORMAL;
    ASSERT_WIN32_OK(ShellExecuteExW(&info));
    RevertToSelf();
    EXPECT_GT(reinterpret_cast<uintptr_t>(info.hInstApp), 32u);
    ASSERT_NE(info.hProcess, nullptr);
    // The program writes its registry values before it exits, so they may be read only after this
    // wait.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    // The program returns 0, 1 or 2, so 99 would show that no exit code was stored.
    DWORD code = 99;
    EXPECT_WIN32_OK(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hProcess);
    WCHAR user[128];
    DWORD size = sizeof(user), elevated = 0, dsize = sizeof(elevated);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\ShellTest"), TEXT("User"), RRF_RT_REG_SZ,
                           nullptr, user, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\ShellTest"), TEXT("Elevated"),
                           RRF_RT_REG_DWORD, nullptr, &elevated, &dsize),
              ERROR_SUCCESS);
    EXPECT_EQ(elevated, 1u);
    std::u16string sid(user);
    EXPECT_NE(sid, m_sid);
    EXPECT_EQ(sid.substr(sid.size() - 4), u"-500");  // the machine's administrator

    // The structure is reused, so hInstApp still holds the earlier success value and the check
    // shows that it is reset.
    info.lpFile = TEXT("C:\\Tools\\missing.exe");
    EXPECT_WIN32_FAIL(ShellExecuteExW(&info), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.hInstApp), static_cast<uintptr_t>(SE_ERR_FNF));
    // The file exists again, which leaves the unsupported verb as the only cause of failure.
    info.lpFile = TEXT("C:\\Tools\\report.exe");
    info.lpVerb = TEXT("print");
    EXPECT_WIN32_FAIL(ShellExecuteExW(&info), ERROR_NO_ASSOCIATION);
}

TEST_F(ShellTest, WallpaperAndShellVersion) {
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(m_token));
    WCHAR wallpaper[] = TEXT("C:\\Users\\alice\\wall.bmp");
    // uiParam is not used when setting. SPIF_UPDATEINIFILE also writes the path to the registry,
    // which is checked separately further down.
    ASSERT_WIN32_OK(
        SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, wallpaper, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
    WCHAR back[MAX_PATH];
    // Answered from the session entry that the call above stored, not from the registry.
    ASSERT_WIN32_OK(SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, back, 0));
    EXPECT_EQ(std::u16string(back), wallpaper);
    // The path has 23 characters and needs 24 with its terminator, so room for 4 is too little.
    EXPECT_WIN32_FAIL(SystemParametersInfoW(SPI_GETDESKWALLPAPER, 4, back, 0), ERROR_INSUFFICIENT_BUFFER);
    WCHAR stored[MAX_PATH];
    DWORD size = sizeof(stored);
    std::u16string key = m_sid + u"\\Control Panel\\Desktop";
    ASSERT_EQ(RegGetValueW(HKEY_USERS, key.c_str(), TEXT("Wallpaper"), RRF_RT_REG_SZ, nullptr, stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(stored), wallpaper);
    RevertToSelf();

    // Resolves to the built-in module that OnBoot registers, so GetProcAddress finds the names in
    // its export list.
    HMODULE shell = LoadLibraryW(TEXT("C:\\Windows\\system32\\shell32.dll"));
    ASSERT_NE(shell, nullptr);
    auto getVersion = reinterpret_cast<DLLGETVERSIONPROC>(GetProcAddress(shell, "DllGetVersion"));
    ASSERT_NE(getVersion, nullptr);
    DLLVERSIONINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_EQ(getVersion(&info), S_OK);
    // Major 6 in the high word and minor 1 in the low word give 0x60001.
    EXPECT_EQ((info.dwMajorVersion << 16) | (info.dwMinorVersion & 0xFFFF), 0x60001u);
    EXPECT_NE(GetProcAddress(shell, "SHGetKnownFolderPath"), nullptr);
    // Smaller than the structure, so DllGetVersion must refuse it before writing any field.
    info.cbSize = 4;
    EXPECT_EQ(getVersion(&info), E_INVALIDARG);
    FreeLibrary(shell);
}

}  // namespace
