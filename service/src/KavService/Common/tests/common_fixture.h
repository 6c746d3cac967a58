// Test machine for the common services: a fresh machine root per test and a fresh settings
// object bound to it, with the log written at once unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kavplatform.h"
#include "core/faultplan.h"
#include "core/kernel.h"
#include "testing/machinetest.h"
#include "Common/Log.h"
#include "Common/ServiceThreads.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"

class CommonTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        KavConfig::ReleaseInstance();
        SetLogFlushImmediately(TRUE);
        g_pTlsUserData = nullptr;
        g_bReadingConfiguration = 0;
    }
    // Runs the body on a machine thread and moves the virtual clock whenever that thread sleeps,
    // so retry pauses pass without real waiting.
    void RunAdvancingClock(std::function<void()> body) {
        std::atomic<bool> done{false};
        auto thread = kav::core::StartSystemThread(m_process, [&] {
            body();
            done = true;
            return DWORD{0};
        });
        while (!done) {
            if (Clock().WaitForTimedWaiters(1, 10)) Clock().AdvanceMs(50);
        }
        kav::core::WaitObjects({thread}, false, INFINITE);
    }
    // Runs `run` once counting its host calls (the counts returned), then once for each disk change
    // it made with the process killed there (that change and every later one fail, as when the
    // process ends at it): `reset` before and `check` after each killed run.
    std::shared_ptr<kav::core::CFaultPlan> KillAtEachChange(const std::function<void()>& run,
                                                            const std::function<void()>& reset,
                                                            const std::function<void()>& check) {
        auto counter = std::make_shared<kav::core::CFaultPlan>();
        m_machine->InstallFaults(counter);
        run();
        m_machine->InstallFaults(nullptr);
        const uint64_t nChanges = counter->Count(kav::core::HostOp::AnyMutation);
        for (uint64_t nKill = 1; nKill <= nChanges; ++nKill) {
            SCOPED_TRACE("killed at change " + std::to_string(nKill));
            reset();
            auto plan = std::make_shared<kav::core::CFaultPlan>();
            plan->CrashAt(kav::core::HostOp::AnyMutation, nKill);
            m_machine->InstallFaults(plan);
            run();
            m_machine->InstallFaults(nullptr);
            check();
        }
        return counter;
    }
    void TearDown() override {
        g_pTlsUserData = nullptr;
        KavConfig::ReleaseInstance();
        CloseEndedServiceThreads();
        KavMachineTest::TearDown();
    }

public:
    // Threads a test's code handed to the service's thread table (the service's own passes close
    // them) go before the machine does: a handle left open keeps its process alive.
    static void CloseEndedServiceThreads() {
        CSingleLock lock(&g_csServiceThreads, TRUE);
        for (INT_PTR i = g_aServiceThreads.GetSize() - 1; i >= 0; --i) {
            if (WaitForSingleObject(g_aServiceThreads[i], 0) != WAIT_OBJECT_0) continue;
            CloseHandle(g_aServiceThreads[i]);
            g_aServiceThreads.RemoveAt(i);
        }
    }
};

// Whole contents of a file read through the platform; empty when it cannot be opened.
inline std::vector<BYTE> ReadWholeFile(const CString& sPath) {
    std::vector<BYTE> bytes;
    HANDLE h = CreateFileW(sPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    BYTE buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    CloseHandle(h);
    return bytes;
}

// The UTF-16 text of a log file after its byte-order mark, split into lines.
inline std::vector<std::u16string> ReadLogLines(const CString& sPath, bool* pHasBom = nullptr) {
    std::vector<BYTE> bytes = ReadWholeFile(sPath);
    bool bom = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (pHasBom) *pHasBom = bom;
    std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + (bom ? 2 : 0)),
                        (bytes.size() - (bom ? 2 : 0)) / 2);
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find(u"\r\n", start)) != std::u16string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    return lines;
}

// Lines of the service log that contain the text, after the queue is flushed.
inline int LogLinesWith(const char16_t* pszText) {
    FlushLogQueue();
    int n = 0;
    for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
        if (line.find(pszText) != std::u16string::npos) ++n;
    return n;
}

inline void WriteTestFile(const CString& sPath, const char* pszText) {
    HANDLE h = CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, pszText, static_cast<DWORD>(__builtin_strlen(pszText)), &n, nullptr);
    CloseHandle(h);
}
