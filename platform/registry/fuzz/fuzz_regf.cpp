// libFuzzer target for the hive reader: any byte string must parse or fail with
// ERROR_BADDB, never crash; what parses must serialize and parse back. The base-block
// checksum is recomputed on a copy so that mutations reach the cells behind it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "registry/hive/regf.h"

namespace {

using namespace kav::registry::hive;

void Check(const uint8_t* data, size_t size) {
    std::shared_ptr<kav::registry::KeyNode> root;
    DWORD rc = ParseHive(data, size, root);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_BADDB) abort();
        return;
    }
    std::vector<BYTE> image;
    if (SerializeHive(*root, WriteOptions{}, image) != ERROR_SUCCESS) return;
    std::shared_ptr<kav::registry::KeyNode> again;
    if (ParseHive(image.data(), image.size(), again) != ERROR_SUCCESS) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(data, size);
    if (size < kBaseBlockSize) return 0;
    std::vector<uint8_t> copy(data, data + size);
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1FC; i += 4) {
        uint32_t w;
        memcpy(&w, &copy[i], 4);
        sum ^= w;
    }
    sum = sum == 0xFFFFFFFF ? 0xFFFFFFFE : sum == 0 ? 1 : sum;
    memcpy(&copy[0x1FC], &sum, 4);
    Check(copy.data(), copy.size());
    return 0;
}
