// Volumes of the machine configuration: extra drives, a volume mounted on a folder, shares,
// the NT and volume-GUID path forms, and 8.3 names when the machine enables them.
#include "files_test_util.h"

using namespace kav::files::testing;

namespace {

class VolumeTest : public FilesTest {
protected:
    // The extra directory is made here, not in a set-up method, because its path has to go into
    // the configuration text. D: and C:\Mount\Data each get their own host folder below it, and
    // ShortNames=1 turns on 8.3 names. A second call would overwrite m_extra, and TearDown would
    // then remove only the newer directory.
    std::string MachineConfigText() override {
        m_extra = kav::testing::MakeTempDir("vol");
        return FilesTest::MachineConfigText() + "[drives]\nD=" + (m_extra / "d").string() +
               "\n[volumes]\nC:\\Mount\\Data=" + (m_extra / "mounted").string() + "\n[files]\nShortNames=1\n";
    }
    // The base fixture is torn down first, so the host folders outlive its own clean-up.
    // remove_all reports through ec, which is ignored, so a leftover file does not throw out of
    // the tear-down.
    void TearDown() override {
        FilesTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_extra, ec);
    }
    std::filesystem::path m_extra;
};

// Splits a multi-string by stepping over each name and its terminator until it meets an empty
// name. "C:\" followed by two terminators gives one entry, and a buffer that starts with a
// terminator gives none. The closing extra terminator is required, since nothing else stops the
// loop.
std::vector<std::u16string> Multi(const WCHAR* buf) {
    std::vector<std::u16string> out;
    while (*buf) {
        out.emplace_back(buf);
        buf += out.back().size() + 1;
    }
    return out;
}

}  // namespace

