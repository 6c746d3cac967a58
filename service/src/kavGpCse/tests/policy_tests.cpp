// Reading the folder-redirection policy from the user's key and the session key, and the registry
// readers under it: defaults, the session key's string rule, values of the wrong type and read
// errors, which leave a folder where it is rather than "not configured".
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GpCseRegistry.h"
#include "KavUserConfig.h"
#include "Trace/QtfTrace.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "testing/machinetest.h"

namespace {

using kav::testing::KavMachineTest;

// alice logged on in session 1, so her hive is loaded under HKEY_USERS.
class UserPolicyTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"", false), ERROR_SUCCESS);
        kav::logon::LogonRequest request;
        request.user = u"alice";
        request.trusted = true;
        ASSERT_EQ(kav::logon::Logon(Machine(), request, &m_session), ERROR_SUCCESS);
        // Logon hands back just the session id, so the SID is looked up in the session list. It
        // names alice's hive under HKEY_USERS.
        for (const auto& s : kav::logon::ListSessions(Machine()))
            if (s.id == m_session) m_sid = s.userSid;
        // An empty SID would make UserKey begin with a backslash, and the tests would write
        // outside alice's hive.
        ASSERT_FALSE(m_sid.empty());
    }
    void TearDown() override {
        if (m_session) kav::logon::Logoff(Machine(), m_session);
        KavMachineTest::TearDown();
    }
    // Spelled out here rather than taken from KavUserConfig::UserKey, so that a changed path in
    // the class shows up as failing tests instead of moving both sides together.
    std::u16string UserKey() const { return m_sid + u"\\Software\\Policies\\Varnel\\KavService"; }
    std::u16string SessionKey() const {
        return u"Software\\Policies\\Varnel\\" + kav::testing::Wide(std::to_string(m_session)) + u"\\User\\KavServiceZRB";
    }
    // Stores the bytes exactly as given, with any type and any length, which lets
    // StringDataAsStored write odd or unterminated strings. RegSetKeyValueW creates the key when
    // it is missing.
    void Set(HKEY root, const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
        ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, type, data, bytes), ERROR_SUCCESS);
    }
    void Text(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& value,
              DWORD type = REG_SZ) {
        // The terminating null is counted in: "seven" becomes (5 + 1) * 2 = 12 bytes.
        Set(root, key, name, type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    }
    void Number(HKEY root, const std::u16string& key, const char16_t* name, DWORD value) {
        Set(root, key, name, REG_DWORD, &value, sizeof(value));
    }
    // User writes to the user's key and Session to the session key. In both, a number is stored as
    // REG_DWORD and a text as a string, so passing u"1" instead of 1 is how a case stores a value
    // of the wrong type.
    void User(const char16_t* name, DWORD value) { Number(HKEY_USERS, UserKey(), name, value); }
    void User(const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
        Text(HKEY_USERS, UserKey(), name, value, type);
    }
    void Session(const char16_t* name, DWORD value) { Number(HKEY_LOCAL_MACHINE, SessionKey(), name, value); }
    void Session(const char16_t* name, const std::u16string& value) { Text(HKEY_LOCAL_MACHINE, SessionKey(), name, value); }

    DWORD m_session = 0;
    std::u16string m_sid;
};

// One row of the table: setup stores the registry values, the remaining fields are what the
// Documents entry must hold after the read.
struct FolderCase {
    const char* name;
    std::function<void(UserPolicyTest&)> setup;
    DWORD mode;
    const char16_t* path;
    DWORD readError;
};
// GoogleTest finds this by argument lookup and prints the row's name in messages instead of a dump
// of the struct's bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }


// The table's lambdas are not members, so they can't reach the protected helpers of
// UserPolicyTest. The using declarations make those helpers public here, and each lambda casts its
// reference down to this class; the cast holds because DocumentsEntry passes *this.
class FolderPolicyTest : public UserPolicyTest, public ::testing::WithParamInterface<FolderCase> {
public:
    using UserPolicyTest::Session;
    using UserPolicyTest::User;
};

