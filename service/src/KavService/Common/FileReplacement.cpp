// Files replaced whole through a sibling and a rename. Windows keeps a file's creation time and
// security when CopyFile overwrites it in place; the replacement keeps them by carrying both onto
// the sibling before the rename, which it looks for only where the caller did not make the folder
// itself. The rename is the price: 16 host calls a file, about half again the CPU of a first
// logon of a 20,000-file tree (docs/performance.md, "every copy replaces its destination
// whole"). A profile being made is written straight, as a kill there costs only its remaking, and
// so is a new folder built under its sibling name, which takes its name whole.
#include "Common/FileReplacement.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/PathHelpers.h"

namespace {

constexpr int kSuffixLength = 8;  // ".kav.new"
// A host name holds 255 bytes, a UTF-16 unit takes at most three of them: names up to this many
// units take the suffix as they are, longer ones are named by their hash.
constexpr int kLongestPlainName = (255 - kSuffixLength) / 3;

WCHAR AsciiLower(WCHAR c) {
    return (c >= TEXT('A') && c <= TEXT('Z')) ? static_cast<WCHAR>(c + (TEXT('a') - TEXT('A'))) : c;
}

bool IsMissing(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

DWORD LastErrorOr(DWORD rcDefault) {
    DWORD rc = GetLastError();
    return rc != ERROR_SUCCESS ? rc : rcDefault;
}

// Whether the name of nLength characters at pszName ends with the suffix and is more than it.
bool EndsWithSuffix(const WCHAR* pszName, int nLength) {
    if (nLength <= kSuffixLength) return false;
    const WCHAR* pszSuffix = KAV_REPLACEMENT_SUFFIX;
    for (int i = 0; i < kSuffixLength; ++i)
        if (AsciiLower(pszName[nLength - kSuffixLength + i]) != pszSuffix[i]) return false;
    return true;
}

ULONGLONG Fnv1a(LPCWSTR psz, int n) {
    ULONGLONG h = 14695981039346656037ull;
    for (int i = 0; i < n; ++i) {
        h ^= static_cast<ULONGLONG>(psz[i]);
        h *= 1099511628211ull;
    }
    return h;
}

constexpr SECURITY_INFORMATION kCarried =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

bool DaclProtected(PSECURITY_DESCRIPTOR pSd) {
    SECURITY_DESCRIPTOR_CONTROL nControl = 0;
    DWORD nRevision = 0;
    return GetSecurityDescriptorControl(pSd, &nControl, &nRevision) && (nControl & SE_DACL_PROTECTED);
}

bool SameSid(PSID a, PSID b) {
    return (!a && !b) || (a && b && EqualSid(a, b));
}

bool SameAcl(PACL a, PACL b) {
    return (!a && !b) || (a && b && a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0);
}

bool SameSecurity(const CDescriptor& a, const CDescriptor& b) {
    return SameSid(a.m_pOwner, b.m_pOwner) && SameSid(a.m_pGroup, b.m_pGroup) &&
           SameAcl(a.m_pDacl, b.m_pDacl) && DaclProtected(a.Get()) == DaclProtected(b.Get());
}

// The sibling was made with what its folder passes on; the replaced file may hold more (an
// owner of its own, an access list an administrator set).
DWORD CarrySecurity(const CDescriptor& replaced, const CString& sSibling) {
    const SECURITY_INFORMATION nDacl =
        DACL_SECURITY_INFORMATION | (DaclProtected(replaced.Get()) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                   : UNPROTECTED_DACL_SECURITY_INFORMATION);
    CString sTarget = sSibling;
    DWORD rc = SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT,
                                     nDacl | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                     replaced.m_pOwner, replaced.m_pGroup, replaced.m_pDacl, nullptr);
    // A copy written as the user cannot give the file another owner; the access list is what
    // keeps others out, and that must come across.
    if (rc != ERROR_SUCCESS)
        rc = SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT, nDacl, nullptr, nullptr,
                                   replaced.m_pDacl, nullptr);
    return rc;
}

