// Machine shutdown waits for running programs before the areas they use go away.
#include <atomic>
#include <fstream>
#include <thread>

#include "boot/boot.h"
#include "files/files.h"
#include "registry/registry.h"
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

// A variable set under the machine's Session Manager\Environment key is in the environment of
// the processes the next boot starts, beside the built-in ones; a value of another type is not.
TEST(BootEnvironmentTest, MachineVariablesReachProcessesAfterTheNextBoot) {
    auto dir = kav::testing::MakeTempDir("bootenv");
    std::ofstream(dir / "machine.ini") << "[machine]\nComputerName=PC9\nClock=virtual\n";
    const char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
    auto variable = [](const char16_t* name) {
        WCHAR value[64] = {};
        DWORD n = GetEnvironmentVariableW(name, value, 64);
        return n ? std::u16string(value, n) : std::u16string(u"<none>");
    };
    {
        kav::testing::BootedRoot booted;
        ASSERT_EQ(booted.Boot(dir), 0u);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char16_t text[] = u"42";
        RegSetValueExW(key, u"KAV_PROBE", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
        const DWORD number = 7;
        RegSetValueExW(key, u"KAV_NUMBER", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        RegCloseKey(key);
        EXPECT_EQ(variable(u"KAV_PROBE"), u"<none>");
    }
    kav::testing::BootedRoot booted;
    ASSERT_EQ(booted.Boot(dir), 0u);
    EXPECT_EQ(variable(u"KAV_PROBE"), u"42");
    EXPECT_EQ(variable(u"KAV_NUMBER"), u"<none>");
    EXPECT_EQ(variable(u"SystemRoot"), u"C:\\Windows");
    booted.Stop();
    std::filesystem::remove_all(dir);
}

// A virtual clock goes on from where the root's last run left it, a second later, so nothing
// that run stamped (log lines, events, file times) reads as this run's; a damaged record is
// reported and the clock starts as configured.
TEST(VirtualClockTest, NextBootStartsAfterTheLastRunsTime) {
    auto dir = kav::testing::MakeTempDir("clockresume");
    std::ofstream(dir / "machine.ini") << "[machine]\nComputerName=PC9\nClock=virtual\n";
    LONGLONG stopped = 0, configured = 0;
    {
        kav::testing::BootedRoot booted;
        ASSERT_EQ(booted.Boot(dir), 0u);
        configured = booted.machine->Clock().Now();
        booted.machine->Clock().AdvanceMs(90 * 1000);
        stopped = booted.machine->Clock().Now();
    }
    for (int run = 0; run < 2; ++run) {
        kav::testing::BootedRoot booted;
        ASSERT_EQ(booted.Boot(dir), 0u);
        EXPECT_EQ(booted.machine->Clock().Now(), stopped + kav::core::k100nsPerSecond) << "run " << run;
        stopped = booted.machine->Clock().Now();
    }
    std::ofstream(kav::core::VirtualClockFile(dir)) << "soon\n";
    kav::testing::BootedRoot booted;
    ASSERT_EQ(booted.Boot(dir), 0u);
    EXPECT_EQ(booted.machine->Clock().Now(), configured);
    booted.Stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
