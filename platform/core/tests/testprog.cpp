// A project-style plug-in and program for the module tests: exports by name and (through
// its descriptor) by ordinal, keeps a global to show per-process copies, and has wmain.
#include "core/core.h"

static LONG g_counter = 0;
static LONG g_attached = 0;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) ++g_attached;
    return TRUE;
}

extern "C" LONG TestBump() { return ++g_counter; }
extern "C" LONG TestAttached() { return g_attached; }

extern "C" int wmain(int argc, WCHAR** argv) {
    // Exit code: argument count * 100 + length of the last argument.
    int last = 0;
    while (argv[argc - 1][last]) ++last;
    return argc * 100 + last;
}
