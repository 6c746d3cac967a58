// The application object's registry (one per emulated process: each process has its own copy of a
// program's globals) and the framework's entry, loop and window-less icon calls.
#include "afx/winapp.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

std::mutex g_appsLock;
std::map<DWORD, CWinApp*>& Apps() {  // by process id, under g_appsLock
    static std::map<DWORD, CWinApp*> apps;
    return apps;
}

// Icons name their resource; the value only needs to be non-null and distinct per load.
std::atomic<ULONG_PTR> g_nextIcon{0x1000};

// The command line after the program's name, as the framework hands it to the application.
std::u16string ArgumentsOf(LPCWSTR line) {
    std::u16string s = line ? line : u"";
    size_t i = 0;
    if (!s.empty() && s[0] == u'"') {
        size_t close = s.find(u'"', 1);
        i = close == std::u16string::npos ? s.size() : close + 1;
    } else {
        while (i < s.size() && s[i] != u' ' && s[i] != u'\t') ++i;
    }
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    return s.substr(i);
}

}  // namespace

CWinApp::CWinApp(LPCWSTR pszAppName) : m_pszAppName(pszAppName) {
    std::lock_guard<std::mutex> g(g_appsLock);
    Apps()[GetCurrentProcessId()] = this;
}

CWinApp::~CWinApp() {
    std::lock_guard<std::mutex> g(g_appsLock);
    auto it = Apps().find(GetCurrentProcessId());
    if (it != Apps().end() && it->second == this) Apps().erase(it);
}

int CWinApp::Run() {
    // No main window: the framework's idle pass ends the program with code 0.
    if (!m_pMainWnd) PostQuitMessage(0);
    for (;;) {
        BOOL got = GetMessageW(&m_msgCur, nullptr, 0, 0);
        if (got == -1) return -1;
        if (!got) break;
        if (!ProcessMessageFilter(0, &m_msgCur)) DispatchMessageW(&m_msgCur);
    }
    return ExitInstance();
}

BOOL CWinApp::ProcessMessageFilter(int, LPMSG) {
    return FALSE;
}

CWinApp* AfxGetApp() {
    std::lock_guard<std::mutex> g(g_appsLock);
    auto it = Apps().find(GetCurrentProcessId());
    return it == Apps().end() ? nullptr : it->second;
}

int AfxWinMain(int, WCHAR**) {
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    app->m_hInstance = GetModuleHandleW(nullptr);
    app->m_sCmdLine = ArgumentsOf(GetCommandLineW());
    app->m_lpCmdLine = app->m_sCmdLine.data();
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}

HANDLE WINAPI LoadImageW(HINSTANCE, LPCWSTR, UINT type, int, int, UINT) {
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(g_nextIcon.fetch_add(1));
}

BOOL WINAPI DestroyIcon(HICON icon) {
    if (!icon) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
}
