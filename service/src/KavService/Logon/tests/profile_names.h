// The test user jdoe of the logon tests: his SID, ProfileList entry, local and store folders.
#pragma once

#include <string>

#include "kavplatform.h"

namespace jdoe {

// Strings compared as text, so that a failure shows them.
inline std::string N(const CString& s) {
    return CStringA(s).GetString();
}

inline constexpr WCHAR kSid[] = TEXT("S-1-5-21-1000-2000-3000-1105");
inline constexpr WCHAR kEntry[] =
    TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1000-2000-3000-1105");
inline constexpr WCHAR kLocal[] = TEXT("C:\\Users\\jdoe");
inline constexpr WCHAR kStore[] = TEXT("C:\\Store\\jdoe");

}  // namespace jdoe
