// Reparse points: junctions and symbolic links followed on open and removed as links, tags the
// file system does not handle handed to the filter hook (1920 when none takes them), and the
// change-notification hook.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/faultplan.h"
#include "files/filterhook.h"
#include "files_test_util.h"
#include "security/accounts.h"
#include "security/security.h"

using namespace kav::files::testing;

namespace {

// Reparse data of a mount point or symbolic link with the names as given.
std::vector<BYTE> LinkBuffer(DWORD tag, const std::u16string& sub, const std::u16string& print) {
    const size_t fixed = tag == IO_REPARSE_TAG_SYMLINK ? 12 : 8;
    const size_t names = (sub.size() + 1 + print.size() + 1) * 2;
    std::vector<BYTE> buf(REPARSE_DATA_BUFFER_HEADER_SIZE + fixed + names, 0);
    auto* r = reinterpret_cast<REPARSE_DATA_BUFFER*>(buf.data());
    r->ReparseTag = tag;
    r->ReparseDataLength = static_cast<USHORT>(fixed + names);
    // The name offsets and lengths lie alike in both layouts.
    auto& m = r->MountPointReparseBuffer;
    m.SubstituteNameLength = static_cast<USHORT>(sub.size() * 2);
    m.PrintNameOffset = static_cast<USHORT>((sub.size() + 1) * 2);
    m.PrintNameLength = static_cast<USHORT>(print.size() * 2);
    BYTE* text = buf.data() + REPARSE_DATA_BUFFER_HEADER_SIZE + fixed;
    std::memcpy(text, sub.data(), sub.size() * 2);
    std::memcpy(text + m.PrintNameOffset, print.data(), print.size() * 2);
    return buf;
}

std::vector<BYTE> MountPointBuffer(const std::u16string& target) {
    std::u16string sub = u"\\??\\" + target, print = target;
    size_t names = (sub.size() + 1 + print.size() + 1) * 2;
    std::vector<BYTE> buf(REPARSE_DATA_BUFFER_HEADER_SIZE + 8 + names, 0);
    auto* r = reinterpret_cast<REPARSE_DATA_BUFFER*>(buf.data());
    r->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    r->ReparseDataLength = static_cast<USHORT>(8 + names);
    auto& m = r->MountPointReparseBuffer;
    m.SubstituteNameOffset = 0;
    m.SubstituteNameLength = static_cast<USHORT>(sub.size() * 2);
    m.PrintNameOffset = static_cast<USHORT>((sub.size() + 1) * 2);
    m.PrintNameLength = static_cast<USHORT>(print.size() * 2);
    std::memcpy(m.PathBuffer, sub.data(), sub.size() * 2);
    std::memcpy(reinterpret_cast<BYTE*>(m.PathBuffer) + m.PrintNameOffset, print.data(), print.size() * 2);
    return buf;
}

constexpr DWORD kCustomTag = 0x00004711;  // a third-party tag: GUID form of the buffer
const GUID kCustomGuid = {0x1234abcd, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<BYTE> CustomBuffer(const std::string& payload) {
    std::vector<BYTE> buf(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + payload.size(), 0);
    auto* r = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buf.data());
    r->ReparseTag = kCustomTag;
    r->ReparseDataLength = static_cast<WORD>(payload.size());
    r->ReparseGuid = kCustomGuid;
    std::memcpy(r->GenericReparseBuffer.DataBuffer, payload.data(), payload.size());
    return buf;
}

class ReparseTest : public FilesTest {
protected:
    BOOL Control(const std::u16string& path, DWORD code, std::vector<BYTE> in,
                 std::vector<BYTE>* out = nullptr) {
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return FALSE;
        std::vector<BYTE> o(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                  o.data(), static_cast<DWORD>(o.size()), &returned, nullptr);
        DWORD err = GetLastError();
        if (out) out->assign(o.begin(), o.begin() + returned);
        CloseHandle(h);
        SetLastError(err);
        return ok;
    }
};

std::string DaclOf(const std::u16string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "<error>";
    LPWSTR text = nullptr;
    std::string out = "<error>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr))
        out = Narrow(text);
    LocalFree(text);
    LocalFree(sd);
    return out;
}

}  // namespace

// A folder that becomes a junction keeps its own attributes and descriptor, as on NTFS; the
// target's stay what they were, and new reparse data on the junction keeps them too.
TEST_F(ReparseTest, JunctionKeepsTheFolderAttributesAndDescriptor) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Target", nullptr));
    const std::string targetDacl = DaclOf(u"C:\\Target");
    PSECURITY_DESCRIPTOR folderSd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(D;;CC;;;BG)(A;OICI;FA;;;WD)",
                                                                     SDDL_REVISION_1, &folderSd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), folderSd, FALSE};
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Junction", &sa));
    LocalFree(folderSd);
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Junction", kept));
    const std::string folderDacl = DaclOf(u"C:\\Junction");
    ASSERT_NE(folderDacl.find("(D;;CC;;;BG)"), std::string::npos) << folderDacl;
    ASSERT_WIN32_OK(Control(u"C:\\Junction", FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"C:\\Target")));

    const DWORD expected = kept | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    EXPECT_EQ(GetFileAttributesW(u"C:\\Junction"), expected);
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"C:\\Junction", &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, expected);
    FindClose(f);
    EXPECT_EQ(DaclOf(u"C:\\Junction"), folderDacl);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Target"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(DaclOf(u"C:\\Target"), targetDacl);

    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Other", nullptr));
    ASSERT_WIN32_OK(Control(u"C:\\Junction", FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"C:\\Other")));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Junction"), expected);
    EXPECT_EQ(DaclOf(u"C:\\Junction"), folderDacl);
    ASSERT_TRUE(WriteText(u"C:\\Other\\inside.txt", "other"));
    EXPECT_EQ(ReadText(u"C:\\Junction\\inside.txt"), "other");
}

TEST_F(ReparseTest, JunctionIsFollowedOnOpenAndRemovedAsALink) {
    ASSERT_TRUE(WriteText(u"C:\\Target\\inside.txt", "through"));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Junction", nullptr));
    ASSERT_WIN32_OK(Control(u"C:\\Junction", FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"C:\\Target")));
    EXPECT_EQ(ReadText(u"c:\\junction\\INSIDE.TXT"), "through");
    EXPECT_EQ(GetFileAttributesW(u"C:\\Junction"),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"C:\\Junction", &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwReserved0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
    FindClose(f);
    std::vector<BYTE> data;
    ASSERT_WIN32_OK(Control(u"C:\\Junction", FSCTL_GET_REPARSE_POINT, {}, &data));
    EXPECT_EQ(data, MountPointBuffer(u"C:\\Target"));
    // Files created through the junction land in the target.
    ASSERT_TRUE(WriteText(u"C:\\Junction\\new.txt", "n"));
    EXPECT_EQ(ReadText(u"C:\\Target\\new.txt"), "n");
    ASSERT_WIN32_OK(RemoveDirectoryW(u"C:\\Junction"));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Junction"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadText(u"C:\\Target\\inside.txt"), "through");
}