TEST_P(FolderPolicyTest, DocumentsEntry) {
    const FolderCase& c = GetParam();
    c.setup(*this);
    KavUserConfig config(CString(m_sid.c_str()));
    // The overall read returns 0 even for the rows with a bad value; errors are visible in the
    // folder's m_nReadError alone.
    EXPECT_EQ(config.ReadUserPolicy(m_session), 0u);
    const KavFolderPolicy& documents = config.m_folders[KAV_FOLDER_DOCUMENTS];
    EXPECT_EQ(documents.m_nMode, c.mode);
    EXPECT_EQ(documents.m_sPath, CString(c.path)) << CStringA(documents.m_sPath).GetString();
    EXPECT_EQ(documents.m_nReadError, c.readError);
    // The other folders are untouched by Documents' values.
    EXPECT_EQ(config.m_folders[KAV_FOLDER_PICTURES].m_nMode, 0u);
    EXPECT_EQ(config.m_folders[KAV_FOLDER_PICTURES].m_nReadError, 0u);
}

using P = FolderPolicyTest;
// Together the rows pin the order of the keys: if the user's key has an Enabled value, that value
// decides, even when it is 0 or of the wrong type. The session key is asked when the value is
// absent, and the path comes from the key that decided.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderPolicyTest,
    ::testing::Values(
        FolderCase{"NoPolicy", [](UserPolicyTest&) {}, 0, u"", 0},
        FolderCase{"UserKeyTrimmed",
                   [](UserPolicyTest& t) {
                       static_cast<P&>(t).User(u"FRDocumentsEnabled", 1);
                       // The blanks at both ends go, then both trailing backslashes. The blank at
                       // the end has to go first, as it hides the backslashes behind it. The two
                       // leading backslashes of the share stay.
                       static_cast<P&>(t).User(u"FRDocumentsPath", u"  \\\\server\\share\\\\ ");
                   },
                   1, u"\\\\server\\share", 0},
        FolderCase{"SessionKeyStringIsAShare",
                   [](UserPolicyTest& t) {
                       // The session key's string rule: "on" is no number, yet the folder gets
                       // mode 1 and no error.
                       static_cast<P&>(t).Session(u"FRDocumentsEnabled", u"on");
                       static_cast<P&>(t).Session(u"FRDocumentsPath", u"\\\\server\\session");
                   },
                   1, u"\\\\server\\session", 0},
        FolderCase{"UserKeyStringIsBadInput",
                   [](UserPolicyTest& t) {
                       // The same kind of value in the user's key is a type mismatch. The valid 2
                       // in the session key does not step in, so the mode stays 0 and the error is
                       // reported.
                       static_cast<P&>(t).User(u"FRDocumentsEnabled", u"1");
                       static_cast<P&>(t).Session(u"FRDocumentsEnabled", 2);
                   },
                   0, u"", ERROR_DATATYPE_MISMATCH},
        FolderCase{"PathNeverFromTheOtherKey",
                   [](UserPolicyTest& t) {
                       // The user's key decides the mode but holds no path. The path stays empty
                       // rather than being borrowed from the session key, and a missing path is
                       // not a read error.
                       static_cast<P&>(t).User(u"FRDocumentsEnabled", 1);
                       static_cast<P&>(t).Session(u"FRDocumentsPath", u"\\\\server\\session");
                   },
                   1, u"", 0},
        FolderCase{"UserZeroHidesTheSessionMode",
                   [](UserPolicyTest& t) {
                       // A stored 0 is a decision, unlike a missing value, so the session key's 2
                       // is not used.
                       static_cast<P&>(t).User(u"FRDocumentsEnabled", 0);
                       static_cast<P&>(t).Session(u"FRDocumentsEnabled", 2);
                   },
                   0, u"", 0},
        FolderCase{"PathOfTheWrongType",
                   [](UserPolicyTest& t) {
                       // Mode and error can both be set: the mode was read as 1 before the path
                       // failed. Code that uses the entry must look at m_nReadError too, not at
                       // the mode alone.
                       static_cast<P&>(t).User(u"FRDocumentsEnabled", 1);
                       static_cast<P&>(t).User(u"FRDocumentsPath", 5);
                   },
                   1, u"", ERROR_DATATYPE_MISMATCH},
        FolderCase{"ExpandablePathKeptAsStored",
                   [](UserPolicyTest& t) {
                       static_cast<P&>(t).User(u"FRDocumentsEnabled", 1);
                       // The type REG_EXPAND_SZ is accepted as a string, but %SystemDrive% comes
                       // back unexpanded.
                       static_cast<P&>(t).User(u"FRDocumentsPath", u"\\\\%SystemDrive%\\x", REG_EXPAND_SZ);
                   },
                   1, u"\\\\%SystemDrive%\\x", 0}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// A key the reader may not open is a read error of the folders it decides, not "not configured".
TEST_F(UserPolicyTest, UnreadableSessionKeyIsAReadError) {
    // The value has to be stored before the key is locked below. Pictures gets its value in the
    // user's key, to show that a folder decided there never meets the session key's error.
    Session(u"FRDocumentsEnabled", 1);
    User(u"FRPicturesEnabled", 0);
    HKEY key = nullptr;
    // WRITE_DAC is the right RegSetKeySecurity needs to replace the key's DACL.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, SessionKey().c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // A protected DACL whose one entry denies full key access to Everyone. Being protected, it
    // takes no inherited grants from the parent key.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(D;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(key);
    KavUserConfig config(CString(m_sid.c_str()));
    config.ReadUserPolicy(m_session);
    // Documents has no value in the user's key, so the read moves on to the locked session key.
    // Access denied is kept as the folder's error; the "not found" codes would have meant not
    // configured.
    EXPECT_EQ(config.m_folders[KAV_FOLDER_DOCUMENTS].m_nReadError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(config.m_folders[KAV_FOLDER_DOCUMENTS].m_nMode, 0u);
    EXPECT_EQ(config.m_folders[KAV_FOLDER_PICTURES].m_nReadError, 0u);  // decided by the user's key
}

// The switches come from the user's key, else the session key; the session id names the key.
TEST_F(UserPolicyTest, SwitchesFromEitherKey) {
    // FRAdminAccess exists in the session key alone and is taken from there. FRIncDomainName
    // exists in both, and the user's 1 wins over the session's 0.
    Session(u"FRAdminAccess", 1);
    User(u"FRIncDomainName", 1);
    Session(u"FRIncDomainName", 0);
    KavUserConfig config(CString(m_sid.c_str()));
    config.ReadUserPolicy(m_session);
    EXPECT_EQ(config.m_nFRAdminAccess, 1u);
    EXPECT_EQ(config.m_nFRIncDomainName, 1u);
    // The id is written in decimal, and session 0 gets a key of its own like other sessions.
    EXPECT_EQ(KavUserConfig::SessionKey(0), TEXT("Software\\Policies\\Varnel\\0\\User\\KavServiceZRB"));
}

// String data as stored: an odd byte dropped, one terminating null dropped (a second one kept),
// no terminator keeps every character; other types and missing values keep their codes.
TEST_F(UserPolicyTest, StringDataAsStored) {
    const std::u16string key = u"SOFTWARE\\GpCseTest";
    // Eight bytes that the cases share: each stores a prefix of them. Four bytes are "ab" without
    // a null, six have one null, eight have two, and five cut the first null in half.
    const char16_t raw[] = {u'a', u'b', 0, 0};
    const struct {
        const char16_t* name;
        DWORD type;
        DWORD bytes;
        DWORD code;
        const char16_t* text;
    } cases[] = {
        {u"NoTerminator", REG_SZ, 4, 0, u"ab"},
        {u"OneTerminator", REG_SZ, 6, 0, u"ab"},
        {u"TwoTerminators", REG_SZ, 8, 0, u"ab\0"},
        {u"OddCount", REG_SZ, 5, 0, u"ab"},
        {u"Empty", REG_SZ, 0, 0, u""},
        {u"Expandable", REG_EXPAND_SZ, 6, 0, u"ab"},
        {u"Binary", REG_BINARY, 4, ERROR_DATATYPE_MISMATCH, u""},
    };
    for (const auto& c : cases) Set(HKEY_LOCAL_MACHINE, key, c.name, c.type, raw, c.bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(kav::testing::Narrow(c.name));
        // Starts non-empty so that the Binary case proves the reader clears the text on a
        // mismatch, and the Empty case that it stores an empty result.
        CString text = TEXT("x");
        EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, key.c_str(), c.name, &text), c.code);
        // length() stops at the first null and would give 2 for "ab\0". The eight-byte case must
        // come back as three characters, a, b and the kept null, so its length is stated outright.
        const int length = c.bytes == 8 ? 3 : static_cast<int>(std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(text, CString(c.text, length));
    }
    CString text;
    // A missing value and a missing key give the same code, so a caller can treat both as not set.
    EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, key.c_str(), u"Missing", &text), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetRegStringData(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NoSuchKey", u"x", &text),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    DWORD number = 9;
    // On a type mismatch the reader returns the code and still writes the default: number goes
    // from 9 to 4.
    EXPECT_EQ(ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &number, key.c_str(), u"NoTerminator", 4),
              static_cast<DWORD>(ERROR_DATATYPE_MISMATCH));
    EXPECT_EQ(number, 4u);
    CString blanks;
    Text(HKEY_LOCAL_MACHINE, key, u"Blanks", u"   ");
    Text(HKEY_LOCAL_MACHINE, key, u"Backslashes", u"\\\\\\");
    // A value that is present but blank is read as an empty string with code 0. The default "d" is
    // not used, as the value does exist.
    EXPECT_EQ(ReadPolicySettingSZ(HKEY_LOCAL_MACHINE, &blanks, key.c_str(), u"Blanks", TEXT("d"), kKeepTrailingBackslashes), 0u);
    EXPECT_EQ(blanks, TEXT(""));
    // Every trailing backslash is removed, so three of them leave nothing, and again the result is
    // empty rather than the default.
    EXPECT_EQ(ReadPolicySettingSZ(HKEY_LOCAL_MACHINE, &blanks, key.c_str(), u"Backslashes", TEXT("d"), kRemoveTrailingBackslashes), 0u);
    EXPECT_EQ(blanks, TEXT(""));
}

