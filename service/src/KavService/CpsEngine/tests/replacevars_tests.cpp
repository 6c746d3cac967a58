// Path variables: the forward and reverse rules as tables on one machine with 8.3 names, then
// values carried between two machines that differ in bitness, program and Windows folders,
// profiles directory and the short names their folders were given.
#include <functional>
#include <thread>

#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsReplaceVars.h"
#include "CpsEngine/tests/cps_fixture.h"

namespace {

using kav::testing::Narrow;
using kav::testing::Wide;

CString W(const std::string& text) {
    return CString(Wide(text).c_str());
}

// Asks the file system for the short path instead of spelling it out, because a short name depends
// on the folders made before it. The folder must exist: on failure the call returns 0, the
// expectation reports the path and an empty string comes back.
std::string ShortOf(const char* path) {
    WCHAR buffer[MAX_PATH] = {};
    const DWORD n = GetShortPathNameW(W(path), buffer, MAX_PATH);
    EXPECT_GT(n, 0u) << path;
    return Narrow(CString(buffer, static_cast<int>(n)).GetString());
}

// CreateDirectoryW makes one level at a time and fails on a folder that exists, so parents have to
// come before their children. A failed assertion leaves this helper only; the calling test goes
// on.
void MakeFolders(std::initializer_list<const char*> folders) {
    for (const char* f : folders) ASSERT_TRUE(CreateDirectoryW(W(f), nullptr)) << f;
}

std::string Forward(const std::string& input, BOOL bPrograms, BOOL bWinDir, BOOL bProfiles) {
    CQVRReplaceVars vars;
    // A call that returned 0 without writing its output shows up as "unset". With an empty start
    // value the row for empty input would pass even then.
    CString sOut = TEXT("unset");
    EXPECT_EQ(vars.ReplaceLocalDirToVirtual(W(input), sOut, bPrograms, bWinDir, bProfiles, TRUE, FALSE), 0u);
    return Narrow(sOut.GetString());
}

// The text is returned on an expected error too, so that a test can check what a failed call
// leaves in its output.
std::string Reverse(const std::string& input, DWORD nExpected = 0) {
    CQVRReplaceVars vars;
    CString sOut;
    EXPECT_EQ(vars.ReplaceVirtualDirToLocal(W(input), sOut, TRUE, FALSE), nExpected) << input;
    return Narrow(sOut.GetString());
}

// These marks enclose the long name of a level that was written with its short name. As macros
// they join the literals beside them at compile time, which needs the spaces around them, and no
// other identifier in this file may be called B or E.
#define B "|qvr_kav_shortbegin|"
#define E "|qvr_kav_shortend|"

class ReplaceVarsTest : public CpsTest {
protected:
    std::string MachineConfigText() override { return "[files]\nShortNames=1\n"; }
    void SetUp() override {
        CpsTest::SetUp();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        // Only32 and Both drive the reverse rule for !qvr_programs!, which looks at what exists:
        // Only32 is found under the (x86) folder alone, Both under each of the two.
        MakeFolders({"C:\\Program Files\\Common Files\\Vendor Suite", "C:\\Program Files (x86)\\Only32",
                     "C:\\Program Files (x86)\\Both", "C:\\Program Files\\Both"});
    }
};

struct ForwardCase {
    const char* input;
    BOOL programs, windir, profiles;
    const char* stored;
};

TEST_F(ReplaceVarsTest, ForwardTakesTheFirstWholeFolder) {
    // A folder matches in any case, but only when a separator or the end follows it, so
    // C:\WindowsApps is not C:\Windows. Only the first occurrence of a folder's text counts: if it
    // is part of a longer name, a later whole match stays as it is, and of two Program Files paths
    // the second is kept. Different variables can still be set in one value.
    const ForwardCase cases[] = {
        {"C:\\Program Files (x86)\\App\\a.exe", 1, 0, 0, "!qvr_programs32!\\App\\a.exe"},
        {"C:\\WINDOWS", 0, 1, 0, "!qvr_windir!"},
        {"C:\\WindowsApps\\x", 0, 1, 0, "C:\\WindowsApps\\x"},
        {"C:\\WindowsApps;C:\\Windows", 0, 1, 0, "C:\\WindowsApps;C:\\Windows"},
        {"D:\\Tools;C:\\Program Files\\A;C:\\Program Files\\B", 1, 0, 0, "D:\\Tools;!qvr_programs!\\A;C:\\Program Files\\B"},
        {"C:\\Program Files\\App", 0, 1, 1, "C:\\Program Files\\App"},
        {"c:\\program filesX", 1, 0, 0, "c:\\program filesX"},
        {"C:\\Program Files/App", 1, 0, 0, "!qvr_programs!/App"},
        {"\"c:\\users\\alice\\app.exe\" -x", 0, 0, 1, "\"!qvr_profilesdirectory!\\alice\\app.exe\" -x"},
        {"C:\\Windows\\x;C:\\Users\\a", 1, 1, 1, "!qvr_windir!\\x;!qvr_profilesdirectory!\\a"},
        {"x", 1, 1, 1, "x"},
        {"", 1, 1, 1, ""},
        // A level written with its short name is marked, also below the long folder path.
        {"C:\\Program Files\\Common Files\\Vendor Suite\\a", 1, 0, 0, "!qvr_programs!\\Common Files\\Vendor Suite\\a"},
    };
    for (const ForwardCase& c : cases)
        EXPECT_EQ(Forward(c.input, c.programs, c.windir, c.profiles), c.stored) << c.input;

    // The short path shortens both levels below the program folder as well, so each gets its own
    // marks around its long name, and the variable is the _short one.
    const std::string sShort = ShortOf("C:\\Program Files\\Common Files\\Vendor Suite");
    EXPECT_EQ(Forward(sShort + "\\app.exe", 1, 0, 0), "!qvr_programs_short!\\" B "Common Files" E "\\" B "Vendor Suite" E "\\app.exe");
    // Takes the last level with its leading backslash. Put below long parents it gives a mixed
    // path, where the variable stays the long one and only that level is marked.
    const std::string sShortLevel = sShort.substr(sShort.rfind('\\'));
    EXPECT_EQ(Forward("C:\\Program Files\\Common Files" + sShortLevel + "\\x", 1, 0, 0),
              "!qvr_programs!\\Common Files\\" B "Vendor Suite" E "\\x");
}

TEST_F(ReplaceVarsTest, ReverseResolvesEveryVariable) {
    // Unlike the forward direction, every occurrence is replaced, but the variable's case must
    // match. !qvr_programs! goes to the folder where the path exists, to Program Files when both
    // have it and to the (x86) folder when neither does. A marked name without a folder falls back
    // to the long name.
    const std::pair<const char*, const char*> cases[] = {
        {"!QVR_WINDIR!\\x", "!QVR_WINDIR!\\x"},
        {"!qvr_windir!\\x;!qvr_windir!\\y", "C:\\Windows\\x;C:\\Windows\\y"},
        {"!qvr_programs!\\Only32\\a", "C:\\Program Files (x86)\\Only32\\a"},
        {"!qvr_programs!\\Both\\a", "C:\\Program Files\\Both\\a"},
        {"!qvr_programs!\\Nowhere", "C:\\Program Files (x86)\\Nowhere"},
        {"!qvr_programs32!\\Both", "C:\\Program Files (x86)\\Both"},
        {"!qvr_profilesdirectory!\\alice", "C:\\Users\\alice"},
        {"!qvr_programs!\\" B "Gone Folder" E "\\x", "C:\\Program Files (x86)\\Gone Folder\\x"},
        {"plain text", "plain text"},
    };
    for (const auto& [stored, local] : cases) EXPECT_EQ(Reverse(stored), local) << stored;
}

TEST_F(ReplaceVarsTest, BeginMarkerWithoutEndFails) {
    // The variable is resolved before the marks are looked at, so the failed call still leaves
    // C:\Windows in its output. The log line quotes the value as it was passed in.
    EXPECT_EQ(Reverse("!qvr_windir!\\" B "Long Name\\x", ERROR_INVALID_DATA), "C:\\Windows\\" B "Long Name\\x");
    EXPECT_TRUE(Logged("CQVRReplaceVars::ReplaceVirtualDirToLocal: Start seperator found, but no end seperator. "
                       "Value: !qvr_windir!\\" B "Long Name\\x"));
    // An end marker before the begin marker is no end.
    EXPECT_EQ(Reverse(E B "x", ERROR_INVALID_DATA), E B "x");
}

TEST_F(ReplaceVarsTest, InvalidFolderIdLogged) {
    CString sLong = TEXT("keep"), sShort = TEXT("keep");
    // 0x7777 is 30583, the decimal number in the log line. The long path keeps its preset text on
    // failure.
    EXPECT_EQ(GetCSIDLFolderShortLong(0x7777, &sLong, &sShort, TRUE, FALSE), 1u);
    EXPECT_EQ(Narrow(sLong.GetString()), "keep");
    EXPECT_TRUE(Logged("GetCSIDLFolderShortLong: CSIDL is invalid. csidl: <30583>"));
}

// Two machines of one store: what one exports, the other imports with its own folders.
class TwoMachineVarsTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = kav::testing::MakeTempDir("cpsvars"); }
    void TearDown() override {
        // After a failure the folder stays, with the roots of both machines in it.
        if (!HasFailure()) std::filesystem::remove_all(m_dir);
    }

    // Boots the machine (first boot makes its root), runs the body on it, shuts it down.
    void On(const char* name, const char* config, const char* profiles, const std::function<void()>& body) {
        const std::filesystem::path root = m_dir / name;
        // The configuration counts on the first boot only; a later call for the same name finds
        // the folders made before. The config text has to end its lines and stand before [files],
        // since its keys belong to [machine].
        if (!std::filesystem::exists(root)) {
            std::filesystem::create_directories(root);
            std::ofstream(root / "machine.ini") << "[machine]\nClock=virtual\nComputerName=" << name << "\n"
                                                << config << "[files]\nShortNames=1\n";
        }
        // The join comes before the return, so the body may capture the test's locals by
        // reference. An assertion in here ends the thread's function only: if the boot fails, the
        // body is skipped and the test has to notice that its results are absent.
        std::thread([&] {
            kav::testing::BootedRoot machine;
            ASSERT_EQ(machine.Boot(root), 0u);
            // Released before the body and again before the machine stops, so that neither machine
            // works with settings the other one left.
            KavConfig::ReleaseInstance();
            KavConfig::GetInstance().SetProfilesDirectory(W(profiles));
            body();
            KavConfig::ReleaseInstance();
            machine.Stop();
        }).join();
    }
    void OnA(const std::function<void()>& body) { On("PCA", "Architecture=x64\n", "C:\\Users", body); }
    // All three folders are named differently from those on PCA, so a path carried over unchanged
    // cannot pass for a resolved one.
    void OnB(const std::function<void()>& body) {
        On("PCB", "Architecture=x86\nProgramFilesFolder=C:\\Programme\nWindowsFolder=C:\\WINNT\n", "C:\\Profiles", body);
    }

    std::filesystem::path m_dir;
};

