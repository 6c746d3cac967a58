// Test data: a small legacy cache index ("Index.dat") in the browser's layout: the header, one
// hash table (or a chain of them) and one record per entry, each record one or more 128-byte
// blocks holding its URL and its cached file's name. Tests damage the bytes afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cookie_index_testing {

struct IndexEntry {
    std::string url;   // "Cookie:alice@example.test/" for a cookie
    std::string file;  // the cached file's name
    std::string signature = "URL ";
    uint8_t hashByte = 0x10;  // 1 or 3: a free entry
};

struct IndexLayout {
    uint32_t tableAt = 0x100;    // the first hash table
    uint32_t tablesInChain = 1;  // entries are spread over this many tables
    uint32_t firstRecordAt = 0;  // records follow one another from here (0: after the tables)
};

// Where each part landed, for tests that damage them.
struct IndexPlaces {
    std::vector<uint32_t> tables;
    std::vector<uint32_t> records;
};

inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutText(std::vector<uint8_t>& b, size_t at, const std::string& text) {
    if (b.size() < at + text.size() + 1) b.resize(at + text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) b[at + i] = static_cast<uint8_t>(text[i]);
    b[at + text.size()] = 0;
}

constexpr uint32_t kIndexBlock = 128;
constexpr uint32_t kUrlAt = 0x44;  // inside the record, after its fixed fields

inline std::vector<uint8_t> WriteCookieIndex(const std::vector<IndexEntry>& entries,
                                             const IndexLayout& layout = {}, IndexPlaces* pPlaces = nullptr) {
    // Tables of two blocks (30 entries each) one after the other from tableAt, chained in order;
    // the records follow them.
    const uint32_t perTable = (2 * kIndexBlock - 16) / 8;
    const uint32_t tables = std::max<uint32_t>(
        layout.tablesInChain, static_cast<uint32_t>((entries.size() + perTable - 1) / perTable));
    uint32_t at = std::max<uint32_t>(layout.firstRecordAt, layout.tableAt + tables * 2 * kIndexBlock);
    std::vector<uint8_t> b(at, 0);
    PutText(b, 0, "Client UrlCache MMF Ver 5.2");
    Put32(b, 32, layout.tableAt);
    IndexPlaces places;
    for (const IndexEntry& e : entries) {
        const uint32_t nameAt = kUrlAt + static_cast<uint32_t>(e.url.size()) + 1;
        const uint32_t bytes = nameAt + static_cast<uint32_t>(e.file.size()) + 1;
        const uint32_t blocks = (bytes + kIndexBlock - 1) / kIndexBlock;
        b.resize(at + blocks * kIndexBlock, 0);
        for (size_t i = 0; i < 4 && i < e.signature.size(); ++i)
            b[at + i] = static_cast<uint8_t>(e.signature[i]);
        Put32(b, at + 4, blocks);
        Put32(b, at + 52, kUrlAt);
        Put32(b, at + 60, nameAt);
        PutText(b, at + kUrlAt, e.url);
        PutText(b, at + nameAt, e.file);
        places.records.push_back(at);
        at += blocks * kIndexBlock;
    }
    for (uint32_t t = 0; t < tables; ++t) {
        const uint32_t tableAt = layout.tableAt + t * 2 * kIndexBlock;
        places.tables.push_back(tableAt);
        Put32(b, tableAt, 0x48534148);  // "HASH"
        Put32(b, tableAt + 4, 2);
        Put32(b, tableAt + 8, t + 1 < tables ? tableAt + 2 * kIndexBlock : 0);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t table = places.tables[i % tables];
        const uint32_t slot = table + 16 + static_cast<uint32_t>(i / tables) * 8;
        Put32(b, slot, entries[i].hashByte);
        Put32(b, slot + 4, places.records[i]);
    }
    if (pPlaces) *pPlaces = places;
    return b;
}

inline IndexEntry Cookie(const std::string& file) {
    return IndexEntry{"Cookie:alice@example.test/", file};
}

}  // namespace cookie_index_testing
