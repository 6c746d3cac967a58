// Test data: a small writer of the engine's documented database file format (the header and
// its shadow, the catalog, one page per small table, no long values), for cache-shaped
// databases with chosen containers and file names, dirty ones and damaged ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ese/ese.h"

namespace kav::ese::testing {

struct WriterColumn {
    std::string name;
    JET_COLUMNID id = 0;  // 1-127 fixed, 128-255 variable, 256 and up tagged
    JET_COLTYP type = 0;
    USHORT codepage = 0;  // 1200 for UTF-16 text
};

using WriterValue = std::optional<std::vector<BYTE>>;  // nullopt: null

struct WriterTable {
    std::string name;
    std::vector<WriterColumn> columns;            // ascending ids
    std::vector<std::vector<WriterValue>> rows;   // one value per column
};

struct WriterOptions {
    ULONG pageSize = 4096;
    ULONG state = JET_dbstateCleanShutdown;
};

// The whole file. Each table fits one page (the writer stops with an exception otherwise).
std::vector<BYTE> WriteDatabase(const std::vector<WriterTable>& tables, const WriterOptions& options = {});

struct CacheContainer {
    LONGLONG id = 0;
    std::u16string name;       // "Cookies" for a cookie container
    std::u16string partition;  // "M" or "L"
    std::vector<std::u16string> files;
};

// A cache database: "Containers" (ContainerId, Name, PartitionId) and one "Container_<id>"
// table (EntryId, Filename, Url) per container.
std::vector<BYTE> WriteCacheDatabase(const std::vector<CacheContainer>& containers, const WriterOptions& options = {});

std::vector<BYTE> Utf16Bytes(const std::u16string& text);
std::vector<BYTE> Int64Bytes(LONGLONG value);

// Page `page` of the file (the header is page -1 here, as the engine numbers pages after the
// header and its shadow): its byte offset, and its checksum written again after a change.
size_t PageOffset(ULONG pageSize, ULONG page);
void FixPageChecksum(std::vector<BYTE>& file, ULONG pageSize, ULONG page);

// Pages the writer uses: 1 the database root, 4 the catalog, 24 its shadow, tables from 5 on.
constexpr ULONG kCatalogPage = 4;
constexpr ULONG kShadowCatalogPage = 24;
constexpr ULONG kFirstTablePage = 5;
// The page of the writer's `index`-th table.
ULONG TablePage(size_t index);

}  // namespace kav::ese::testing