TEST_F(ReparseTest, MountPointRulesAndDeletion) {
    ASSERT_TRUE(WriteText(u"C:\\Full\\f.txt", "x"));
    EXPECT_WIN32_FAIL(Control(u"C:\\Full", FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"C:\\Target")),
                      ERROR_DIR_NOT_EMPTY);
    EXPECT_WIN32_FAIL(Control(u"C:\\Full", FSCTL_GET_REPARSE_POINT, {}), ERROR_NOT_A_REPARSE_POINT);
    auto bad = MountPointBuffer(u"C:\\Target");
    bad.pop_back();
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Empty", nullptr));
    EXPECT_WIN32_FAIL(Control(u"C:\\Empty", FSCTL_SET_REPARSE_POINT, bad), ERROR_INVALID_REPARSE_DATA);
    ASSERT_WIN32_OK(Control(u"C:\\Empty", FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"C:\\Full")));
    std::vector<BYTE> header(REPARSE_DATA_BUFFER_HEADER_SIZE, 0);
    DWORD symlink = IO_REPARSE_TAG_SYMLINK, mount = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(header.data(), &symlink, 4);
    EXPECT_WIN32_FAIL(Control(u"C:\\Empty", FSCTL_DELETE_REPARSE_POINT, header), ERROR_REPARSE_TAG_MISMATCH);
    std::memcpy(header.data(), &mount, 4);
    ASSERT_WIN32_OK(Control(u"C:\\Empty", FSCTL_DELETE_REPARSE_POINT, header));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Empty"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// A mount point's target is a full NT path inside the machine: one that is relative, names
// another device object or holds "." or ".." (which would climb past the drive's or share's
// root, out of the machine) is refused when it is set, for an ordinary user in his own folder as
// for SYSTEM, and the folder stays a plain folder. The reparse data of a symbolic link needs the
// privilege CreateSymbolicLinkW needs, which ordinary users lack.
TEST_F(ReparseTest, ReparseDataIsCheckedWhenItIsSet) {
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"b", false), DWORD(ERROR_SUCCESS));
    HANDLE bob = nullptr;
    ASSERT_WIN32_OK(LogonUserW(u"bob", u".", u"b", LOGON32_LOGON_INTERACTIVE, 0, &bob));
    ASSERT_TRUE(WriteText(u"C:\\Target\\inside.txt", "target"));
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
    ASSERT_TRUE(WriteText(u"\\\\store\\profiles$\\bob\\x.txt", "share"));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\bob", nullptr));
    RevertToSelf();
    const struct {
        const char* what;
        DWORD tag;
        std::u16string substitute;
        DWORD error;          // for bob; 0: set
        DWORD systemError;    // for SYSTEM
        const char* through;  // what C:\bob\<n>\<file> then reads
        const char16_t* file;
    } cases[] = {
        {"out of the root, literal", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\..\\..", ERROR_INVALID_REPARSE_DATA,
         ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"out of the root below a folder", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\Target\\..\\..\\..\\outside",
         ERROR_INVALID_REPARSE_DATA, ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"out of the share", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\UNC\\store\\profiles$\\..\\..",
         ERROR_INVALID_REPARSE_DATA, ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"the folder itself", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\Target\\.", ERROR_INVALID_REPARSE_DATA,
         ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"a literal path inside", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\\\\\?\\C:\\..\\..", ERROR_INVALID_REPARSE_DATA,
         ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"relative", IO_REPARSE_TAG_MOUNT_POINT, u"..\\..", ERROR_INVALID_REPARSE_DATA, ERROR_INVALID_REPARSE_DATA, "",
         nullptr},
        {"without the NT prefix", IO_REPARSE_TAG_MOUNT_POINT, u"C:\\Target", ERROR_INVALID_REPARSE_DATA,
         ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"a device", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\PhysicalDrive0", ERROR_INVALID_REPARSE_DATA,
         ERROR_INVALID_REPARSE_DATA, "", nullptr},
        {"a folder of the drive", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\C:\\Target", 0, 0, "target", u"inside.txt"},
        {"a folder of the share", IO_REPARSE_TAG_MOUNT_POINT, u"\\??\\UNC\\store\\profiles$\\bob", 0, 0, "share",
         u"x.txt"},
        {"a symbolic link", IO_REPARSE_TAG_SYMLINK, u"\\??\\C:\\Target", ERROR_PRIVILEGE_NOT_HELD, 0, "target",
         u"inside.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const bool asBob : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (asBob ? " as bob" : " as SYSTEM"));
            const std::u16string folder = u"C:\\bob\\" + kav::testing::Wide(std::to_string(++n));
            if (asBob) ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
            ASSERT_WIN32_OK(CreateDirectoryW(folder.c_str(), nullptr));
            const BOOL set = Control(folder, FSCTL_SET_REPARSE_POINT, LinkBuffer(c.tag, c.substitute, c.substitute));
            const DWORD error = set ? 0 : GetLastError();
            const std::string read = c.file ? ReadText(folder + u"\\" + c.file) : std::string();
            RevertToSelf();
            const DWORD expected = asBob ? c.error : c.systemError;
            EXPECT_EQ(error, expected) << DescribeError(error);
            if (expected) {
                EXPECT_EQ(GetFileAttributesW(folder.c_str()), DWORD(FILE_ATTRIBUTE_DIRECTORY));
                EXPECT_FALSE(std::filesystem::is_symlink(HostPath(folder)));
            } else {
                EXPECT_EQ(read, c.through);
            }
        }
    }
    CloseHandle(bob);
}