// The trace facility's device as the tests see it: the registration and each record's text.
struct FakeFacility {
    // Static because QtfDeviceIo holds plain function pointers with no room for an object. The
    // test therefore clears texts before each group of reads it checks.
    static inline QtfControlBlock block{};
    static inline std::u16string module;
    static inline GUID control{};
    static inline std::vector<std::u16string> texts;

    // The handle is just a non-null marker; Control and Close ignore it.
    static HANDLE Open() { return reinterpret_cast<HANDLE>(0x1234); }
    static BOOL Control(HANDLE, DWORD code, LPVOID in, DWORD, LPVOID out, DWORD) {
        if (code == QTF_IOCTL_REGISTER) {
            ULONGLONG pointers[2];
            // The registration input begins with two 64-bit addresses, the control GUID's and the
            // module name's. Both targets are copied during the call, so nothing here depends on
            // how long the caller keeps them.
            std::memcpy(pointers, in, sizeof(pointers));
            control = *reinterpret_cast<const GUID*>(static_cast<UINT_PTR>(pointers[0]));
            module = reinterpret_cast<const WCHAR*>(static_cast<UINT_PTR>(pointers[1]));
            *static_cast<QtfControlBlock**>(out) = &block;
            // The caller now holds a pointer to block itself, not a copy. That is why the test can
            // change Level later without registering again.
            return TRUE;
        }
        // The first argument of a text record is its text.
        ULONGLONG address;
        // The record carries the address of the text, not the text, so the characters are copied
        // before the call returns.
        std::memcpy(&address, static_cast<const BYTE*>(in) + 64, 8);
        texts.emplace_back(reinterpret_cast<const WCHAR*>(static_cast<UINT_PTR>(address)));
        return TRUE;
    }
    static void Close(HANDLE) {}
};
const QtfDeviceIo kFakeIo = {FakeFacility::Open, FakeFacility::Control, FakeFacility::Close};

}  // namespace

