// Whole-file replacement: INI writes and ReplaceFileW never expose a partial file, keep the
// replaced file's identity, and a crash at any of their disk changes leaves the old or the new.
#include <atomic>
#include <thread>
#include <vector>

#include "core/faultplan.h"
#include "files_test_util.h"
#include "security/security.h"

using namespace kav::files::testing;
using kav::core::CFaultPlan;
using kav::core::HostOp;

namespace {

class ReplaceTest : public FilesTest {
protected:
    void TearDown() override {
        Machine().InstallFaults(nullptr);
        FilesTest::TearDown();
    }
    std::string Sddl(const std::u16string& path) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &sd) != ERROR_SUCCESS)
            return "<none>";
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
        std::string out = text ? Narrow(text) : "<none>";
        LocalFree(text);
        LocalFree(sd);
        return out;
    }
    struct Identity {
        DWORD attributes = 0;
        LONGLONG created = 0;
        ULONGLONG id = 0;
        std::string sddl;
    };
    Identity IdentityOf(const std::u16string& path) {
        Identity i;
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_WIN32_OK(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
        i.attributes = data.dwFileAttributes;
        i.created = FileTimeValue(data.ftCreationTime);
        i.id = FileId(path);
        i.sddl = Sddl(path);
        return i;
    }
    // A file with an identity of its own: attributes, an old creation time and a protected DACL.
    void GiveIdentity(const std::u16string& path) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME created = ToFileTime(125000000000000000LL);
        ASSERT_WIN32_OK(SetFileTime(h, &created, nullptr, nullptr));
        CloseHandle(h);
        ASSERT_EQ(kav::testing::SetProtectedDacl(path, SE_FILE_OBJECT, u"O:BAD:P(A;;FA;;;WD)(A;;FR;;;BU)"),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_WIN32_OK(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    }
};

TEST_F(ReplaceTest, ConcurrentReaderNeverSeesAPartialIni) {
    const std::u16string ini = u"C:\\ProgramData\\race.ini";
    ASSERT_TRUE(WriteText(ini, "[s]\r\ndata=x\r\nend=1\r\n"));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::string firstTorn;
    std::thread reader([&] {
        kav::core::CThreadScope scope(m_process);
        while (!done) {
            std::string text = ReadText(ini);
            ++reads;
            // Every version starts with the section and ends with its last key.
            if (text.rfind("[s]\r\n", 0) != 0 || text.size() < 7 || text.compare(text.size() - 7, 7, "end=1\r\n") != 0)
                if (torn++ == 0) firstTorn = text;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Values of changing length, so a half-written file could not pass for a whole one.
        std::u16string value(static_cast<size_t>(100 + (i * 37) % 3000), static_cast<char16_t>(u'a' + i % 26));
        ASSERT_WIN32_OK(WritePrivateProfileStringW(u"s", u"data", value.c_str(), ini.c_str()));
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads, first: " << firstTorn.substr(0, 80);
}

// Writers of one INI file that overlap each keep their key: every write is a read-modify-write of
// the whole file, which without a lock across writers loses the key of the one that wrote first.
// The file starts missing, so the writers also race to create it.
TEST_F(ReplaceTest, OverlappingIniWritersKeepEveryKey) {
    const std::u16string ini = u"C:\\ProgramData\\shared.ini";
    constexpr int kWriters = 4, kKeys = 40;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\ProgramData", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            kav::core::CThreadScope scope(m_process);
            for (int k = 0; k < kKeys; ++k) {
                const std::u16string key =
                    kav::testing::Wide("w" + std::to_string(w) + "k" + std::to_string(k));
                if (!WritePrivateProfileStringW(u"s", key.c_str(), u"1", ini.c_str())) ++failures;
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    int missing = 0;
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kKeys; ++k) {
            const std::u16string key = kav::testing::Wide("w" + std::to_string(w) + "k" + std::to_string(k));
            if (GetPrivateProfileIntW(u"s", key.c_str(), 0, ini.c_str()) != 1) ++missing;
        }
    EXPECT_EQ(missing, 0) << ReadText(ini);
}

// INI writes rewrite in place as far as anyone can tell; ReplaceFileW keeps the replaced file's
// attributes, creation time and descriptor, as its documentation lists.
TEST_F(ReplaceTest, ReplacedFileKeepsItsIdentity) {
    const std::u16string target = u"C:\\ProgramData\\keep.ini";
    struct {
        const char* name;
        bool viaReplaceFile;
    } cases[] = {{"WritePrivateProfileStringW", false}, {"ReplaceFileW", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(target, "[a]\r\nx=1\r\n"));
        GiveIdentity(target);
        if (HasFatalFailure()) return;
        Identity before = IdentityOf(target);
        ASSERT_EQ(before.attributes & FILE_ATTRIBUTE_HIDDEN, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
        Clock().Advance(10000000);
        if (c.viaReplaceFile) {
            ASSERT_TRUE(WriteText(u"C:\\ProgramData\\keep.new", "[a]\r\nx=2\r\n"));
            ASSERT_WIN32_OK(ReplaceFileW(target.c_str(), u"C:\\ProgramData\\keep.new", nullptr,
                                         REPLACEFILE_WRITE_THROUGH, nullptr, nullptr));
            EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData\\keep.new"), INVALID_FILE_ATTRIBUTES);
        } else {
            ASSERT_WIN32_OK(WritePrivateProfileStringW(u"a", u"x", u"2", target.c_str()));
        }
        EXPECT_EQ(ReadText(target), "[a]\r\nx=2\r\n");
        Identity after = IdentityOf(target);
        EXPECT_EQ(after.attributes, before.attributes);
        EXPECT_EQ(after.created, before.created);
        EXPECT_EQ(after.sddl, before.sddl);
        EXPECT_EQ(after.id, before.id);
        ASSERT_WIN32_OK(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL));
        ASSERT_WIN32_OK(DeleteFileW(target.c_str()));
    }
}

TEST_F(ReplaceTest, ReplaceFileWithABackupKeepsTheOldFileUnderTheBackupName) {
    ASSERT_TRUE(WriteText(u"C:\\ProgramData\\doc.txt", "old"));
    ASSERT_TRUE(WriteText(u"C:\\ProgramData\\doc.tmp", "new"));
    ASSERT_WIN32_OK(ReplaceFileW(u"C:\\ProgramData\\doc.txt", u"C:\\ProgramData\\doc.tmp",
                                 u"C:\\ProgramData\\doc.bak", 0, nullptr, nullptr));
    EXPECT_EQ(ReadText(u"C:\\ProgramData\\doc.txt"), "new");
    EXPECT_EQ(ReadText(u"C:\\ProgramData\\doc.bak"), "old");
    EXPECT_EQ(GetFileAttributesW(u"C:\\ProgramData\\doc.tmp"), INVALID_FILE_ATTRIBUTES);
    EXPECT_WIN32_FAIL(ReplaceFileW(u"C:\\ProgramData\\none.txt", u"C:\\ProgramData\\doc.bak", nullptr, 0,
                                   nullptr, nullptr),
                      ERROR_FILE_NOT_FOUND);
}

// Kills the machine at each disk change of one INI write, for a file that exists and one that
// does not: the file afterwards is whole, old or new, and nothing is renamed unsynced.
TEST_F(ReplaceTest, CrashAtEachStepLeavesTheOldOrTheNewFile) {
    const std::string oldText = "; kept\r\n[s]\r\nk=old\r\n", newText = "; kept\r\n[s]\r\nk=new\r\n";
    for (bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "existing file" : "new file");
        const std::u16string ini = exists ? u"C:\\ProgramData\\step.ini" : u"C:\\ProgramData\\fresh.ini";
        auto reset = [&] {
            DeleteFileW(ini.c_str());
            if (exists) {
                ASSERT_TRUE(WriteText(ini, oldText));
            }
        };
        auto write = [&] { return WritePrivateProfileStringW(u"s", u"k", u"new", ini.c_str()); };
        reset();
        auto counting = std::make_shared<CFaultPlan>();
        Machine().InstallFaults(counting);
        ASSERT_WIN32_OK(write());
        Machine().InstallFaults(nullptr);
        const uint64_t steps = counting->Count(HostOp::AnyMutation);
        EXPECT_GE(steps, 4u);  // create, write, sync, rename at the least
        EXPECT_TRUE(counting->DurabilityViolations().empty());
        for (uint64_t at = 1; at <= steps; ++at) {
            SCOPED_TRACE(testing::Message() << "crash at " << at << " of " << steps);
            reset();
            auto plan = std::make_shared<CFaultPlan>();
            plan->CrashAt(HostOp::AnyMutation, at);
            Machine().InstallFaults(plan);
            BOOL ok = write();
            Machine().InstallFaults(nullptr);
            std::string text = GetFileAttributesW(ini.c_str()) == INVALID_FILE_ATTRIBUTES ? "" : ReadText(ini);
            const std::string before = exists ? oldText : "";
            const std::string written = exists ? newText : "[s]\r\nk=new\r\n";
            EXPECT_TRUE(text == before || text == written) << "got: " << text;
            if (ok) {
                EXPECT_EQ(text, written);
            }
            EXPECT_TRUE(plan->DurabilityViolations().empty());
        }
    }
}

}  // namespace