// A junction answers with its own descriptor, so that is the one a change of it changes: bob's
// junction to a folder only SYSTEM may touch lets him set the junction's list, never the
// folder's or its files', and what he set opens nothing behind it.
TEST_F(ReparseTest, AJunctionsDescriptorChangesTheJunctionOnly) {
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"b", false), DWORD(ERROR_SUCCESS));
    HANDLE bob = nullptr;
    ASSERT_WIN32_OK(LogonUserW(u"bob", u".", u"b", LOGON32_LOGON_INTERACTIVE, 0, &bob));
    ASSERT_TRUE(WriteText(u"C:\\Secret\\secret.txt", "system's"));
    ASSERT_EQ(kav::testing::SetProtectedDacl(u"C:\\Secret", SE_FILE_OBJECT, u"D:P(A;OICI;FA;;;SY)"),
              DWORD(ERROR_SUCCESS));
    const std::string folderBefore = DaclOf(u"C:\\Secret"), fileBefore = DaclOf(u"C:\\Secret\\secret.txt");
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(bob));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\bob", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\bob\\j", nullptr));
    ASSERT_WIN32_OK(Control(u"C:\\bob\\j", FSCTL_SET_REPARSE_POINT, MountPointBuffer(u"C:\\Secret")));
    const DWORD set = kav::testing::SetProtectedDacl(u"C:\\bob\\j", SE_FILE_OBJECT, u"D:P(A;OICI;FA;;;WD)");
    const std::string through = ReadText(u"C:\\bob\\j\\secret.txt");
    const std::string junction = DaclOf(u"C:\\bob\\j");
    RevertToSelf();
    CloseHandle(bob);
    EXPECT_EQ(set, DWORD(ERROR_SUCCESS));  // the junction is bob's own
    EXPECT_EQ(junction, "D:P(A;OICI;FA;;;WD)");
    EXPECT_EQ(DaclOf(u"C:\\Secret"), folderBefore);
    EXPECT_EQ(DaclOf(u"C:\\Secret\\secret.txt"), fileBefore);
    EXPECT_EQ(through, "<error 5>");
    EXPECT_TRUE(std::filesystem::is_symlink(HostPath(u"C:\\bob") + "/j"));
    EXPECT_EQ(ReadText(u"C:\\bob\\j\\secret.txt"), "system's");  // still a junction to the folder
}

