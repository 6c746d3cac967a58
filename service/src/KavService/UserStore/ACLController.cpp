// Saved file security: collection, removal, grants and SecurityAttributes.ini.
#include "UserStore/ACLController.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"

namespace {

// Writer and reader build their keys from this one format, so changing its spelling would make the
// values in files already saved unfindable. Index 0 gives "permisson000"; %03u only sets a minimum
// width, so index 1000 simply takes four digits.
const WCHAR kKeyFormat[] = TEXT("permisson%03u");
// Passed as the default for a key that does not exist, which is how the reader notices the end of
// a section. A written value holds five "#" separators, so it can never equal this text.
const WCHAR kNotFound[] = TEXT("value_not_found");
// The section list is read in one buffer of this many characters, as the file's earlier readers
// did; a longer list fails the read rather than losing its tail.
constexpr DWORD kSectionNamesChars = 123456;
constexpr DWORD kValueChars = 1024;
constexpr DWORD kMaxTrusteeForm = 4;   // TRUSTEE_BAD_FORM
constexpr DWORD kMaxAccessMode = 6;    // SET_AUDIT_FAILURE
constexpr int kValueFields = 6;

// The UNC form is tested first because it also begins with the shorter prefix: "\\?\UNC\srv\share"
// has to become "\\srv\share", not "UNC\srv\share". A path without either prefix is left as it is.
void StripLongPathPrefix(CString& sPath) {
    if (sPath.Left(8).CompareNoCase(TEXT("\\\\?\\UNC\\")) == 0)
        sPath = CString(TEXT("\\\\")) + sPath.Mid(8);
    else if (sPath.Left(4) == TEXT("\\\\?\\"))
        sPath = sPath.Mid(4);
}

// Gives the sets a key that ignores case, since std::set compares strings exactly.
std::u16string Upper(const CString& s) {
    CString upper = s;
    upper.MakeUpper();
    return std::u16string(upper.GetString(), upper.GetLength());
}

// Ends the path in exactly one backslash, so that a prefix comparison stops at a component
// boundary: "Docs\" is a prefix of "Docs\a.txt\" but not of "Docs2\".
CString WithSeparator(CString s) {
    s.TrimRight(TEXT('\\'));
    return s + TEXT("\\");
}

// A relative path that names something below the profile folder: no drive, root, stream, device
// or wildcard syntax, no control characters, and no component Windows would resolve to the folder
// itself or its parent (it drops trailing dots and spaces, so "..." and ". ." count as well).
BOOL StaysInside(const CString& sPath) {
    if (sPath.IsEmpty() || sPath[0] == TEXT('\\')) return FALSE;
    if (sPath.FindOneOf(TEXT(":*?\"<>|/")) >= 0) return FALSE;
    int nStart = 0;
    // Runs one step past the last character, so the final component, which no backslash ends, is
    // checked like the others.
    for (int i = 0; i <= sPath.GetLength(); ++i) {
        if (i < sPath.GetLength() && sPath[i] < 32) return FALSE;
        if (i < sPath.GetLength() && sPath[i] != TEXT('\\')) continue;
        const CString sPart = sPath.Mid(nStart, i - nStart);
        // True for a component made only of dots and blanks, as in "Docs\..", where both lengths
        // are 2. An empty component matches too (0 equals 0), so a doubled or a trailing backslash
        // is refused as well.
        if (sPart.SpanIncluding(TEXT(". ")).GetLength() == sPart.GetLength()) return FALSE;
        nStart = i + 1;
    }
    return TRUE;
}

// The profile API ends a section name at its first "]" and trims blanks around it; such a path
// would come back as another one.
BOOL RoundTripsAsSection(const CString& sPath) {
    if (sPath.Find(TEXT(']')) >= 0 || sPath.Find(TEXT('\t')) >= 0) return FALSE;
    CString sTrimmed = sPath;
    sTrimmed.TrimLeft();
    sTrimmed.TrimRight();
    // Trimming can only shorten the text, so equal lengths mean that nothing was removed.
    return sTrimmed.GetLength() == sPath.GetLength();
}

// Accepts plain decimal digits only: no sign, blank or hex. *pnValue is written on success alone.
BOOL ParseNumber(const CString& sText, DWORD* pnValue) {
    if (sText.IsEmpty() || sText.GetLength() > 10 ||
        sText.SpanIncluding(TEXT("0123456789")).GetLength() != sText.GetLength())
        return FALSE;
    // Ten digits at most fit easily in 64 bits, so the sum cannot wrap; the range test afterwards
    // refuses values such as 4294967296.
    ULONGLONG n = 0;
    for (int i = 0; i < sText.GetLength(); ++i) n = n * 10 + static_cast<ULONGLONG>(sText[i] - TEXT('0'));
    if (n > 0xFFFFFFFFull) return FALSE;
    *pnValue = static_cast<DWORD>(n);
    return TRUE;
}

// "trustee#form#mask#mode#inheritance#protected"; false when it is not exactly that.
BOOL ParseValue(const CString& sValue, ACLController::SavedAceRecord* pRecord, DWORD* pnProtected) {
    CString fields[kValueFields];
    int nField = 0, nStart = 0;
    // Going one past the end closes the last field, which has no "#" after it.
    for (int i = 0; i <= sValue.GetLength(); ++i) {
        if (i < sValue.GetLength() && sValue[i] != TEXT('#')) continue;
        // A seventh field is refused here, before it could be stored beyond the array.
        if (nField == kValueFields) return FALSE;
        fields[nField++] = sValue.Mid(nStart, i - nStart);
        nStart = i + 1;
    }
    if (nField != kValueFields || fields[0].IsEmpty()) return FALSE;
    DWORD numbers[kValueFields - 1] = {};
    // All numbers are parsed before the outputs are touched, so a malformed value leaves the
    // record unchanged. An empty field fails in ParseNumber.
    for (int i = 1; i < kValueFields; ++i)
        if (!ParseNumber(fields[i], &numbers[i - 1])) return FALSE;
    pRecord->sTrustee = fields[0];
    // numbers[] is one behind fields[], as the trustee is text: numbers[0] is the form, numbers[4]
    // the protected flag. An unknown form such as 9 is taken as a SID, and an unknown mode such as
    // 7 as a grant.
    pRecord->nTrusteeForm = numbers[0] <= kMaxTrusteeForm ? numbers[0] : DWORD{TRUSTEE_IS_SID};
    pRecord->nPermissions = numbers[1];
    pRecord->nMode = numbers[2] <= kMaxAccessMode ? numbers[2] : DWORD{GRANT_ACCESS};
    pRecord->nInheritance = numbers[3];
    *pnProtected = numbers[4];
    return TRUE;
}

}  // namespace