TEST_F(VolumeTest, DrivesMountedFoldersAndNtForms) {
    ASSERT_TRUE(WriteText(u"D:\\d.txt", "on d"));
    EXPECT_TRUE(std::filesystem::exists(m_extra / "d" / "d.txt"));
    // Only the parent folder is created. Data comes from the [volumes] entry, so the file written
    // below it must turn up in the host's "mounted" folder.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Mount", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\Mount\\Data\\m.txt", "mounted"));
    EXPECT_TRUE(std::filesystem::exists(m_extra / "mounted" / "m.txt"));

    WCHAR buf[MAX_PATH];
    ASSERT_NE(QueryDosDeviceW(u"D:", buf, MAX_PATH), 0u);
    std::u16string device = buf;
    // The prefix is 22 characters long. The volume number after it is left out of the comparison,
    // so the test does not depend on the order in which volumes are numbered.
    EXPECT_EQ(Narrow(device).substr(0, 22), "\\Device\\HarddiskVolume");
    EXPECT_EQ(ReadText(device + u"\\d.txt"), "on d");
    EXPECT_EQ(ReadText(u"\\\\.\\D:\\d.txt"), "on d");
    EXPECT_WIN32_FAIL(QueryDosDeviceW(u"Q:", buf, MAX_PATH) != 0, ERROR_FILE_NOT_FOUND);

    // Every local volume has a GUID name that opens it and maps back to its mount points.
    std::vector<std::u16string> volumes;
    HANDLE find = FindFirstVolumeW(buf, MAX_PATH);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // FindFirstVolumeW has already put the first name in buf, so each pass stores a name before
    // asking for the next.
    do volumes.emplace_back(buf);
    while (FindNextVolumeW(find, buf, MAX_PATH));
    // The last error is checked before FindVolumeClose, which could change it. It shows that the
    // loop ended because the names ran out, not because a call failed.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindVolumeClose(find);
    ASSERT_EQ(volumes.size(), 3u);  // C:, D:, C:\Mount\Data
    std::vector<std::u16string> mountPoints;
    for (auto& v : volumes) {
        WCHAR names[MAX_PATH];
        DWORD len = 0;
        ASSERT_WIN32_OK(GetVolumePathNamesForVolumeNameW(v.c_str(), names, MAX_PATH, &len));
        auto m = Multi(names);
        mountPoints.insert(mountPoints.end(), m.begin(), m.end());
        WCHAR back[MAX_PATH];
        // The first mount point is enough for the way back, as GetVolumePathNamesForVolumeNameW
        // reports one root per volume.
        ASSERT_WIN32_OK(GetVolumeNameForVolumeMountPointW(m[0].c_str(), back, MAX_PATH));
        EXPECT_EQ(std::u16string(back), v);
    }
    // Sorting makes the comparison independent of enumeration order. "C:\" comes before
    // "C:\Mount\Data\" because it is a prefix of it.
    std::sort(mountPoints.begin(), mountPoints.end());
    EXPECT_EQ(mountPoints, (std::vector<std::u16string>{u"C:\\", u"C:\\Mount\\Data\\", u"D:\\"}));
    WCHAR dName[MAX_PATH];
    ASSERT_WIN32_OK(GetVolumeNameForVolumeMountPointW(u"D:\\", dName, MAX_PATH));
    // A volume GUID name ends in a backslash, so the file name is appended without a separator.
    EXPECT_EQ(ReadText(std::u16string(dName) + u"d.txt"), "on d");

    DWORD serial = 0, flags = 0, maxName = 0;
    WCHAR fsName[16];
    ASSERT_WIN32_OK(GetVolumeInformationW(u"C:\\", nullptr, 0, &serial, &maxName, &flags, fsName, 16));
    EXPECT_EQ(std::u16string(fsName), u"NTFS");
    EXPECT_TRUE(flags & FILE_SUPPORTS_REPARSE_POINTS);
    // The missing trailing backslash is refused before any output is considered, so null outputs
    // do not matter here.
    EXPECT_WIN32_FAIL(GetVolumeInformationW(u"C:", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0),
                      ERROR_INVALID_NAME);
    ULARGE_INTEGER avail, total, free;
    // A share root is accepted as a folder too. Only the total is checked, as the free space
    // depends on the host disk.
    ASSERT_WIN32_OK(GetDiskFreeSpaceExW(u"\\\\store\\profiles$\\", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
}

TEST_F(VolumeTest, ShortNamesWhenTheMachineKeepsThem) {
    ASSERT_TRUE(WriteText(u"C:\\Program Files\\Long Application Name.config", "x"));
    // Both names shorten to the same stem, LONGAP, and the same extension, CON, so only the number
    // can tell them apart: the test expects ~1 for Name and ~2 for Other.
    ASSERT_TRUE(WriteText(u"C:\\Program Files\\Long Application Other.config", "y"));
    WCHAR buf[MAX_PATH];
    DWORD n = GetShortPathNameW(u"C:\\Program Files\\Long Application Other.config", buf, MAX_PATH);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(Narrow(buf), "C:\\PROGRA~1\\LONGAP~2.CON");
    EXPECT_EQ(ReadText(u"C:\\Program Files\\Long Application Name.config"), "x");
    n = GetLongPathNameW(u"C:\\PROGRA~1\\LONGAP~1.CON", buf, MAX_PATH);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(Narrow(buf), "C:\\Program Files\\Long Application Name.config");
    EXPECT_EQ(GetShortPathNameW(u"C:\\Program Files\\absent.txt", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// This test uses the base fixture, so the ShortNames=1 line that VolumeTest adds is absent.
// GetShortPathNameW must then still succeed and hand back the long name.
TEST_F(FilesTest, ShortNamesOffByDefaultAndHandleInformation) {
    ASSERT_TRUE(WriteText(u"C:\\A Long File Name.txt", "abc"));
    WCHAR buf[MAX_PATH];
    ASSERT_NE(GetShortPathNameW(u"C:\\A Long File Name.txt", buf, MAX_PATH), 0u);
    EXPECT_EQ(Narrow(buf), "C:\\A Long File Name.txt");

    // The name is opened in a different case on purpose: the final path read from this handle must
    // show the case the file was created with.
    HANDLE h = CreateFileW(u"C:\\a long file name.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_STANDARD_INFO standard;
    ASSERT_WIN32_OK(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)));
    EXPECT_EQ(standard.EndOfFile.QuadPart, 3);
    EXPECT_FALSE(standard.Directory);
    IO_STATUS_BLOCK io;
    FILE_INTERNAL_INFORMATION internal;
    EXPECT_EQ(NtQueryInformationFile(h, &io, &internal, sizeof(internal), FileInternalInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(static_cast<ULONGLONG>(internal.IndexNumber.QuadPart), FileId(u"C:\\A Long File Name.txt"));
    FILE_BASIC_INFORMATION basic;
    // Four bytes cannot hold the structure, so the query must report a length mismatch. The same
    // query with the full size follows and must succeed.
    EXPECT_EQ(NtQueryInformationFile(h, &io, &basic, 4, FileBasicInformation), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NtQueryInformationFile(h, &io, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
    EXPECT_EQ(basic.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_ARCHIVE));
    // On success the returned length leaves out the terminator, so it can be used directly as the
    // string's length.
    DWORD len = GetFinalPathNameByHandleW(h, buf, MAX_PATH, 0);
    EXPECT_EQ(Narrow(std::u16string(buf, len)), "\\\\?\\C:\\A Long File Name.txt");
    CloseHandle(h);
}
