// Core file semantics: case-insensitive names, path forms, dispositions, I/O, attributes,
// times from the machine clock, find patterns, copy and move.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "core/faultplan.h"

#include "core/clock.h"
#include "core/text.h"
#include "files/files.h"
#include "files/inplace.h"
#include "files/mapping.h"
#include "files_test_util.h"

using namespace kav::files::testing;

TEST_F(FilesTest, FindsNamesInAnyCaseAndKeepsStoredCase) {
    ASSERT_TRUE(WriteText(u"C:\\Users\\Default\\NTUSER.DAT", "hive"));
    for (const char16_t* p :
         {u"c:\\users\\default\\ntuser.dat", u"C:/USERS/DEFAULT/NtUser.Dat",
          u"\\\\?\\C:\\Users\\Default\\ntuser.dat", u"\\??\\c:\\users\\default\\NTUSER.DAT",
          u"C:\\Users\\.\\Default\\..\\Default\\ntuser.dat"}) {
        EXPECT_EQ(ReadText(p), "hive") << Narrow(p);
    }
    // The stored name keeps the case it was created with; no second file appears.
    EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Users\\Default") + "/NTUSER.DAT"));
    ASSERT_TRUE(WriteText(u"c:\\users\\default\\ntuser.dat", "again"));
    // The default profile's folders live beside it; only the hive's name counts here.
    size_t count = 0;
    for (auto& e : std::filesystem::directory_iterator(HostPath(u"C:\\Users\\Default"))) {
        std::string name = e.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        count += name == "NTUSER.DAT";
    }
    EXPECT_EQ(count, 1u);
}

// Beyond ASCII a name is found by every spelling with its folded form and by no other: host
// bytes that are not UTF-8 read as U+FFFD, a lone surrogate names nothing stored, and the
// characters the case table keeps as they are (dotless i) match no ASCII letter.
TEST_F(FilesTest, NamesBeyondAsciiAreFoundByTheirFoldedFormOnly) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Wide", nullptr));
    const std::string host = HostPath(u"C:\\Wide");
    for (const char* n : {"\xC3\xA9t\xC3\xA9.txt", "\xEF\xBD\x81.txt", "\xC4\xB1.txt", "bad\xFF.bin", "plain.txt"})
        std::ofstream(host + "/" + n) << n;
    ASSERT_TRUE(WriteText(u"C:\\Wide\\\u00D6l.dat", "made"));
    const struct {
        const char16_t* name;
        bool found;
    } cases[] = {
        {u"\u00C9T\u00C9.TXT", true}, {u"\u00E9T\u00E9.txt", true}, {u"ete.txt", false},
        {u"\uFF21.TXT", true},         {u"a.txt", false},              {u"\u0131.TXT", true},
        {u"I.txt", false},              {u"i.txt", false},              {u"BAD\uFFFD.BIN", true},
        {u"bad\xD800.bin", false},     {u"PLAIN.TXT", true},           {u"pl\u00C0in.txt", false},
        {u"\u00F6L.DAT", true},        {u"OL.dat", false},
    };
    for (const auto& c : cases) {
        const std::u16string path = std::u16string(u"C:\\WIDE\\") + c.name;
        EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, c.found) << Narrow(path);
    }
    // Names longer than a walk folds on its stack, in another case, and one unit off.
    const std::string longName = std::string(150, 'q') + "Long.txt";
    std::ofstream(host + "/" + longName) << "long";
    std::u16string longPath = u"C:\\WIDE\\" + std::u16string(150, u'Q') + u"LONG.TXT";
    EXPECT_NE(GetFileAttributesW(longPath.c_str()), INVALID_FILE_ATTRIBUTES);
    longPath[20] = u'R';
    EXPECT_EQ(GetFileAttributesW(longPath.c_str()), INVALID_FILE_ATTRIBUTES);
    // A create in another case opens the stored name instead of making a second file.
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\wide\\\u00F6l.DAT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadText(u"C:\\wide\\\u00E9T\u00C9.TXT"), "\xC3\xA9t\xC3\xA9.txt");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host), std::filesystem::directory_iterator()), 7);
}

// Names are converted and folded a word at a time: each ASCII character, at each place of names
// shorter and longer than a word, gives what a character at a time gives, and a unit beyond
// ASCII or a '/' anywhere is noticed.
TEST(NameConversionTest, WordAtATimeGivesWhatACharacterAtATimeGives) {
    using namespace kav::files;
    auto fold = [](std::string s) {
        for (char& c : s) c = static_cast<char>(FoldChar(static_cast<unsigned char>(c)));
        return s;
    };
    for (size_t length = 1; length <= 19; ++length) {
        for (size_t at = 0; at < length; ++at) {
            std::u16string wide(length, u'm');
            for (char16_t c = 1; c < 0x80; ++c) {
                wide[at] = c;
                const std::string narrow(wide.begin(), wide.end());
                std::string key;
                ASSERT_EQ(FoldNameKey(wide, key), c != u'/') << narrow;
                if (c != u'/') {
                    ASSERT_EQ(key, fold(narrow));
                }
                ASSERT_EQ(FoldHostName(narrow), fold(narrow));
                std::string host = "/h";
                AppendUtf8(host, wide);
                ASSERT_EQ(host, "/h" + narrow);
                std::u16string path = u"C:";
                AppendUtf16(path, narrow);
                ASSERT_EQ(path, u"C:" + wide);
            }
            // Beyond ASCII: the key of the folded UTF-16 form, whichever case and side it came from.
            wide[at] = u'\u00E9';
            std::u16string upper = wide;
            for (auto& c : upper) c = FoldChar(c);
            const std::string utf8 = kav::Utf16ToUtf8(wide);
            std::string key, upperKey;
            ASSERT_TRUE(FoldNameKey(wide, key));
            ASSERT_TRUE(FoldNameKey(upper, upperKey));
            EXPECT_EQ(key, upperKey);
            EXPECT_EQ(key.size(), 1 + 2 * length);
            EXPECT_EQ(FoldHostName(utf8), key);
            EXPECT_EQ(ToUtf8(wide), utf8);
            EXPECT_EQ(FromUtf8(utf8), wide);
            if (length > 1) {
                wide[(at + 1) % length] = u'/';  // after the wide unit, or before it
                EXPECT_FALSE(FoldNameKey(wide, key)) << at;
            }
            wide.assign(length, u'm');
        }
    }
}

// A caller's path is read up to its terminator and no further, wherever it starts: the length is
// found a block of units at a time, the first and last blocks shared with what lies around it.
// Zeros before the start and letters after the terminator make a wrong length name another file.
TEST_F(FilesTest, APathIsReadToItsTerminatorWhereverItStarts) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Len", nullptr));
    std::vector<std::u16string> paths;
    for (size_t n = 1; n <= 19; ++n) {  // names ending in every unit of one block and the next
        paths.push_back(u"C:\\Len\\" + std::u16string(n, u'a'));
        ASSERT_TRUE(WriteText(paths.back(), std::string(n, 'x')));
    }
    alignas(16) char16_t buffer[64];
    for (const auto& path : paths) {
        for (size_t start = 0; start < 8; ++start) {
            std::fill(std::begin(buffer), std::end(buffer), u'a');
            std::fill(buffer, buffer + start, u'\0');
            std::copy(path.begin(), path.end(), buffer + start);
            buffer[start + path.size()] = u'\0';
            const char16_t* p = buffer + start;
            SCOPED_TRACE(Narrow(p) + " at unit " + std::to_string(start));
            WIN32_FILE_ATTRIBUTE_DATA data;
            ASSERT_TRUE(GetFileAttributesExW(p, GetFileExInfoStandard, &data)) << DescribeError(GetLastError());
            EXPECT_EQ(data.nFileSizeLow, path.size() - 7);
            HANDLE h = CreateFileW(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
            EXPECT_EQ(GetFileSize(h, nullptr), path.size() - 7);
            CloseHandle(h);
        }
    }
}

// A caller's path may end on the last unit of its memory or begin on the first, with nothing
// mapped beside it: its length and its last name's colon are found a block of units at a time,
// and no block may reach into a page the path does not. Names ending in every unit of a block,
// plain and naming a stream, each placed against a page the process may not read.
TEST_F(FilesTest, APathAgainstAnUnreadablePageIsReadToItsTerminatorOnly) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* area = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    char* const middle = static_cast<char*>(area) + page;
    ASSERT_EQ(::mprotect(area, page, PROT_NONE), 0);
    ASSERT_EQ(::mprotect(middle + page, page, PROT_NONE), 0);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Edge", nullptr));
    for (size_t n = 1; n <= 17; ++n) {
        const std::u16string file = u"C:\\Edge\\" + std::u16string(n, u'e');
        ASSERT_TRUE(WriteText(file, std::string(n, 'x')));
        ASSERT_TRUE(WriteText(file + u":s", "stream"));
        for (const std::u16string& path : {file, file + u":s"}) {
            const size_t units = path.size() + 1;
            char16_t* const atStart = reinterpret_cast<char16_t*>(middle);
            char16_t* const atEnd = reinterpret_cast<char16_t*>(middle + page) - units;
            for (char16_t* p : {atStart, atEnd}) {
                SCOPED_TRACE(Narrow(path) + (p == atStart ? " at the page's start" : " at the page's end"));
                std::fill(reinterpret_cast<char16_t*>(middle), reinterpret_cast<char16_t*>(middle + page), u'a');
                std::copy(path.begin(), path.end(), p);
                p[path.size()] = u'\0';
                const bool stream = path.back() == u's' && path[path.size() - 2] == u':';
                WIN32_FILE_ATTRIBUTE_DATA data;
                ASSERT_TRUE(GetFileAttributesExW(p, GetFileExInfoStandard, &data)) << DescribeError(GetLastError());
                EXPECT_EQ(data.nFileSizeLow, stream ? 6u : n);
                HANDLE h = CreateFileW(p, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
                EXPECT_EQ(GetFileSize(h, nullptr), stream ? 6u : n);
                CloseHandle(h);
            }
        }
    }
    ::munmap(area, 3 * page);
}

TEST_F(FilesTest, LookupSeesFilesMadeOutsideTheApi) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Data", nullptr));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Data\\late.txt"), INVALID_FILE_ATTRIBUTES);
    std::ofstream(HostPath(u"C:\\Data") + "/Late.TXT") << "x";
    EXPECT_NE(GetFileAttributesW(u"C:\\DATA\\LATE.txt"), INVALID_FILE_ATTRIBUTES);
    std::filesystem::remove(HostPath(u"C:\\Data") + "/Late.TXT");
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\Data\\late.txt") != INVALID_FILE_ATTRIBUTES,
                      ERROR_FILE_NOT_FOUND);
}

// A name in a folder no walk has met yet is found from the folder above it, which an earlier
// walk kept. Each case lays a tree on the host (nothing of it known to the machine), queries a
// first name, changes the tree as another process would, then queries a second name: the answer
// is what the host holds there, whatever the first walk kept.
TEST_F(FilesTest, NamesInUnwalkedFoldersAreFoundFromTheFolderAbove) {
    const std::string root = HostPath(u"C:\\");
    auto put = [&](const std::string& rel, size_t size) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
        std::ofstream(root + "/" + rel) << std::string(size, 'x');
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, size_t>> files;
        const char16_t* first;
        std::function<void()> change;
        const char16_t* second;
        DWORD expected;  // ERROR_SUCCESS: found with `size`
        size_t size;
    };
    const std::vector<Case> cases = {
        {"a sibling folder", {{"T1/a/f.txt", 1}, {"T1/b/g.txt", 2}}, u"C:\\T1\\a\\f.txt", [] {},
         u"C:\\T1\\b\\g.txt", ERROR_SUCCESS, 2},
        // The folder above a folder named with a final backslash is not the drive's root.
        {"after a folder named with a final backslash", {{"T2/a/f.txt", 1}, {"T2/y.txt", 3}, {"y.txt", 4}},
         u"C:\\T2\\a\\", [] {}, u"C:\\T2\\y.txt", ERROR_SUCCESS, 3},
        {"a sibling replaced since", {{"T3/a/f.txt", 1}, {"T3/b/g.txt", 2}}, u"C:\\T3\\a\\f.txt",
         [&] {
             std::filesystem::rename(root + "/T3/b", root + "/T3/old");
             put("T3/b/g.txt", 5);
         },
         u"C:\\T3\\b\\g.txt", ERROR_SUCCESS, 5},
        {"a sibling removed since", {{"T4/a/f.txt", 1}, {"T4/b/g.txt", 2}}, u"C:\\T4\\a\\f.txt",
         [&] { std::filesystem::remove_all(root + "/T4/b"); }, u"C:\\T4\\b\\g.txt", ERROR_PATH_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [rel, size] : c.files) put(rel, size);
        EXPECT_NE(GetFileAttributesW(c.first), INVALID_FILE_ATTRIBUTES) << DescribeError(GetLastError());
        c.change();
        WIN32_FILE_ATTRIBUTE_DATA data{};
        const DWORD error =
            GetFileAttributesExW(c.second, GetFileExInfoStandard, &data) ? DWORD(ERROR_SUCCESS) : GetLastError();
        EXPECT_EQ(error, c.expected) << DescribeError(error);
        if (error == ERROR_SUCCESS) {
            EXPECT_EQ(data.nFileSizeLow, c.size);
        }
    }
}

// Our own creates, renames and deletes update the folder's listing in place: a folder filled
// through the API is read a few times at most, not once per new name (each read grows with the
// folder, which made filling it quadratic). Names stay found in any case, and no second file
// appears under another case.
TEST_F(FilesTest, OwnChangesKeepTheFolderListing) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Many", nullptr));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(plan);
    constexpr int kFiles = 400;
    auto name = [](const char* prefix, int i) {
        std::string n = std::string("C:\\Many\\") + prefix + std::to_string(i) + ".Dat";
        return std::u16string(n.begin(), n.end());
    };
    for (int i = 0; i < kFiles; ++i) {
        HANDLE h = CreateFileW(name("Item", i).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i << ": " << DescribeError(GetLastError());
        CloseHandle(h);
    }
    for (int i = 0; i < kFiles; i += 4) {
        ASSERT_TRUE(MoveFileW(name("item", i).c_str(), name("Moved", i).c_str())) << i;
        ASSERT_TRUE(DeleteFileW(name("ITEM", i + 1).c_str())) << i;
    }
    const uint64_t listings = plan->Count(kav::core::HostOp::List);
    Machine().InstallFaults(nullptr);
    // A slow run may re-read it about once a second; once per change would be hundreds.
    EXPECT_LT(listings, static_cast<uint64_t>(kFiles / 8));
    for (int i = 0; i < kFiles; i += 4) {
        EXPECT_EQ(GetFileAttributesW(name("item", i).c_str()), INVALID_FILE_ATTRIBUTES) << i;
        EXPECT_NE(GetFileAttributesW(name("MOVED", i).c_str()), INVALID_FILE_ATTRIBUTES) << i;
        EXPECT_EQ(GetFileAttributesW(name("item", i + 1).c_str()), INVALID_FILE_ATTRIBUTES) << i;
        EXPECT_WIN32_FAIL(CreateFileW(name("ITEM", i + 2).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                      nullptr) != INVALID_HANDLE_VALUE,
                          ERROR_FILE_EXISTS);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(HostPath(u"C:\\Many")),
                            std::filesystem::directory_iterator()),
              kFiles - kFiles / 4);
}

// Right after each kind of change of ours, a name another process adds in another case is
// found, and a create in our case opens it instead of making a second file; a name it removes
// is gone. The other process's change gets its own stamp, as any later tick of the host clock
// (or a kernel with fine-grained stamps) gives it.
TEST_F(FilesTest, OtherProcessesChangesAreSeenAfterOurOwn) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Shared", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\Shared\\keep.txt", "k"));
    const std::string host = HostPath(u"C:\\Shared");
    struct {
        const char* what;
        std::function<BOOL()> change;
    } ours[] = {
        {"create", [&] { return WriteText(u"C:\\Shared\\mine.txt", "m") ? TRUE : FALSE; }},
        {"folder", [] { return CreateDirectoryW(u"C:\\Shared\\Sub", nullptr); }},
        {"rename", [] { return MoveFileW(u"C:\\Shared\\MINE.txt", u"C:\\Shared\\Renamed.txt"); }},
        {"delete", [] { return DeleteFileW(u"C:\\Shared\\renamed.TXT"); }},
    };
    for (auto& c : ours) {
        ASSERT_TRUE(c.change()) << c.what;
        // A miss right after our change, so the listing is the one our change left.
        EXPECT_EQ(GetFileAttributesW(u"C:\\Shared\\other.txt"), INVALID_FILE_ATTRIBUTES) << c.what;
        const auto before = std::filesystem::last_write_time(host);
        std::ofstream(host + "/Other.TXT") << "theirs";
        std::filesystem::last_write_time(host, before - std::chrono::seconds(1));
        EXPECT_NE(GetFileAttributesW(u"C:\\Shared\\OTHER.txt"), INVALID_FILE_ATTRIBUTES) << c.what;
        HANDLE h = CreateFileW(u"C:\\Shared\\other.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                               nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << c.what;
        CloseHandle(h);
        EXPECT_EQ(ReadText(u"C:\\Shared\\other.txt"), "theirs") << c.what;
        std::filesystem::remove(host + "/Other.TXT");
        SCOPED_TRACE(c.what);
        EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\Shared\\other.txt") != INVALID_FILE_ATTRIBUTES,
                          ERROR_FILE_NOT_FOUND);
    }
}