TEST_F(ReparseTest, SymbolicLinksRelativeAbsoluteAndToShares) {
    ASSERT_TRUE(WriteText(u"C:\\Data\\real.txt", "real"));
    ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Data\\rel.txt", u"real.txt", 0));
    ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\abs.txt", u"C:\\Data\\real.txt", 0));
    ASSERT_TRUE(WriteText(u"\\\\store\\profiles$\\bob\\x.txt", "share"));
    ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Store", u"\\\\store\\profiles$", SYMBOLIC_LINK_FLAG_DIRECTORY));
    EXPECT_EQ(ReadText(u"C:\\Data\\REL.txt"), "real");
    EXPECT_EQ(ReadText(u"C:\\abs.txt"), "real");
    EXPECT_EQ(ReadText(u"C:\\store\\BOB\\x.txt"), "share");
    EXPECT_FALSE(CreateSymbolicLinkW(u"C:\\abs.txt", u"C:\\x", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Deleting a link deletes the link only.
    ASSERT_WIN32_OK(DeleteFileW(u"C:\\abs.txt"));
    EXPECT_EQ(ReadText(u"C:\\Data\\real.txt"), "real");
    ASSERT_WIN32_OK(RemoveDirectoryW(u"C:\\Store"));
    EXPECT_EQ(ReadText(u"\\\\store\\profiles$\\bob\\x.txt"), "share");
    // A link to itself ends in an error, not a loop.
    ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\loop", u"C:\\loop", SYMBOLIC_LINK_FLAG_DIRECTORY));
    EXPECT_EQ(ReadText(u"C:\\loop\\x"), "<error 1921>");
}

namespace {

// Takes the custom tag: redirects the open to the file named in the reparse data.
class CRedirectFilter : public kav::files::IFileSystemFilter {
public:
    kav::files::FilterAction PostCreate(kav::files::FileCreateRequest& request,
                                        kav::files::FileCreateResult& result) override {
        ++creates;
        if (result.status != STATUS_REPARSE || result.reparseTag != kCustomTag)
            return kav::files::FilterAction::Continue;
        seenData = result.reparseData;
        if (!redirect) return kav::files::FilterAction::Continue;
        auto* r = reinterpret_cast<const REPARSE_GUID_DATA_BUFFER*>(result.reparseData.data());
        std::string target(reinterpret_cast<const char*>(r->GenericReparseBuffer.DataBuffer),
                           r->ReparseDataLength);
        request.path = kav::testing::Wide(target);
        return kav::files::FilterAction::Reissue;
    }
    bool redirect = false;
    int creates = 0;
    std::vector<BYTE> seenData;
};

}  // namespace

TEST_F(ReparseTest, UnhandledTagGoesToTheFilterHookElse1920) {
    ASSERT_TRUE(WriteText(u"C:\\stub.dat", "stub"));
    ASSERT_TRUE(WriteText(u"C:\\real.dat", "recalled"));
    auto buffer = CustomBuffer("C:\\real.dat");
    ASSERT_WIN32_OK(Control(u"C:\\stub.dat", FSCTL_SET_REPARSE_POINT, buffer));
    EXPECT_EQ(GetFileAttributesW(u"C:\\stub.dat"),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(ReadText(u"C:\\stub.dat"), "<error 1920>");

    CRedirectFilter filter;
    ASSERT_EQ(kav::files::RegisterFileSystemFilter(Machine(), &filter, 100000),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadText(u"C:\\stub.dat"), "<error 1920>");
    EXPECT_EQ(filter.seenData, buffer);  // the whole buffer, GUID and data, reached the hook
    filter.redirect = true;
    EXPECT_EQ(ReadText(u"C:\\STUB.DAT"), "recalled");
    // Copies open through the same path, so the filter sees them too.
    ASSERT_WIN32_OK(CopyFileW(u"C:\\stub.dat", u"C:\\copy.dat", FALSE));
    EXPECT_EQ(ReadText(u"C:\\copy.dat"), "recalled");
    kav::files::UnregisterFileSystemFilter(Machine(), &filter);

    // Opening the reparse point itself works and returns the stored buffer.
    std::vector<BYTE> data;
    ASSERT_WIN32_OK(Control(u"C:\\stub.dat", FSCTL_GET_REPARSE_POINT, {}, &data));
    EXPECT_EQ(data, buffer);
    std::vector<BYTE> header(buffer.begin(), buffer.begin() + REPARSE_GUID_DATA_BUFFER_HEADER_SIZE);
    reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(header.data())->ReparseDataLength = 0;
    ASSERT_WIN32_OK(Control(u"C:\\stub.dat", FSCTL_DELETE_REPARSE_POINT, header));
    EXPECT_EQ(ReadText(u"C:\\stub.dat"), "stub");
}

namespace {

// Sends each open of `from` to `to` before the create, and keeps every path it was shown.
class CRenameBeforeFilter : public kav::files::IFileSystemFilter {
public:
    kav::files::FilterAction PreCreate(kav::files::FileCreateRequest& request,
                                       kav::files::FileCreateResult&) override {
        seen.push_back(request.path);
        if (request.path == from) request.path = to;
        return kav::files::FilterAction::Continue;
    }
    std::u16string from, to;
    std::vector<std::u16string> seen;
};

}  // namespace

// With no filter attached the caller's path is opened as it stands; once one is, it is shown the
// caller's path and the file system opens what the filter left there, until it goes again.
TEST_F(ReparseTest, APreCreateFilterIsShownTheCallersPathAndItsRewriteIsOpened) {
    ASSERT_TRUE(WriteText(u"C:\\a.txt", "a"));
    ASSERT_TRUE(WriteText(u"C:\\b.txt", "b"));
    EXPECT_EQ(ReadText(u"C:\\a.txt"), "a");
    CRenameBeforeFilter filter;
    filter.from = u"C:\\a.txt";
    filter.to = u"C:\\b.txt";
    ASSERT_EQ(kav::files::RegisterFileSystemFilter(Machine(), &filter, 100000),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadText(u"C:\\a.txt"), "b");
    EXPECT_EQ(ReadText(u"C:\\A.TXT"), "a");  // not the name the filter takes
    EXPECT_EQ(filter.seen, (std::vector<std::u16string>{u"C:\\a.txt", u"C:\\A.TXT"}));
    kav::files::UnregisterFileSystemFilter(Machine(), &filter);
    EXPECT_EQ(ReadText(u"C:\\a.txt"), "a");
    EXPECT_EQ(filter.seen.size(), 2u);
}

// A reparse answer opens nothing, so share access plays no part in it: while the tag's owner
// holds the file open for writing, every other open still gets the reparse answer (1920 with no
// filter to take it), and the answer takes no share lock that could refuse the owner's opens.
TEST_F(ReparseTest, AnUnhandledTagIsAnsweredBeforeShareAccess) {
    ASSERT_TRUE(WriteText(u"C:\\stub.dat", "stub"));
    ASSERT_WIN32_OK(Control(u"C:\\stub.dat", FSCTL_SET_REPARSE_POINT, CustomBuffer("C:\\real.dat")));
    HANDLE owner = CreateFileW(u"C:\\stub.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(owner, INVALID_HANDLE_VALUE) << GetLastError();
    const struct {
        DWORD access, share;
    } opens[] = {
        {GENERIC_READ, FILE_SHARE_READ},
        {GENERIC_READ, 0},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ},
        {DELETE, 0},
    };
    auto openError = [](DWORD access, DWORD share, DWORD flags = 0) {
        HANDLE h = CreateFileW(u"C:\\stub.dat", access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return error;
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(testing::Message() << std::hex << "access " << o.access << " share " << o.share);
        EXPECT_EQ(openError(o.access, o.share), DWORD(ERROR_CANT_ACCESS_FILE));
    }
    CloseHandle(owner);
    // Any share lock taken on the stub now fails: the reparse answer takes none.
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::Lock, std::u16string(u"C:\\stub.dat"), EAGAIN);
    Machine().InstallFaults(plan);
    const DWORD probed = openError(GENERIC_READ, FILE_SHARE_READ);
    const DWORD itself = openError(GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_OPEN_REPARSE_POINT);
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(probed, DWORD(ERROR_CANT_ACCESS_FILE));
    // An open of the reparse point itself is a real open and still takes them.
    EXPECT_EQ(itself, DWORD(ERROR_SHARING_VIOLATION));
}

// A first pass over files whose metadata this process has not seen (a folder copied on the
// host keeps every file's metadata on new inodes) reads it before anything else once a few
// opens in a row have missed; the answers stay those of every other open: a tag before share
// access (no share lock taken), a read-only file refused for writing, another open's share
// mode, and another process's change made just before the open.
TEST_F(ReparseTest, AFirstPassOverFilesNotSeenYetKeepsEveryAnswer) {
    for (const char* n : {"a0", "a1", "a2", "a3", "ro"})
        ASSERT_TRUE(WriteText(u"C:\\Made\\" + kav::testing::Wide(n) + u".txt", n));
    ASSERT_TRUE(WriteText(u"C:\\Made\\Sub\\s.txt", "s"));
    ASSERT_TRUE(WriteText(u"C:\\Made\\stub.dat", "stub"));
    ASSERT_WIN32_OK(Control(u"C:\\Made\\stub.dat", FSCTL_SET_REPARSE_POINT, CustomBuffer("C:\\real.dat")));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Made\\ro.txt", FILE_ATTRIBUTE_READONLY));
    const std::string made = HostPath(u"C:\\Made");
    ASSERT_EQ(std::system(("cp -a '" + made + "' '" + made.substr(0, made.size() - 4) + "Pass'").c_str()), 0);
    // In lower case, so the folder is listed on the way to its own folder and its names are
    // found there.
    EXPECT_EQ(ReadText(u"C:\\pass\\sub\\s.txt"), "s");
    EXPECT_EQ(ReadText(u"C:\\pass\\a0.txt"), "a0");
    EXPECT_EQ(ReadText(u"C:\\pass\\a1.txt"), "a1");
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::Lock, std::u16string(u"C:\\Pass\\stub.dat"), EAGAIN);
    Machine().InstallFaults(plan);
    const std::string stub = ReadText(u"C:\\pass\\stub.dat");
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(stub, "<error 1920>");
    HANDLE h = CreateFileW(u"C:\\pass\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    auto* faults = kav::files::FileFaults(Machine());
    ASSERT_EQ(faults->HoldOpen(u"C:\\Pass\\a2.txt", GENERIC_READ, 0), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(ReadText(u"C:\\pass\\a2.txt"), "<error 32>");
    faults->Release(u"C:\\Pass\\a2.txt");
    // Another process makes a3 read-only right before the open: its change is what counts.
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Made\\a3.txt", FILE_ATTRIBUTE_READONLY));
    const std::string a3 = made.substr(0, made.size() - 4) + "Pass/a3.txt";
    for (const char* name : {"user.kav.sd", "user.kav.meta"}) {
        std::vector<char> value(4096);
        const ssize_t size = getxattr((made + "/a3.txt").c_str(), name, value.data(), value.size());
        ASSERT_GT(size, 0) << name;
        ASSERT_EQ(setxattr(a3.c_str(), name, value.data(), static_cast<size_t>(size), 0), 0);
    }
    h = CreateFileW(u"C:\\pass\\a3.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// A name in a folder this process has never listed is opened as given; whatever that open
// cannot settle (another case, a link, a tag, a folder, a missing name, a create) must come out
// as it does once the folder is listed. Each case gets a folder renamed behind the API, so none
// of them finds a listing another left. Each runs twice: as an open among others, and as one of
// a first pass (after two opens whose metadata was not cached), which learns the type from the
// stat after the share locks instead of a stat of its own.
TEST_F(ReparseTest, NamesInAFolderNotListedYetOpenAsInAListedOne) {
    ASSERT_TRUE(WriteText(u"C:\\Target.txt", "target"));
    ASSERT_TRUE(WriteText(u"C:\\Fresh0\\Exact.txt", "exact"));
    ASSERT_TRUE(WriteText(u"C:\\Fresh0\\Stub.dat", "stub"));
    ASSERT_WIN32_OK(Control(u"C:\\Fresh0\\Stub.dat", FSCTL_SET_REPARSE_POINT, CustomBuffer("C:\\real.dat")));
    ASSERT_WIN32_OK(CreateSymbolicLinkW(u"C:\\Fresh0\\Link.txt", u"C:\\Target.txt", 0));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Fresh0\\Sub", nullptr));
    const struct {
        const char16_t* name;
        DWORD access, flags, disposition;
        const char* result;  // what a read gives, "ok" for an open that cannot read, or the error
    } cases[] = {
        {u"Exact.txt", GENERIC_READ, 0, OPEN_EXISTING, "exact"},
        {u"eXACT.txt", GENERIC_READ, 0, OPEN_EXISTING, "exact"},
        {u"Link.txt", GENERIC_READ, 0, OPEN_EXISTING, "target"},
        {u"Link.txt", GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT, OPEN_EXISTING, "ok"},
        {u"Stub.dat", GENERIC_READ, 0, OPEN_EXISTING, "<error 1920>"},
        {u"Sub", GENERIC_READ, 0, OPEN_EXISTING, "<error 5>"},
        {u"Sub", GENERIC_WRITE, 0, OPEN_EXISTING, "<error 5>"},
        {u"Sub", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS, OPEN_EXISTING, "ok"},
        {u"none.txt", GENERIC_READ, 0, OPEN_EXISTING, "<error 2>"},
        {u"exact.TXT", GENERIC_WRITE, 0, CREATE_NEW, "<error 80>"},
        {u"exact.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, "ok"},
        {u"Exact.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, "exact"},
    };
    int folder = 0;
    auto folderName = [](int n) {
        std::u16string out = u"C:\\Fresh";
        for (char d : std::to_string(n)) out += static_cast<char16_t>(d);
        return out;
    };
    // Two opens of files this process never saw: the next open begins with the metadata.
    int primed = 0;
    auto firstPass = [&] {
        for (int i = 0; i < 2; ++i) {
            const std::u16string prime = u"C:\\Prime" + kav::testing::Wide(std::to_string(primed++)) + u".txt";
            std::ofstream(HostPath(prime)) << "p";
            ASSERT_EQ(ReadText(prime), "p");
        }
    };
    for (const bool pass : {false, true})
    for (const auto& c : cases) {
        const std::u16string name = c.name;
        SCOPED_TRACE(Narrow(name) + " flags " + std::to_string(c.flags) + (pass ? " first pass" : ""));
        const std::u16string from = folderName(folder), to = folderName(++folder);
        std::filesystem::rename(HostPath(from), HostPath(to));
        std::ofstream(HostPath(to) + "/Exact.txt") << "exact";  // whatever the case before wrote
        if (pass) firstPass();
        HANDLE h = CreateFileW((to + u"\\" + name).c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition,
                               c.flags, nullptr);
        std::string got = "<error " + std::to_string(GetLastError()) + ">";
        if (h != INVALID_HANDLE_VALUE) {
            char buf[64];
            DWORD n = 0;
            const bool reads = (c.access & GENERIC_READ) &&
                               !(c.flags & (FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
            got = reads && ReadFile(h, buf, sizeof(buf), &n, nullptr) ? std::string(buf, n) : "ok";
            CloseHandle(h);
        }
        EXPECT_EQ(got, c.result);
        // However the name was asked for, the folder keeps one file of that name.
        size_t exact = 0;
        for (auto& e : std::filesystem::directory_iterator(HostPath(to))) {
            std::string n = e.path().filename().string();
            for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            exact += n == "exact.txt";
        }
        EXPECT_EQ(exact, 1u);
    }
    // The name as stored needs no read of its folder at all; on a first pass the open's one
    // stat is the one after the share locks.
    const std::u16string last = folderName(folder), fresh = folderName(folder + 1);
    std::filesystem::rename(HostPath(last), HostPath(fresh));
    firstPass();
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::List, fresh, EIO);
    Machine().InstallFaults(plan);
    HANDLE h = CreateFileW((fresh + u"\\Exact.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    const uint64_t stats = plan->Count(kav::core::HostOp::Stat);
    Machine().InstallFaults(nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    EXPECT_EQ(stats, 1u);
    EXPECT_EQ(ReadText(fresh + u"\\Exact.txt"), "exact");
}

// The attribute query takes the same road: a name in a folder never listed is stated as given,
// and whatever that stat cannot settle (another case, a link, a missing name) comes out as in a
// listed folder. Each case gets a folder renamed behind the API.
TEST_F(ReparseTest, AttributesOfNamesInAFolderNotListedYetAsInAListedOne) {
    ASSERT_TRUE(WriteText(u"C:\\Target.txt", "target"));
    ASSERT_TRUE(WriteText(u"C:\\Seen0\\Exact.txt", "exact"));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Seen0\\Exact.txt", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(WriteText(u"C:\\Seen0\\Stub.dat", "stub"));
    ASSERT_WIN32_OK(Control(u"C:\\Seen0\\Stub.dat", FSCTL_SET_REPARSE_POINT, CustomBuffer("C:\\real.dat")));
    ASSERT_WIN32_OK(CreateSymbolicLinkW(u"C:\\Seen0\\Link.txt", u"C:\\Target.txt", 0));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Seen0\\Sub", nullptr));
    const struct {
        const char16_t* name;
        DWORD attributes;  // INVALID_FILE_ATTRIBUTES: the query fails with `error`
        DWORD error;
        ULONGLONG size;
    } cases[] = {
        {u"Exact.txt", FILE_ATTRIBUTE_HIDDEN, 0, 5},
        {u"eXACT.TXT", FILE_ATTRIBUTE_HIDDEN, 0, 5},
        {u"Stub.dat", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 0, 4},
        {u"Link.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 0, 0},
        {u"Sub", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {u"sUB", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {u"none.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND, 0},
        {u"none\\x.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND, 0},
    };
    int folder = 0;
    auto folderName = [](int n) { return u"C:\\Seen" + kav::testing::Wide(std::to_string(n)); };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        const std::u16string from = folderName(folder), to = folderName(++folder);
        std::filesystem::rename(HostPath(from), HostPath(to));
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const BOOL ok = GetFileAttributesExW((to + u"\\" + c.name).c_str(), GetFileExInfoStandard, &data);
        if (c.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(ok) << DescribeError(GetLastError());
        EXPECT_EQ(data.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE, c.attributes & ~FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_EQ(data.nFileSizeLow, c.size);
    }
    // The name as stored needs no read of its folder, one stat and one metadata read; asked
    // again, one stat (the access check takes the query's own stat and metadata).
    const std::u16string last = folderName(folder), fresh = folderName(folder + 1);
    std::filesystem::rename(HostPath(last), HostPath(fresh));
    const std::u16string exact = fresh + u"\\Exact.txt";
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->FailUnder(kav::core::HostOp::List, fresh, EIO);
    Machine().InstallFaults(plan);
    const DWORD first = GetFileAttributesW(exact.c_str());
    const uint64_t stats = plan->Count(kav::core::HostOp::Stat), reads = plan->Count(kav::core::HostOp::GetXattr);
    const DWORD again = GetFileAttributesW(exact.c_str());
    const uint64_t stats2 = plan->Count(kav::core::HostOp::Stat) - stats;
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(first, DWORD(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(again, DWORD(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(stats, 1u);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(stats2, 1u);
    // Another process's change of the file's metadata (copied on the host from a read-only file)
    // is seen at the next query.
    ASSERT_TRUE(WriteText(u"C:\\Ro.txt", "ro"));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\Ro.txt", FILE_ATTRIBUTE_READONLY));
    for (const char* name : {"user.kav.sd", "user.kav.meta"}) {
        std::vector<char> value(4096);
        const ssize_t size = getxattr(HostPath(u"C:\\Ro.txt").c_str(), name, value.data(), value.size());
        ASSERT_GT(size, 0) << name;
        ASSERT_EQ(setxattr(HostPath(exact).c_str(), name, value.data(), static_cast<size_t>(size), 0), 0);
    }
    EXPECT_EQ(GetFileAttributesW(exact.c_str()), DWORD(FILE_ATTRIBUTE_READONLY));
}

TEST_F(FilesTest, ChangeSinkHearsEveryKindOfChange) {
    std::vector<std::pair<kav::files::FileChange, std::string>> events;
    ULONG cookie = kav::files::RegisterFileChangeSink(Machine(), [&](const kav::files::FileChangeEvent& e) {
        events.emplace_back(e.change, Narrow(e.path) + (e.newPath.empty() ? "" : " -> " + Narrow(e.newPath)));
    });
    using C = kav::files::FileChange;
    ASSERT_TRUE(WriteText(u"C:\\n.txt", "1"));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\n.txt", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_WIN32_OK(MoveFileW(u"C:\\n.txt", u"C:\\m.txt"));
    HANDLE h = CreateFileW(u"C:\\m.txt", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME t = ToFileTime(Clock().Now());
    ASSERT_WIN32_OK(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);
    ASSERT_WIN32_OK(DeleteFileW(u"C:\\m.txt"));
    kav::files::UnregisterFileChangeSink(Machine(), cookie);
    ASSERT_TRUE(WriteText(u"C:\\after.txt", "1"));
    std::vector<std::pair<C, std::string>> expected = {
        {C::Created, "C:\\n.txt"},           {C::Written, "C:\\n.txt"},
        {C::AttributesChanged, "C:\\n.txt"}, {C::Renamed, "C:\\n.txt -> C:\\m.txt"},
        {C::TimesChanged, "C:\\m.txt"},      {C::Deleted, "C:\\m.txt"}};
    EXPECT_EQ(events, expected);
}

namespace {

// Refuses every open that asks for DELETE on a name containing "keep".
class CKeepFilter : public kav::files::IFileSystemFilter {
public:
    kav::files::FilterAction PreCreate(kav::files::FileCreateRequest& request,
                                       kav::files::FileCreateResult& result) override {
        if (!(request.desiredAccess & DELETE) ||
            kav::testing::Narrow(request.path).find("keep") == std::string::npos)
            return kav::files::FilterAction::Continue;
        ++refused;
        result.error = ERROR_ACCESS_DENIED;
        return kav::files::FilterAction::Complete;
    }
    int refused = 0;
};

}  // namespace

TEST_F(FilesTest, DeletesAndRenamesPassThePreCreateFilters) {
    ASSERT_TRUE(WriteText(u"C:\\keep.txt", "k"));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\keepdir", nullptr));
    CKeepFilter filter;
    ASSERT_EQ(kav::files::RegisterFileSystemFilter(Machine(), &filter, 1000),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\keep.txt"), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(MoveFileW(u"C:\\keep.txt", u"C:\\other.txt"), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(RemoveDirectoryW(u"C:\\keepdir"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(filter.refused, 3);
    EXPECT_EQ(ReadText(u"C:\\keep.txt"), "k");
    kav::files::UnregisterFileSystemFilter(Machine(), &filter);
    EXPECT_WIN32_OK(DeleteFileW(u"C:\\keep.txt"));
}

// Block cloning copies a range that lies inside both files (a stub already has its source's
// size) without moving the target's end; from the share to the local drive too, where the host
// copies between its own files. What it cannot do is refused and changes nothing.
TEST_F(FilesTest, DuplicateExtentsCopiesARangeInsideBothFiles) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    const std::u16string source = u"\\\\store\\profiles$\\big.bin", target = u"C:\\big.bin";
    ASSERT_TRUE(WriteText(source, content));
    const LONGLONG size = static_cast<LONGLONG>(content.size());
    // The target as a stub would be: the source's size and no data yet.
    auto sized = [&](DWORD access) {
        HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = size;
        if (h == INVALID_HANDLE_VALUE) return h;
        const BOOL set = SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
        CloseHandle(h);
        if (!set) return INVALID_HANDLE_VALUE;
        return CreateFileW(target.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    struct Case {
        const char* what;
        DWORD sourceAccess, targetAccess;
        LONGLONG sourceOffset, targetOffset, count;
        DWORD inBytes;
        bool badSource;
        DWORD error;  // 0: succeeds
    };
    const DWORD full = sizeof(DUPLICATE_EXTENTS_DATA);
    const Case cases[] = {
        {"past the target's end", GENERIC_READ, GENERIC_WRITE, 0, 0, size + 1, full, false, ERROR_INVALID_PARAMETER},
        {"other offsets", GENERIC_READ, GENERIC_WRITE, 0, 4096, 4096, full, false, ERROR_NOT_SUPPORTED},
        {"source not readable", FILE_READ_ATTRIBUTES, GENERIC_WRITE, 0, 0, size, full, false, ERROR_ACCESS_DENIED},
        {"target not writable", GENERIC_READ, GENERIC_READ, 0, 0, size, full, false, ERROR_ACCESS_DENIED},
        {"short buffer", GENERIC_READ, GENERIC_WRITE, 0, 0, size, full - 1, false, ERROR_INSUFFICIENT_BUFFER},
        {"no source", GENERIC_READ, GENERIC_WRITE, 0, 0, size, full, true, ERROR_INVALID_HANDLE},
        {"whole file", GENERIC_READ, GENERIC_WRITE, 0, 0, size, full, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE hSource = CreateFileW(source.c_str(), c.sourceAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        ASSERT_NE(hSource, INVALID_HANDLE_VALUE);
        HANDLE hTarget = sized(c.targetAccess);
        ASSERT_NE(hTarget, INVALID_HANDLE_VALUE);
        DUPLICATE_EXTENTS_DATA d{};
        d.FileHandle = c.badSource ? reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7777)) : hSource;
        d.SourceFileOffset.QuadPart = c.sourceOffset;
        d.TargetFileOffset.QuadPart = c.targetOffset;
        d.ByteCount.QuadPart = c.count;
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(hTarget, FSCTL_DUPLICATE_EXTENTS_TO_FILE, &d, c.inBytes, nullptr, 0,
                                        &returned, nullptr);
        const DWORD error = ok ? 0 : GetLastError();
        LARGE_INTEGER end{};
        EXPECT_TRUE(GetFileSizeEx(hTarget, &end));
        CloseHandle(hTarget);
        CloseHandle(hSource);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(end.QuadPart, size);
        const std::string now = ReadText(target);
        if (c.error == 0)
            EXPECT_TRUE(now == content);
        else
            EXPECT_EQ(now, std::string(content.size(), '\0'));
        ASSERT_TRUE(DeleteFileW(target.c_str()));
    }
}

namespace {

struct MadeFile {
    DWORD attributes = 0;  // as GetFileAttributesW reports them
    ULONGLONG size = 0;
    LONGLONG creation = 0, lastWrite = 0;
    bool tagged = false;
};

MadeFile LookAt(const std::u16string& path) {
    MadeFile m;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return m;
    m.attributes = data.dwFileAttributes;
    m.size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    m.creation = LONGLONG((ULONGLONG(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime);
    m.lastWrite = LONGLONG((ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    m.tagged = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return m;
}

}  // namespace

// Reparse data up to the 16 KB Windows allows, and a descriptor of a few hundred entries, whatever
// the host's room for attributes (ext4: one 4 KB block a file): what does not fit goes whole to a
// side record in the volume's store, which travels with its file (a rename, a reader that met
// nothing of it before), goes with it, and never shows in a listing. One byte more than 16 KB is
// refused as Windows refuses it.
TEST_F(ReparseTest, MetadataBeyondTheHostsAttributeRoomIsKeptWhole) {
    const std::string store = HostPath(u"C:\\") + "/kav:store";
    const struct {
        const char* name;
        size_t reparseBytes;  // 0: none
        int aces;             // 0: the inherited descriptor
    } cases[] = {
        {"reparse data of 4 KB", 4096, 0},
        {"reparse data of 16 KB", MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0},
        {"a descriptor of 300 entries", 0, 300},
        {"both", MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(u"C:\\big.dat", "content"));
        std::vector<BYTE> tag;
        if (c.reparseBytes) {
            tag = CustomBuffer(std::string(c.reparseBytes - REPARSE_GUID_DATA_BUFFER_HEADER_SIZE, 'p'));
            tag[REPARSE_GUID_DATA_BUFFER_HEADER_SIZE] = 'K';
            ASSERT_WIN32_OK(Control(u"C:\\big.dat", FSCTL_SET_REPARSE_POINT, tag));
        }
        std::u16string dacl = u"D:P(A;;FA;;;SY)";
        for (int i = 0; i < c.aces; ++i)
            dacl +=
                u"(A;;FR;;;S-1-5-21-1004-2004-3004-" + kav::testing::Wide(std::to_string(10000 + i)) + u")";
        if (c.aces) {
            ASSERT_EQ(kav::testing::SetProtectedDacl(u"C:\\big.dat", SE_FILE_OBJECT, dacl), DWORD(0));
        }
        ASSERT_WIN32_OK(MoveFileExW(u"C:\\big.dat", u"C:\\moved.dat", 0));
        // Read as a process that has met none of it: no descriptor kept, no record cached.
        kav::files::ForgetKeptDescriptors();
        std::vector<BYTE> read;
        if (c.reparseBytes) {
            ASSERT_WIN32_OK(Control(u"C:\\moved.dat", FSCTL_GET_REPARSE_POINT, {}, &read));
            EXPECT_EQ(read, tag);
        }
        if (c.aces) {
            EXPECT_EQ(DaclOf(u"C:\\moved.dat"), Narrow(dacl));
        }
        EXPECT_EQ(GetFileAttributesW(u"C:\\moved.dat") & FILE_ATTRIBUTE_REPARSE_POINT,
                  c.reparseBytes ? DWORD(FILE_ATTRIBUTE_REPARSE_POINT) : 0u);
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(u"C:\\*", &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        do {
            EXPECT_EQ(std::u16string(data.cFileName).find(u':'), std::u16string::npos)
                << Narrow(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\moved.dat", FILE_ATTRIBUTE_NORMAL));
        ASSERT_WIN32_OK(DeleteFileW(u"C:\\moved.dat"));
        std::error_code ec;
        size_t records = 0;
        for (auto it = std::filesystem::directory_iterator(store + "/m", ec); !ec && it != decltype(it)();
             ++it)
            ++records;
        EXPECT_EQ(records, 0u) << "a record outlives its file";
    }
    ASSERT_TRUE(WriteText(u"C:\\big.dat", "content"));
    std::vector<BYTE> tooLarge = CustomBuffer(std::string(MAXIMUM_REPARSE_DATA_BUFFER_SIZE - 23, 'p'));
    EXPECT_FALSE(Control(u"C:\\big.dat", FSCTL_SET_REPARSE_POINT, tooLarge));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_REPARSE_DATA));
}

// Metadata moving to a side record is written as durably as an attribute: a process killed at
// any disk change on the way leaves the file with its earlier tag or its new one, whole.
TEST_F(ReparseTest, ASideRecordCutOffOnItsWayLeavesTheOldTagOrTheNew) {
    const std::vector<BYTE> small = CustomBuffer("small");
    const std::vector<BYTE> large = CustomBuffer(std::string(12000, 'L'));
    auto reset = [&] {
        ASSERT_TRUE(WriteText(u"C:\\cut.dat", "content"));
        ASSERT_WIN32_OK(Control(u"C:\\cut.dat", FSCTL_SET_REPARSE_POINT, small));
    };
    reset();
    auto counting = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(counting);
    ASSERT_WIN32_OK(Control(u"C:\\cut.dat", FSCTL_SET_REPARSE_POINT, CustomBuffer(std::string(12000, 'x'))));
    Machine().InstallFaults(nullptr);
    const uint64_t steps = counting->Count(kav::core::HostOp::AnyMutation);
    ASSERT_GT(steps, 2u);
    for (uint64_t at = 1; at <= steps; ++at) {
        SCOPED_TRACE(::testing::Message() << "crash at change " << at << " of " << steps);
        ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\cut.dat", FILE_ATTRIBUTE_NORMAL));
        ASSERT_WIN32_OK(DeleteFileW(u"C:\\cut.dat"));
        reset();
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->CrashAt(kav::core::HostOp::AnyMutation, at);
        Machine().InstallFaults(plan);
        Control(u"C:\\cut.dat", FSCTL_SET_REPARSE_POINT, large);
        Machine().InstallFaults(nullptr);
        kav::files::ForgetKeptDescriptors();
        std::vector<BYTE> read;
        ASSERT_WIN32_OK(Control(u"C:\\cut.dat", FSCTL_GET_REPARSE_POINT, {}, &read));
        EXPECT_TRUE(read == small || read == large) << read.size() << " bytes";
    }
}

// A file's allocation is its data's clusters, as NTFS reports it: the host's block for the
// file's attributes (every file with a descriptor or a tag has one) is none of them, and a sparse
// file's holes take none, so an empty stub has no allocation whatever its size.
TEST_F(ReparseTest, AllocationCountsTheDataClustersOnly) {
    const auto tag = CustomBuffer("C:\\Store\\a\\doc.txt");
    const struct {
        const char* name;
        bool sparse;
        std::string data;
        LONGLONG size;
        LONGLONG allocated;
    } cases[] = {
        {"empty", false, "", 0, 0},
        {"one byte", false, "x", 1, 4096},
        {"empty, sparse", true, "", 0, 0},
        {"sparse, 5 GB of holes", true, "", 5LL << 30, 0},
        {"sparse, data at the start of 1 MB", true, "data", 1 << 20, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char16_t* path = u"C:\\allocated.dat";
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        if (c.sparse)
            ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr));
        if (!c.data.empty())
            ASSERT_WIN32_OK(WriteFile(h, c.data.data(), DWORD(c.data.size()), &done, nullptr));
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = c.size;
        ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end));
        ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, const_cast<BYTE*>(tag.data()),
                                        DWORD(tag.size()), nullptr, 0, &done, nullptr));
        FILE_STANDARD_INFO standard{};
        ASSERT_WIN32_OK(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard));
        EXPECT_EQ(standard.EndOfFile.QuadPart, c.size);
        EXPECT_EQ(standard.AllocationSize.QuadPart, c.allocated);
        CloseHandle(h);
        ASSERT_WIN32_OK(DeleteFileW(path));
    }
}

// A file made in steps through an open that shares it with nobody (a stub: sparse, size, times
// and attributes, then its tag): the open answers with every step at once, the tag is written
// when it is set (its failure is that call's), and after the close every open sees the whole.
// An existing file opened the same way shows each change at once, as before.
TEST_F(ReparseTest, AFileMadeInStepsWithoutSharingEndsWholeAndATagFailureIsTheCallers) {
    constexpr LONGLONG kWriteTime = 132000000000000000LL, kCreationTime = 131000000000000000LL;
    constexpr ULONGLONG kSize = 5ULL << 30;
    const auto buffer = CustomBuffer("C:\\real.dat");
    const struct {
        const char* name;
        bool existing;
        bool tagFails;
    } cases[] = {{"made", false, false}, {"made, tag fails", false, true}, {"existing", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = u"C:\\stepped.dat";
        DeleteFileW(path.c_str());
        if (c.existing) {
            ASSERT_TRUE(WriteText(path, ""));
        }
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_OFFLINE,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        ASSERT_WIN32_OK(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr));
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = LONGLONG(kSize);
        ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end));
        FILE_BASIC_INFO basic{};
        basic.CreationTime.QuadPart = kCreationTime;
        basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = kWriteTime;
        basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_OFFLINE;
        ASSERT_WIN32_OK(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
        // The open itself answers with every step.
        FILE_BASIC_INFO seen{};
        ASSERT_WIN32_OK(GetFileInformationByHandleEx(h, FileBasicInfo, &seen, sizeof seen));
        EXPECT_EQ(seen.FileAttributes, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SPARSE_FILE));
        EXPECT_EQ(seen.LastWriteTime.QuadPart, kWriteTime);
        EXPECT_EQ(seen.CreationTime.QuadPart, kCreationTime);
        if (c.existing) {
            EXPECT_TRUE(LookAt(path).attributes & FILE_ATTRIBUTE_SPARSE_FILE);
        }

        auto plan = std::make_shared<kav::core::CFaultPlan>();
        if (c.tagFails) plan->Fail(kav::core::HostOp::SetXattr, 1, EIO);  // the tag's write
        Machine().InstallFaults(plan);
        const BOOL tagged = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, const_cast<BYTE*>(buffer.data()),
                                            DWORD(buffer.size()), nullptr, 0, &done, nullptr);
        const DWORD tagError = GetLastError();
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(tagged != FALSE, !c.tagFails) << tagError;
        if (!c.tagFails) {
            EXPECT_TRUE(LookAt(path).tagged);  // the tag is there before the close
        }
        CloseHandle(h);

        const MadeFile after = LookAt(path);
        EXPECT_EQ(after.attributes & ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE),
                  DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SPARSE_FILE));
        EXPECT_EQ(after.size, kSize);
        EXPECT_EQ(after.lastWrite, kWriteTime);
        EXPECT_EQ(after.creation, kCreationTime);
        EXPECT_EQ(after.tagged, !c.tagFails);
        if (!c.tagFails) {
            std::vector<BYTE> data;
            ASSERT_WIN32_OK(Control(path, FSCTL_GET_REPARSE_POINT, {}, &data));
            EXPECT_EQ(data, buffer);
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}
