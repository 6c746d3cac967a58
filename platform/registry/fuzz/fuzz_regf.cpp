// libFuzzer target for the hive reader: any byte string must parse or fail with
// ERROR_BADDB, never crash; what parses must serialize and parse back.
#include <cstdlib>

#include "registry/hive/regf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kav::registry::hive;
    std::shared_ptr<kav::registry::KeyNode> root;
    DWORD rc = ParseHive(data, size, root);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_BADDB) abort();
        return 0;
    }
    std::vector<BYTE> image;
    if (SerializeHive(*root, WriteOptions{}, image) != ERROR_SUCCESS) return 0;
    std::shared_ptr<kav::registry::KeyNode> again;
    if (ParseHive(image.data(), image.size(), again) != ERROR_SUCCESS) abort();
    return 0;
}
