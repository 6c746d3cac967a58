// Named data streams of files: made, opened, read, written, sized and deleted by their names
// ("a.txt:Zone.Identifier", with or without ":$DATA", "::$DATA" the file's own data), listed by
// FindFirstStreamW, held by their own share modes, copied by CopyFileW, moved and deleted with
// their file; their store never shows in a listing.
#include <filesystem>

#include "files_test_util.h"

using namespace kav::files::testing;

namespace {

const char kZone[] = "[ZoneTransfer]\r\nZoneId=3\r\n";

class StreamsTest : public FilesTest {
protected:
    // `path`'s streams as FindFirstStreamW lists them: "name size" each.
    std::vector<std::string> Streams(const std::u16string& path) {
        std::vector<std::string> out;
        WIN32_FIND_STREAM_DATA data;
        HANDLE find = FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &data, 0);
        if (find == INVALID_HANDLE_VALUE) return {"<error " + std::to_string(GetLastError()) + ">"};
        do {
            out.push_back(Narrow(data.cStreamName) + " " + std::to_string(data.StreamSize.QuadPart));
        } while (FindNextStreamW(find, &data));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
        FindClose(find);
        return out;
    }
    HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
        return CreateFileW(path.c_str(), access, share, nullptr, disposition, 0, nullptr);
    }
    // The files of the C: store's stream folders, on the host.
    size_t StoredStreams() {
        size_t n = 0;
        std::error_code ec;
        const std::filesystem::path folders = HostPath(u"C:\\") + "/kav:store/s";
        for (auto it = std::filesystem::recursive_directory_iterator(folders, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
            n += it->is_regular_file() ? 1 : 0;
        return n;
    }
};

// A downloaded file gets its zone stream: the stream is made, written and read by its name in any
// case and with its type, sized on its own, and listed after the file's unnamed stream; the file's
// data and size stay its own. A stream of a missing file makes the file, as NTFS does.
TEST_F(StreamsTest, AStreamIsMadeReadSizedAndListedBesideItsFilesData) {
    ASSERT_TRUE(WriteText(u"C:\\dl.exe", "program bytes"));
    ASSERT_TRUE(WriteText(u"C:\\dl.exe:Zone.Identifier", kZone));
    EXPECT_EQ(ReadText(u"C:\\dl.exe:zone.identifier:$DATA"), kZone);
    EXPECT_EQ(ReadText(u"C:\\dl.exe"), "program bytes");
    EXPECT_EQ(ReadText(u"C:\\dl.exe::$DATA"), "program bytes");
    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_WIN32_OK(GetFileAttributesExW(u"C:\\dl.exe", GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, 13u);
    ASSERT_WIN32_OK(GetFileAttributesExW(u"C:\\dl.exe:Zone.Identifier", GetFileExInfoStandard, &info));
    EXPECT_EQ(info.nFileSizeLow, sizeof kZone - 1);

    HANDLE h = Open(u"C:\\dl.exe:Zone.Identifier", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER size{};
    ASSERT_WIN32_OK(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, LONGLONG(sizeof kZone - 1));
    ASSERT_EQ(SetFilePointer(h, 16, nullptr, FILE_BEGIN), 16u);
    ASSERT_WIN32_OK(SetEndOfFile(h));
    ASSERT_WIN32_OK(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 16);
    CloseHandle(h);
    EXPECT_EQ(Streams(u"C:\\dl.exe"), (std::vector<std::string>{"::$DATA 13", ":Zone.Identifier:$DATA 16"}));
    EXPECT_EQ(Streams(u"C:\\plain.txt"), std::vector<std::string>{"<error 2>"});
    ASSERT_TRUE(WriteText(u"C:\\plain.txt", "x"));
    EXPECT_EQ(Streams(u"C:\\plain.txt"), std::vector<std::string>{"::$DATA 1"});

    EXPECT_EQ(ReadText(u"C:\\dl.exe:Other"), "<error 2>");
    ASSERT_TRUE(WriteText(u"C:\\new.txt:meta", "only a stream"));
    EXPECT_EQ(ReadText(u"C:\\new.txt"), "");
    EXPECT_EQ(ReadText(u"C:\\new.txt:meta"), "only a stream");
    // Streams of folders are not kept here; a type other than $DATA is no data stream.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\dir", nullptr));
    for (const char16_t* bad : {u"C:\\dir:s", u"C:\\dl.exe:s:$INDEX_ALLOCATION", u"C:\\dl.exe:a*b"}) {
        SCOPED_TRACE(Narrow(bad));
        EXPECT_EQ(Open(bad, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    }
}

// A stream is named by the last name's colon wherever it and the last separator fall among the
// path's units (the path is read several units at a time from its end); a colon before the last
// separator (a drive's, one behind the \\?\ prefix) names none, and the file's data answers.
TEST_F(StreamsTest, TheLastNamesColonNamesTheStreamWhereverItFalls) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\s", nullptr));
    for (size_t n = 1; n <= 18; ++n) {
        const std::u16string file = u"C:\\s\\" + std::u16string(n, u'f');
        SCOPED_TRACE(Narrow(file));
        ASSERT_TRUE(WriteText(file, "data"));
        for (const std::u16string stream : {u"z", u"a-longer-stream"}) {
            ASSERT_TRUE(WriteText(file + u":" + stream, Narrow(stream)));
            EXPECT_EQ(ReadText(file + u":" + stream + u":$DATA"), Narrow(stream));
        }
        EXPECT_EQ(ReadText(file), "data");
        EXPECT_EQ(ReadText(u"\\\\?\\" + file), "data");
        EXPECT_EQ(Streams(file),
                  (std::vector<std::string>{"::$DATA 4", ":a-longer-stream:$DATA 15", ":z:$DATA 1"}));
    }
}

// A stream's opens check their share modes against each other, not against the file's; an open
// of the file for deleting meets the streams' too, as NTFS checks every stream of the file.
TEST_F(StreamsTest, AStreamsOpensShareAmongThemselves) {
    ASSERT_TRUE(WriteText(u"C:\\f.txt", "data"));
    ASSERT_TRUE(WriteText(u"C:\\f.txt:s", "stream"));
    const struct {
        const char* what;
        DWORD heldShare;
        const char16_t* second;
        DWORD access;
        DWORD share;
        DWORD error;
    } cases[] = {
        {"the stream again, unshared", 0, u"C:\\f.txt:s", GENERIC_READ, FILE_SHARE_READ,
         ERROR_SHARING_VIOLATION},
        {"the stream again, shared", FILE_SHARE_READ | FILE_SHARE_WRITE, u"C:\\f.txt:s:$DATA", GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE, 0},
        {"the file's data", 0, u"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, 0},
        {"another stream", 0, u"C:\\f.txt:t", GENERIC_WRITE, 0, 0},
        {"the file, for deleting", FILE_SHARE_READ | FILE_SHARE_WRITE, u"C:\\f.txt", DELETE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ERROR_SHARING_VIOLATION},
        {"the file, for deleting, delete shared", FILE_SHARE_DELETE, u"C:\\f.txt", DELETE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE held = Open(u"C:\\f.txt:s", GENERIC_READ | GENERIC_WRITE, c.heldShare);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
        HANDLE second = Open(c.second, c.access, c.share, OPEN_ALWAYS);
        EXPECT_EQ(second == INVALID_HANDLE_VALUE ? GetLastError() : 0u, c.error);
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        CloseHandle(held);
    }
    HANDLE held = Open(u"C:\\f.txt:s", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_WIN32_FAIL(DeleteFileW(u"C:\\f.txt"), ERROR_SHARING_VIOLATION);
    CloseHandle(held);
}

// Streams travel with their file: a rename or a move to another folder keeps them, CopyFileW
// copies them (and a copy over a file with streams leaves the copied ones only, as the target's
// data is overwritten), a stream deleted by name goes alone, and the file's delete takes the rest
// from the store. The store is no name of the volume's.
TEST_F(StreamsTest, StreamsTravelWithTheirFileAndGoWithIt) {
    ASSERT_TRUE(WriteText(u"C:\\a.txt", "file"));
    ASSERT_TRUE(WriteText(u"C:\\a.txt:Zone.Identifier", kZone));
    ASSERT_TRUE(WriteText(u"C:\\a.txt:two", "22"));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\sub", nullptr));
    ASSERT_WIN32_OK(MoveFileExW(u"C:\\a.txt", u"C:\\sub\\b.txt", 0));
    EXPECT_EQ(ReadText(u"C:\\sub\\b.txt:Zone.Identifier"), kZone);

    ASSERT_TRUE(WriteText(u"C:\\target.txt", "old"));
    ASSERT_TRUE(WriteText(u"C:\\target.txt:gone", "dropped by the copy"));
    ASSERT_WIN32_OK(CopyFileW(u"C:\\sub\\b.txt", u"C:\\target.txt", FALSE));
    ASSERT_WIN32_OK(CopyFileW(u"C:\\sub\\b.txt", u"\\\\store\\profiles$\\copy.txt", TRUE));
    for (const char16_t* copy : {u"C:\\target.txt", u"\\\\store\\profiles$\\copy.txt"}) {
        SCOPED_TRACE(Narrow(copy));
        EXPECT_EQ(ReadText(copy), "file");
        EXPECT_EQ(Streams(copy),
                  (std::vector<std::string>{"::$DATA 4", ":two:$DATA 2", ":Zone.Identifier:$DATA 26"}));
        EXPECT_EQ(ReadText(std::u16string(copy) + u":Zone.Identifier"), kZone);
    }

    ASSERT_WIN32_OK(DeleteFileW(u"C:\\sub\\b.txt:two"));
    EXPECT_EQ(Streams(u"C:\\sub\\b.txt"),
              (std::vector<std::string>{"::$DATA 4", ":Zone.Identifier:$DATA 26"}));
    EXPECT_EQ(ReadText(u"C:\\sub\\b.txt"), "file");
    for (const char16_t* file : {u"C:\\sub\\b.txt", u"C:\\target.txt"}) ASSERT_WIN32_OK(DeleteFileW(file));
    EXPECT_EQ(StoredStreams(), 0u);

    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        EXPECT_EQ(std::u16string(data.cFileName).find(u':'), std::u16string::npos) << Narrow(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(GetFileAttributesW(u"C:\\kav:store"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
