// libFuzzer target for the performance-data decoder: any bytes with any object count must decode
// or fail with ERROR_INVALID_DATA, never read outside the buffer. The first byte picks the count.
#include <cstdlib>
#include <vector>

#include "perf/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    DWORD objects = data[0] % 4;
    // A copy of exactly the input's length, so that reads past it are caught.
    std::vector<BYTE> buffer(data + 1, data + size);
    kav::perf::TextTable names{{0, u"zero"}, {2, u"two"}};
    std::u16string text;
    DWORD rc =
        kav::perf::DecodePerfData(buffer.data(), static_cast<DWORD>(buffer.size()), objects, names, text);
    if (rc != ERROR_SUCCESS && rc != ERROR_INVALID_DATA && rc != ERROR_INVALID_PARAMETER) abort();
    return 0;
}
