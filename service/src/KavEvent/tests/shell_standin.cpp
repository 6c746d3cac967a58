// A session shell's stand-in for the tests: "shell [BUSY_MS [LIVE_MS]]" is busy for BUSY_MS on
// the machine clock, then looks for input (which makes it idle for input), then lives LIVE_MS
// more and ends with 0.
#include <cstdlib>
#include <string>

#include "kavplatform.h"

namespace {
DWORD Argument(int argc, WCHAR** argv, int index, DWORD fallback) {
    if (argc <= index) return fallback;
    std::u16string text = argv[index];
    return static_cast<DWORD>(std::strtoul(std::string(text.begin(), text.end()).c_str(), nullptr, 10));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) {
    Sleep(Argument(argc, argv, 1, 0));
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    Sleep(Argument(argc, argv, 2, 3600000));
    return 0;
}
