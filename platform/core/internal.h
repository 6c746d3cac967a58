// Core-private declarations shared by the core's own sources.
#pragma once

#include <string>

#include "core/kernel.h"
#include "core/clock.h"

namespace kav::core {

// One blocked thread's registration on the objects it waits for.
struct WaitBlock {
    std::condition_variable* cv = nullptr;
    std::vector<KWaitable*> objects;
    int satisfied = -1;  // set by PulseEvent: the index handed the signal directly
};

// Thrown by ExitThread/ExitProcess to unwind an emulated thread to its entry trampoline.
struct ThreadExitUnwind {
    DWORD code;
};

std::u16string Utf8To16(const std::string& s);
std::string Utf16To8(const std::u16string& s);
size_t WideLength(const WCHAR* s);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);

// Copies s into a caller buffer of `size` characters following the common Win32 rule:
// fits -> characters copied without terminator; too small -> size needed with terminator
// and ERROR_INSUFFICIENT_BUFFER / ERROR_MORE_DATA as the caller chooses.
DWORD CopyOut(const std::u16string& s, WCHAR* buffer, DWORD size, bool* fits);

// Real wall-clock time as FILETIME.
LONGLONG RealFileTime();

// Runs a thread body with the exit-unwind convention; marks the thread exited.
void RunThreadBody(const std::shared_ptr<KThread>& thread, const std::function<DWORD()>& body);

}  // namespace kav::core
