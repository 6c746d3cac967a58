// The layout of hive cells shared by the reader and the writer: flags, fixed sizes, and
// little-endian fields read and written at any alignment.
#pragma once

#include <cstddef>

#include "core/wintypes.h"

namespace kav::registry::hive {

constexpr DWORD kNone = 0xFFFFFFFF;  // no cell
constexpr WORD kKeyHiveExit = 0x0002;
constexpr WORD kKeyHiveEntry = 0x0004;
constexpr WORD kKeyNoDelete = 0x0008;
constexpr WORD kKeyCompName = 0x0020;
constexpr WORD kValueCompName = 0x0001;
constexpr size_t kNkFixed = 0x4C;
constexpr size_t kVkFixed = 0x14;
constexpr size_t kSkFixed = 0x14;
// Leaves longer than this are split under an ri index, as Windows keeps its leaves near a page.
constexpr size_t kMaxLeafEntries = 500;

inline WORD Get16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
inline DWORD Get32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline LONGLONG Get64(const BYTE* p) {
    return static_cast<LONGLONG>(static_cast<ULONGLONG>(Get32(p)) | (static_cast<ULONGLONG>(Get32(p + 4)) << 32));
}
inline void Put16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void Put32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void Put64(BYTE* p, LONGLONG v) {
    Put32(p, static_cast<DWORD>(static_cast<ULONGLONG>(v)));
    Put32(p + 4, static_cast<DWORD>(static_cast<ULONGLONG>(v) >> 32));
}

}  // namespace kav::registry::hive
