// The logoff's copy-back killed: PC1's machine process (the machine tool running bob's logoff) is
// killed at the n-th disk change of bob's store folder, n spread over everything one logoff
// changes there. After each kill every file the session changed is whole in the store (as it
// was before the session or as the session left it, never empty or cut), and the next logon and
// logoff on PC1 end well, leave no leftover of a killed copy anywhere and bring the mirrored
// folder's files to the store. Minutes long: run by `ctest -C Long -L long`, not the default run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

// At least this many kills must land inside a logoff.
constexpr int kKills = 24;

const char* const kFiles[] = {
    // Changes the driver records, written back one by one.
    "Desktop\\note0.txt",
    "Desktop\\note1.txt",
    "Desktop\\note2.txt",
    "Desktop\\Plans\\note3.txt",
    // A mirrored folder, copied whole at every logoff.
    "Documents\\doc0.txt",
    "Documents\\doc1.txt",
    "Documents\\Letters\\doc2.txt",
    "Documents\\doc3.txt",
};

class LogoffKillTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("logoffkill");
        CreateMachine("PC1");
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        InstallService("PC1", false, PolicyList("MirrorFoldersList", "Documents"));
    }

    // The text a session of version v writes into a file: its size changes with every version, so
    // a file cut short or mixed from two versions is neither.
    static std::string Text(int version, const std::string& file) {
        std::string name = file.substr(file.rfind('\\') + 1);
        return "v" + std::to_string(version) + ":" + name + ":" +
               std::string(static_cast<size_t>(200 + 97 * (version % 5)),
                           static_cast<char>('a' + version % 26));
    }
    static std::string OnDisk(int version, const std::string& file) { return Text(version, file) + "\n"; }

    fs::path StoreProfile() const { return m_dir / "store" / "bob" / "KAV_Profile"; }
    fs::path LocalProfile() const { return Drive("PC1") / "Users" / "bob"; }
    static fs::path Below(const fs::path& root, const std::string& file) {
        fs::path p = root;
        for (size_t at = 0; at <= file.size();) {
            size_t next = file.find('\\', at);
            if (next == std::string::npos) next = file.size();
            p /= file.substr(at, next - at);
            at = next + 1;
        }
        return p;
    }

    // Bob's session of version v: logon, every file written (the first session makes their
    // folders), an optional line before the logoff (a kill armed), the logoff.
    Result Session(int version, const std::string& beforeLogoff) {
        std::string script = "boot\nlogon CORP\\bob Secret2\n";
        if (version == 0)
            script +=
                "runas bob mkdir C:\\Users\\bob\\Desktop\\Plans\nrunas bob mkdir "
                "C:\\Users\\bob\\Documents\\Letters\n";
        for (const char* file : kFiles)
            script +=
                "runas bob write C:\\Users\\bob\\" + std::string(file) + " " + Text(version, file) + "\n";
        return Script("PC1", script + beforeLogoff + "logoff bob\n" + m_afterLogoff + "shutdown\n");
    }
    // A logon and a logoff that change nothing, with the service's log of the run.
    Result Recovery() {
        return Script("PC1",
                      "boot\nlogon CORP\\bob Secret2\nlogoff bob\nservice stop qvrProfile\n"
                      "kavservice log --since boot\nshutdown\n");
    }

    // The files of a tree whose names mark the leftover of a copy that did not end.
    static std::vector<std::string> Leftovers(const fs::path& root) {
        std::vector<std::string> found;
        if (!fs::exists(root)) return found;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".kav.new") == 0)
                found.push_back(e.path().string());
        }
        return found;
    }

    std::string m_afterLogoff;
};

TEST_F(LogoffKillTest, StoreFilesStayWholeAndTheNextSessionConverges) {
    const std::string storeFolder = "\\\\store\\profiles$\\bob\\KAV_Profile";
    Result r = Session(0, "");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* file : kFiles) ASSERT_EQ(HostFile(Below(StoreProfile(), file)), OnDisk(0, file)) << file;

    // How many disk changes of the store folder one logoff makes: a kill armed past them all.
    m_afterLogoff = "fault count " + storeFolder + "\n";
    r = Session(1, "fault kill change 4000000000 " + storeFolder + "\n");
    m_afterLogoff.clear();
    ASSERT_EQ(r.status, 0) << r.out;
    // The count is the one line of digits the run prints.
    unsigned long long changes = 0;
    for (size_t start = 0; start < r.out.size();) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            changes = std::stoull(line);
        start = end + 1;
    }
    ASSERT_GT(changes, static_cast<unsigned long long>(kKills)) << r.out;

    // The version of each file the store holds: a change a killed logoff did not write back
    // stays in the local profile and reaches the store with the file's next change.
    std::map<std::string, int> stored;
    for (const char* file : kFiles) {
        ASSERT_EQ(HostFile(Below(StoreProfile(), file)), OnDisk(1, file)) << file;
        stored[file] = 1;
    }
    int kills = 0;
    for (int i = 0; i < kKills + 4; ++i) {
        const int version = i + 2;
        // Spread over the logoff, from its first change of the store to just before its last.
        const unsigned long long nKill =
            1 + static_cast<unsigned long long>(i) * (changes - 2) / (kKills + 3);
        SCOPED_TRACE("session " + std::to_string(version) + ", killed at store change " +
                     std::to_string(nKill) + " of " + std::to_string(changes));
        r = Session(version, "fault kill change " + std::to_string(nKill) + " " + storeFolder + "\n");
        // The shell that runs the tool reports its death by SIGKILL as 128 + 9.
        if (r.status == -1 || r.status == 128 + 9) ++kills;
        auto check = [&](const char* file, const std::string& text) {
            const bool bOld = text == OnDisk(stored[file], file), bNew = text == OnDisk(version, file);
            EXPECT_TRUE(bOld || bNew) << file << " holds " << text.size() << " bytes: '" << text.substr(0, 40)
                                      << "', before the session version " << stored[file];
            if (bNew) stored[file] = version;
        };
        for (const char* file : kFiles) check(file, HostFile(Below(StoreProfile(), file)));

        r = Recovery();
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "Finished logoff processing successfully")) << r.out;
        EXPECT_EQ(Leftovers(m_dir / "store" / "bob"), std::vector<std::string>());
        EXPECT_EQ(Leftovers(LocalProfile()), std::vector<std::string>());
        for (const char* file : kFiles) {
            EXPECT_EQ(HostFile(Below(LocalProfile(), file)), OnDisk(version, file)) << file;
            const std::string text = HostFile(Below(StoreProfile(), file));
            check(file, text);
            // The mirrored folder goes to the store whole at every logoff.
            if (std::string(file).rfind("Documents\\", 0) == 0) {
                EXPECT_EQ(text, OnDisk(version, file)) << file;
            }
        }
        if (HasFailure()) break;
    }
    EXPECT_GE(kills, kKills);
}

}  // namespace