// Each machine keeps the metadata it read or wrote; a change made by another machine sharing the
// store moves the file's change time, so path queries, find, handle queries and the read-only
// check of an open all see it at once, however recently this machine cached the file.
TEST_F(FilesTest, MetadataChangedByAnotherMachineIsSeenAtOnce) {
    auto pc2 = BootMachine("PC2", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(pc2);
    const std::u16string path = u"\\\\store\\profiles$\\meta.txt";
    ASSERT_TRUE(WriteText(path, "x"));
    auto onPc2 = [&](DWORD attributes) {
        kav::core::CThreadScope scope(pc2->SystemProcess());
        return SetFileAttributesW(path.c_str(), attributes);
    };
    auto findAttributes = [&] {
        WIN32_FIND_DATAW fd;
        HANDLE f = FindFirstFileW(path.c_str(), &fd);
        if (f == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
        FindClose(f);
        return fd.dwFileAttributes;
    };
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(findAttributes(), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(onPc2(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    const DWORD changed = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;
    EXPECT_EQ(GetFileAttributesW(path.c_str()), changed);
    EXPECT_EQ(findAttributes(), changed);
    BY_HANDLE_FILE_INFORMATION info = {};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes, changed);
    EXPECT_WIN32_FAIL(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
                      ERROR_ACCESS_DENIED);
    ASSERT_TRUE(onPc2(FILE_ATTRIBUTE_NORMAL));
    HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    EXPECT_NE(w, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    CloseHandle(w);
    CloseHandle(h);
}

struct DispositionCase {
    DWORD disposition;
    bool exists;
    bool succeeds;
    DWORD error;          // last error after the call (183 on success when the file existed)
    const char* content;  // expected content afterwards
};

class DispositionTest : public FilesTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(DispositionTest, GivesWindowsResults) {
    const auto& c = GetParam();
    if (c.exists) {
        ASSERT_TRUE(WriteText(u"C:\\f.txt", "old"));
    }
    SetLastError(12345);
    HANDLE h = CreateFileW(u"C:\\F.TXT", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.succeeds);
    EXPECT_EQ(err, c.error) << DescribeError(err);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.content) {
        EXPECT_EQ(ReadText(u"C:\\f.txt"), c.content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispositionTest,
    ::testing::Values(DispositionCase{CREATE_NEW, false, true, 0, ""},
                      DispositionCase{CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
                      DispositionCase{CREATE_ALWAYS, false, true, 0, ""},
                      DispositionCase{CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
                      DispositionCase{OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{OPEN_EXISTING, true, true, 0, "old"},
                      DispositionCase{OPEN_ALWAYS, false, true, 0, ""},
                      DispositionCase{OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
                      DispositionCase{TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                      DispositionCase{TRUNCATE_EXISTING, true, true, 0, ""}));

TEST_F(FilesTest, PathErrorsAreTwoAndThree) {
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\nope\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_PATH_NOT_FOUND);
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\nope\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_PATH_NOT_FOUND);
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_FILE_NOT_FOUND);
    EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\a\\b", nullptr), ERROR_PATH_NOT_FOUND);
    // "a:b" is stream b of a; a colon beyond a stream's ":$DATA" is none.
    for (const char16_t* bad : {u"C:\\a?b.txt", u"C:\\x\\a|b", u"C:\\a:b:$X", u"C:\\a<b>"}) {
        EXPECT_WIN32_FAIL(
            CreateFileW(bad, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) != INVALID_HANDLE_VALUE,
            ERROR_INVALID_NAME);
    }
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\a", nullptr));
    EXPECT_WIN32_FAIL(CreateDirectoryW(u"C:\\A", nullptr), ERROR_ALREADY_EXISTS);
    // A folder opens only with backup semantics.
    EXPECT_WIN32_FAIL(
        CreateFileW(u"C:\\a", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE,
        ERROR_ACCESS_DENIED);
    HANDLE d = CreateFileW(u"C:\\a", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(d, INVALID_HANDLE_VALUE);
    CloseHandle(d);
}

TEST_F(FilesTest, ReadWritePointerAndSize) {
    HANDLE h = CreateFileW(u"C:\\io.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_WIN32_OK(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    LARGE_INTEGER pos, size;
    pos.QuadPart = 6;
    ASSERT_WIN32_OK(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
    char buf[16] = {};
    ASSERT_WIN32_OK(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "world");
    ASSERT_WIN32_OK(ReadFile(h, buf, sizeof(buf), &n, nullptr));  // at end: success, nothing read
    EXPECT_EQ(n, 0u);
    pos.QuadPart = -100;
    EXPECT_WIN32_FAIL(SetFilePointerEx(h, pos, nullptr, FILE_CURRENT), ERROR_NEGATIVE_SEEK);
    pos.QuadPart = 5;
    ASSERT_WIN32_OK(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
    ASSERT_WIN32_OK(SetEndOfFile(h));
    ASSERT_WIN32_OK(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    ASSERT_WIN32_OK(FlushFileBuffers(h));
    CloseHandle(h);
    // Access is enforced per handle.
    h = CreateFileW(u"C:\\io.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_WIN32_FAIL(WriteFile(h, "x", 1, &n, nullptr), ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST_F(FilesTest, TimesComeFromTheMachineClockAndZeroMeansUnchanged) {
    const LONGLONG t0 = Clock().Now();
    HANDLE h = CreateFileW(u"C:\\t.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME c, a, w;
    ASSERT_WIN32_OK(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(FileTimeValue(c), t0);
    EXPECT_EQ(FileTimeValue(w), t0);
    Clock().Advance(3600LL * kav::core::k100nsPerSecond);
    DWORD n;
    ASSERT_WIN32_OK(WriteFile(h, "x", 1, &n, nullptr));
    ASSERT_WIN32_OK(GetFileTime(h, &c, nullptr, &w));
    EXPECT_EQ(FileTimeValue(c), t0);
    EXPECT_EQ(FileTimeValue(w), t0 + 3600LL * kav::core::k100nsPerSecond);
    // 100 ns resolution survives; a zero FILETIME leaves that time alone.
    FILETIME set = ToFileTime(t0 - 12345677), zero = {0, 0};
    ASSERT_WIN32_OK(SetFileTime(h, &set, &zero, &set));
    ASSERT_WIN32_OK(WriteFile(h, "y", 1, &n, nullptr));  // a set time holds against later writes
    CloseHandle(h);
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_WIN32_OK(GetFileAttributesExW(u"C:\\t.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(FileTimeValue(d.ftCreationTime), t0 - 12345677);
    EXPECT_EQ(FileTimeValue(d.ftLastWriteTime), t0 - 12345677);
    EXPECT_EQ(d.nFileSizeLow, 2u);
}

// A folder's change time, read by name without an open: every change to the folder moves it, the
// write time set back to an earlier value among them, and it never returns to a value it had.
// The rest of the answer is what the other queries give.
TEST_F(FilesTest, AFoldersChangeTimeByNameMovesWithEveryChangeAndNeverBack) {
    const std::u16string dir = u"C:\\dir";
    ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(WriteText(dir + u"\\a.txt", "a"));
    auto stat = [&dir] {
        FILE_STAT_BASIC_INFORMATION info{};
        EXPECT_WIN32_OK(GetFileInformationByName(dir.c_str(), FileStatBasicByNameInfo, &info, sizeof info));
        return info;
    };
    auto setWriteTime = [&dir](LONGLONG time) {
        HANDLE h = CreateFileW(dir.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const FILETIME ft = ToFileTime(time);
        EXPECT_WIN32_OK(SetFileTime(h, nullptr, nullptr, &ft));
        CloseHandle(h);
    };
    const LONGLONG firstWrite = stat().LastWriteTime.QuadPart;
    const struct {
        const char* name;
        std::function<void()> change;
    } steps[] = {
        {"an entry added", [&] { ASSERT_TRUE(WriteText(dir + u"\\b.txt", "b")); }},
        {"the write time set back", [&] { setWriteTime(firstWrite); }},
        {"an entry renamed",
         [&] { ASSERT_WIN32_OK(MoveFileW((dir + u"\\b.txt").c_str(), (dir + u"\\c.txt").c_str())); }},
        {"the write time set back again", [&] { setWriteTime(firstWrite); }},
        {"an entry removed", [&] { ASSERT_WIN32_OK(DeleteFileW((dir + u"\\c.txt").c_str())); }},
        {"an entry moved out", [&] { ASSERT_WIN32_OK(MoveFileW((dir + u"\\a.txt").c_str(), u"C:\\a.txt")); }},
        {"its attributes set",
         [&] { ASSERT_WIN32_OK(SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_HIDDEN)); }},
        {"the write time set back once more", [&] { setWriteTime(firstWrite); }},
    };
    std::vector<LONGLONG> seen{stat().ChangeTime.QuadPart};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const LONGLONG now = stat().ChangeTime.QuadPart;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), now), seen.end()) << now;
        seen.push_back(now);
    }
    EXPECT_EQ(stat().LastWriteTime.QuadPart, firstWrite);

    // The other fields as the attribute query and the handle give them.
    const FILE_STAT_BASIC_INFORMATION info = stat();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_WIN32_OK(GetFileAttributesExW(dir.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(info.FileAttributes, data.dwFileAttributes);
    EXPECT_EQ(info.CreationTime.QuadPart, FileTimeValue(data.ftCreationTime));
    EXPECT_EQ(info.LastWriteTime.QuadPart, FileTimeValue(data.ftLastWriteTime));
    HANDLE h = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO basic{};
    EXPECT_WIN32_OK(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    BY_HANDLE_FILE_INFORMATION byHandle{};
    EXPECT_WIN32_OK(GetFileInformationByHandle(h, &byHandle));
    CloseHandle(h);
    EXPECT_EQ(info.ChangeTime.QuadPart, basic.ChangeTime.QuadPart);
    EXPECT_EQ(info.VolumeSerialNumber.QuadPart, LONGLONG(byHandle.dwVolumeSerialNumber));

    FILE_STAT_BASIC_INFORMATION small{};
    EXPECT_WIN32_FAIL(
        GetFileInformationByName(dir.c_str(), FileStatBasicByNameInfo, &small, sizeof small - 1),
        ERROR_BAD_LENGTH);
    EXPECT_WIN32_FAIL(GetFileInformationByName(dir.c_str(), FileStatByNameInfo, &small, sizeof small),
                      ERROR_INVALID_PARAMETER);
    EXPECT_WIN32_FAIL(GetFileInformationByName(u"C:\\missing", FileStatBasicByNameInfo, &small, sizeof small),
                      ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, AttributesAndStableFileIds) {
    ASSERT_TRUE(WriteText(u"C:\\a.txt", "a"));
    EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\a.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"C:\\A.TXT"),
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\a.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\dir", nullptr));
    EXPECT_EQ(GetFileAttributesW(u"C:\\dir"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    // The id survives a rename and is not given to a file created in the old one's place.
    ULONGLONG id1 = FileId(u"C:\\a.txt");
    ASSERT_WIN32_OK(MoveFileW(u"C:\\a.txt", u"C:\\b.txt"));
    EXPECT_EQ(FileId(u"C:\\b.txt"), id1);
    ASSERT_WIN32_OK(DeleteFileW(u"C:\\b.txt"));
    ASSERT_TRUE(WriteText(u"C:\\a.txt", "new"));
    EXPECT_NE(FileId(u"C:\\a.txt"), id1);
}

struct WildcardCase {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
};

class WildcardTest : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(WildcardTest, MatchesAsFindFirstFile) {
    const auto& c = GetParam();
    EXPECT_EQ(kav::files::MatchFileName(c.pattern, c.name), c.match)
        << Narrow(c.pattern) << " vs " << Narrow(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WildcardTest,
    ::testing::Values(WildcardCase{u"*", u"ntuser.dat", true}, WildcardCase{u"*.*", u"noext", true},
                      WildcardCase{u"*.XML", u"settings.xml", true},
                      WildcardCase{u"*.xml", u"settings.xml.bak", false},
                      WildcardCase{u"*.xml", u"xml", false}, WildcardCase{u"ntuser*", u"NTUSER.DAT", true},
                      WildcardCase{u"ntuser*", u"ntuser.dat.LOG1", true},
                      WildcardCase{u"ntuser*", u"usrclass.dat", false},
                      WildcardCase{u"?.txt", u"a.txt", true}, WildcardCase{u"?.txt", u"ab.txt", false},
                      WildcardCase{u"a?", u"a", true},  // ? matches nothing at the end
                      WildcardCase{u"foo.*", u"foo", true}, WildcardCase{u"*.", u"noext", true},
                      WildcardCase{u"*.", u"has.ext", false}, WildcardCase{u"a*b*c", u"aXXbYYc", true},
                      WildcardCase{u"a*b*c", u"aXXbYY", false},
                      WildcardCase{u"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
                                   u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                      WildcardCase{u"UsrClass.dat", u"USRCLASS.DAT", true}));

// A listing holds its own folder's names only, whatever folder was read before it on the thread:
// a large one, a small one, an empty one.
TEST_F(FilesTest, ListingsAfterOtherFoldersHoldOnlyTheirOwnNames) {
    for (const char16_t* dir : {u"C:\\Big", u"C:\\Small", u"C:\\Empty"})
        ASSERT_WIN32_OK(CreateDirectoryW(dir, nullptr));
    constexpr int kBig = 4200;  // more names than a thread keeps room for
    const std::string big = HostPath(u"C:\\Big");
    char name[16];
    for (int i = 0; i < kBig; ++i) {
        std::snprintf(name, sizeof name, "n%05d", i);
        std::ofstream(big + "/" + name) << "x";
    }
    for (auto* n : {u"C:\\Small\\b.txt", u"C:\\Small\\A.TXT"}) ASSERT_TRUE(WriteText(n, "x"));
    for (int round = 0; round < 2; ++round) {
        const auto names = FindNames(u"C:\\Big\\*");
        ASSERT_EQ(names.size(), kBig + 2u);
        EXPECT_EQ(names[2], "n00000");
        EXPECT_EQ(names.back(), "n04199");
        EXPECT_EQ(FindNames(u"C:\\Small\\*"), (std::vector<std::string>{".", "..", "A.TXT", "b.txt"}));
        EXPECT_EQ(FindNames(u"C:\\Empty\\*"), (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(FindNames(u"C:\\Small\\*"), (std::vector<std::string>{".", "..", "A.TXT", "b.txt"}));
    }
}

TEST_F(FilesTest, FindListsDotsSortedAndGivesWindowsErrors) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\p", nullptr));
    for (auto* n : {u"C:\\p\\b.xml", u"C:\\p\\A.XML", u"C:\\p\\c.txt"}) ASSERT_TRUE(WriteText(n, "x"));
    EXPECT_EQ(FindNames(u"C:\\p\\*"), (std::vector<std::string>{".", "..", "A.XML", "b.xml", "c.txt"}));
    EXPECT_EQ(FindNames(u"C:\\p\\*.*"), (std::vector<std::string>{".", "..", "A.XML", "b.xml", "c.txt"}));
    EXPECT_EQ(FindNames(u"c:\\P\\*.xml"), (std::vector<std::string>{"A.XML", "b.xml"}));
    WIN32_FIND_DATAW fd;
    EXPECT_WIN32_FAIL(FindFirstFileW(u"C:\\p\\*.doc", &fd) != INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);
    EXPECT_WIN32_FAIL(FindFirstFileW(u"C:\\missing\\*", &fd) != INVALID_HANDLE_VALUE, ERROR_PATH_NOT_FOUND);
    // A file where a folder is named, however the folder is spelled.
    for (const char16_t* spec : {u"C:\\p\\c.txt\\*", u"C:/p/c.txt/*", u"C:\\P\\C.TXT\\\\*"}) {
        SCOPED_TRACE(Narrow(spec));
        EXPECT_WIN32_FAIL(FindFirstFileW(spec, &fd) != INVALID_HANDLE_VALUE, ERROR_PATH_NOT_FOUND);
    }
    HANDLE h = FindFirstFileW(u"C:\\p\\c.txt", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Narrow(fd.cFileName), "c.txt");
    EXPECT_EQ(fd.nFileSizeLow, 1u);
    EXPECT_WIN32_FAIL(FindNextFileW(h, &fd), ERROR_NO_MORE_FILES);
    EXPECT_WIN32_OK(FindClose(h));
    // A folder of a share, and a share root, which has no "." and ".." either.
    ASSERT_TRUE(WriteText(u"\\\\store\\profiles$\\d\\x.txt", "x"));
    EXPECT_EQ(FindNames(u"\\\\store\\profiles$\\D\\*"), (std::vector<std::string>{".", "..", "x.txt"}));
    EXPECT_EQ(FindNames(u"\\\\store\\profiles$\\*"), (std::vector<std::string>{"d"}));
    // A volume root has no "." and "..".
    auto root = FindNames(u"C:\\*");
    EXPECT_EQ(std::count(root.begin(), root.end(), std::string(".")), 0);
    // Behind \\?\ the folder is found as without it, in any case, and its names are taken as given:
    // no trailing dot dropped, no "..", no '/' as a separator.
    const std::vector<std::string> listed{".", "..", "A.XML", "b.xml", "c.txt"};
    struct {
        const char16_t* spec;
        DWORD error;  // 0: lists `listed`
    } literal[] = {
        {u"\\\\?\\C:\\p\\*", 0},
        {u"\\\\?\\c:\\P\\*", 0},
        {u"\\\\?\\C:\\p\\\\*", 0},
        {u"\\\\?\\C:\\p.\\*", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\C:\\p\\..\\*", ERROR_FILE_NOT_FOUND},
        {u"\\\\?\\C:\\p\\c.txt\\*", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\C:\\missing\\*", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\UNC\\store\\profiles$\\D\\*", 0},
    };
    for (const auto& c : literal) {
        SCOPED_TRACE(Narrow(c.spec));
        if (!c.error) {
            const bool share = std::u16string_view(c.spec).find(u"UNC") != std::u16string_view::npos;
            EXPECT_EQ(FindNames(c.spec), share ? (std::vector<std::string>{".", "..", "x.txt"}) : listed);
            continue;
        }
        HANDLE found = FindFirstFileW(c.spec, &fd);
        EXPECT_EQ(found, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        if (found != INVALID_HANDLE_VALUE) FindClose(found);
    }
}

// Names another program put in a folder, ordered by their upper-cased form (not as stored),
// names beyond ASCII, and each record's attributes and size as the file's own queries give them.
TEST_F(FilesTest, FindOrdersHostNamesAndReportsEachRecord) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\h", nullptr));
    const std::string host = HostPath(u"C:\\h");
    for (const char* n : {"B.TXT", "\xC3\xA9t\xC3\xA9.txt", "A.TXT.old", "a.txt"}) std::ofstream(host + "/" + n) << n;
    ASSERT_TRUE(WriteText(u"C:\\h\\made.dat", "12345"));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\h\\made.dat", FILE_ATTRIBUTE_HIDDEN));
    struct Record {
        std::u16string name;
        DWORD attributes;
        DWORD size;
        bool operator==(const Record&) const = default;
    };
    std::vector<Record> got;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"C:\\h\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do got.push_back({fd.cFileName, fd.dwFileAttributes, fd.nFileSizeLow});
    while (FindNextFileW(h, &fd));
    EXPECT_WIN32_OK(FindClose(h));
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY, normal = FILE_ATTRIBUTE_NORMAL;
    const std::vector<Record> want{{u".", dir, 0},
                                   {u"..", dir, 0},
                                   {u"a.txt", normal, 5},
                                   {u"A.TXT.old", normal, 9},
                                   {u"B.TXT", normal, 5},
                                   {u"made.dat", FILE_ATTRIBUTE_HIDDEN, 5},
                                   {u"\u00E9t\u00E9.txt", normal, 9}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(Narrow(got[i].name), Narrow(want[i].name)) << i;
        EXPECT_TRUE(got[i] == want[i]) << Narrow(want[i].name);
    }
    // A pattern beyond "*" goes through the matcher, without case.
    EXPECT_EQ(FindNames(u"C:\\h\\b.*"), (std::vector<std::string>{"B.TXT"}));
}

// Names alike in their first eight characters order by what follows, upper-cased; a shorter one
// first; names beyond ASCII after every ASCII one.
TEST_F(FilesTest, FindOrdersLongNamesByTheirWholeUpperCasedForm) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\o", nullptr));
    const std::string host = HostPath(u"C:\\o");
    const std::vector<std::string> ordered{"abc",
                                           "abcdefgh",
                                           "ABCDEFGHI",
                                           "abcdefghi_",
                                           "abcdefghz",
                                           "abcdefgh\xC3\xA9",
                                           "abcdefgZ",
                                           "abcdefg_",
                                           "Same.Name.Long",
                                           "\xC3\xA9t\xC3\xA9.long.name"};
    // Made in an order unlike the listing's, so that no order of making passes for it.
    for (size_t i = 0; i < ordered.size(); ++i)
        std::ofstream(host + "/" + ordered[(i * 3 + 5) % ordered.size()]);
    std::vector<std::string> want{".", ".."};
    want.insert(want.end(), ordered.begin(), ordered.end());
    EXPECT_EQ(FindNames(u"C:\\o\\*"), want);
}

// A listing read by FindFirstFileW takes the folder's stamp from the stat its lookup made: a name
// another process adds afterwards is found in any case and no second file is made under another
// case. "." and ".." report the folder as that stat and its metadata give it.
TEST_F(FilesTest, AFolderListedByFindSeesNamesAnotherProcessAddsAfterIt) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\L", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\L\\a.txt", "a"));
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\L", FILE_ATTRIBUTE_HIDDEN));
    const std::string host = HostPath(u"C:\\L");
    // Old enough that a miss is trusted on the stamp alone, without our own change behind it.
    std::filesystem::last_write_time(host, std::filesystem::last_write_time(host) - std::chrono::hours(1));
    WIN32_FILE_ATTRIBUTE_DATA folder = {};
    ASSERT_WIN32_OK(GetFileAttributesExW(u"C:\\L", GetFileExInfoStandard, &folder));
    ASSERT_EQ(folder.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"C:\\L\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do {
        const std::string name = Narrow(fd.cFileName);
        names.push_back(name);
        if (name != "." && name != "..") continue;
        EXPECT_EQ(fd.dwFileAttributes, folder.dwFileAttributes) << name;
        EXPECT_EQ(FileTimeValue(fd.ftLastWriteTime), FileTimeValue(folder.ftLastWriteTime)) << name;
    } while (FindNextFileW(h, &fd));
    EXPECT_WIN32_OK(FindClose(h));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt"}));
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\L\\late.txt") != INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND);
    std::ofstream(host + "/Late.TXT") << "theirs";
    EXPECT_NE(GetFileAttributesW(u"C:\\L\\LATE.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\L\\late.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadText(u"C:\\L\\late.txt"), "theirs");
}

// A listing reads the folder the query found and checked, held open: another process that moves
// it away and puts a new one under its path in that instant leaves the names of the folder found,
// each with its record, not the new folder's names looked for in the old one.
TEST_F(FilesTest, AFolderReplacedAsFindReadsItListsTheFolderFound) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\R", nullptr));
    for (auto* n : {u"C:\\R\\a.txt", u"C:\\R\\b.txt"}) ASSERT_TRUE(WriteText(n, "x"));
    const std::string host = HostPath(u"C:\\R");
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->BeforeUnder(kav::core::HostOp::List, u"C:\\R", 1, [&] {
        std::filesystem::rename(host, host + ".old");
        std::filesystem::create_directories(host);
        std::ofstream(host + "/c.txt") << "c";
    });
    Machine().InstallFaults(plan);
    const auto names = FindNames(u"C:\\R\\*");
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
}

// A folder's names read by one thread while another adds a name there: the listing kept from
// that read must not hide the name once a later change of ours in the folder (a delete here)
// takes the folder's new stamp as the listing's. Both reads of a folder are raced: a find's
// listing, and a look-up's read of a folder another process changed.
TEST_F(FilesTest, ANameAddedWhileItsFolderIsReadIsFoundAfterLaterChanges) {
    struct Case {
        const char16_t* dir;
        bool byFind;  // else read by a look-up's miss
        bool renamed;  // the name comes by a rename in the folder, else by a new folder
    };
    const Case cases[] = {
        {u"C:\\U1", true, false},
        {u"C:\\U2", false, false},
        {u"C:\\U3", true, true},
        {u"C:\\U4", false, true},
    };
    for (const Case& c : cases) {
        const std::u16string dir = c.dir;
        SCOPED_TRACE(Narrow(dir));
        ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
        for (auto* n : {u"\\w.txt", u"\\old.txt"}) ASSERT_TRUE(WriteText(dir + n, "x"));
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        BOOL added = FALSE;
        plan->AfterListUnder(dir, 1, [&] {
            std::thread([&] {
                kav::core::CThreadScope scope(m_process);
                added = c.renamed ? MoveFileW((dir + u"\\w.txt").c_str(), (dir + u"\\x").c_str())
                                  : CreateDirectoryW((dir + u"\\x").c_str(), nullptr);
            }).join();
        });
        if (!c.byFind) std::ofstream(HostPath(dir) + "/theirs.txt") << "another process's";
        Machine().InstallFaults(plan);
        if (c.byFind)
            FindNames(dir + u"\\*");
        else
            EXPECT_EQ(GetFileAttributesW((dir + u"\\none").c_str()), INVALID_FILE_ATTRIBUTES);
        Machine().InstallFaults(nullptr);
        ASSERT_TRUE(added);
        ASSERT_WIN32_OK(DeleteFileW((dir + u"\\old.txt").c_str()));
        for (auto* n : {u"\\x", u"\\X"})
            EXPECT_NE(GetFileAttributesW((dir + n).c_str()), INVALID_FILE_ATTRIBUTES)
                << Narrow(n) << ": " << DescribeError(GetLastError());
    }
}

// A folder's names read while (or before) our own move takes that folder, or one above it, away
// and another process puts a new folder under the old path: the names read are the old folder's
// and must not be kept for the path, or once a change of ours there (a delete) takes the new
// folder's stamp as theirs, the new folder's other names would be missed. Read before the move,
// the listing is dropped with the moved subtree; read during it, the read serves its caller only.
TEST_F(FilesTest, AFolderReadWhileAFolderAboveItMovesAwayIsNotKeptForItsPath) {
    enum Read { kFindDuring, kLookupDuring, kFindBefore };
    struct Case {
        const char16_t* root;
        const char16_t* moved;  // below root: the folder read, its parent or its grandparent
        Read read;
    };
    const Case cases[] = {
        {u"C:\\M1", u"\\a\\b", kFindDuring}, {u"C:\\M2", u"\\a", kFindDuring},
        {u"C:\\M3", u"", kFindDuring},       {u"C:\\M4", u"\\a\\b", kLookupDuring},
        {u"C:\\M5", u"\\a", kLookupDuring},  {u"C:\\M6", u"", kLookupDuring},
        {u"C:\\M7", u"\\a\\b", kFindBefore}, {u"C:\\M8", u"\\a", kFindBefore},
        {u"C:\\M9", u"", kFindBefore},
    };
    for (const Case& c : cases) {
        const std::u16string root = c.root;
        const std::u16string dir = root + u"\\a\\b";
        SCOPED_TRACE(Narrow(root + c.moved));
        ASSERT_WIN32_OK(CreateDirectoryW(root.c_str(), nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW((root + u"\\a").c_str(), nullptr));
        ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
        ASSERT_TRUE(WriteText(dir + u"\\old.txt", "x"));
        // Mapped before the read: the action runs inside it, on its thread.
        const std::string host = HostPath(dir);
        if (c.read == kLookupDuring) std::ofstream(host + "/theirs.txt") << "another process's";
        BOOL moved = FALSE;
        auto moveAndReplace = [&] {
            std::thread([&] {
                kav::core::CThreadScope scope(m_process);
                const std::u16string from = root + c.moved;
                moved = MoveFileW(from.c_str(), (from + u".gone").c_str());
            }).join();
            std::filesystem::create_directories(host);
            for (auto* n : {"/old.txt", "/new.txt"}) std::ofstream(host + n) << "theirs";
        };
        if (c.read == kFindBefore) {
            FindNames(dir + u"\\*");
            moveAndReplace();
        } else {
            auto plan = std::make_shared<kav::core::CFaultPlan>();
            plan->AfterListUnder(dir, 1, moveAndReplace);
            Machine().InstallFaults(plan);
            if (c.read == kFindDuring)
                FindNames(dir + u"\\*");
            else
                EXPECT_EQ(GetFileAttributesW((dir + u"\\none").c_str()), INVALID_FILE_ATTRIBUTES);
            Machine().InstallFaults(nullptr);
        }
        ASSERT_TRUE(moved);
        ASSERT_WIN32_OK(DeleteFileW((dir + u"\\old.txt").c_str()));
        EXPECT_NE(GetFileAttributesW((dir + u"\\new.txt").c_str()), INVALID_FILE_ATTRIBUTES)
            << DescribeError(GetLastError());
    }
}

// A thread's opens take what its closed opens held: each handle still names and reaches its
// own file, whatever closed before it (longer, shorter, found by another walk) and whatever
// stays open beside it.
TEST_F(FilesTest, EachOpenNamesItsOwnFileWhateverClosedBeforeIt) {
    const std::u16string longName = u"C:\\Docs\\A Folder With A Rather Long Name\\a file name longer than most.txt";
    ASSERT_TRUE(WriteText(longName, "long"));
    ASSERT_TRUE(WriteText(u"C:\\Docs\\s.txt", "short"));
    struct Step {
        const char16_t* open;
        const char16_t* final;  // the handle's path: folders as the open spelled them, the name as stored
        const char* text;       // its content; a new file gets it written through the handle
        bool keep;              // left open until the end
    };
    const Step steps[] = {
        {longName.c_str(), longName.c_str(), "long", true},
        {u"C:\\Docs\\s.txt", u"C:\\Docs\\s.txt", "short", false},
        {u"c:\\docs\\a folder with a rather long name\\..\\S.TXT", u"c:\\docs\\s.txt", "short", false},
        {u"C:\\Docs\\n.txt", u"C:\\Docs\\n.txt", "new", true},
        {u"c:\\DOCS\\a folder with a rather long name\\A FILE NAME LONGER THAN MOST.TXT",
         u"c:\\DOCS\\a folder with a rather long name\\a file name longer than most.txt", "long", false},
        {u"C:\\Docs\\A Folder With A Rather Long Name\\another new file with a long name.txt",
         u"C:\\Docs\\A Folder With A Rather Long Name\\another new file with a long name.txt", "other", false},
        {u"C:\\Docs\\N.TXT", u"C:\\Docs\\n.txt", "new", false},
    };
    std::vector<std::pair<HANDLE, const Step*>> kept;
    auto check = [&](HANDLE h, const Step& s) {
        char16_t buf[MAX_PATH];
        const DWORD len = GetFinalPathNameByHandleW(h, buf, MAX_PATH, 0);
        EXPECT_EQ(Narrow(std::u16string(buf, len)), Narrow(u"\\\\?\\" + std::u16string(s.final))) << Narrow(s.open);
        char text[32];
        DWORD n = 0;
        EXPECT_TRUE(SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && ReadFile(h, text, sizeof(text), &n, nullptr));
        EXPECT_EQ(std::string(text, n), s.text) << Narrow(s.open);
    };
    for (const Step& s : steps) {
        HANDLE h = CreateFileW(s.open, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Narrow(s.open) << ": " << DescribeError(GetLastError());
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            DWORD n = 0;
            EXPECT_TRUE(WriteFile(h, s.text, static_cast<DWORD>(strlen(s.text)), &n, nullptr));
        }
        check(h, s);
        if (s.keep)
            kept.emplace_back(h, &s);
        else
            CloseHandle(h);
    }
    for (auto& [h, s] : kept) {
        check(h, *s);
        CloseHandle(h);
    }
    EXPECT_EQ(ReadText(u"C:\\Docs\\n.txt"), "new");
}

// A walk that misses in a folder where the last walk found a long name opens nothing of that
// name's: not found for OPEN_EXISTING, a new file of its own for OPEN_ALWAYS, and a shorter name
// found after it is itself.
TEST_F(FilesTest, AMissAfterALongNameFoundInItsFolderOpensNothingOfThatName) {
    const std::u16string folder = u"C:\\Docs\\Letters";
    const std::u16string found = folder + u"\\a letter with a name longer than a string keeps.txt";
    const std::u16string missing = folder + u"\\another letter with a long name, not made.txt";
    ASSERT_TRUE(WriteText(found, "found"));
    ASSERT_TRUE(WriteText(folder + u"\\b.txt", "b"));
    auto open = [](const std::u16string& path, DWORD disposition) {
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(ReadText(found), "found");
        HANDLE h = open(missing, OPEN_EXISTING);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(ReadText(found), "found");
        EXPECT_EQ(ReadText(folder + u"\\B.TXT"), "b");
    }
    EXPECT_EQ(ReadText(found), "found");
    HANDLE h = open(missing, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << DescribeError(GetLastError());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));  // made, not found
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 0u);
    CloseHandle(h);
    EXPECT_EQ(ReadText(found), "found");
}

// A thread's opens walk into one kept result: an open refused after its walk found its file
// (share modes, a folder asked as a file, a name taken) leaves nothing the next open could take
// for its own, whether that one finds its name, misses it, misses its folder or makes a file.
TEST_F(FilesTest, AnOpenRefusedAfterItsWalkLeavesNothingToTheThreadsNextOpen) {
    const std::u16string held = u"C:\\Docs\\held file with a name longer than a string keeps.txt";
    ASSERT_TRUE(WriteText(held, "held"));
    ASSERT_TRUE(WriteText(u"C:\\Docs\\b.txt", "b"));
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto open = [](const std::u16string& path, DWORD disposition, DWORD& error) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD{ERROR_SUCCESS};
        return h;
    };
    const struct {
        const char16_t* refused;
        DWORD refusedDisposition, refusedError;
    } refusals[] = {
        {held.c_str(), OPEN_EXISTING, ERROR_SHARING_VIOLATION},
        {u"C:\\DOCS\\HELD FILE WITH A NAME LONGER THAN A STRING KEEPS.TXT", OPEN_EXISTING,
         ERROR_SHARING_VIOLATION},
        {u"C:\\Docs", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"C:\\Docs\\b.txt", CREATE_NEW, ERROR_FILE_EXISTS},
    };
    const struct {
        const char16_t* next;
        DWORD disposition, error;
        const char* text;  // what the name holds afterwards
    } nexts[] = {
        {u"C:\\Docs\\B.TXT", OPEN_EXISTING, ERROR_SUCCESS, "b"},
        {u"C:\\Docs\\held file not made.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
        {u"C:\\Elsewhere\\b.txt", OPEN_EXISTING, ERROR_PATH_NOT_FOUND, nullptr},
        {u"C:\\Docs\\made.txt", CREATE_NEW, ERROR_SUCCESS, ""},
    };
    for (const auto& refusal : refusals) {
        for (const auto& next : nexts) {
            SCOPED_TRACE(Narrow(refusal.refused) + " then " + Narrow(next.next));
            DWORD error = 0;
            HANDLE h = open(refusal.refused, refusal.refusedDisposition, error);
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(error, refusal.refusedError);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            h = open(next.next, next.disposition, error);
            EXPECT_EQ(error, next.error);
            if (h != INVALID_HANDLE_VALUE) {
                BY_HANDLE_FILE_INFORMATION info{};
                EXPECT_TRUE(GetFileInformationByHandle(h, &info));
                EXPECT_EQ(info.nFileSizeLow, next.text ? std::strlen(next.text) : 0u);
                CloseHandle(h);
            }
            if (next.text) {
                EXPECT_EQ(ReadText(next.next), next.text);
            }
            if (next.disposition == CREATE_NEW) DeleteFileW(next.next);
        }
    }
    CloseHandle(holder);
    EXPECT_EQ(ReadText(held), "held");
}

// Calls through a handle that names no open file fail with ERROR_INVALID_HANDLE and touch
// nothing: a closed file's handle, the same value once another kind of object holds its slot,
// pseudo handles and values no table gives out.
TEST_F(FilesTest, AHandleNamingNoOpenFileIsRefusedByEveryFileCall) {
    ASSERT_TRUE(WriteText(u"C:\\h.txt", "held"));
    HANDLE closed = CreateFileW(u"C:\\h.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    // The table gives the freed slot to the next handle made: an event now answers to that value.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event, closed);
    struct Case {
        const char* what;
        HANDLE handle;
    };
    const Case cases[] = {
        {"an event in a closed file's slot", event},
        {"the process's pseudo handle", GetCurrentProcess()},
        {"the thread's pseudo handle", GetCurrentThread()},
        {"null", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"a value not a multiple of four", reinterpret_cast<HANDLE>(uintptr_t{0x1002})},
        {"a slot never given out", reinterpret_cast<HANDLE>(uintptr_t{0x40000})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BY_HANDLE_FILE_INFORMATION info{};
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(GetFileInformationByHandle(c.handle, &info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        char buf[8];
        DWORD n = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReadFile(c.handle, buf, sizeof(buf), &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        LARGE_INTEGER size{};
        EXPECT_FALSE(GetFileSizeEx(c.handle, &size));
    }
    // The event is untouched by the refused calls and still an event.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);
    EXPECT_EQ(ReadText(u"C:\\h.txt"), "held");
}

TEST_F(FilesTest, CopyKeepsLastWriteTimeAndAttributes) {
    HANDLE h = CreateFileW(u"C:\\src.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    DWORD n;
    WriteFile(h, "payload", 7, &n, nullptr);
    FILETIME w = ToFileTime(Clock().Now() - 987654321);
    SetFileTime(h, nullptr, nullptr, &w);
    CloseHandle(h);
    Clock().Advance(10 * kav::core::k100nsPerSecond);
    ASSERT_WIN32_OK(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
    WIN32_FILE_ATTRIBUTE_DATA s, d;
    GetFileAttributesExW(u"C:\\src.txt", GetFileExInfoStandard, &s);
    GetFileAttributesExW(u"C:\\dst.txt", GetFileExInfoStandard, &d);
    EXPECT_EQ(d.dwFileAttributes, s.dwFileAttributes);
    EXPECT_EQ(FileTimeValue(d.ftLastWriteTime), FileTimeValue(w));
    EXPECT_EQ(FileTimeValue(d.ftCreationTime), Clock().Now());  // the copy is a new file
    EXPECT_EQ(ReadText(u"C:\\dst.txt"), "payload");
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE), ERROR_FILE_EXISTS);
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\none.txt", u"C:\\x.txt", FALSE), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, CopyOntoReadOnlyOrHiddenTargetIsDenied) {
    ASSERT_TRUE(WriteText(u"C:\\plain.txt", "p"));
    ASSERT_TRUE(WriteText(u"C:\\ro.txt", "r"));
    ASSERT_TRUE(WriteText(u"C:\\hid.txt", "h"));
    SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(u"C:\\hid.txt", FILE_ATTRIBUTE_HIDDEN);
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\plain.txt", u"C:\\ro.txt", FALSE), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(CopyFileW(u"C:\\plain.txt", u"C:\\hid.txt", FALSE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(u"C:\\ro.txt"), "r");
    // A hidden source may replace a hidden target.
    ASSERT_TRUE(WriteText(u"C:\\hsrc.txt", "hs"));
    SetFileAttributesW(u"C:\\hsrc.txt", FILE_ATTRIBUTE_HIDDEN);
    EXPECT_WIN32_OK(CopyFileW(u"C:\\hsrc.txt", u"C:\\hid.txt", FALSE));
    EXPECT_EQ(ReadText(u"C:\\hid.txt"), "hs");
}

// The host calls of a profile copy's per-file steps, in a folder the copy already fills: a copy,
// and the rename that puts a whole-file replacement under its name. Each call keeps a rule (share
// modes across processes, the folder's descriptor read at each create, the listing's new stamp,
// the delete another process may leave to the last one out), so one more is a regression.
TEST_F(FilesTest, CopyAndReplaceMakeEachHostCallOnce) {
    using kav::core::HostOp;
    // One plan throughout, as a machine runs with one host: what the copy keeps open belongs to
    // it. Its clock ahead makes the files look as settled as a stored profile's, whose metadata
    // and listings are trusted as read.
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
    Machine().InstallFaults(plan);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Src", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Dst", nullptr));
    for (const char16_t* name : {u"C:\\Src\\a.txt", u"C:\\Src\\b.txt", u"C:\\Src\\c.txt"})
        ASSERT_TRUE(WriteText(name, std::string(5000, 'x')));
    // Listed as the copy's walk lists it: the source's metadata comes from the listing.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\Src\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    while (FindNextFileW(find, &data)) {
    }
    FindClose(find);
    ASSERT_WIN32_OK(CopyFileW(u"C:\\Src\\a.txt", u"C:\\Dst\\a.txt", FALSE));  // the copy's first file
    // A replacement is copied to a sibling first, then renamed onto the name.
    ASSERT_WIN32_OK(CopyFileW(u"C:\\Src\\c.txt", u"C:\\Dst\\c.txt.new", FALSE));
    const struct {
        const char* name;
        std::function<BOOL()> call;
        std::vector<std::pair<HostOp, uint64_t>> calls;  // every other kind: none
    } cases[] = {
        // The source: open, its stat for the tag check, the share lock's take and test, the stat
        // after them, the stat for a delete left to the last one out, close. The target: the
        // folder's stat for the miss and its descriptor, the create, the metadata header and
        // descriptor, the folder's new stamp, the exclusive lock, the stat after it, the data,
        // the times (once), close.
        {"copy", [] { return CopyFileW(u"C:\\Src\\b.txt", u"C:\\Dst\\b.txt", FALSE); },
         {{HostOp::Open, 2}, {HostOp::Stat, 6}, {HostOp::Lock, 3}, {HostOp::GetXattr, 1},
          {HostOp::SetXattr, 2}, {HostOp::CopyData, 1}, {HostOp::SetTimes, 1}, {HostOp::Close, 2}}},
        // The folder's stat for the new name's miss; the open for DELETE (its share locks,
        // stat and metadata), which alone looks at the sibling; the folder's descriptor for the
        // add right, on the miss's stat; the rename; the listing's new stamp, once for both
        // names; at the close the stat and metadata for a delete left to the last one out.
        {"replace",
         [] { return MoveFileExW(u"C:\\Dst\\c.txt.new", u"C:\\Dst\\c.txt", MOVEFILE_REPLACE_EXISTING); },
         {{HostOp::Open, 1}, {HostOp::Stat, 4}, {HostOp::Lock, 3}, {HostOp::GetXattr, 3}, {HostOp::Rename, 1},
          {HostOp::Close, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> before;
        for (int op = 0; op < static_cast<int>(HostOp::Count); ++op) before.push_back(plan->Count(HostOp(op)));
        ASSERT_TRUE(c.call()) << DescribeError(GetLastError());
        for (int op = 0; op < static_cast<int>(HostOp::Count); ++op) {
            uint64_t expected = 0;
            for (const auto& [kind, n] : c.calls)
                if (kind == HostOp(op)) expected = n;
            EXPECT_EQ(plan->Count(HostOp(op)) - before[op], expected) << "host call kind " << op;
        }
    }
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(ReadText(u"C:\\Dst\\b.txt"), std::string(5000, 'x'));
    EXPECT_EQ(ReadText(u"C:\\Dst\\c.txt"), std::string(5000, 'x'));
    EXPECT_EQ(GetFileAttributesW(u"C:\\Dst\\c.txt.new"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, MoveRenamesReplacesAndMovesFolders) {
    ASSERT_TRUE(WriteText(u"C:\\one.txt", "1"));
    ASSERT_TRUE(WriteText(u"C:\\two.txt", "2"));
    EXPECT_WIN32_FAIL(MoveFileExW(u"C:\\one.txt", u"C:\\two.txt", 0), ERROR_ALREADY_EXISTS);
    ASSERT_WIN32_OK(MoveFileExW(u"C:\\one.txt", u"C:\\TWO.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadText(u"C:\\two.txt"), "1");
    EXPECT_EQ(GetFileAttributesW(u"C:\\one.txt"), INVALID_FILE_ATTRIBUTES);
    // A change of case only renames in place.
    ASSERT_WIN32_OK(MoveFileW(u"C:\\two.txt", u"C:\\Two.TXT"));
    EXPECT_EQ(FindNames(u"C:\\two*"), (std::vector<std::string>{"Two.TXT"}));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\d1", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\d1\\in.txt", "in"));
    ASSERT_WIN32_OK(MoveFileW(u"C:\\d1", u"C:\\d2"));
    EXPECT_EQ(ReadText(u"C:\\D2\\IN.TXT"), "in");
    EXPECT_WIN32_FAIL(RemoveDirectoryW(u"C:\\d2"), ERROR_DIR_NOT_EMPTY);
    ASSERT_WIN32_OK(DeleteFileW(u"C:\\d2\\in.txt"));
    EXPECT_WIN32_OK(RemoveDirectoryW(u"C:\\d2"));
}

// SetFileInformationByHandle(FileRenameInfo): the open file takes the new name with MoveFileExW's
// checks: DELETE on the handle, the target replaced only when asked and only where it could be
// deleted (no other open without delete sharing, not read-only, no folder), the same volume. A
// refused rename leaves both names as they were; a done one leaves the handle on the file.
TEST_F(FilesTest, ARenameThroughAHandleChecksWhatAMoveChecks) {
    enum class Target { Missing, File, ReadOnly, OpenUnshared, Folder };
    struct Case {
        const char* name;
        DWORD access;
        Target target;
        const char16_t* to;  // below the case's folder, or as given when it starts with a separator or a colon
        BOOLEAN replace;
        DWORD expected;
    } cases[] = {
        {"new name", DELETE | GENERIC_READ, Target::Missing, u"to.txt", FALSE, ERROR_SUCCESS},
        {"into a subfolder", DELETE | GENERIC_READ, Target::Missing, u"sub\\to.txt", FALSE, ERROR_SUCCESS},
        {"replacing", DELETE | GENERIC_READ, Target::File, u"to.txt", TRUE, ERROR_SUCCESS},
        {"taken, no replace", DELETE | GENERIC_READ, Target::File, u"to.txt", FALSE, ERROR_ALREADY_EXISTS},
        {"no DELETE on the handle", GENERIC_READ | GENERIC_WRITE, Target::Missing, u"to.txt", FALSE,
         ERROR_ACCESS_DENIED},
        {"target read-only", DELETE | GENERIC_READ, Target::ReadOnly, u"to.txt", TRUE, ERROR_ACCESS_DENIED},
        {"target open without delete sharing", DELETE | GENERIC_READ, Target::OpenUnshared, u"to.txt", TRUE,
         ERROR_SHARING_VIOLATION},
        {"target a folder", DELETE | GENERIC_READ, Target::Folder, u"to.txt", TRUE, ERROR_ACCESS_DENIED},
        {"folder missing", DELETE | GENERIC_READ, Target::Missing, u"none\\to.txt", FALSE, ERROR_PATH_NOT_FOUND},
        {"another volume", DELETE | GENERIC_READ, Target::Missing, u"\\\\store\\profiles$\\to.txt", FALSE,
         ERROR_NOT_SAME_DEVICE},
        {"a stream's name", DELETE | GENERIC_READ, Target::Missing, u":s", FALSE, ERROR_INVALID_PARAMETER},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string dir = u"C:\\ren" + kav::Utf8ToUtf16(std::to_string(n++));
        const std::u16string from = dir + u"\\from.txt";
        const std::u16string to = std::u16string(c.to).find(u'\\') == 0 || std::u16string(c.to)[0] == u':'
                                      ? std::u16string(c.to)
                                      : dir + u"\\" + c.to;
        ASSERT_TRUE(WriteText(from, "moved"));
        ASSERT_WIN32_OK(CreateDirectoryW((dir + u"\\sub").c_str(), nullptr));
        HANDLE other = INVALID_HANDLE_VALUE;
        if (c.target == Target::Folder) {
            ASSERT_WIN32_OK(CreateDirectoryW(to.c_str(), nullptr));
        } else if (c.target != Target::Missing) {
            ASSERT_TRUE(WriteText(to, "kept"));
            if (c.target == Target::ReadOnly) ASSERT_WIN32_OK(SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY));
            if (c.target == Target::OpenUnshared)
                other = CreateFileW(to.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        }
        HANDLE h = CreateFileW(from.c_str(), c.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(WCHAR));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->ReplaceIfExists = c.replace;
        info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
        std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(WCHAR));
        const BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        EXPECT_EQ(error, c.expected) << DescribeError(error);
        if (c.expected == ERROR_SUCCESS) {
            // The handle stays on the file and names it where it now is.
            char text[8] = {};
            DWORD nRead = 0;
            EXPECT_TRUE(SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 &&
                        ReadFile(h, text, sizeof text, &nRead, nullptr));
            EXPECT_EQ(std::string(text, nRead), "moved");
            WCHAR final[MAX_PATH] = {};
            const DWORD nFinal = GetFinalPathNameByHandleW(h, final, MAX_PATH, 0);
            EXPECT_TRUE(nFinal > to.size() && kav::files::EqualNoCase(std::u16string(final + nFinal - to.size()), to))
                << Narrow(final);
        }
        // Its DELETE access shares with no reader of these tests: they look after it is closed.
        CloseHandle(h);
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(GetFileAttributesW(from.c_str()), INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(ReadText(to), "moved");
        } else {
            EXPECT_EQ(ReadText(from), "moved");
            if (c.target == Target::File || c.target == Target::ReadOnly || c.target == Target::OpenUnshared) {
                EXPECT_EQ(ReadText(to), "kept");
            }
        }
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    // A relative root folder is not taken; nor is a name longer than the buffer says it holds.
    ASSERT_TRUE(WriteText(u"C:\\ren\\from.txt", "x"));
    HANDLE h = CreateFileW(u"C:\\ren\\from.txt", DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::u16string to = u"C:\\ren\\to.txt";
    std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(WCHAR));
    info->RootDirectory = h;
    EXPECT_WIN32_FAIL(SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())),
                      ERROR_INVALID_PARAMETER);
    info->RootDirectory = nullptr;
    EXPECT_WIN32_FAIL(SetFileInformationByHandle(h, FileRenameInfo, info, offsetof(FILE_RENAME_INFO, FileName) + 4),
                      ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    EXPECT_EQ(ReadText(u"C:\\ren\\from.txt"), "x");
}

// A rename through a handle moves the handle's file or nothing: once another caller has deleted
// it, or moved it away, a file made meanwhile under the name it was opened by is not the handle's
// to move (no DELETE of its own was checked, and its share modes were never asked).
TEST_F(FilesTest, ARenameThroughAHandleMovesOnlyItsOwnFile) {
    enum class Meanwhile { Deleted, DeletedAndMadeAgain, MovedAndMadeAgain };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        DWORD expected;
    } cases[] = {
        {"deleted", Meanwhile::Deleted, ERROR_ACCESS_DENIED},
        {"deleted, the name made again", Meanwhile::DeletedAndMadeAgain, ERROR_ACCESS_DENIED},
        {"moved away, the name made again", Meanwhile::MovedAndMadeAgain, ERROR_SUCCESS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string dir = u"C:\\own" + kav::Utf8ToUtf16(std::to_string(n++));
        const std::u16string from = dir + u"\\from.txt", away = dir + u"\\away.txt", to = dir + u"\\to.txt";
        ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
        ASSERT_TRUE(WriteText(from, "opened"));
        HANDLE h = CreateFileW(from.c_str(), DELETE | GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (c.meanwhile == Meanwhile::MovedAndMadeAgain)
            ASSERT_WIN32_OK(MoveFileW(from.c_str(), away.c_str()));
        else
            ASSERT_WIN32_OK(DeleteFileW(from.c_str()));
        // The new file is held open without delete sharing, which a rename of it must respect.
        HANDLE made = INVALID_HANDLE_VALUE;
        if (c.meanwhile != Meanwhile::Deleted) {
            made = CreateFileW(from.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, 0, nullptr);
            ASSERT_NE(made, INVALID_HANDLE_VALUE);
            DWORD written = 0;
            ASSERT_WIN32_OK(WriteFile(made, "made", 4, &written, nullptr));
        }
        std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(WCHAR));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
        std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(WCHAR));
        const BOOL ok =
            SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        EXPECT_EQ(error, c.expected) << DescribeError(error);
        CloseHandle(h);
        if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
        if (c.meanwhile != Meanwhile::Deleted) {
            EXPECT_EQ(ReadText(from), "made");
        }
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(ReadText(to), "opened");
            EXPECT_EQ(GetFileAttributesW(away.c_str()), INVALID_FILE_ATTRIBUTES);
        } else {
            EXPECT_EQ(GetFileAttributesW(to.c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

TEST_F(FilesTest, FullPathNamesFollowWin32Rules) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\work", nullptr));
    ASSERT_WIN32_OK(SetCurrentDirectoryW(u"C:\\work"));
    struct {
        const char16_t* in;
        const char* out;
    } cases[] = {
        {u"file.txt", "C:\\work\\file.txt"},
        {u"..\\x", "C:\\x"},
        {u"\\top", "C:\\top"},
        {u"C:sub", "C:\\work\\sub"},
        {u"D:sub", "D:\\sub"},
        {u"c:/a/./b/../c", "c:\\a\\c"},
        {u"C:\\trailing. ", "C:\\trailing"},
        {u"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
        {u"\\\\?\\C:\\keep\\..\\as\\is", "\\\\?\\C:\\keep\\..\\as\\is"},
        {u"C:\\dir\\", "C:\\dir\\"},
    };
    for (auto& c : cases) {
        WCHAR buf[MAX_PATH];
        LPWSTR part = nullptr;
        DWORD n = GetFullPathNameW(c.in, MAX_PATH, buf, &part);
        EXPECT_EQ(Narrow(std::u16string(buf, n)), c.out) << Narrow(c.in);
    }
    WCHAR small[4];
    EXPECT_EQ(GetFullPathNameW(u"file.txt", 4, small, nullptr), 17u);  // size needed, with terminator
}

TEST_F(FilesTest, TempFileNamesAreCreatedUnique) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\tmp", nullptr));
    WCHAR a[MAX_PATH], b[MAX_PATH];
    UINT ua = GetTempFileNameW(u"C:\\tmp", u"kav", 0, a);
    UINT ub = GetTempFileNameW(u"C:\\tmp", u"kav", 0, b);
    ASSERT_NE(ua, 0u);
    ASSERT_NE(ub, 0u);
    EXPECT_NE(ua, ub);
    EXPECT_NE(GetFileAttributesW(a), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Narrow(a).substr(0, 10), "C:\\tmp\\kav");
    EXPECT_EQ(GetTempFileNameW(u"C:\\missing", u"kav", 0, a), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(FilesTest, FoldersRemovedBehindTheCacheAreNoticed) {
    ASSERT_TRUE(WriteText(u"C:\\Gone\\Sub\\f.txt", "x"));
    EXPECT_EQ(ReadText(u"C:\\gone\\sub\\F.TXT"), "x");
    std::filesystem::remove_all(HostPath(u"C:\\Gone"));  // another process removes the tree
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\Gone\\Sub\\f.txt") != INVALID_FILE_ATTRIBUTES,
                      ERROR_PATH_NOT_FOUND);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Gone", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Gone\\Sub", nullptr));
    EXPECT_TRUE(WriteText(u"C:\\Gone\\Sub\\f.txt", "y"));
    EXPECT_EQ(ReadText(u"C:\\Gone\\Sub\\f.txt"), "y");
}

// Another process changing one user's tree is noticed there, and answered from a fresh read of
// that tree; another user's folders keep the listings they were read into, with no read again.
TEST_F(FilesTest, AChangeBehindTheCacheRereadsOnlyItsOwnTree) {
    namespace stdfs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const std::string& docs)> change;  // on alice's Docs folder, on the host
        const char16_t* open;
        const char* expected;  // ReadText's answer
    };
    const Case cases[] = {
        {"file removed", [](const std::string& d) { stdfs::remove(d + "/a.txt"); }, u"C:\\Users\\alice\\Docs\\a.txt",
         "<error 2>"},
        {"folder removed", [](const std::string& d) { stdfs::remove_all(d); }, u"C:\\Users\\alice\\Docs\\a.txt",
         "<error 3>"},
        {"folder replaced by a file",
         [](const std::string& d) {
             stdfs::remove_all(d);
             std::ofstream(d) << "file";
         },
         u"C:\\Users\\alice\\Docs\\a.txt", "<error 3>"},
        {"file renamed to another case", [](const std::string& d) { stdfs::rename(d + "/a.txt", d + "/A.TXT"); },
         u"C:\\Users\\alice\\Docs\\a.txt", "alice"},
        {"folder renamed to another case", [](const std::string& d) { stdfs::rename(d, d.substr(0, d.rfind('/')) + "/DOCS"); },
         u"C:\\Users\\alice\\docs\\A.txt", "alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(u"C:\\Users\\alice\\Docs\\a.txt", "alice"));
        ASSERT_TRUE(WriteText(u"C:\\Users\\bob\\Docs\\Deep\\b.txt", "bob"));
        ASSERT_EQ(ReadText(u"C:\\Users\\alice\\Docs\\a.txt"), "alice");
        ASSERT_EQ(ReadText(u"C:\\Users\\bob\\Docs\\Deep\\b.txt"), "bob");
        c.change(HostPath(u"C:\\Users\\alice\\Docs"));
        EXPECT_EQ(ReadText(c.open), c.expected);
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(plan);
        EXPECT_EQ(ReadText(u"C:\\Users\\bob\\docs\\deep\\B.TXT"), "bob");
        EXPECT_EQ(plan->Count(kav::core::HostOp::List), 0u);
        Machine().InstallFaults(nullptr);
        stdfs::remove_all(HostPath(u"C:\\Users\\alice"));
        stdfs::remove_all(HostPath(u"C:\\Users\\bob"));
    }
}

// Folders this process made, and folders a listing named with a final backslash, are known to
// the walk at once; another process putting a folder of another case in their place is seen,
// in every spelling, as it is through a folder never known.
TEST_F(FilesTest, FoldersMadeOrListedHereSeeAnotherProcessReplaceThem) {
    for (const std::u16string base : {u"C:\\Made", u"\\\\?\\C:\\Listed"}) {
        SCOPED_TRACE(Narrow(base));
        const bool listed = base[0] == u'\\';
        const std::u16string folder = base + u"\\Sub";
        const std::string host = HostPath(listed ? u"C:\\Listed\\Sub" : u"C:\\Made\\Sub");
        const std::string replacement = host.substr(0, host.size() - 3) + "SUB";
        if (listed) {
            std::filesystem::create_directories(host);
            std::ofstream(host + "/a.txt") << "1";
            WIN32_FIND_DATAW data{};
            HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &data);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            FindClose(h);
        } else {
            ASSERT_WIN32_OK(CreateDirectoryW(base.c_str(), nullptr));
            ASSERT_WIN32_OK(CreateDirectoryW(folder.c_str(), nullptr));
            ASSERT_TRUE(WriteText(folder + u"\\a.txt", "1"));
        }
        EXPECT_EQ(ReadText(folder + u"\\A.TXT"), "1");
        // Another process moves the folder away and makes one of another case in its place.
        std::filesystem::rename(host, host + ".old");
        std::filesystem::create_directories(replacement);
        std::ofstream(replacement + "/a.txt") << "2";
        EXPECT_EQ(ReadText(folder + u"\\a.txt"), "2");
        EXPECT_EQ(ReadText(base + u"\\sub\\A.txt"), "2");
        ASSERT_TRUE(WriteText(folder + u"\\b.txt", "3"));
        EXPECT_TRUE(std::filesystem::exists(replacement + "/b.txt"));
        EXPECT_FALSE(std::filesystem::exists(host + ".old/b.txt"));
    }
}

// Opens one after another in one folder skip looking that folder up again; another process
// renaming a folder on their way, or putting a new one in its place, is seen by the very next
// open, in the spelling of the folder as stored and in another case alike.
TEST_F(FilesTest, OpensInOneFolderSeeAnotherProcessMoveAFolderOnTheirWay) {
    for (const std::u16string top : {u"C:\\Walk1", u"C:\\Walk2"}) {
        const bool lower = top.back() == u'2';
        SCOPED_TRACE(lower ? "lower case" : "stored case");
        const std::u16string leaf = top + u"\\Mid\\Leaf";
        ASSERT_TRUE(WriteText(leaf + u"\\f1.txt", "1"));
        ASSERT_TRUE(WriteText(leaf + u"\\f2.txt", "2"));
        const std::u16string asked = lower ? top + u"\\mid\\leaf" : leaf;
        EXPECT_EQ(ReadText(asked + u"\\f1.txt"), "1");
        const std::string mid = HostPath(top + u"\\Mid");
        std::filesystem::rename(mid, mid + ".moved");  // another process, between two opens
        HANDLE h = CreateFileW((asked + u"\\f2.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(ReadText(top + u"\\Mid.moved\\Leaf\\f2.txt"), "2");
        // A new folder in its place: the next open finds the new file, not the moved one.
        std::filesystem::create_directories(mid + "/Leaf");
        std::ofstream(mid + "/Leaf/f3.txt") << "new";
        EXPECT_EQ(ReadText(asked + u"\\f3.txt"), "new");
        EXPECT_EQ(ReadText(asked + u"\\f2.txt"), "<error 2>");
    }
}

// A copy opens its source and its target folder in turn, and a tree walk their parents as well:
// with fewer, as many and more folders taken in turn than a thread keeps of its last walks,
// each path finds its own folder's file. Between two rounds this process points the link the
// first folder is reached through elsewhere, and another process moves another folder away and
// puts one of another case in its place: the very next open through either sees it.
TEST_F(FilesTest, OpensTakingFoldersInTurnSeeTheirFolderReplaced) {
    for (int count : {2, 4, 7}) {
        SCOPED_TRACE(count);
        const std::u16string top = u"C:\\Turns" + kav::testing::Wide(std::to_string(count));
        std::vector<std::u16string> folders{top + u"\\Via"};
        for (int i = 1; i < count; ++i) folders.push_back(top + u"\\D" + kav::testing::Wide(std::to_string(i)));
        // A name in one folder only: no folder's listing can answer for another's.
        auto file = [&](int i) { return folders[i] + u"\\f" + kav::testing::Wide(std::to_string(i)) + u".txt"; };
        ASSERT_TRUE(WriteText(top + u"\\Old\\f0.txt", "0"));
        ASSERT_TRUE(WriteText(top + u"\\New\\f0.txt", "new"));
        ASSERT_WIN32_OK(
            CreateSymbolicLinkW(folders[0].c_str(), (top + u"\\Old").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
        for (int i = 1; i < count; ++i) ASSERT_TRUE(WriteText(file(i), std::to_string(i)));
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < count; ++i) EXPECT_EQ(ReadText(file(i)), std::to_string(i));

        ASSERT_WIN32_OK(RemoveDirectoryW(folders[0].c_str()));
        ASSERT_WIN32_OK(
            CreateSymbolicLinkW(folders[0].c_str(), (top + u"\\New").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
        const int moved = count - 1;
        const std::string host = HostPath(folders[moved]);
        std::filesystem::rename(host, host + ".old");
        const std::string replacement = host.substr(0, host.rfind('/')) + "/d" + std::to_string(moved);
        std::filesystem::create_directory(replacement);
        std::ofstream(replacement + "/F" + std::to_string(moved) + ".TXT") << "new";
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < count; ++i)
                EXPECT_EQ(ReadText(file(i)), i == 0 || i == moved ? "new" : std::to_string(i)) << round << " " << i;
    }
}

// What a thread keeps of its last walk belongs to one machine: the same path asked of two
// machines in turn on one thread reads each machine's own file.
TEST_F(FilesTest, OneThreadWalkingTheSamePathOnTwoMachinesReadsEachOnesFile) {
    auto pc2 = BootMachine("PC2", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(pc2);
    auto onPc2 = [&](auto fn) {
        kav::core::CThreadScope scope(pc2->SystemProcess());
        return fn();
    };
    for (const std::u16string name : {u"a.txt", u"b.txt", u"c.txt"}) {
        ASSERT_TRUE(WriteText(u"C:\\Same\\Dir\\" + name, "one"));
        ASSERT_TRUE(onPc2([&] { return WriteText(u"C:\\Same\\Dir\\" + name, "two"); }));
    }
    for (const std::u16string name : {u"a.txt", u"b.txt", u"c.txt", u"a.txt"}) {
        SCOPED_TRACE(Narrow(name));
        EXPECT_EQ(ReadText(u"C:\\same\\dir\\" + name), "one");
        EXPECT_EQ(onPc2([&] { return ReadText(u"C:\\same\\dir\\" + name); }), "two");
    }
}

// A new file whose metadata cannot be written goes again, from the folder it was made in: when
// another process has meanwhile moved that folder away and put a new one under its path, the
// new folder's file of the same name stays.
TEST_F(FilesTest, ANewFileThatCannotTakeItsMetadataGoesFromItsOwnFolder) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "folder replaced meanwhile" : "folder in place");
        const std::u16string dir = swapped ? u"C:\\Swap2" : u"C:\\Swap1";
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        const std::string host = HostPath(dir), moved = host + ".moved";
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        if (swapped) {
            plan->Before(kav::core::HostOp::SetXattr, 1, [&] {
                std::filesystem::rename(host, moved);
                std::filesystem::create_directory(host);
                std::ofstream(host + "/new.txt") << "theirs";
            });
        }
        plan->Fail(kav::core::HostOp::SetXattr, 1, EIO);
        Machine().InstallFaults(plan);
        HANDLE h = CreateFileW((dir + u"\\new.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        const DWORD error = GetLastError();
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(plan->Count(kav::core::HostOp::Unlink), 1u);
        EXPECT_FALSE(std::filesystem::exists((swapped ? moved : host) + "/new.txt"));
        if (swapped) {
            std::ifstream in(host + "/new.txt");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
        }
    }
}

// The stat after the share locks is what tells a file deleted meanwhile, and whose node and
// cached metadata are its own: an open that cannot take it fails, and holds nothing after. Both
// ways an open begins: with the stat (a file whose metadata is cached) and with the metadata
// read (after opens that found nothing cached, as files written just now).
TEST_F(FilesTest, AnOpenThatCannotStatItsFileAfterTheShareLocksFails) {
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "stat first" : "metadata first");
        const std::u16string dir = cached ? u"C:\\Stat1" : u"C:\\Stat2";
        for (const char16_t* name : {u"\\a.txt", u"\\b.txt", u"\\g.txt"}) ASSERT_TRUE(WriteText(dir + name, "x"));
        uint64_t nth = 1;  // the stat after the locks, when the open begins with the metadata
        if (cached) {
            // A change time older than a tick of the host clock lets the metadata be cached.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(ReadText(dir + u"\\g.txt"), "x");
            nth = 2;  // the stat before the locks passes
        } else {
            EXPECT_EQ(ReadText(dir + u"\\a.txt"), "x");
            EXPECT_EQ(ReadText(dir + u"\\b.txt"), "x");
        }
        EXPECT_EQ(ReadText(dir + u"\\g.txt"), "x");
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->Fail(kav::core::HostOp::Stat, nth, EIO);
        Machine().InstallFaults(plan);
        const std::string failed = ReadText(dir + u"\\g.txt");
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(failed, "<error 31>");
        HANDLE h = CreateFileW((dir + u"\\g.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

namespace {

// A name below a case's folder, and the error an open of it for reading gets (0: it opens).
struct KnownFolderCase {
    const char16_t* name;
    DWORD error;
};

DWORD OpenForReading(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

}  // namespace

// A path through a folder a walk has already found is checked by its last name alone: every
// spelling gets the answer it gets through a folder never walked (each case has a folder of its
// own, made on the host, asked first unknown and then known).
TEST_F(FilesTest, PathsThroughAKnownFolderGetTheAnswersOfAFullWalk) {
    const KnownFolderCase cases[] = {
        {u"f.txt", 0},
        {u"F.TXT", 0},
        {u"f.txt.", 0},  // Win32 drops a last name's trailing dots and spaces
        {u"f.txt ", 0},
        {u"f.txt. .", 0},
        {u"a|b", ERROR_INVALID_NAME},
        {u"a*", ERROR_INVALID_NAME},
        {u"a\x01" u"b", ERROR_INVALID_NAME},
        {u"a/b", ERROR_PATH_NOT_FOUND},
        {u"missing.txt", ERROR_FILE_NOT_FOUND},
        {u".\\f.txt", 0},
        {u"..\\K0\\f.txt", 0},
        {u"", ERROR_ACCESS_DENIED},  // the folder itself, which opens only with backup semantics
    };
    ASSERT_TRUE(WriteText(u"C:\\K0\\f.txt", "x"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::u16string folder = u"C:\\K" + kav::testing::Wide(std::to_string(i + 1));
        std::filesystem::create_directories(HostPath(folder));
        std::ofstream(HostPath(folder) + "/f.txt") << "x";
        std::u16string path = folder + u"\\" + cases[i].name;
        const DWORD unknown = OpenForReading(path);
        ASSERT_EQ(OpenForReading(folder + u"\\f.txt"), 0u);  // the folder is known from here on
        EXPECT_EQ(unknown, cases[i].error) << Narrow(path);
        EXPECT_EQ(OpenForReading(path), unknown) << Narrow(path);
    }
    // Devices are found by the last name, whatever the folder.
    for (const char16_t* device : {u"C:\\K1\\NUL", u"C:\\K1\\nul.txt", u"C:\\K1\\COM1", u"C:\\K1\\lpt9.log"}) {
        std::ofstream(HostPath(u"C:\\K1") + "/" + Narrow(device).substr(6)) << "file, not the device";
        const DWORD first = OpenForReading(device);
        EXPECT_NE(first, 0u) << Narrow(device);  // opening a device the machine lacks fails
        EXPECT_EQ(OpenForReading(device), first) << Narrow(device);
    }
}

// A known folder stays known while plain files come and go around it (users copying files into
// place over the old ones and deleting them, all at once) and while folders off its path go
// (another user's profile deleted), and is walked again once a folder on its way goes or becomes
// a file: each case knows C:\Gn\a\Sub and C:\Gn\b, changes names through the API, then asks
// for a file in Sub, which gets what the host holds.
TEST_F(FilesTest, KnownFoldersOutliveFilesComingAndGoingButNotTheirFolders) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    struct Case {
        const char* name;
        std::function<BOOL(const std::u16string& root)> change;
        bool known;  // the known folders are all still known after it
        DWORD expected;
    };
    const auto replace = MOVEFILE_REPLACE_EXISTING;
    const Case cases[] = {
        {"a file deleted beside it", [](auto& g) { return DeleteFileW((g + u"\\b\\x.txt").c_str()); }, true,
         0},
        {"a file copied into place over another",
         [&](auto& g) {
             return WriteText(g + u"\\b\\x.tmp", "new") &&
                    MoveFileExW((g + u"\\b\\x.tmp").c_str(), (g + u"\\b\\x.txt").c_str(), replace);
         },
         true, 0},
        {"its file renamed",
         [](auto& g) {
             return MoveFileW((g + u"\\a\\Sub\\f.txt").c_str(), (g + u"\\a\\Sub\\g.txt").c_str());
         },
         true, ERROR_FILE_NOT_FOUND},
        {"the folder renamed",
         [](auto& g) { return MoveFileW((g + u"\\a\\Sub").c_str(), (g + u"\\a\\Old").c_str()); }, false,
         ERROR_PATH_NOT_FOUND},
        {"a folder above it renamed",
         [](auto& g) { return MoveFileW((g + u"\\a").c_str(), (g + u"\\z").c_str()); }, false,
         ERROR_PATH_NOT_FOUND},
        {"the folder replaced by a file",
         [&](auto& g) {
             return MoveFileW((g + u"\\a\\Sub").c_str(), (g + u"\\a\\Old").c_str()) &&
                    MoveFileExW((g + u"\\b\\x.txt").c_str(), (g + u"\\a\\Sub").c_str(), replace);
         },
         false, ERROR_PATH_NOT_FOUND},
        {"a folder of another tree removed",
         [](auto& g) { return RemoveDirectoryW((g + u"\\b\\Empty").c_str()); }, true, 0},
        {"a folder beside it removed", [](auto& g) { return RemoveDirectoryW((g + u"\\a\\Twin").c_str()); },
         true, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::u16string g = u"C:\\G" + kav::testing::Wide(std::to_string(i));
        for (const char16_t* folder : {u"", u"\\a", u"\\a\\Sub", u"\\a\\Twin", u"\\b", u"\\b\\Empty"})
            ASSERT_WIN32_OK(CreateDirectoryW((g + folder).c_str(), nullptr));
        ASSERT_TRUE(WriteText(g + u"\\a\\Sub\\f.txt", "x"));
        ASSERT_TRUE(WriteText(g + u"\\b\\x.txt", "x"));
        const std::u16string file = g + u"\\a\\Sub\\f.txt";
        ASSERT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        kav::files::Resolved sub, other;
        ASSERT_EQ(fs->Resolve(g + u"\\a\\Sub", true, sub), 0u);
        ASSERT_EQ(fs->Resolve(g + u"\\b", true, other), 0u);
        const uint64_t generation = fs->Cache().Generation();
        ASSERT_WIN32_OK(c.change(g));
        EXPECT_EQ(fs->Cache().FolderHolds(sub.host, generation), c.known);
        // No case changes a folder on b's path.
        EXPECT_TRUE(fs->Cache().FolderHolds(other.host, generation));
        const DWORD error =
            GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES ? DWORD(0) : GetLastError();
        EXPECT_EQ(error, c.expected) << DescribeError(error);
    }
}

namespace {
// Deletes `dir` and everything in it through the API, as a local profile's deletion does.
bool DeleteTree(const std::u16string& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + u"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const std::u16string name = fd.cFileName;
        if (name == u"." || name == u"..") continue;
        const std::u16string path = dir + u"\\" + name;
        ok = ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? DeleteTree(path) : DeleteFileW(path.c_str()) != 0) &&
             ok;
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return RemoveDirectoryW(dir.c_str()) && ok;
}
}  // namespace

// One user's tree is deleted folder by folder while another user's files are opened, and that
// user's folder is moved away and back: every open gets what the host holds at that moment,
// never a folder found before a move on its path.
TEST_F(FilesTest, OpensInOneTreeWhileAnotherTreeIsDeletedFindWhatTheHostHolds) {
    constexpr int kFolders = 40;
    for (int i = 0; i < kFolders; ++i) {
        const std::u16string folder = u"C:\\Del\\d" + kav::testing::Wide(std::to_string(i));
        for (const char16_t* name : {u"\\a.txt", u"\\Sub\\b.txt", u"\\Sub\\Deeper\\c.txt"})
            ASSERT_TRUE(WriteText(folder + name, "x"));
    }
    ASSERT_TRUE(WriteText(u"C:\\Keep\\Docs\\f.txt", "mine"));
    std::atomic<bool> done{false};
    bool deleted = false;
    std::thread deleter([&] {
        kav::core::CThreadScope scope(m_process);
        deleted = DeleteTree(u"C:\\Del");
        done = true;
    });
    // At least a few rounds, however soon the deletion ends; as many more as it lasts.
    for (int round = 0; round < 5 || !done; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ReadText(u"C:\\Keep\\Docs\\f.txt"), "mine");
        ASSERT_WIN32_OK(MoveFileW(u"C:\\Keep\\Docs", u"C:\\Keep\\Moved"));
        EXPECT_EQ(GetFileAttributesW(u"C:\\Keep\\Docs\\f.txt"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
        ASSERT_EQ(ReadText(u"C:\\Keep\\Moved\\f.txt"), "mine");
        ASSERT_WIN32_OK(MoveFileW(u"C:\\Keep\\Moved", u"C:\\Keep\\Docs"));
    }
    deleter.join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Del"), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(std::filesystem::exists(HostPath(u"C:\\Keep") + "/Moved"));
    EXPECT_EQ(ReadText(u"C:\\Keep\\Docs\\f.txt"), "mine");
}

// A folder's tree deleted while a sibling is made and filled in the same folder: the folder's
// listing then holds what the host holds, the new tree whole and the deleted one gone.
TEST_F(FilesTest, ADeletionRacingACreateInTheSameFolderLeavesTheListingAsTheHost) {
    constexpr int kRounds = 8, kFiles = 20;
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Same", nullptr));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::u16string n = kav::testing::Wide(std::to_string(round));
        const std::u16string gone = u"C:\\Same\\gone" + n, made = u"C:\\Same\\made" + n;
        for (int i = 0; i < kFiles; ++i)
            ASSERT_TRUE(WriteText(gone + u"\\Sub" + kav::testing::Wide(std::to_string(i)) + u"\\f.txt", "x"));
        bool deleted = false;
        std::thread deleter([&] {
            kav::core::CThreadScope scope(m_process);
            deleted = DeleteTree(gone);
        });
        ASSERT_WIN32_OK(CreateDirectoryW(made.c_str(), nullptr));
        for (int i = 0; i < kFiles; ++i) {
            const std::u16string sub = made + u"\\Sub" + kav::testing::Wide(std::to_string(i));
            ASSERT_WIN32_OK(CreateDirectoryW(sub.c_str(), nullptr));
            ASSERT_TRUE(WriteText(sub + u"\\f.txt", "new"));
        }
        deleter.join();
        ASSERT_TRUE(deleted);
        std::vector<std::string> names = FindNames(u"C:\\Same\\*"), host;
        for (const auto& e : std::filesystem::directory_iterator(HostPath(u"C:\\Same")))
            host.push_back(e.path().filename().string());
        host.insert(host.end(), {".", ".."});
        std::sort(names.begin(), names.end());
        std::sort(host.begin(), host.end());
        EXPECT_EQ(names, host);
        EXPECT_EQ(GetFileAttributesW(gone.c_str()), INVALID_FILE_ATTRIBUTES);
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(ReadText(made + u"\\Sub" + kav::testing::Wide(std::to_string(i)) + u"\\f.txt"), "new");
    }
}

// A result walked into again, its strings reused and even its own path the next input, holds
// what a fresh result holds: nothing of the walk before stays. Each path is walked twice, the
// second time through the folder the first found.
TEST_F(FilesTest, AResultWalkedIntoAgainHoldsOnlyTheNewWalk) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\R", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\R\\Sub", nullptr));
    ASSERT_TRUE(WriteText(u"C:\\R\\Sub\\f.txt", "x"));
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    auto same = [](const kav::files::Resolved& a, const kav::files::Resolved& b) {
        return a.volume == b.volume && a.path == b.path && a.host == b.host && a.hostParent == b.hostParent &&
               a.exists == b.exists && a.parentExists == b.parentExists && a.type == b.type &&
               a.stated == b.stated && a.parentStated == b.parentStated && a.probe == b.probe;
    };
    kav::files::Resolved reused;
    for (int round = 0; round < 2; ++round) {
        for (const char16_t* p : {u"C:\\R\\Sub\\F.TXT", u"C:\\R\\Sub\\missing.txt", u"C:\\r\\SUB",
                                  u"C:\\R\\none\\x.txt", u"\\\\?\\C:\\R\\Sub\\f.txt", u"C:\\R\\Sub\\f.txt"}) {
            kav::files::Resolved fresh;
            const DWORD want = fs->Walk(p, true, fresh, true);
            EXPECT_EQ(fs->Walk(p, true, reused, true), want) << Narrow(p);
            EXPECT_TRUE(same(reused, fresh)) << Narrow(p) << " round " << round;
        }
        // The last result's own path, walked into that result.
        kav::files::Resolved fresh;
        const std::u16string copy = reused.path;
        ASSERT_EQ(fs->Walk(copy, true, fresh), 0u);
        ASSERT_EQ(fs->Walk(reused.path, true, reused), 0u);
        EXPECT_TRUE(same(reused, fresh)) << Narrow(copy);
        EXPECT_EQ(reused.path, u"C:\\R\\Sub\\f.txt");
    }
}

namespace {

// How many of the folders the listing cache holds no listing of.
size_t UnlistedOf(kav::files::CFileSystem& fs, const std::vector<std::string>& dirs) {
    size_t count = 0;
    for (const std::string& dir : dirs) {
        kav::files::CDirCache::Entry entry;
        bool found = false, unlisted = false;
        fs.Cache().Lookup(dir, u"absent", &entry, &found, nullptr, &unlisted);
        count += unlisted;
    }
    return count;
}

}  // namespace

// Fifty users copying their profiles at once keep some ten thousand folders listed, each made
// by a logon's copy. While the listing cache has room for them, every listing stays and no walk's
// known folder is sent back to the root; a shard that filled early was emptied whole, and every
// user's known folders with it, so that all walks went through the folders every path shares at
// once. The listings are the cache's own (no folder is made on the host): a folder whose listing
// is gone reads as unlisted, one whose listing stayed is looked up (and, being absent, dropped).
TEST_F(FilesTest, TenThousandFoldersMadeKeepTheirListingsAndTheKnownFolders) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Known", nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Known\\Sub", nullptr));
    kav::files::Resolved known;
    ASSERT_EQ(fs->Resolve(u"C:\\Known\\Sub", true, known), 0u);
    const uint64_t generation = fs->Cache().Generation();
    constexpr int kUsers = 50, kFoldersEach = 200;
    const std::string top = HostPath(u"C:\\Listed");
    std::vector<std::string> dirs;
    kav::core::HostStat made;
    made.type = 'd';
    for (int u = 0; u < kUsers; ++u) {
        for (int d = 0; d < kFoldersEach; ++d) {
            dirs.push_back(top + "/user" + std::to_string(u) + "/AppData/d" + std::to_string(d));
            fs->Cache().MadeEmpty(dirs.back(), made);
        }
    }
    EXPECT_TRUE(fs->Cache().FolderHolds(known.host, generation));
    EXPECT_EQ(UnlistedOf(*fs, dirs), 0u);
}

// Folders whose names differ only in their last two characters (a cache's "f00" to "fzz") are
// spread over the listing cache's shards as any others: their shard is picked from bits of the
// hash that every character of the path moves, so six hundred of them fill no shard to its bound,
// and none of their listings is dropped. The hash reads a path a word at a time: the names are
// tried at every length a word may end on.
TEST_F(FilesTest, FoldersNamedAlikeToTheirLastCharactersKeepTheirListings) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    const std::string units = "0123456789abcdefghijklmnopqrstuvwxyz";
    kav::core::HostStat made;
    made.type = 'd';
    for (size_t pad = 0; pad < 8; ++pad) {
        SCOPED_TRACE(pad);
        const std::string top =
            HostPath(u"C:\\Alike") + "/cache" + std::to_string(pad) + "/f" + std::string(pad, 'x');
        std::vector<std::string> dirs;
        for (size_t i = 0; dirs.size() < 600; ++i) {
            dirs.push_back(top + units[i / units.size()] + units[i % units.size()]);
            fs->Cache().MadeEmpty(dirs.back(), made);
        }
        EXPECT_EQ(UnlistedOf(*fs, dirs), 0u);
    }
}

namespace {
// `count` new folders below `top`: each one's host path and stat, as the file system takes them.
std::vector<std::pair<std::string, kav::core::HostStat>> MadeFolders(kav::core::CMachine& machine,
                                                                     const std::string& top, int count) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    std::vector<std::pair<std::string, kav::core::HostStat>> folders;
    EXPECT_WIN32_OK(CreateDirectoryW(std::u16string(top.begin(), top.end()).c_str(), nullptr));
    for (int i = 0; i < count; ++i) {
        const std::string name = top + "\\d" + std::to_string(i);
        const std::u16string path(name.begin(), name.end());
        EXPECT_WIN32_OK(CreateDirectoryW(path.c_str(), nullptr));
        kav::files::Resolved r;
        kav::core::HostStat st;
        if (!fs || fs->Resolve(path, true, r) || machine.Host().Stat(r.host, true, st)) {
            ADD_FAILURE() << name;
            return {};
        }
        folders.emplace_back(r.host, st);
    }
    return folders;
}
}  // namespace

// When the folders kept open are many, those let go close after the folder lock is released:
// closing a folder deleted since can wait on the disk, and every create and look-up of a kept
// folder waits on that lock. Another thread takes a kept folder during the first such close.
TEST_F(FilesTest, KeptFoldersLetGoCloseOutsideTheFolderLock) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    constexpr int kFolders = 80;  // more than the file system keeps open at once (64)
    const auto folders = MadeFolders(Machine(), "C:\\Kept", kFolders);
    ASSERT_EQ(folders.size(), size_t(kFolders));
    // Installed first: the folders are opened through the plan, so their closes are counted.
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(plan);
    bool otherThreadGotAFolder = false;
    plan->Before(kav::core::HostOp::Close, 1, [&] {
        std::thread([&] {
            kav::core::CThreadScope scope(m_process);
            otherThreadGotAFolder = fs->Folder(folders[0].first, folders[0].second) != nullptr;
        }).join();
    });
    for (const auto& [host, st] : folders) ASSERT_NE(fs->Folder(host, st), nullptr);
    Machine().InstallFaults(nullptr);
    EXPECT_GE(plan->Count(kav::core::HostOp::Close), 1u);
    EXPECT_TRUE(otherThreadGotAFolder);
}

// Threads taking more folders than are kept, some folders their own and some shared, while
// another thread renames a folder away and makes one of its name again: each folder a thread is
// given is the one the stat it took names, and its descriptor stays open on that folder while
// the thread holds it, whichever folders the others' takes let go meanwhile.
TEST_F(FilesTest, KeptFoldersGivenToManyThreadsAreTheOnesTheirStatsName) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    constexpr int kFolders = 80, kThreads = 6, kRounds = 400, kMoves = 60;  // 64 kept at once
    const auto folders = MadeFolders(Machine(), "C:\\Taken", kFolders);
    ASSERT_EQ(folders.size(), size_t(kFolders));
    const std::u16string moving = u"C:\\Taken\\moving";
    ASSERT_WIN32_OK(CreateDirectoryW(moving.c_str(), nullptr));
    kav::files::Resolved r;
    ASSERT_EQ(fs->Resolve(moving, true, r), 0u);
    const std::string movingHost = r.host;
    std::atomic<int> wrong{0}, movesLeft{kMoves};
    // The folder given for `host` at `st`, held while its descriptor is checked.
    const auto take = [&](const std::string& host, const kav::core::HostStat& st) {
        auto folder = fs->Folder(host, st);
        if (!folder) return;
        kav::core::HostStat now;
        if (folder->dev != st.dev || folder->ino != st.ino || Machine().Host().FStat(folder->fd, now) != 0 ||
            now.dev != st.dev || now.ino != st.ino)
            ++wrong;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            kav::core::CThreadScope scope(m_process);
            for (int round = 0; round < kRounds; ++round) {
                // Every third take a folder another thread takes too; the moving one now and then.
                const int i = round % 3 ? (t * 8 + round) % kFolders : round % 5;
                take(folders[i].first, folders[i].second);
                kav::core::HostStat st;
                if (round % 4 == 0 && Machine().Host().Stat(movingHost, true, st) == 0) take(movingHost, st);
            }
        });
    threads.emplace_back([&] {
        kav::core::CThreadScope scope(m_process);
        for (int k = 0; movesLeft-- > 0; ++k) {
            const std::u16string away = moving + u"." + kav::testing::Wide(std::to_string(k));
            if (!MoveFileW(moving.c_str(), away.c_str()) || !CreateDirectoryW(moving.c_str(), nullptr))
                ++wrong;
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A copy takes its source's and its target's folders in turn, and a thread keeps both without the
// shared table's lock; either one renamed away and made again is given as the new folder, and
// the other is still not opened again.
TEST_F(FilesTest, TwoFoldersTakenInTurnFollowAFolderMadeAgain) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    for (int replaced = 0; replaced < 2; ++replaced) {
        SCOPED_TRACE(replaced ? "the target made again" : "the source made again");
        const std::string top = "C:\\Turn" + std::to_string(replaced);
        const auto folders = MadeFolders(Machine(), top, 2);
        ASSERT_EQ(folders.size(), 2u);
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(plan);
        for (int round = 0; round < 3; ++round)
            for (const auto& [host, st] : folders) ASSERT_NE(fs->Folder(host, st), nullptr);
        EXPECT_EQ(plan->Count(kav::core::HostOp::Open), 2u) << "each opened once";
        const std::u16string name = kav::testing::Wide(top + "\\d" + std::to_string(replaced));
        ASSERT_WIN32_OK(MoveFileW(name.c_str(), (name + u".old").c_str()));
        ASSERT_WIN32_OK(CreateDirectoryW(name.c_str(), nullptr));
        kav::core::HostStat now;
        ASSERT_EQ(Machine().Host().Stat(folders[replaced].first, true, now), 0);
        ASSERT_NE(now.ino, folders[replaced].second.ino);
        auto made = fs->Folder(folders[replaced].first, now);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->ino, now.ino);
        const uint64_t opens = plan->Count(kav::core::HostOp::Open);
        auto other = fs->Folder(folders[1 - replaced].first, folders[1 - replaced].second);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->ino, folders[1 - replaced].second.ino);
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(plan->Count(kav::core::HostOp::Open), opens) << "the other folder not opened again";
    }
}

// A folder taken again and again stays open while more folders than are kept come and go: the
// ones let go are those untaken longest, never the one a copy is filling. When all went at once,
// users copying at once had their current folders opened again each time the others' filled them.
TEST_F(FilesTest, AFolderInUseStaysOpenWhileOthersComeAndGo) {
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    ASSERT_NE(fs, nullptr);
    constexpr int kFolders = 200;  // three times what the file system keeps open and more
    const auto folders = MadeFolders(Machine(), "C:\\InUse", kFolders);
    ASSERT_EQ(folders.size(), size_t(kFolders));
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(plan);
    const auto& [busy, busySt] = folders[0];
    uint64_t opensOfBusy = 0;
    for (int i = 1; i < kFolders; ++i) {
        const uint64_t before = plan->Count(kav::core::HostOp::Open);
        ASSERT_NE(fs->Folder(busy, busySt), nullptr);
        opensOfBusy += plan->Count(kav::core::HostOp::Open) - before;
        ASSERT_NE(fs->Folder(folders[i].first, folders[i].second), nullptr);
    }
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(opensOfBusy, 1u) << "opened once, through the plan";
    EXPECT_EQ(plan->Count(kav::core::HostOp::Open), uint64_t(kFolders)) << "every other folder opened once";
}

namespace {

// Walks into a result the thread made before its first walk: the thread's own objects go in the
// reverse order they were made, so that result outlives the room the thread keeps for the
// folder paths of walk results.
DWORD WalkIntoALateResult() {
    thread_local kav::files::Resolved late;
    kav::files::CFileSystem* fs = kav::files::CurrentFs();
    if (!fs) return 1;
    for (int i = 0; i < 2; ++i) {
        kav::files::Resolved passing;  // gives its room to the thread when it goes
        if (fs->Walk(u"C:\\Late\\Sub\\f.txt", true, passing) || !passing.exists) return 2;
    }
    if (fs->Walk(u"C:\\Late\\Sub\\f.txt", true, late) || !late.exists) return 3;
    return late.hostParent == late.host.substr(0, late.host.rfind('/')) ? 0 : 4;
}

}  // namespace

// Results hand the room of their folder path to the next walk of their thread; one that outlives
// the thread's room, at the thread's end, keeps its own and frees it once.
TEST_F(FilesTest, AResultOutlivingItsThreadsRoomFreesItsOwn) {
    ASSERT_TRUE(WriteText(u"C:\\Late\\Sub\\f.txt", "x"));
    for (int round = 0; round < 2; ++round) {
        DWORD code = 99;
        // Joined: the thread's own objects are gone too when it returns.
        std::thread([&] {
            kav::core::CThreadScope scope(m_process);
            code = WalkIntoALateResult();
        }).join();
        EXPECT_EQ(code, 0u);
    }
}

// The same for paths behind \\?\, where no name is normalised: a trailing dot or space, "." and
// ".." are names that never exist, device names are files, and a '/' is refused. Drive and share
// forms, a folder asked in another case than it was known by, through a link and to one; and a
// \\?\ path of neither form, which no known folder may answer.
TEST_F(FilesTest, LiteralPathsThroughAKnownFolderGetTheAnswersOfAFullWalk) {
    const KnownFolderCase cases[] = {
        {u"f.txt", 0},
        {u"F.TXT", 0},
        {u"f.txt.", ERROR_FILE_NOT_FOUND},
        {u"f.txt ", ERROR_FILE_NOT_FOUND},
        {u"f.txt. .", ERROR_FILE_NOT_FOUND},
        {u".", ERROR_FILE_NOT_FOUND},
        {u"..", ERROR_FILE_NOT_FOUND},
        {u".\\f.txt", ERROR_PATH_NOT_FOUND},
        {u"..\\L0\\f.txt", ERROR_PATH_NOT_FOUND},
        {u"a|b", ERROR_INVALID_NAME},
        {u"a:b:$X", ERROR_INVALID_NAME},
        {u"a\x01" u"b", ERROR_INVALID_NAME},
        {u"a/b", ERROR_INVALID_NAME},
        {u"Nul", 0},  // a file of that name: no device behind \\?\ .
        {u"com1.txt", 0},
        {u"ln", 0},  // a link to f.txt
        {u"missing.txt", ERROR_FILE_NOT_FOUND},
        {u"", ERROR_ACCESS_DENIED},  // the folder itself, which opens only with backup semantics
    };
    struct Root {
        std::u16string plain;           // where the folders are made
        std::u16string known, asked;    // \\?\ spellings: the one that makes a folder known, the one asked
    } roots[] = {
        {u"C:\\Lit", u"\\\\?\\C:\\Lit", u"\\\\?\\c:\\lIT"},
        {u"\\\\store\\profiles$\\Lit", u"\\\\?\\UNC\\store\\profiles$\\Lit", u"\\\\?\\unc\\STORE\\Profiles$\\lit"},
        // The folders reached through a link, known by the link's path.
        {u"C:\\Lit", u"\\\\?\\C:\\Via\\Lit", u"\\\\?\\C:\\VIA\\lit"},
    };
    ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Via", u"C:\\", SYMBOLIC_LINK_FLAG_DIRECTORY));
    std::vector<std::u16string> leaves;
    for (const auto& root : roots) {
        ASSERT_TRUE(WriteText(root.plain + u"\\L0\\f.txt", "x"));
        for (size_t i = 0; i < std::size(cases); ++i) {
            leaves.push_back(u"\\L" + kav::testing::Wide(std::to_string(leaves.size() + 1)));
            const std::u16string folder = root.known + leaves.back();
            ASSERT_TRUE(WriteText(root.plain + leaves.back() + u"\\f.txt", "x"));
            for (const char16_t* name : {u"\\Nul", u"\\com1.txt"}) ASSERT_TRUE(WriteText(folder + name, "x"));
            ASSERT_TRUE(CreateSymbolicLinkW((folder + u"\\ln").c_str(), u"f.txt", 0));
        }
    }
    // A removal: every folder walked so far is known no more.
    ASSERT_TRUE(WriteText(u"C:\\Lit\\gone.txt", "x"));
    ASSERT_WIN32_OK(DeleteFileW(u"C:\\Lit\\gone.txt"));
    size_t n = 0;
    for (const auto& root : roots) {
        SCOPED_TRACE(Narrow(root.asked));
        for (const auto& c : cases) {
            const std::u16string& leaf = leaves[n++];
            const std::u16string path = root.asked + leaf + (*c.name ? u"\\" : u"") + c.name;
            const DWORD unknown = OpenForReading(path);
            ASSERT_EQ(OpenForReading(root.known + leaf + u"\\f.txt"), 0u);  // the folder is known from here on
            EXPECT_EQ(unknown, c.error) << Narrow(path);
            EXPECT_EQ(OpenForReading(path), unknown) << Narrow(path);
        }
    }
    // A \\?\ path of neither form is no path through a folder, however its folder folds.
    const std::u16string share = u"store\\profiles$\\Lit" + leaves[std::size(cases)] + u"\\f.txt";
    for (const std::u16string& path : {u"\\\\?\\\\\\" + share, u"\\\\?\\UNCX\\" + share,
                                      std::u16string(u"\\\\?\\C:Lit\\L1\\f.txt"),
                                      std::u16string(u"\\\\?\\UNC\\C:\\Lit\\L1\\f.txt")}) {
        ASSERT_EQ(OpenForReading(u"\\\\?\\C:\\Lit\\L1\\f.txt"), 0u);
        ASSERT_EQ(OpenForReading(u"\\\\?\\UNC\\" + share), 0u);
        EXPECT_NE(OpenForReading(path), 0u) << Narrow(path);
    }
}

// Names a walk through a known folder checks and folds beyond its fast way (one longer than the
// room a key is folded in, names beyond ASCII, a bad character the fast way never reaches) and
// names of every length up to three words of a key: each found in another case, plain and
// behind \\?\, once the folder is known.
TEST_F(FilesTest, NamesOfEveryLengthAndFormThroughAKnownFolder) {
    const std::u16string folder = u"C:\\Names";
    std::vector<std::u16string> names;
    std::u16string grown;
    for (int n = 1; n <= 24; ++n) names.push_back(grown += static_cast<char16_t>(u'a' + n % 26));
    names.push_back(std::u16string(200, u'x') + u".txt");
    names.push_back(u"\u00fcber.txt");
    names.push_back(std::u16string(130, u'y') + u"\u00e9");
    for (const auto& name : names) ASSERT_TRUE(WriteText(folder + u"\\" + name, "x")) << Narrow(name);
    ASSERT_EQ(OpenForReading(folder + u"\\" + names[0]), 0u);  // the folder is known from here on
    auto upper = [](std::u16string s) {
        for (auto& c : s)
            if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
                c = static_cast<char16_t>(c - 0x20);
        return s;
    };
    for (const auto& name : names) {
        EXPECT_EQ(OpenForReading(folder + u"\\" + upper(name)), 0u) << Narrow(name);
        EXPECT_EQ(OpenForReading(u"\\\\?\\" + folder + u"\\" + upper(name)), 0u) << Narrow(name);
    }
    for (const std::u16string& bad : {u"a|" + std::u16string(150, u'b'), std::u16string(u"a|\u00e9")}) {
        EXPECT_EQ(OpenForReading(folder + u"\\" + bad), DWORD{ERROR_INVALID_NAME}) << Narrow(bad);
        EXPECT_EQ(OpenForReading(u"\\\\?\\" + folder + u"\\" + bad), DWORD{ERROR_INVALID_NAME})
            << Narrow(bad);
    }
}

// A walk remembers the folders of the paths it resolved; this process's own moves and removals
// of a folder make paths through it find what is at that path now, in every spelling.
TEST_F(FilesTest, PathsThroughAFolderThisProcessMovedFindWhatIsThereNow) {
    struct {
        std::u16string plain, literal;  // one folder, two spellings
    } roots[] = {
        {u"C:\\Work", u"\\\\?\\C:\\Work"},
        {u"\\\\store\\profiles$\\Work", u"\\\\?\\UNC\\store\\profiles$\\Work"},
    };
    for (const auto& root : roots) {
        SCOPED_TRACE(Narrow(root.plain));
        for (const auto* base : {&root.plain, &root.literal}) {
            const std::u16string& w = *base;
            const std::u16string& other = base == &root.plain ? root.literal : root.plain;
            ASSERT_TRUE(WriteText(w + u"\\Sub\\a.txt", "1"));
            EXPECT_EQ(ReadText(other + u"\\SUB\\a.txt"), "1");
            ASSERT_WIN32_OK(MoveFileW((w + u"\\Sub").c_str(), (w + u"\\Moved").c_str()));
            for (const auto& spelling : {w, other}) {
                EXPECT_WIN32_FAIL(GetFileAttributesW((spelling + u"\\Sub\\a.txt").c_str()) != INVALID_FILE_ATTRIBUTES,
                                  ERROR_PATH_NOT_FOUND);
                EXPECT_WIN32_FAIL(CreateFileW((spelling + u"\\sub\\b.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, 0, nullptr) != INVALID_HANDLE_VALUE,
                                  ERROR_PATH_NOT_FOUND);
            }
            EXPECT_EQ(ReadText(other + u"\\Moved\\A.TXT"), "1");

            ASSERT_WIN32_OK(CreateDirectoryW((w + u"\\Sub").c_str(), nullptr));
            ASSERT_TRUE(WriteText(w + u"\\Sub\\a.txt", "2"));
            EXPECT_EQ(ReadText(other + u"\\sub\\a.txt"), "2");
            EXPECT_EQ(ReadText(w + u"\\Moved\\a.txt"), "1");

            ASSERT_WIN32_OK(DeleteFileW((other + u"\\Sub\\a.txt").c_str()));
            ASSERT_WIN32_OK(RemoveDirectoryW((other + u"\\Sub").c_str()));
            EXPECT_WIN32_FAIL(CreateFileW((w + u"\\Sub\\c.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                          nullptr) != INVALID_HANDLE_VALUE,
                              ERROR_PATH_NOT_FOUND);
            ASSERT_WIN32_OK(DeleteFileW((w + u"\\Moved\\a.txt").c_str()));
            ASSERT_WIN32_OK(RemoveDirectoryW((w + u"\\Moved").c_str()));
        }
    }
}

// A folder a walk has learned (asked through an open and an attribute query, in two spellings),
// then changed under its path by this process or another one, or its share cut off: the next
// open and query through the learned spelling get what a walk of the path as it is now gets.
TEST_F(FilesTest, AFolderChangedAfterWalksLearnedItGivesTheAnswerOfTheFolderThereNow) {
    auto* faults = kav::files::FileFaults(Machine());
    ASSERT_NE(faults, nullptr);
    const std::u16string share = u"\\\\store\\profiles$";
    struct Case {
        const char* name;
        std::u16string folder;               // holds f.txt with "mine" until the change
        std::function<void(const std::string& host)> change;  // given the folder's host path
        std::string read;                    // what an open of folder\f.txt reads, or "<error N>"
        DWORD attrError;                     // the attribute query's error, or 0 with the size read
        std::function<void()> undo = [] {};
    };
    ASSERT_TRUE(WriteText(u"C:\\Target\\f.txt", "target"));
    const std::vector<Case> cases = {
        {"replaced by a link of ours to another folder", u"C:\\C1\\Sub",
         [](const std::string&) {
             ASSERT_WIN32_OK(MoveFileW(u"C:\\C1\\Sub", u"C:\\C1\\Old"));
             ASSERT_WIN32_OK(CreateSymbolicLinkW(u"C:\\C1\\Sub", u"C:\\Target", SYMBOLIC_LINK_FLAG_DIRECTORY));
         },
         "target", 0},
        {"renamed away by another process, a new folder put in its place", u"C:\\C2\\Sub",
         [](const std::string& host) {
             std::filesystem::rename(host, host + ".old");
             std::filesystem::create_directory(host);
             std::ofstream(host + "/F.TXT") << "theirs";
         },
         "theirs", 0},
        {"removed by another process", u"C:\\C3\\Sub",
         [](const std::string& host) { std::filesystem::remove_all(host); }, "<error 3>", ERROR_PATH_NOT_FOUND},
        {"replaced by another process with a link another machine made", u"C:\\C4\\Sub",
         [&](const std::string& host) {
             ASSERT_WIN32_OK(CreateSymbolicLinkW(u"C:\\C4\\Made", u"C:\\Target", SYMBOLIC_LINK_FLAG_DIRECTORY));
             std::filesystem::rename(host, host + ".old");
             std::filesystem::rename(HostPath(u"C:\\C4") + "/Made", host);
         },
         "target", 0},
        {"its share cut off", share + u"\\C5\\Sub",
         [&](const std::string&) { ASSERT_EQ(faults->SetUnreachable(share, true), DWORD{ERROR_SUCCESS}); },
         "<error 53>", ERROR_BAD_NETPATH, [&] { faults->SetUnreachable(share, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string file = c.folder + u"\\f.txt";
        std::u16string upper = file;
        for (auto& ch : upper)
            if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 0x20);
        ASSERT_TRUE(WriteText(file, "mine"));
        for (const std::u16string& spelling : {file, upper}) {
            ASSERT_EQ(ReadText(spelling), "mine");
            ASSERT_NE(GetFileAttributesW(spelling.c_str()), INVALID_FILE_ATTRIBUTES);
        }
        c.change(HostPath(c.folder));
        for (const std::u16string& spelling : {file, upper}) {
            EXPECT_EQ(ReadText(spelling), c.read) << Narrow(spelling);
            WIN32_FILE_ATTRIBUTE_DATA data{};
            const DWORD error =
                GetFileAttributesExW(spelling.c_str(), GetFileExInfoStandard, &data) ? DWORD{0} : GetLastError();
            EXPECT_EQ(error, c.attrError) << Narrow(spelling);
            if (!error) {
                EXPECT_EQ(data.nFileSizeLow, c.read.size()) << Narrow(spelling);
            }
        }
        c.undo();
    }
}

// Creates reach their folder through a descriptor kept open; a folder another process moved
// away and replaced by a new one under the same name gets what is created after, not the old one.
// Names it made in the new folder are seen as well.
TEST_F(FilesTest, CreatesGoToTheFolderNowAtThePath) {
    ASSERT_TRUE(WriteText(u"C:\\Work\\first.txt", "1"));
    const std::string host = HostPath(u"C:\\Work");
    std::filesystem::rename(host, host + ".old");
    std::filesystem::create_directory(host);
    std::ofstream(host + "/Theirs.txt") << "t";
    struct {
        const char* name;
        std::function<BOOL()> create;
    } cases[] = {
        {"second.txt", [&] { return WriteText(u"C:\\Work\\second.txt", "2") ? TRUE : FALSE; }},
        {"Sub", [] { return CreateDirectoryW(u"C:\\Work\\Sub", nullptr); }},
        {"Sub/third.txt", [&] { return WriteText(u"C:\\Work\\Sub\\third.txt", "3") ? TRUE : FALSE; }},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.create()) << c.name << ": " << DescribeError(GetLastError());
        EXPECT_TRUE(std::filesystem::exists(host + "/" + c.name)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(host + ".old/" + c.name)) << c.name;
    }
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\Work\\THEIRS.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadText(u"C:\\Work\\first.txt"), "<error 2>");
}

// A folder this process just made is taken as empty without reading it, but a name another
// process puts there is still found, and a create in another case does not make a second file.
TEST_F(FilesTest, NamesAddedToANewFolderByAnotherProcessAreSeen) {
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Fresh", nullptr));
    std::ofstream(HostPath(u"C:\\Fresh") + "/Other.TXT") << "theirs";
    EXPECT_EQ(ReadText(u"C:\\fresh\\other.txt"), "theirs");
    EXPECT_WIN32_FAIL(CreateFileW(u"C:\\Fresh\\OTHER.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) !=
                          INVALID_HANDLE_VALUE,
                      ERROR_FILE_EXISTS);
}

namespace {
DWORD CALLBACK CancelAfterFirstChunk(LARGE_INTEGER total, LARGE_INTEGER done, LARGE_INTEGER, LARGE_INTEGER,
                                     DWORD, DWORD, HANDLE, HANDLE, LPVOID data) {
    ++*static_cast<int*>(data);
    return PROGRESS_CANCEL;
}
}  // namespace

class DriveDTest : public FilesTest {
protected:
    std::string MachineConfigText() override {
        // On another host file system where there is one, so a move between volumes really copies.
        std::error_code ec;
        m_d = std::filesystem::is_directory("/dev/shm", ec)
                  ? std::filesystem::path("/dev/shm") /
                        ("kav-drived-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                         "-" + std::to_string(reinterpret_cast<uintptr_t>(this)))
                  : kav::testing::MakeTempDir("drived");
        std::filesystem::create_directories(m_d, ec);
        return FilesTest::MachineConfigText() + "[drives]\nD=" + m_d.string() + "\n";
    }
    void TearDown() override {
        FilesTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_d, ec);
    }
    std::filesystem::path m_d;
};

TEST_F(DriveDTest, MovesAcrossVolumesOnlyAsCopiesAndCopiesCanBeCancelled) {
    ASSERT_TRUE(WriteText(u"C:\\Tree\\a.txt", "a"));
    ASSERT_TRUE(WriteText(u"C:\\Tree\\Sub\\b.txt", "b"));
    EXPECT_WIN32_FAIL(MoveFileExW(u"C:\\Tree", u"D:\\Tree", 0), ERROR_NOT_SAME_DEVICE);
    ASSERT_WIN32_OK(MoveFileExW(u"C:\\Tree", u"D:\\Tree", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadText(u"D:\\tree\\sub\\B.TXT"), "b");
    EXPECT_EQ(GetFileAttributesW(u"C:\\Tree"), INVALID_FILE_ATTRIBUTES);

    int calls = 0;
    EXPECT_WIN32_FAIL(
        CopyFileExW(u"D:\\Tree\\a.txt", u"C:\\a.txt", CancelAfterFirstChunk, &calls, nullptr, 0),
        ERROR_REQUEST_ABORTED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(GetFileAttributesW(u"C:\\a.txt"), INVALID_FILE_ATTRIBUTES);  // a cancelled copy leaves nothing
    BOOL cancel = TRUE;
    EXPECT_WIN32_FAIL(CopyFileExW(u"D:\\Tree\\a.txt", u"C:\\a.txt", nullptr, nullptr, &cancel, 0),
                      ERROR_REQUEST_ABORTED);
}

// A cancelled copy removes its target while it still holds it: another open of the name in that
// instant meets the copy's share mode, and a file it made would not be the one removed.
TEST_F(FilesTest, ACancelledCopyRemovesItsTargetBeforeAnyoneElseCanOpenIt) {
    ASSERT_TRUE(WriteText(u"C:\\source.txt", "source"));
    DWORD theirs = ERROR_SUCCESS;
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->Before(kav::core::HostOp::Unlink, 1, [&] {
        HANDLE h = CreateFileW(u"C:\\target.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            theirs = GetLastError();
            return;
        }
        DWORD n = 0;
        WriteFile(h, "theirs", 6, &n, nullptr);
        CloseHandle(h);
    });
    Machine().InstallFaults(plan);
    int calls = 0;
    const BOOL copied = CopyFileExW(u"C:\\source.txt", u"C:\\target.txt", CancelAfterFirstChunk, &calls, nullptr, 0);
    const DWORD error = GetLastError();
    Machine().InstallFaults(nullptr);
    EXPECT_FALSE(copied);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_REQUEST_ABORTED));
    EXPECT_EQ(plan->Count(kav::core::HostOp::Unlink), 1u);
    EXPECT_EQ(theirs, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(GetFileAttributesW(u"C:\\target.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadText(u"C:\\source.txt"), "source");
}

TEST_F(FilesTest, DamagedMetadataReadsAsDefaultsAndIsRepaired) {
    ASSERT_TRUE(WriteText(u"C:\\odd.txt", "content"));
    const std::string host = HostPath(u"C:\\odd.txt");
    for (const std::string& junk : {std::string("KAVM"), std::string(48, '\xff'), std::string(70000, 'x')}) {
        kav::files::host::SetXattr(-1, host, "user.kav.meta", junk.data(), junk.size());
        EXPECT_EQ(GetFileAttributesW(u"C:\\odd.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(ReadText(u"C:\\odd.txt"), "content");
    }
    ASSERT_WIN32_OK(SetFileAttributesW(u"C:\\odd.txt", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(u"C:\\odd.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    // A host symlink that is not one of ours names nothing to follow.
    std::filesystem::create_symlink("/etc", HostPath(u"C:\\") + "/hostlink");
    EXPECT_WIN32_FAIL(GetFileAttributesW(u"C:\\hostlink\\passwd") != INVALID_FILE_ATTRIBUTES,
                      ERROR_PATH_NOT_FOUND);
}

// A view of an open file shows what the file holds, and after it is detached keeps showing that
// while the file changes; it needs read access, an empty file has none, and each map is counted
// and can be failed by a fault plan.
TEST_F(FilesTest, FileViewsShowTheFileUntilDetached) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Views", nullptr));
    std::string text(3 * 4096 + 17, 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(WriteText(u"C:\\Views\\data.bin", text));
    ASSERT_TRUE(WriteText(u"C:\\Views\\empty.bin", ""));
    auto open = [](const char16_t* path, DWORD access) {
        return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    struct Case {
        const char16_t* path;
        DWORD access;
        DWORD expected;
    } cases[] = {
        {u"C:\\Views\\data.bin", GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {u"C:\\Views\\empty.bin", GENERIC_READ, ERROR_FILE_INVALID},
    };
    for (const auto& c : cases) {
        HANDLE h = open(c.path, c.access);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        kav::files::FileView view;
        EXPECT_EQ(kav::files::MapFileView(h, view), c.expected) << Narrow(c.path);
        EXPECT_EQ(view.address, nullptr);
        CloseHandle(h);
    }

    auto plan = std::make_shared<kav::core::CFaultPlan>();
    plan->Fail(kav::core::HostOp::Map, 1, ENOMEM);
    Machine().InstallFaults(plan);
    HANDLE h = open(u"C:\\Views\\data.bin", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kav::files::FileView view;
    EXPECT_EQ(kav::files::MapFileView(h, view), ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(kav::files::MapFileView(h, view), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(plan->Count(kav::core::HostOp::Map), 2u);
    ASSERT_EQ(view.size, text.size());
    auto shown = [&] { return std::string(static_cast<const char*>(view.address), view.size); };
    EXPECT_EQ(shown(), text);

    // Not yet detached, the view follows the file; detached, it keeps what it showed.
    const std::string first(4096, 'X');
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, first.data(), static_cast<DWORD>(first.size()), &wrote, nullptr));
    std::string expected = first + text.substr(first.size());
    EXPECT_EQ(shown(), expected);
    ASSERT_EQ(kav::files::DetachFileView(view), ERROR_SUCCESS);
    ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, nullptr, FILE_BEGIN));
    const std::string second(text.size(), 'Y');
    ASSERT_TRUE(WriteFile(h, second.data(), static_cast<DWORD>(second.size()), &wrote, nullptr));
    LARGE_INTEGER cut{};
    cut.QuadPart = 100;
    ASSERT_TRUE(SetFilePointerEx(h, cut, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));  // a view still on the file would now fault past its end
    EXPECT_EQ(shown(), expected);
    kav::files::UnmapFileView(view);
    CloseHandle(h);
}

// Scattered runs land at their offsets in order, each a host write as WriteFile makes it, and the
// last-write time is the machine's once the call returns, stamped once for all of them; a write
// that fails stops the runs after it, what came before stays written and stamped.
TEST_F(FilesTest, WriteFileRunsWritesEachRunAndStampsTheTimeOnce) {
    const std::string text(3 * 4096, '.');
    const std::string a(100, 'a'), b(4096, 'b'), c(7, 'c');
    const kav::files::WriteRun runs[] = {
        {10, a.data(), 100}, {4096, b.data(), 4096}, {3 * 4096 - 7, c.data(), 7}};
    std::string all = text;
    all.replace(10, 100, a).replace(4096, 4096, b).replace(3 * 4096 - 7, 7, c);
    struct Case {
        const char* name;
        DWORD access;
        uint64_t failWrite;  // the host write that fails with EFBIG, 0 for none
        DWORD expected;
        std::string content;
        uint64_t writes, stamps;
    } cases[] = {
        {"all", GENERIC_READ | GENERIC_WRITE, 0, ERROR_SUCCESS, all, 3, 1},
        {"second fails", GENERIC_READ | GENERIC_WRITE, 2, ERROR_DISK_FULL,
         std::string(text).replace(10, 100, a), 2, 1},
        {"read only", GENERIC_READ, 0, ERROR_ACCESS_DENIED, text, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(WriteText(u"C:\\runs.bin", text));
        FILETIME before{};
        HANDLE h = CreateFileW(u"C:\\runs.bin", k.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &before));
        Clock().Advance(60 * kav::core::k100nsPerSecond);
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        if (k.failWrite) plan->Fail(kav::core::HostOp::Write, k.failWrite, EFBIG);
        Machine().InstallFaults(plan);
        EXPECT_EQ(kav::files::WriteFileRuns(h, runs, std::size(runs)), k.expected);
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(plan->Count(kav::core::HostOp::Write), k.writes);
        EXPECT_EQ(plan->Count(kav::core::HostOp::SetTimes), k.stamps);
        FILETIME after{};
        ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &after));
        EXPECT_EQ(FileTimeValue(after), k.stamps ? Clock().Now() : FileTimeValue(before));
        CloseHandle(h);
        EXPECT_EQ(ReadText(u"C:\\runs.bin"), k.content);
    }
}
// Names a walk can only reach literally (a folder ending in a dot or a blank, on a drive and on a
// share): a rename over an existing file, a delete and a folder's removal act on those names, never
// on the names Win32 would normalise them into.
TEST_F(FilesTest, LiteralNamesWithTrailingDotsAreRenamedAndRemovedAsThemselves) {
    ASSERT_TRUE(CreateDirectoryW(u"\\\\store\\profiles$\\lit", nullptr));
    for (const std::u16string root : {u"\\\\?\\C:", u"\\\\?\\UNC\\store\\profiles$\\lit"}) {
        for (const std::u16string folder : {u"\\dir.", u"\\dir "}) {
            const std::u16string dir = root + folder;
            SCOPED_TRACE(Narrow(dir));
            ASSERT_WIN32_OK(CreateDirectoryW(dir.c_str(), nullptr));
            ASSERT_TRUE(WriteText(dir + u"\\x.new", "new"));
            ASSERT_TRUE(WriteText(dir + u"\\x", "old"));
            EXPECT_WIN32_OK(MoveFileExW((dir + u"\\x.new").c_str(), (dir + u"\\x").c_str(), MOVEFILE_REPLACE_EXISTING));
            EXPECT_EQ(ReadText(dir + u"\\x"), "new");
            EXPECT_WIN32_OK(DeleteFileW((dir + u"\\x").c_str()));
            EXPECT_WIN32_OK(RemoveDirectoryW(dir.c_str()));
            EXPECT_EQ(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

// A folder removed through the API is let go by the process, however it came to be held
// (made here, listed, filled): a removed folder left open would be freed by whichever thread
// closed it later, under the feet of its user's deletion of the folders above it.
TEST_F(FilesTest, AFolderRemovedHereIsNotHeldOpenAfterwards) {
    struct Case {
        const char* name;
        std::function<bool(const std::u16string&)> hold;
    };
    const Case cases[] = {
        {"made", [](const std::u16string& f) { return CreateDirectoryW(f.c_str(), nullptr) != FALSE; }},
        {"made and filled",
         [this](const std::u16string& f) {
             return CreateDirectoryW(f.c_str(), nullptr) && WriteText(f + u"\\a.txt", "a") &&
                    WriteText(f + u"\\b.txt", "b") && DeleteFileW((f + u"\\a.txt").c_str()) &&
                    DeleteFileW((f + u"\\b.txt").c_str());
         }},
        {"listed",
         [this](const std::u16string& f) {
             std::filesystem::create_directories(HostPath(f));
             WIN32_FIND_DATAW data;
             HANDLE h = FindFirstFileW((f + u"\\*").c_str(), &data);
             if (h == INVALID_HANDLE_VALUE) return false;
             FindClose(h);
             return true;
         }},
    };
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Gone", nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string folder = u"C:\\Gone\\" + kav::testing::Wide(c.name);
        ASSERT_TRUE(c.hold(folder));
        ASSERT_WIN32_OK(RemoveDirectoryW(folder.c_str()));
        const std::string host = HostPath(folder);
        // Its remover's own close is the host's late closers' (it frees the folder's block); no
        // other descriptor may be left.
        kav::core::SettleUnlinkedCloses();
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            EXPECT_NE(target, host + " (deleted)") << fd.path();
        }
    }
}

namespace {

// Keeps the host's late closers busy, as a device that makes a freed file's close wait would: each
// is a loopback connection whose close lingers while what fills both ends' buffers is unread,
// until Release resets it. Handed to the closers before a test's own closes, they go first.
class CBusyLateClosers {
public:
    explicit CBusyLateClosers(int count) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) ||
            ::listen(listener, count) || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size)) {
            if (listener >= 0) ::close(listener);
            return;
        }
        for (int i = 0; i < count; ++i) {
            const int small = 4096;
            const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&at), sizeof at)) break;
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) break;
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            m_peers.push_back(peer);
            // Filled until nothing more is taken, then a close that waits for the peer.
            ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
            static const char kFill[4096] = {};
            while (::send(sender, kFill, sizeof kFill, MSG_NOSIGNAL) > 0) {
            }
            ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) & ~O_NONBLOCK);
            const linger wait{1, 60};
            ::setsockopt(sender, SOL_SOCKET, SO_LINGER, &wait, sizeof wait);
            kav::core::DefaultHost().CloseUnlinked(sender);
        }
        ::close(listener);
    }
    ~CBusyLateClosers() { Release(); }
    bool Ready(int count) const { return static_cast<int>(m_peers.size()) == count; }
    // Resets each connection (its peer closed at once, its data unread), which ends its sender's
    // close with no wait for the network's timers, then waits for the closers.
    void Release() {
        const linger reset{1, 0};
        for (int peer : m_peers) {
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(peer);
        }
        m_peers.clear();
        kav::core::SettleUnlinkedCloses();
    }

private:
    std::vector<int> m_peers;
};

}  // namespace

// Another machine opening a file or folder by its name the instant this one deletes it meets the
// delete's share bytes only while the delete's open lasts: once the delete has returned, its
// close has let them go, however long the descriptor's own close waits for the freed blocks. The
// opener then finds the name gone, never a sharing violation from an open already closed.
TEST_F(FilesTest, ADeletesShareBytesGoWhenItReturns) {
    auto pc2 = BootMachine("PC2", "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n");
    ASSERT_TRUE(pc2);
    struct Case {
        const char16_t* path;
        bool folder;
    } const cases[] = {{u"\\\\store\\profiles$\\gone.txt", false}, {u"\\\\store\\profiles$\\gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        if (c.folder)
            ASSERT_WIN32_OK(CreateDirectoryW(c.path, nullptr));
        else
            ASSERT_TRUE(WriteText(c.path, "x"));
        // The other machine's delete runs between this open's host open and its share check.
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        BOOL removed = FALSE;
        plan->BeforeUnder(kav::core::HostOp::Lock, c.path, 1, [&] {
            std::thread([&] {
                kav::core::CThreadScope scope(pc2->SystemProcess());
                removed = c.folder ? RemoveDirectoryW(c.path) : DeleteFileW(c.path);
            }).join();
        });
        // More than the host has closers: the delete's own close waits behind theirs.
        CBusyLateClosers busy(8);
        ASSERT_TRUE(busy.Ready(8));
        Machine().InstallFaults(plan);
        HANDLE h = CreateFileW(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               c.folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
        const DWORD rc = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        Machine().InstallFaults(nullptr);
        busy.Release();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_TRUE(removed);
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << DescribeError(rc);
    }
}

// A file's last close after its last name went is the host's late closers' (it frees the file's
// blocks, which a host that discards them waits for): whichever way the name went, the descriptor
// is closed once they settle, and only once: a file opened after the delete, which may take the
// number a close let go, keeps its descriptor.
TEST_F(FilesTest, ADeletedFilesDescriptorIsClosedOnceWhicheverWayItsNameWent) {
    auto openForDelete = [](const std::u16string& f, DWORD flags) {
        return CreateFileW(f.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    };
    struct Case {
        const char* name;
        std::function<bool(const std::u16string&)> remove;
    };
    const Case cases[] = {
        {"DeleteFileW", [](const std::u16string& f) { return DeleteFileW(f.c_str()) != FALSE; }},
        {"delete on close",
         [&](const std::u16string& f) { return CloseHandle(openForDelete(f, FILE_FLAG_DELETE_ON_CLOSE)) != FALSE; }},
        {"disposition",
         [&](const std::u16string& f) {
             HANDLE h = openForDelete(f, 0);
             FILE_DISPOSITION_INFO info{TRUE};
             const BOOL set = SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof(info));
             return CloseHandle(h) && set;
         }},
        {"deleted while another open holds it",
         [&](const std::u16string& f) {
             HANDLE other = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
             const BOOL deleted = DeleteFileW(f.c_str());
             return CloseHandle(other) && deleted;
         }},
    };
    ASSERT_TRUE(WriteText(u"C:\\Late\\kept.txt", "kept"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string file = u"C:\\Late\\" + kav::testing::Wide(c.name) + u".txt";
        ASSERT_TRUE(WriteText(file, std::string(64 * 1024, 'x')));
        const std::string host = HostPath(file);
        ASSERT_TRUE(c.remove(file));
        EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        HANDLE kept = CreateFileW(u"C:\\Late\\kept.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        ASSERT_NE(kept, INVALID_HANDLE_VALUE);
        kav::core::SettleUnlinkedCloses();
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), host + " (deleted)") << fd.path();
        }
        char text[8] = {};
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(kept, text, sizeof(text), &n, nullptr));
        EXPECT_EQ(std::string(text, n), "kept");
        CloseHandle(kept);
    }
}
