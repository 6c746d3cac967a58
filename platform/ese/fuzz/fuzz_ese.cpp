// libFuzzer target for the database reader: any byte string must open and read, or fail with an
// engine error, never crash or allocate past the value limit. The header's and the pages'
// checksums are recomputed on a copy, so that mutations reach the catalog, the tags and the
// records behind them; the input is also read as it came.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ese/internal.h"

namespace {

using namespace kav::ese;

ULONG Get32(const std::vector<BYTE>& b, size_t at) {
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}
void Put32(std::vector<BYTE>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = BYTE(v >> (8 * i));
}

// Both header copies and every page of the original format get a checksum that matches.
void FixChecksums(std::vector<BYTE>& file) {
    if (file.size() < 8) return;
    ULONG pageSize = file.size() >= 240 ? Get32(file, 236) : 0;
    if (pageSize != 4096 && pageSize != 8192) pageSize = 4096;
    for (size_t base : {size_t(0), size_t(pageSize)}) {
        if (base + pageSize > file.size()) break;
        ULONG sum = kHeaderSignature;
        for (size_t i = 4; i < 4096; i += 4) sum ^= Get32(file, base + i);
        Put32(file, base, sum);
    }
    for (size_t base = 2 * size_t(pageSize); base + pageSize <= file.size(); base += pageSize) {
        if (Get32(file, base + 36) & 0x2000) continue;
        ULONG sum = kHeaderSignature;
        for (size_t i = 4; i < pageSize; i += 4) sum ^= Get32(file, base + i);
        Put32(file, base, sum);
    }
}

// Opens and walks every table, record and column, as far as the reader lets it.
void ReadAll(std::vector<BYTE> bytes) {
    std::unique_ptr<CDatabaseReader> db;
    if (CDatabaseReader::Open(MemoryPageSource(std::move(bytes)), db) != JET_errSuccess) return;
    const int tables = std::min(db->TableCount(), 64);
    for (int t = 0; t < tables; ++t) {
        std::u16string name;
        if (db->TableName(t, name) != JET_errSuccess) continue;
        std::unique_ptr<CTableReader> table;
        if (db->OpenTable(name, table) != JET_errSuccess) continue;
        const int records = std::min(table->RecordCount(), 256);
        for (int r = 0; r < records; ++r) {
            for (const ColumnInfo& column : table->Columns()) {
                std::vector<BYTE> value;
                if (table->ReadValue(r, column.id, value) != JET_errSuccess) break;
                if (value.size() > kMaxValueBytes) abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<BYTE> bytes(data, data + size);
    ReadAll(bytes);
    FixChecksums(bytes);
    ReadAll(std::move(bytes));
    return 0;
}