ACLController::ACLController(const CString& sBaseFolder, BOOL bEnabled)
    : m_sLocalProfile(sBaseFolder), m_bEnabled(bEnabled) {
    StripLongPathPrefix(m_sLocalProfile);
    // RelativePath and ApplyACLs add the separator themselves, so the stored folder must not end
    // in one.
    m_sLocalProfile.TrimRight(TEXT('\\'));
    // SIDs are stored in upper case because IsWellKnown converts a record's SID before looking it
    // up.
    m_wellKnownSids = {u"S-1-5-18", u"S-1-5-32-544"};
    m_wellKnownNames = {u"System", u"Administrators"};
}

ACLController::ACLController(const CString& sUserName, const CString& sUserSID, const CString& sLocalProfile)
    : ACLController(sLocalProfile, TRUE) {
    m_sUserName = sUserName;
    m_sUserSID = sUserSID;
    // Empty values are left out, so the sets hold only real identities.
    if (!sUserSID.IsEmpty()) m_wellKnownSids.insert(Upper(sUserSID));
    if (!sUserName.IsEmpty()) m_wellKnownNames.insert(std::u16string(sUserName.GetString(), sUserName.GetLength()));
}

BOOL ACLController::RelativePath(CString sPath, CString* psRelative) const {
    StripLongPathPrefix(sPath);
    // With an empty profile the prefix would be a lone backslash, and any path starting with one
    // would count as lying below it.
    if (m_sLocalProfile.IsEmpty()) return FALSE;
    const CString sPrefix = m_sLocalProfile + TEXT("\\");
    // A path no longer than the prefix is the profile folder itself or something outside it;
    // neither has a relative name.
    if (sPath.GetLength() <= sPrefix.GetLength() || sPath.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) != 0)
        return FALSE;
    *psRelative = sPath.Mid(sPrefix.GetLength());
    psRelative->TrimRight(TEXT('\\'));
    return !psRelative->IsEmpty();
}