TEST_F(TwoMachineVarsTest, ValuesArriveWithTheOtherMachinesFolders) {
    std::string sShortA, sShortA32, sShortB;
    std::vector<std::string> stored;
    OnA([&] {
        MakeFolders({"C:\\Program Files\\Vendor Tools", "C:\\Program Files\\Vendor Tools\\BIN",
                     "C:\\Program Files (x86)\\Vendor Tools", "C:\\Program Files (x86)\\Old App"});
        sShortA = ShortOf("C:\\Program Files\\Vendor Tools");
        sShortA32 = ShortOf("C:\\Program Files (x86)\\Vendor Tools");
        stored = {
            Forward("C:\\Program Files\\Vendor Tools\\BIN\\app.exe", 1, 1, 1),
            Forward(sShortA + "\\BIN\\app.exe", 1, 1, 1),
            Forward("C:\\Program Files (x86)\\Old App\\x.dll", 1, 1, 1),
            Forward("C:\\Windows\\system32\\a.dll", 1, 1, 1),
            Forward("C:\\Users\\alice\\x.txt", 1, 1, 1),
            Forward("C:\\Program Files\\Vendor Tools\\BIN\\app.exe", 0, 1, 1),  // program folders off
        };
    });
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0], "!qvr_programs!\\Vendor Tools\\BIN\\app.exe");
    // BIN already fits the 8.3 form and is its own short name, so it gets no marks.
    EXPECT_EQ(stored[1], "!qvr_programs_short!\\" B "Vendor Tools" E "\\BIN\\app.exe");
    EXPECT_EQ(stored[2], "!qvr_programs32!\\Old App\\x.dll");
    EXPECT_EQ(stored[3], "!qvr_windir!\\system32\\a.dll");
    EXPECT_EQ(stored[4], "!qvr_profilesdirectory!\\alice\\x.txt");
    EXPECT_EQ(stored[5], "C:\\Program Files\\Vendor Tools\\BIN\\app.exe");

    std::vector<std::string> local;
    std::string storedFromB;
    OnB([&] {
        // A sibling named alike first: here the folder's short name is another than on PCA.
        MakeFolders({"C:\\Programme\\Vendor Tools Extra", "C:\\Programme\\Vendor Tools",
                     "C:\\Programme\\Vendor Tools\\BIN"});
        sShortB = ShortOf("C:\\Programme\\Vendor Tools");
        for (const std::string& s : stored) local.push_back(Reverse(s));
        storedFromB = Forward(ShortOf("C:\\Programme\\Vendor Tools\\BIN") + "\\tool.exe", 1, 1, 1);
    });
    // If both machines had given the folder the same short name, the check of local[1] would prove
    // nothing.
    EXPECT_NE(sShortB.substr(sShortB.rfind('\\')), sShortA.substr(sShortA.rfind('\\')));
    ASSERT_EQ(local.size(), 6u);
    EXPECT_EQ(local[0], "C:\\Programme\\Vendor Tools\\BIN\\app.exe");
    EXPECT_EQ(local[1], sShortB + "\\BIN\\app.exe");
    EXPECT_EQ(local[2], "C:\\Programme\\Old App\\x.dll");
    EXPECT_EQ(local[3], "C:\\WINNT\\system32\\a.dll");
    EXPECT_EQ(local[4], "C:\\Profiles\\alice\\x.txt");
    // Stored without a variable, so it arrives as PCA's literal path.
    EXPECT_EQ(local[5], "C:\\Program Files\\Vendor Tools\\BIN\\app.exe");
    // A 32-bit machine's one program folder is the 32-bit folder of a 64-bit machine.
    EXPECT_EQ(storedFromB, "!qvr_programs32_short!\\" B "Vendor Tools" E "\\BIN\\tool.exe");

    std::string back;
    OnA([&] { back = Reverse(storedFromB); });
    // PCA has Vendor Tools in both program folders; the 32-bit variable decides for the (x86) one,
    // with the short name it has there.
    EXPECT_EQ(back, sShortA32 + "\\BIN\\tool.exe");
}

}  // namespace
