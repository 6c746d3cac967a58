// Test machines that share one user store: PC1 (booted by the fixture) and, on demand, PC2 see
// the share \\store\profiles$, a folder outside both roots that holds alice's store folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "Common/tests/common_fixture.h"

class SharedStoreTest : public CommonTest {
protected:
    std::string ShareText() const { return "[shares]\n\\\\store\\profiles$=" + m_store.string() + "\n"; }
    std::string MachineConfigText() override {
        m_store = kav::testing::MakeTempDir("store");
        return ShareText();
    }
    void SetUp() override {
        CommonTest::SetUp();
        std::filesystem::create_directories(m_store / "alice" / "KAV_Profile");
    }
    void TearDown() override {
        CommonTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_store, ec);
    }

    std::shared_ptr<kav::core::CMachine> BootPC2() {
        if (!m_pc2) m_pc2 = BootMachine("PC2", ShareText());
        return m_pc2;
    }

    // Runs the body on a thread of the machine and moves that machine's clock while the body
    // sleeps, so lock retries pass without real waiting. Returns what the body returned.
    DWORD On(kav::core::CMachine& machine, std::function<DWORD()> body) {
        std::atomic<bool> done{false};
        DWORD rc = 0;
        std::thread worker([&] {
            kav::core::CThreadScope scope(machine.SystemProcess());
            rc = body();
            done = true;
        });
        while (!done) {
            if (machine.Clock().WaitForTimedWaiters(1, 10)) machine.Clock().AdvanceMs(50);
        }
        worker.join();
        return rc;
    }

    std::filesystem::path m_store;
    std::shared_ptr<kav::core::CMachine> m_pc2;
};