// Names are compared exactly, case included, while SIDs are compared without case. Any form other
// than a name is looked up as a SID.
BOOL ACLController::IsWellKnown(const SavedAceRecord& record) const {
    if (record.nTrusteeForm == TRUSTEE_IS_NAME)
        return m_wellKnownNames.count(std::u16string(record.sTrustee.GetString(), record.sTrustee.GetLength())) != 0;
    return m_wellKnownSids.count(Upper(record.sTrustee)) != 0;
}

DWORD ACLController::CollectExplicitACEs(const CString& sPath) {
    if (!m_bEnabled) return 1;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // Read by its long form, as the copy named it: a name ending in a dot or a blank keeps it.
    CString sLong = sPath;
    AddLongPathPrefix(sLong);
    // pDacl points into the descriptor returned in pSd, so pSd alone is freed, and only after the
    // list and the control bits have been read.
    DWORD rc = GetNamedSecurityInfoW(sLong, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &pDacl, nullptr, &pSd);
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("GetNamedSecurityInfo failed with: ")) + GetErrorMessageText(rc));
        return rc;
    }
    ULONG nCount = 0;
    PEXPLICIT_ACCESS_W pEntries = nullptr;
    rc = GetExplicitEntriesFromAclW(pDacl, &nCount, &pEntries);
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("GetExplicitEntriesFromAcl failed with: ")) + GetErrorMessageText(rc));
        LocalFree(pSd);
        return rc;
    }
    SavedSecurityEntry entry;
    // A path outside the profile records nothing, yet the call still returns success.
    if (RelativePath(sPath, &entry.sPath)) {
        for (ULONG i = 0; i < nCount; ++i) {
            // The reader reports inherited entries too, marked so; the copy's parent gives them again.
            if (pEntries[i].grfInheritance & INHERITED_ACE) continue;
            const TRUSTEE_W& trustee = pEntries[i].Trustee;
            SavedAceRecord record{pEntries[i].grfAccessPermissions, static_cast<DWORD>(pEntries[i].grfAccessMode),
                                  pEntries[i].grfInheritance, CString(), static_cast<DWORD>(trustee.TrusteeForm)};
            if (trustee.TrusteeForm == TRUSTEE_IS_NAME) {
                record.sTrustee = trustee.ptstrName;
            } else if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
                LPWSTR pszSid = nullptr;
                // For this form ptstrName does not point to text but to the binary SID. An entry
                // whose SID cannot be converted is skipped and the rest are still collected.
                if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(trustee.ptstrName), &pszSid)) continue;
                record.sTrustee = pszSid;
                LocalFree(pszSid);
            } else {
                // The remaining trustee forms have no plain string that the file format could
                // hold.
                continue;
            }
            if (!IsWellKnown(record)) entry.entries.push_back(record);
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD nRevision = 0;
        if (GetSecurityDescriptorControl(pSd, &control, &nRevision))
            entry.bProtected = (control & SE_DACL_PROTECTED) != 0;
    }
    if (pEntries) LocalFree(pEntries);
    LocalFree(pSd);
    // Only a path with at least one remaining record is kept; a protected DACL alone does not
    // create an entry. The same path collected again is appended, and Find and the writer prefer
    // the later one.
    if (!entry.entries.empty()) m_entries.push_back(std::move(entry));
    return ERROR_SUCCESS;
}

