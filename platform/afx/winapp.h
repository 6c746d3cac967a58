// The class library's application object: one CWinApp per program, whose entry (AfxWinMain, called
// from the program's wmain) runs InitInstance, then the message loop, then ExitInstance, whose
// result is the exit code. The machine has no windows: a program without a main window ends its
// loop at once, as the framework does, and the icon calls succeed without drawing anything.
#pragma once

#include <string>

#include "core/core.h"

DECLARE_KAV_HANDLE(HICON);

#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x00000000
#define WM_SETICON 0x0080
#define ICON_SMALL 0
#define ICON_BIG 1

// A program's icon resource: a distinct non-null HICON (the machine draws nothing).
HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
BOOL WINAPI DestroyIcon(HICON hIcon);
// Without windows every window handle is invalid (1400); a null window posts to the thread.
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

class CWinApp {
public:
    explicit CWinApp(LPCWSTR pszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return TRUE; }
    // The message loop: with no main window it posts the quit message (code 0) and returns
    // ExitInstance once the loop has taken it.
    virtual int Run();
    // The exit code: the code of the quit message that ended the loop.
    virtual int ExitInstance() { return static_cast<int>(m_msgCur.wParam); }
    // Called for each message the loop takes; nonzero: the message is handled.
    virtual BOOL ProcessMessageFilter(int code, LPMSG lpMsg);

    LPCWSTR m_pszAppName = nullptr;
    HINSTANCE m_hInstance = nullptr;
    // The command line after the program's name, leading blanks removed.
    LPWSTR m_lpCmdLine = nullptr;
    HWND m_pMainWnd = nullptr;  // the machine has no windows: always null
    MSG m_msgCur{};

private:
    std::u16string m_sCmdLine;
    friend int AfxWinMain(int argc, WCHAR** argv);
};

// The calling process's application object, or null.
CWinApp* AfxGetApp();
// The program entry: InitInstance; when it fails, ExitInstance; else Run. Its result is the
// process's exit code. A program's wmain returns it.
int AfxWinMain(int argc, WCHAR** argv);