// Declared outside the unnamed namespace so that it names the plug-in's real entry point, which
// the test calls as the loader would.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

// The plug-in registers as "KAV_DLL_GPCSE" under its own control GUID when it is loaded; the
// readers' texts are records at the level that lets them through, failures alone at 9.
TEST_F(UserPolicyTest, TraceRegistrationAndReaderRecords) {
    // The fake has to be in place before DllMain runs, because the attach call is what registers
    // with the facility.
    QtfSetDeviceIo(&kFakeIo);
    FakeFacility::block.LoggerHandle = 5;
    FakeFacility::block.Flags[0] = QTF_ERROR | QTF_INFO;
    FakeFacility::block.Level = 12;
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(FakeFacility::module, u"KAV_DLL_GPCSE");
    const GUID expected = {0x2146D64A, 0xAD15, 0x42A1, {0xA4, 0xE8, 0x64, 0x59, 0x35, 0x65, 0x3E, 0xB1}};
    EXPECT_TRUE(FakeFacility::control == expected);

    const std::u16string key = u"SOFTWARE\\GpCseTest";
    Number(HKEY_LOCAL_MACHINE, key, u"Number", 7);
    Text(HKEY_LOCAL_MACHINE, key, u"Word", u"seven");
    User(u"Word", u"seven");
    DWORD value = 0;
    // Drops whatever was recorded up to here, so the list below matches the five reads one to one.
    FakeFacility::texts.clear();
    ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &value, key.c_str(), u"Number", 3);
    ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &value, key.c_str(), u"Missing", 3);
    // A string where a number is expected has its own wording here, "set to use default". The
    // user's reader in the next call reports the same situation as "not set in policy".
    ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &value, key.c_str(), u"Word", 3);
    ReadUserPolicySettingDWORD(&value, UserKey().c_str(), u"Word", 3);
    // Here the key itself is missing, and the text is the same as for a missing value.
    ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &value, u"SOFTWARE\\GpCseTest\\Missing", u"Number", 3);
    EXPECT_EQ(FakeFacility::texts,
              (std::vector<std::u16string>{
                  u"ReadPolicy: Configuration value read from policy: Number=<7>",
                  u"ReadPolicy: Configuration value Missing not set in policy. Defaulting to: <3>",
                  u"ReadPolicy: Configuration value Word set to use default",
                  u"ReadUserPolicy: Configuration value Word not set in policy. Defaulting to: <3>",
                  u"ReadPolicy: Configuration value Number not set in policy. Defaulting to: <3>"}));

    // Takes effect at once through the shared block. The successful read that follows must leave
    // no text at this level.
    FakeFacility::block.Level = 9;
    FakeFacility::texts.clear();
    ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &value, key.c_str(), u"Number", 3);
    HKEY locked = nullptr;
    // The key is locked only now, since the reads above still needed it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, WRITE_DAC, &locked), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(D;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(RegSetKeySecurity(locked, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(locked);
    ReadPolicySettingDWORD(HKEY_LOCAL_MACHINE, &value, key.c_str(), u"Number", 3);
    // One text from two reads: the first succeeded and was filtered out, the second failed with
    // 0x5, access denied, and names the default 3 it fell back to.
    EXPECT_EQ(FakeFacility::texts,
              (std::vector<std::u16string>{
                  u"ReadPolicy: Configuration value Number could not be read from policy because: <0x5>. Defaulting to: <3>"}));
    QtfSetDeviceIo(nullptr);
}

}  // namespace