DWORD ACLController::RemoveEntry(const CString& sPath) {
    if (!m_bEnabled) return 1;
    CString sRelative = sPath;
    // A path not below the profile is taken as already relative, apart from a long-path prefix.
    if (!RelativePath(sPath, &sRelative)) StripLongPathPrefix(sRelative);
    const CString sGone = WithSeparator(sRelative);
    const size_t nBefore = m_entries.size();
    // Both sides end in a backslash, so removing "Docs" drops "Docs" and "docs\a.txt" but keeps
    // "Docs2".
    std::erase_if(m_entries, [&](const SavedSecurityEntry& entry) {
        const CString sEntry = WithSeparator(entry.sPath);
        return sEntry.GetLength() >= sGone.GetLength() && sEntry.Left(sGone.GetLength()).CompareNoCase(sGone) == 0;
    });
    return m_entries.size() < nBefore ? DWORD{ERROR_SUCCESS} : DWORD{ERROR_FILE_NOT_FOUND};
}

DWORD ACLController::ApplyACLs() {
    if (!m_bEnabled) return 1;
    for (const SavedSecurityEntry& entry : m_entries) {
        const CString sFull = m_sLocalProfile + TEXT("\\") + entry.sPath;
        // Checked again at the point of granting, because collected entries have not passed
        // StaysInside. A reparse point on the way could lead the grant to a place outside the
        // profile.
        if (!StaysInside(entry.sPath) || CrossesReparsePoint(m_sLocalProfile, entry.sPath)) {
            LogError(Formatted(TEXT("AddACEs failed for %s with: %s"), (LPCWSTR)sFull,
                               (LPCWSTR)GetErrorMessageText(ERROR_BAD_PATHNAME)));
            continue;
        }
        // Each record gets its own AddACEs call, so one trustee that fails does not keep the
        // others from being granted.
        for (const SavedAceRecord& record : entry.entries) {
            CStringArray trustees;
            trustees.Add(record.sTrustee);
            // A name can only come from an edited file; it is granted as the name it is.
            const DWORD rc =
                AddACEs(sFull, ACE_OBJECT_FILE, &trustees, record.nTrusteeForm != TRUSTEE_IS_NAME,
                        record.nMode, record.nPermissions, record.nInheritance, kMergeDacl, entry.bProtected,
                        kLogFailure, kQuietSuccess);
            if (rc != ERROR_SUCCESS)
                LogError(Formatted(TEXT("AddACEs failed for %s with: %s"), (LPCWSTR)sFull,
                                   (LPCWSTR)GetErrorMessageText(rc)));
        }
    }
    // Success here means that the entries were gone through; failed grants appear only in the log.
    return ERROR_SUCCESS;
}

DWORD ACLController::WriteSecurityAttributeFile(const CString& sFile) {
    if (!m_bEnabled) return 1;
    // One section per path: a second section of the same name would be invisible to readers.
    std::vector<const SavedSecurityEntry*> sections;
    std::set<std::u16string> seen;
    // Walking backwards lets the last entry of a path win, and inserting at the front restores the
    // list's order: for A, B, a the result is B, a.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        // Entries without records are passed over before their path is marked as seen, so they do
        // not hide an earlier entry that has some.
        if (it->entries.empty() || !seen.insert(Upper(it->sPath)).second) continue;
        if (!StaysInside(it->sPath) || !RoundTripsAsSection(it->sPath)) {
            LogError(Formatted(TEXT("WriteSecurityAttributeFile: The security of <%s> cannot be saved."),
                               (LPCWSTR)it->sPath));
            continue;
        }
        // These pointers refer into m_entries, which must not change until the text is built.
        sections.insert(sections.begin(), &*it);
    }
    // With nothing to save, an earlier file has to go, or the next read would bring its old grants
    // back. A file that is already missing counts as success.
    if (sections.empty()) {
        if (!DeleteFileW(sFile) && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
            return GetLastError();
        return ERROR_SUCCESS;
    }
    CString sText;
    for (const SavedSecurityEntry* pEntry : sections) {
        sText += TEXT("[") + pEntry->sPath + TEXT("]\r\n");
        // Keys are numbered from 0 without gaps, because the reader stops at the first missing
        // one.
        for (size_t i = 0; i < pEntry->entries.size(); ++i) {
            const SavedAceRecord& r = pEntry->entries[i];
            // A read grant for Everyone becomes "permisson000=S-1-1-0#0#1179785#1#0#0". The
            // protected flag belongs to the path but is repeated in each of its values.
            sText += Formatted(kKeyFormat, static_cast<unsigned>(i)) + TEXT("=") +
                     Formatted(TEXT("%s#%u#%u#%u#%u#%u"), (LPCWSTR)r.sTrustee, r.nTrusteeForm, r.nPermissions,
                               r.nMode, r.nInheritance, pEntry->bProtected ? 1u : 0u) +
                     TEXT("\r\n");
        }
    }
    // The byte order mark is what makes the profile API read the file as UTF-16 rather than in the
    // ANSI code page.
    const DWORD rc = WriteTextReplacing(sFile, sText, kWithByteOrderMark);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("WriteSecurityAttributeFile: Writing <%s> failed with: %s"), (LPCWSTR)sFile,
                           (LPCWSTR)GetErrorMessageText(rc)));
    return rc;
}

DWORD ACLController::ReadSecurityAttributeFile(const CString& sFile) {
    if (!m_bEnabled) return 1;
    // A missing file returns before the list is cleared, so the entries already held remain.
    if (GetFileAttributesW(sFile) == INVALID_FILE_ATTRIBUTES) return ERROR_FILE_NOT_FOUND;
    m_entries.clear();
    std::vector<WCHAR> names(kSectionNamesChars, 0);
    const DWORD nNames = GetPrivateProfileSectionNamesW(names.data(), kSectionNamesChars, sFile);
    // The API reports a list that did not fit by returning the buffer size less two, here 123454.
    if (nNames == kSectionNamesChars - 2) return ERROR_NOT_ENOUGH_MEMORY;
    std::vector<WCHAR> value(kValueChars, 0);
    // The names lie one after another, each ended by a null, with an empty name closing the list.
    // After "Docs" the pointer moves five characters, over the name and its null.
    for (const WCHAR* pName = names.data(); pName < names.data() + nNames && *pName;) {
        const CString sSection = pName;
        pName += sSection.GetLength() + 1;
        SavedSecurityEntry entry;
        entry.sPath = sSection;
        for (unsigned i = 0;; ++i) {
            GetPrivateProfileStringW(sSection, Formatted(kKeyFormat, i), kNotFound, value.data(), kValueChars, sFile);
            const CString sValue = value.data();
            if (sValue == kNotFound) break;
            SavedAceRecord record{};
            DWORD nProtected = 0;
            // One malformed value ends the whole read. The section being read is dropped, while
            // those before it are already in the list.
            if (!ParseValue(sValue, &record, &nProtected)) return ERROR_BAD_FORMAT;
            entry.entries.push_back(record);
            // The section's last value decides, and any number other than 1 means not protected.
            entry.bProtected = nProtected == 1;
        }
        // The file lies in the user's reach: a section must name a path inside the profile.
        if (!StaysInside(entry.sPath)) {
            LogError(Formatted(TEXT("ReadSecurityAttributeFile: The section <%s> of <%s> does not name a path in "
                                    "the profile; it is ignored."),
                               (LPCWSTR)entry.sPath, (LPCWSTR)sFile));
            continue;
        }
        m_entries.push_back(std::move(entry));
    }
    return ERROR_SUCCESS;
}

// Searches from the end so that the newest entry of a path is found, matching what the writer
// saves. The pointer is valid only until m_entries next changes.
const ACLController::SavedSecurityEntry* ACLController::Find(const CString& sRelativePath) const {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (it->sPath.CompareNoCase(sRelativePath) == 0) return &*it;
    return nullptr;
}
