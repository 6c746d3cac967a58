// The test user jdoe of the logon tests: his SID, ProfileList entry, local and store folders,
// and the grant Windows gives him on his folders.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Common/SecurityHelpers.h"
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

// Windows gives the user full control of the profile folder; the store gives it of the store folder.
inline void GrantToUser(const CString& sFolder) {
    CStringArray trustees;
    trustees.Add(kSid);
    ASSERT_EQ(
        AddACEs(sFolder, ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS, GENERIC_ALL,
                SUB_CONTAINERS_AND_OBJECTS_INHERIT, kMergeDacl, kInheritingDacl, kLogFailure, kQuietSuccess),
        0u);
}

}  // namespace jdoe