DWORD SetTimes(const CString& sPath, const FILETIME* pCreation, const FILETIME* pAccess,
               const FILETIME* pWrite) {
    HANDLE h = CreateFileW(sPath, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD rc = SetFileTime(h, pCreation, pAccess, pWrite) ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
    CloseHandle(h);
    return rc;
}

// Renames the sibling over sDestination through `h`, its open with DELETE: no second look-up and
// open of it by name.
DWORD RenameThrough(HANDLE h, const CString& sDestination, BOOL bReplace) {
    const DWORD nNameBytes = static_cast<DWORD>(sDestination.GetLength()) * sizeof(WCHAR);
    std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + nNameBytes + sizeof(WCHAR));
    auto* pInfo = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    pInfo->ReplaceIfExists = bReplace ? TRUE : FALSE;
    pInfo->RootDirectory = nullptr;
    pInfo->FileNameLength = nNameBytes;
    std::memcpy(pInfo->FileName, sDestination.GetString(), nNameBytes);
    return SetFileInformationByHandle(h, FileRenameInfo, pInfo, static_cast<DWORD>(buffer.size()))
               ? ERROR_SUCCESS
               : LastErrorOr(ERROR_GEN_FAILURE);
}

// Gives the written sibling what the destination must have the instant it takes the name, then
// gives it the name. One open of the sibling sets its times, reads its descriptor and renames it;
// only where that descriptor differs from the replaced file's (nearly always both are what the
// folder passes on) is it written by name, and the sibling renamed by name after.
DWORD LandAndRename(const CString& sSibling, const CString& sDestination, const CopyLanding& landing,
                    BOOL bReplace) {
    ReplacedFile looked;
    const ReplacedFile* pReplaced = landing.pReplaced;
    if (!landing.bIntoNewFolder && !pReplaced) {
        if (DWORD rc = LookAtReplaced(sDestination, &looked); rc != ERROR_SUCCESS) return rc;
        pReplaced = &looked;
    }
    const bool bReplaces = pReplaced && pReplaced->bFound;
    const FILETIME ftCreation = bReplaces ? pReplaced->info.ftCreationTime : FILETIME{};
    const WIN32_FIND_DATAW* pTimes = landing.pTimes;
    auto renameByName = [&]() -> DWORD {
        return MoveFileExW(sSibling, sDestination, bReplace ? MOVEFILE_REPLACE_EXISTING : 0)
                   ? ERROR_SUCCESS
                   : LastErrorOr(ERROR_GEN_FAILURE);
    };
    if (!pTimes && !bReplaces) return renameByName();
    HANDLE h = CreateFileW(sSibling, (bReplaces ? READ_CONTROL : 0) | FILE_WRITE_ATTRIBUTES | DELETE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    const BOOL bTimed =
        pTimes ? SetFileTime(h, &pTimes->ftCreationTime, &pTimes->ftLastAccessTime, &pTimes->ftLastWriteTime)
               : SetFileTime(h, &ftCreation, nullptr, nullptr);
    DWORD rc = bTimed ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
    CDescriptor current;
    if (rc == ERROR_SUCCESS && bReplaces)
        rc = GetSecurityInfo(h, SE_FILE_OBJECT, kCarried, &current.m_pOwner, &current.m_pGroup,
                             &current.m_pDacl, nullptr, current.Receive());
    const bool bCarry = rc == ERROR_SUCCESS && bReplaces && !SameSecurity(current, pReplaced->sd);
    if (rc == ERROR_SUCCESS && !bCarry) rc = RenameThrough(h, sDestination, bReplace);
    CloseHandle(h);
    if (!bCarry) return rc;
    rc = CarrySecurity(pReplaced->sd, sSibling);
    return rc == ERROR_SUCCESS ? renameByName() : rc;
}

// The data goes to the sibling. One a killed copy left may carry its source's read-only or
// hidden attribute, which refuses the overwrite: it goes, and the copy is made again.
DWORD WriteSibling(const CString& sSource, const CString& sSibling) {
    if (CopyFileW(sSource, sSibling, FALSE)) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    if (rc != ERROR_ACCESS_DENIED || GetFileAttributesW(sSibling) == INVALID_FILE_ATTRIBUTES) return rc;
    if (RemoveReplacementLeftover(sSibling) != ERROR_SUCCESS) return rc;
    return CopyFileW(sSource, sSibling, FALSE) ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
}

// A copy into a folder of a profile being made: nothing to replace there, and what a kill cuts is
// never used. A copy that cannot be finished goes, as a failed sibling does.
DWORD CopyStraight(const CString& sSource, const CString& sDestination, BOOL bFailIfExists,
                   const WIN32_FIND_DATAW* pTimes) {
    if (!CopyFileW(sSource, sDestination, bFailIfExists)) return GetLastError();
    if (!pTimes) return ERROR_SUCCESS;
    DWORD rc = SetTimes(sDestination, &pTimes->ftCreationTime, &pTimes->ftLastAccessTime, &pTimes->ftLastWriteTime);
    if (rc != ERROR_SUCCESS) RemoveReplacementLeftover(sDestination);
    return rc;
}

}  // namespace

