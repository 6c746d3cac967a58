// File security: descriptors stored with the file, inheritance from the parent folder on
// create, access checked on open, and the named and handle-based security API.
#include "files_test_util.h"
#include "security/security.h"

using namespace kav::files::testing;

namespace {

struct LocalSd {
    PSECURITY_DESCRIPTOR sd = nullptr;
    explicit LocalSd(const char16_t* sddl) {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr);
    }
    ~LocalSd() { LocalFree(sd); }
};

std::u16string DaclText(PSECURITY_DESCRIPTOR sd) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return u"<error>";
    std::u16string out = text;
    LocalFree(text);
    return out;
}

}  // namespace

TEST_F(FilesTest, DescriptorsAreInheritedStoredAndChecked) {
    // Everyone is denied reading data in this folder and everything created below it (not the
    // attributes every open asks for).
    LocalSd folderSd(u"D:P(D;OICI;CC;;;WD)(A;OICI;FA;;;WD)");
    ASSERT_NE(folderSd.sd, nullptr);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), folderSd.sd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Locked", &sa));
    HANDLE h = CreateFileW(u"C:\\Locked\\secret.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);  // creating checks the folder, not the new file's descriptor
    CloseHandle(h);
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\Locked\\secret.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_ACCESS_DENIED);
    HANDLE attrs = CreateFileW(u"C:\\Locked\\secret.txt", READ_CONTROL | FILE_WRITE_DATA, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(attrs, INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR byHandle = nullptr;
    ASSERT_EQ(GetSecurityInfo(attrs, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &byHandle),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(DaclText(byHandle)), "D:AI(D;ID;CC;;;WD)(A;ID;FA;;;WD)");
    LocalFree(byHandle);
    CloseHandle(attrs);

    // Replacing the DACL by name opens the file again.
    LocalSd open(u"D:P(A;;FA;;;WD)");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(open.sd, &present, &dacl, &defaulted));
    std::u16string name = u"C:\\Locked\\secret.txt";
    ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadText(u"C:\\LOCKED\\SECRET.TXT"), "");
    PSECURITY_DESCRIPTOR byName = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(u"c:\\locked\\secret.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &byName),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Narrow(DaclText(byName)), "D:P(A;;FA;;;WD)");
    LocalFree(byName);
}
