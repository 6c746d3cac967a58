// Machine shutdown waits for running programs before the areas they use go away.
#include <atomic>
#include <fstream>
#include <thread>

#include "boot/boot.h"
#include "files/files.h"
#include "testing/machinetest.h"

namespace {

TEST(ShutdownTest, WaitsForRunningProgramThreadsBeforeAreasGo) {
    auto dir = kav::testing::MakeTempDir("shutdown");
    std::ofstream(dir / "machine.ini") << "[machine]\nComputerName=PC9\nClock=virtual\n";
    DWORD error = 0;
    auto machine = kav::BootMachine(dir, &error);
    ASSERT_TRUE(machine) << error;
    auto process = machine->CreateProcessObject({});
    auto go = std::make_shared<kav::core::KEvent>(true, false);
    std::atomic<DWORD> attributes{0};
    kav::core::StartSystemThread(process, [&, go]() -> DWORD {
        kav::core::WaitObjects({go}, false, INFINITE);
        // Runs after shutdown has begun: the file system must still be there.
        attributes = GetFileAttributesW(u"C:\\");
        return 0;
    });
    std::thread release([go] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        go->Set();
    });
    kav::ShutdownMachine(machine);
    release.join();
    EXPECT_NE(attributes.load(), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes.load() & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(machine->RunningProgramThreads(), 0u);
    machine.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
