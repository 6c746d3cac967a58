// libFuzzer target for the hive reader and the log replay: any byte string must parse or fail
// with ERROR_BADDB, never crash; what parses must serialize and parse back. The base-block
// checksum is recomputed on a copy so that mutations reach the cells behind it, and the input
// is also replayed as the log of a dirty hive, with the first entry's hashes made to match so
// that mutations reach the pages it applies.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/mapping.h"
#include "registry/hive/hivelog.h"
#include "registry/hive/regf.h"

// The reader only ever holds hives read into memory here; views of files never occur, so the
// files area is not linked in.
namespace kav::files {
DWORD WriteEnableFileView(const FileView&) {
    abort();
}
DWORD DetachFileView(const FileView&) {
    abort();
}
void UnmapFileView(const FileView&) {
    abort();
}
}  // namespace kav::files

namespace {

using namespace kav::registry::hive;

// Each value of `got`, a key still in its image, read in place as RegEnumValueW copies it out,
// is the value decoding gives.
void CheckValuesInPlace(const kav::registry::KeyNode& want, const kav::registry::KeyNode& got) {
    const auto& values = want.Values();
    if (got.ValueCount() != values.size()) abort();
    std::u16string name;
    kav::registry::KeyValue scratch;
    for (size_t i = 0; i < values.size(); ++i) {
        ValueInPlace in;
        if (!got.PeekValueInPlace(i, in)) {
            const kav::registry::KeyValue* v = got.PeekValue(i, scratch);
            if (!v || !(*v == values[i])) abort();
            continue;
        }
        name.assign(in.nameChars, u'\0');
        in.CopyName(name.data());
        if (name != values[i].name || in.type != values[i].type || in.dataSize != values[i].data.size() ||
            (in.dataSize && memcmp(in.data, values[i].data.data(), in.dataSize) != 0))
            abort();
    }
}

// Every key of the decoded tree (the first few hundred) is found by name in a
// tree loaded from the same bytes without decoding, as the same key, its values read in place
// as decoded.
void CheckLookUps(HiveBytes bytes, const kav::registry::KeyNode& decoded) {
    std::shared_ptr<kav::registry::KeyNode> lazy;
    if (LoadHiveImage(std::move(bytes), lazy) != ERROR_SUCCESS) abort();
    size_t budget = 256;
    auto visit = [&](const kav::registry::KeyNode& want, const kav::registry::KeyNode& got,
                     auto& self) -> void {
        for (const auto& [folded, child] : want.Subkeys()) {
            if (budget == 0) return;
            --budget;
            const kav::registry::KeyNode* found = got.FindSubkey(child->name);
            if (!found || found->name != child->name || found->lastWrite != child->lastWrite) abort();
            CheckValuesInPlace(*child, *found);
            self(*child, *found, self);
        }
    };
    visit(decoded, *lazy, visit);
}

void Check(const uint8_t* data, size_t size) {
    std::shared_ptr<kav::registry::KeyNode> root;
    DWORD rc = ParseHive(data, size, root);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_BADDB) abort();
        return;
    }
    CheckLookUps(HiveBytes::Copy(data, size), *root);
    std::vector<BYTE> image;
    if (SerializeHive(*root, WriteOptions{}, image) != ERROR_SUCCESS) return;
    std::shared_ptr<kav::registry::KeyNode> again;
    if (ParseHive(image.data(), image.size(), again) != ERROR_SUCCESS) abort();
}

void Put32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, 4);
}

void FixChecksum(std::vector<uint8_t>& block) {
    Put32(&block[0x1FC], BaseBlockChecksum(block.data()));
}

// A small clean hive whose base block claims an unfinished write.
std::vector<BYTE> DirtyPrimary() {
    kav::registry::KeyNode root;
    root.name = u"R";
    root.Values().push_back({u"v", 3, std::vector<BYTE>(100, 7)});
    std::vector<BYTE> image;
    SerializeHive(root, WriteOptions{}, image);
    Put32(&image[4], 2);
    FixChecksum(image);
    return image;
}

void Replay(const std::vector<uint8_t>& log) {
    static const std::vector<BYTE> primary = DirtyPrimary();
    std::vector<BYTE> image = primary;
    DWORD rc = ReplayLogs(image, log, {});
    // The same replay pointing at the pages it changes, where they lie in the log.
    HiveBytes bytes = HiveBytes::Copy(primary.data(), primary.size());
    auto overlay = std::make_shared<HiveOverlay>();
    overlay->base = std::make_unique<BYTE[]>(kHivePage);
    std::vector<BYTE> grown;
    ReplayResult result;
    DWORD pointed = ReplayLogs(
        bytes.data.get(), bytes.size, {log.data(), log.size()}, {},
        [&](size_t room, const std::vector<DirtyRun>&) {
            grown.assign(primary.begin(), primary.end());
            grown.resize(room, 0);
            return grown.data();
        },
        result, &overlay->pages, overlay->base.get());
    if (pointed != rc) abort();
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_BADDB) abort();
        return;
    }
    if (image.size() > primary.size() + log.size()) abort();  // replay grows only by logged pages
    if (result.size != image.size()) abort();
    Check(image.data(), image.size());
    if (overlay->pages.empty()) return;
    // What the overlay shows is the image written, cell for cell.
    bytes.SetOverlay(std::move(overlay), result.size);
    std::shared_ptr<kav::registry::KeyNode> root;
    if (ParseHive(image.data(), image.size(), root) == ERROR_SUCCESS) {
        CheckLookUps(std::move(bytes), *root);
    } else {
        std::shared_ptr<kav::registry::KeyNode> lazy;
        if (LoadHiveImage(std::move(bytes), lazy) == ERROR_SUCCESS) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(data, size);
    if (size < kBaseBlockSize) return 0;
    std::vector<uint8_t> copy(data, data + size);
    FixChecksum(copy);
    Check(copy.data(), copy.size());

    // As a log: base block, then an entry at 512 whose hashes are made right.
    Put32(&copy[0x1C], 6);
    Put32(&copy[4], 1);
    Put32(&copy[8], 1);
    FixChecksum(copy);
    if (memcmp(&copy[512], "HvLE", 4) == 0) {
        uint32_t entry;
        memcpy(&entry, &copy[516], 4);
        if (entry >= 40 && entry <= size - 512) {
            ULONGLONG h1 = Marvin64(&copy[552], entry - 40, kLogHashSeed);
            memcpy(&copy[536], &h1, 8);
            ULONGLONG h2 = Marvin64(&copy[512], 32, kLogHashSeed);
            memcpy(&copy[544], &h2, 8);
        }
    }
    Replay(copy);
    return 0;
}
