// WaitForInputIdle on the machine clock: a process becomes idle for input when its program looks
// for input and finds none, or once the machine's idle delay has passed; the caller's limit ends
// the wait first when it is shorter.
#include <thread>

#include "core/kernel.h"
#include "logon/logon.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;

namespace {

constexpr DWORD kIdleDelayMs = 5000;

struct IdleCase {
    const char* name;
    bool programPeeks;  // the program's thread calls PeekMessageW before the caller waits
    DWORD limitMs;      // the caller's limit
    DWORD advanceMs;    // how far the clock moves once the caller waits (0: not at all)
    DWORD expected;
};

class InputIdleTest : public KavMachineTest, public ::testing::WithParamInterface<IdleCase> {
protected:
    std::string MachineConfigText() override {
        return "[processes]\nInputIdleDelayMs=" + std::to_string(kIdleDelayMs) + "\n";
    }
};

TEST_P(InputIdleTest, WaitEndsAsTheProcessOrTheClockSays) {
    const IdleCase& c = GetParam();
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\program.exe";
    auto process = Machine().CreateProcessObject(params);
    if (c.programPeeks) {
        auto thread = kav::core::StartSystemThread(process, [] {
            MSG msg;
            return PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) ? 1u : 0u;
        }, false);
        ASSERT_EQ(kav::core::WaitObjects({thread}, false, INFINITE), WAIT_OBJECT_0);
    }
    HANDLE h = kav::core::InsertHandle(process, PROCESS_QUERY_INFORMATION);
    std::thread advancer;
    if (c.advanceMs)
        advancer = std::thread([&] {
            ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 10000));
            Clock().AdvanceMs(c.advanceMs);
        });
    EXPECT_EQ(WaitForInputIdle(h, c.limitMs), c.expected);
    if (advancer.joinable()) advancer.join();
    CloseHandle(h);
    kav::core::EndProcess(*process, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputIdleTest,
    ::testing::Values(IdleCase{"DelayPasses", false, INFINITE, kIdleDelayMs, 0},
                      IdleCase{"LimitFirst", false, 1000, 1000, WAIT_TIMEOUT},
                      IdleCase{"ProgramWaitsForInput", true, 1000, 0, 0}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

TEST_F(InputIdleTest, EndedBeforeIdleFails) {
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\program.exe";
    auto process = Machine().CreateProcessObject(params);
    HANDLE h = kav::core::InsertHandle(process, PROCESS_QUERY_INFORMATION);
    kav::core::EndProcess(*process, 0);
    EXPECT_EQ(WaitForInputIdle(h, INFINITE), WAIT_FAILED);
    CloseHandle(h);
}

}  // namespace