DWORD LookAtReplaced(const CString& sPath, ReplacedFile* pFile) {
    pFile->bFound = false;
    HANDLE h = CreateFileW(sPath, READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD rc = GetLastError();
        return IsMissing(rc) ? ERROR_SUCCESS : rc;
    }
    CDescriptor& sd = pFile->sd;
    DWORD rc = GetFileInformationByHandle(h, &pFile->info) ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
    if (rc == ERROR_SUCCESS)
        rc = GetSecurityInfo(h, SE_FILE_OBJECT, kCarried, &sd.m_pOwner, &sd.m_pGroup, &sd.m_pDacl, nullptr,
                             sd.Receive());
    CloseHandle(h);
    pFile->bFound = rc == ERROR_SUCCESS;
    return rc;
}

BOOL IsReplacementName(LPCWSTR pszName) {
    int n = 0;
    while (pszName[n]) ++n;
    return EndsWithSuffix(pszName, n);
}

BOOL IsInReplacement(const CString& sPath) {
    const WCHAR* pszPath = sPath.GetString();
    for (int nEnd = 0, n = sPath.GetLength(), nStart = 0; nEnd <= n; ++nEnd) {
        if (nEnd < n && pszPath[nEnd] != TEXT('\\')) continue;
        if (EndsWithSuffix(pszPath + nStart, nEnd - nStart)) return TRUE;
        nStart = nEnd + 1;
    }
    return FALSE;
}

CString ReplacementPathOf(const CString& sPath) {
    const int nSlash = sPath.ReverseFind(TEXT('\\'));
    const int nName = sPath.GetLength() - nSlash - 1;
    if (nName <= kLongestPlainName) return sPath + KAV_REPLACEMENT_SUFFIX;
    CString sName;
    sName.Format(TEXT("~%016llx"), Fnv1a(sPath.GetString() + nSlash + 1, nName));
    return sPath.Left(nSlash + 1) + sName + KAV_REPLACEMENT_SUFFIX;
}

DWORD CopyFileReplacing(const CString& sSource, const CString& sDestination, BOOL bFailIfExists,
                        const CopyLanding& landing) {
    if (landing.bIntoNewFolder && landing.bFolderBeingBuilt)
        return CopyStraight(sSource, sDestination, bFailIfExists, landing.pTimes);
    if (bFailIfExists && GetFileAttributesW(sDestination) != INVALID_FILE_ATTRIBUTES)
        return ERROR_FILE_EXISTS;
    const CString sSibling = ReplacementPathOf(sDestination);
    DWORD rc = WriteSibling(sSource, sSibling);
    if (rc != ERROR_SUCCESS) return rc;
    rc = LandAndRename(sSibling, sDestination, landing, !bFailIfExists);
    if (rc == ERROR_ALREADY_EXISTS) rc = ERROR_FILE_EXISTS;  // as the copy itself says it
    if (rc != ERROR_SUCCESS) RemoveReplacementLeftover(sSibling);
    return rc;
}

