// The application object's entry on a machine thread: what InitInstance answers decides whether
// the loop runs, the loop ends at once without a main window, and ExitInstance gives the code.
#include "afx/afx.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;

namespace {

struct AppCase {
    const char* name;
    BOOL init;        // what InitInstance answers
    int postedCode;   // >= 0: InitInstance posts a quit message with this code first
    int expected;     // the entry's result
    bool ranLoop;     // whether the message loop took a message
};

class CTestApp : public CWinApp {
public:
    explicit CTestApp(const AppCase& c) : m_case(c) {}
    BOOL InitInstance() override {
        m_sSeenCmdLine = m_lpCmdLine ? m_lpCmdLine : u"";
        // The loop, when it runs, takes this before the quit message (the peek makes the queue).
        MSG peek;
        PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE);
        PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
        if (m_case.postedCode >= 0) PostQuitMessage(m_case.postedCode);
        return m_case.init;
    }
    BOOL ProcessMessageFilter(int, LPMSG msg) override {
        m_bLoopRan = m_bLoopRan || msg->message == WM_APP;
        return FALSE;
    }
    const AppCase& m_case;
    std::u16string m_sSeenCmdLine;
    bool m_bLoopRan = false;
};

class WinAppTest : public KavMachineTest, public ::testing::WithParamInterface<AppCase> {};

TEST_P(WinAppTest, EntryRunsInitInstanceThenLoopOrExit) {
    const AppCase& c = GetParam();
    {
        CTestApp app(c);
        ASSERT_EQ(AfxGetApp(), &app);
        EXPECT_EQ(AfxWinMain(0, nullptr), c.expected);
        EXPECT_EQ(app.m_bLoopRan, c.ranLoop);
        MSG left;
        while (PeekMessageW(&left, nullptr, 0, 0, PM_REMOVE)) {
        }
        // What follows the program's name, never the name itself.
        std::u16string line = GetCommandLineW();
        EXPECT_TRUE(line.ends_with(app.m_sSeenCmdLine));
        EXPECT_NE(app.m_sSeenCmdLine.rfind(u" ", 0), 0u);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
    EXPECT_EQ(AfxWinMain(0, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, WinAppTest,
                         ::testing::Values(AppCase{"NoMainWindowEndsWithZero", TRUE, -1, 0, true},
                                           AppCase{"QuitCodeOfTheProgram", TRUE, 7, 7, true},
                                           AppCase{"FailedInitSkipsTheLoop", FALSE, -1, 0, false}),
                         [](const ::testing::TestParamInfo<AppCase>& info) { return std::string(info.param.name); });

TEST_F(KavMachineTest, IconsLoadAndDestroyWithoutWindows) {
    HICON big = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1000), IMAGE_ICON, 32,
                                              32, LR_DEFAULTCOLOR));
    HICON small = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1000), IMAGE_ICON,
                                                16, 16, LR_DEFAULTCOLOR));
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big, small);
    EXPECT_TRUE(DestroyIcon(big));
    EXPECT_TRUE(DestroyIcon(small));
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(1), WM_SETICON, ICON_SMALL, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace
