// Scripted scenarios through the machine tool: the main job from boot to shutdown runs from a
// script file, leaves the user's file and the events behind, and the next boot starts the
// automatic service again; standard input works as a script too.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "testing/machinetest.h"
#include "testing/toolrun.h"

namespace {

using Result = kav::testing::ToolResult;

class ScenarioTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = kav::testing::MakeTempDir("scenario"); }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(m_dir);
    }

    Result Tool(const std::string& args, const std::string& input = "") {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, Root(), args, input);
    }

    // The checked-in script with the host images of the test programs filled in.
    std::filesystem::path Script(const std::string& name) {
        std::ifstream in(std::filesystem::path(KAV_SCENARIO_DIR) / name);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        for (auto [key, value] : {std::pair<std::string, std::string>{"@TESTSVC@", KAV_TESTSVC_PATH},
                                  {"@EVENTPROG@", KAV_EVENTPROG_PATH}})
            for (size_t pos; (pos = text.find(key)) != std::string::npos;)
                text.replace(pos, key.size(), value);
        auto out = m_dir / name;
        std::ofstream(out) << text;
        return out;
    }

    std::filesystem::path Root() const { return m_dir / "pc"; }
    std::filesystem::path m_dir;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ScenarioTest, BootLogonWriteAsUserLogoffShutdown) {
    ASSERT_EQ(Tool("create --name PC1 --virtual-clock").status, 0);
    Result r = Tool("script '" + Script("logon_scenario.kav").string() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "user alice logged on in session 1 (console)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "1   Console     Active        PC1\\alice")) << r.out;
    EXPECT_TRUE(Contains(r.out, "written as alice")) << r.out;
    EXPECT_TRUE(Contains(r.out, "session 1 logged off")) << r.out;
    // The service heard of the logon (session change 5 for session 1) and the program's event
    // carries the user's identity.
    EXPECT_TRUE(Contains(r.out, "Information KavTestSvc 14: \"5 1\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Information KavScenario 100: \"hello from alice\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "explorer.exe            PC1\\alice")) << r.out;
    EXPECT_TRUE(Contains(r.out, "machine shut down")) << r.out;

    std::ifstream note(Root() / "drives" / "C" / "Users" / "alice" / "Documents" / "note.txt");
    std::string line;
    std::getline(note, line);
    EXPECT_EQ(line, "written as alice");

    // The next boot starts the automatic service; the earlier events are still in the log.
    r = Tool("services");
    EXPECT_TRUE(Contains(r.out, "KavTestSvc              RUNNING         auto")) << r.out;
    r = Tool("script -", "events KavScenario\nsessions\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "KavScenario 100")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Console")) << r.out;
}

TEST_F(ScenarioTest, ServiceAccountPasswordOutlivesTheMachineRun) {
    ASSERT_EQ(Tool("create --virtual-clock").status, 0);
    std::string setup = "user add svcuser Pa55word\nprogram add C:\\Kav\\testsvc.exe " +
                        std::string(KAV_TESTSVC_PATH) +
                        "\nservice install KavTestSvc C:\\Kav\\testsvc.exe --account .\\svcuser "
                        "--password Pa55word\n";
    Result r = Tool("script -", setup);
    ASSERT_EQ(r.status, 0) << r.out;
    // A later run of the machine logs the service on from the sealed secret.
    r = Tool("script -", "service start KavTestSvc\nevents KavTestSvc\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "KavTestSvc 2: \"S-1-5-21-")) << r.out;
    // The password is nowhere in the machine's files in clear.
    const std::u16string wide = u"Pa55word";
    const std::string needle(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    for (auto& e : std::filesystem::recursive_directory_iterator(Root())) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(needle), std::string::npos) << e.path();
        EXPECT_EQ(bytes.find("Pa55word"), std::string::npos) << e.path();
    }
}

TEST_F(ScenarioTest, FailingCommandStopsTheScriptWithItsCode) {
    ASSERT_EQ(Tool("create --virtual-clock").status, 0);
    Result r = Tool("script -", "logon nobody wrong\nsessions\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "logon nobody: error 1326")) << r.out;
    EXPECT_FALSE(Contains(r.out, "STATION")) << r.out;
}

}  // namespace