DWORD MoveFileReplacing(const CString& sSource, const CString& sDestination) {
    if (MoveFileExW(sSource, sDestination, MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
    DWORD rc = LastErrorOr(ERROR_GEN_FAILURE);
    if (rc != ERROR_NOT_SAME_DEVICE) return rc;
    rc = CopyFileReplacing(sSource, sDestination, FALSE, CopyLanding{});
    if (rc != ERROR_SUCCESS) return rc;
    // The copy is in place; a source that will not go leaves the move undone, and says so.
    SetFileAttributesW(sSource, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(sSource) ? ERROR_SUCCESS : LastErrorOr(ERROR_GEN_FAILURE);
}

DWORD RemoveReplacementLeftover(const CString& sPath) {
    if (DeleteFileW(sPath)) return ERROR_SUCCESS;
    DWORD rc = GetLastError();
    if (IsMissing(rc)) return ERROR_SUCCESS;
    if (rc != ERROR_ACCESS_DENIED || !SetFileAttributesW(sPath, FILE_ATTRIBUTE_NORMAL)) return rc;
    if (DeleteFileW(sPath)) return ERROR_SUCCESS;
    rc = GetLastError();
    return IsMissing(rc) ? ERROR_SUCCESS : rc;
}

DWORD RemoveBuildLeftover(const CString& sFolder) {
    return DeleteDirectory(sFolder, kMissingIsSuccess, kWholeFolder, kQuietFailure, kQuietSuccess, kLiveHiveToo);
}

CNewFolderBuild::~CNewFolderBuild() {
    if (m_bPending) RemoveBuildLeftover(m_sBuild);
}

DWORD CNewFolderBuild::Begin(const CString& sFinal, DWORD nAttributes) {
    m_sFinal = sFinal;
    m_sBuild = ReplacementPathOf(sFinal);
    if (!CreateDirectoryW(m_sBuild, nullptr)) {
        DWORD rc = GetLastError();
        if (rc != ERROR_ALREADY_EXISTS) return rc;
        // A killed build's leftover: what it holds was never published, so it goes.
        rc = RemoveBuildLeftover(m_sBuild);
        if (rc != ERROR_SUCCESS) return rc;
        if (!CreateDirectoryW(m_sBuild, nullptr)) return LastErrorOr(ERROR_GEN_FAILURE);
    }
    m_bPending = true;
    const DWORD nCopied = nAttributes & COPYABLE_ATTRIBUTES & ~FILE_ATTRIBUTE_DIRECTORY;
    if (nCopied && !SetFileAttributesW(m_sBuild, nCopied)) return LastErrorOr(ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
}

DWORD CNewFolderBuild::BeginTop(const CString& sFinal, const CString& sSource, BOOL bLogFailure) {
    const CString sParent = GetParentDirectory(sFinal);
    if (!sParent.IsEmpty() && !IsDirectoryExistent(sParent, nullptr)) {
        DWORD rc = CreateDirectoryTreeWithAttributes(sParent, GetParentDirectory(sSource), bLogFailure, FALSE,
                                                     nullptr);
        if (rc != ERROR_SUCCESS) return rc;
    }
    const DWORD nAttributes = GetFileAttributesW(sSource);
    return Begin(sFinal, nAttributes == INVALID_FILE_ATTRIBUTES ? 0 : nAttributes);
}

DWORD CNewFolderBuild::Publish() {
    if (!m_bPending) return ERROR_INVALID_FUNCTION;
    // Through the wrapper: a session that records the service's own changes learns of the
    // rename, and with it the final names of everything the build holds.
    if (DWORD rc = MoveFileAPIWrapper(m_sBuild, m_sFinal, kQuietFailure, kQuietSuccess))
        return rc == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : rc;
    m_bPending = false;
    return ERROR_SUCCESS;
}

DWORD WriteTextReplacing(const CString& sFile, const CString& sText, BOOL bByteOrderMark) {
    return WriteTextReplacing(sFile,
                              std::u16string_view(sText.GetString(), static_cast<size_t>(sText.GetLength())),
                              bByteOrderMark);
}

DWORD WriteTextReplacing(const CString& sFile, std::u16string_view text, BOOL bByteOrderMark) {
    if (text.size() > MAXDWORD / sizeof(WCHAR)) return ERROR_ARITHMETIC_OVERFLOW;
    const CString sNew = ReplacementPathOf(sFile);
    HANDLE h = CreateFileW(sNew, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    static const BYTE kBom[2] = {0xFF, 0xFE};
    const DWORD nBytes = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    DWORD nWritten = 0;
    DWORD rc = ERROR_SUCCESS;
    if ((bByteOrderMark && !WriteFile(h, kBom, sizeof(kBom), &nWritten, nullptr)) ||
        !WriteFile(h, text.data(), nBytes, &nWritten, nullptr) || nWritten != nBytes || !FlushFileBuffers(h))
        rc = GetLastError() != ERROR_SUCCESS ? GetLastError() : DWORD{ERROR_WRITE_FAULT};
    CloseHandle(h);
    if (rc == ERROR_SUCCESS && !MoveFileExW(sNew, sFile, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        rc = GetLastError();
    if (rc != ERROR_SUCCESS) DeleteFileW(sNew);
    return rc;
}
