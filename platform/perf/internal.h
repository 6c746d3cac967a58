// Performance-library private declarations shared by the loader and the consumer.
#pragma once

#include <map>
#include <string>

#include "perf/perf.h"

namespace kav::perf {

// index -> text of Perflib\009 "Counter" or "Help" (REG_MULTI_SZ of index/text pairs).
using TextTable = std::map<DWORD, std::u16string>;
TextTable ReadTexts(HKEY english, const WCHAR* value);
// The decoder with the names given rather than read from the machine.
DWORD DecodePerfData(const BYTE* data, DWORD bytes, DWORD objects, const TextTable& names, std::u16string& text);

}  // namespace kav::perf
