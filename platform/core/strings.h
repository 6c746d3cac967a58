// Wide-string helpers every area shares: UTF-8/UTF-16 conversion, Windows' case-blind compare
// and the Win32 convention for copying a string out to a caller's buffer. Platform-internal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/wintypes.h"

namespace kav::core {

std::u16string Utf8To16(const std::string& s);
std::string Utf16To8(const std::u16string& s);
size_t WideLength(const WCHAR* s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

// Copies s into a caller buffer of `size` characters following the common Win32 rule:
// fits -> characters copied without terminator; too small -> size needed with terminator
// and ERROR_INSUFFICIENT_BUFFER / ERROR_MORE_DATA as the caller chooses.
DWORD CopyOut(const std::u16string& s, WCHAR* buffer, DWORD size, bool* fits);

// A LocalAlloc'd, terminated copy for the caller to LocalFree; null with ERROR_NOT_ENOUGH_MEMORY.
LPWSTR LocalString(std::u16string_view s);

}  // namespace kav::core
