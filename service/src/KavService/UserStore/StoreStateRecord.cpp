#include "UserStore/StoreStateRecord.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Common/FileReplacement.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "UserStore/ChangeItemList.h"

namespace {

// A record of the earlier format keyed folders by their last-write time: it is not read, and the
// full compare runs once.
const WCHAR kFormat[] = TEXT("KAV store state 3");
// In the profile's top folder, whose NTUSER.DAT* files no folder copy takes or cleans up.
const WCHAR kName[] = TEXT("\\NTUSER.DAT.KAVrefresh");
// A larger file is no record. A record of a hundred thousand folders stays below it; one whose
// entries would not (some 250,000 files) is written without them.
constexpr DWORD kMaxBytes = 32u << 20;

ULONGLONG Quad(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A store folder's stamp is its change time, which every entry added, removed or renamed moves
// and which, unlike its last-write time, no caller that may write its attributes sets back (a
// copy tool keeping times would hide another machine's file). A local folder's is its last-write
// time: the file layer writes its record of a folder's entries' metadata into the folder's
// attributes whenever a walk or a session leaves it, which moves the change time after the sync
// looked, and would have nearly every folder the session read compared again; this profile is
// the machine's own, and a change to it hidden by a time set back costs a stray or a missing
// local file until the full compare, never the store's data.
enum class StampOf { kStoreFolder, kLocalFolder };

// 0 when the folder cannot be read or is no plain folder (never unchanged: the walk then looks at
// it as it looks at every folder, and refuses a link).
ULONGLONG Stamp(const CString& sFolder, StampOf side) {
    FILE_STAT_BASIC_INFORMATION info{};
    if (!GetFileInformationByName(sFolder, FileStatBasicByNameInfo, &info, sizeof info) ||
        (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            FILE_ATTRIBUTE_DIRECTORY)
        return 0;
    return static_cast<ULONGLONG>(side == StampOf::kStoreFolder ? info.ChangeTime.QuadPart
                                                                : info.LastWriteTime.QuadPart);
}

// The folder's volume and file id: a folder made again under the same path is another folder.
CString FolderId(const CString& sFolder) {
    HANDLE h = CreateFileW(sFolder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return CString();
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL bRead = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!bRead) return CString();
    return Formatted(TEXT("%08lx:%08lx%08lx"), static_cast<unsigned long>(info.dwVolumeSerialNumber),
                     static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
}

struct Fnv {
    ULONGLONG n = 0xcbf29ce484222325ULL;
    void Add(std::u16string_view text) {
        for (char16_t c : text) {
            n ^= static_cast<ULONGLONG>(c);
            n *= 0x100000001b3ULL;
        }
    }
    void AddLine(const CString& s) {
        Add(std::u16string_view(s.GetString(), static_cast<size_t>(s.GetLength())));
        Add(std::u16string_view(u"\n"));
    }
};

// The settings that decide what a walk copies and what its mirror keeps: another value makes
// folders compare differently though neither side changed.
ULONGLONG SettingsDigest() {
    KavConfig& config = KavConfig::GetInstance();
    Fnv digest;
    for (const auto& pList :
         {config.GetSyncExclusionListDirExpanded(), config.GetSyncExclusionListFilesExpanded(),
          config.GetSyncFileListExpanded(), config.GetSyncDirListExpanded(), config.GetMirrorFoldersListExpanded(),
          config.GetLargeFileHandlingListExpanded(), config.GetStreamingExclusionListExpanded()}) {
        for (INT_PTR i = 0; pList && i < pList->GetSize(); ++i) digest.AddLine(pList->GetAt(i));
        digest.Add(std::u16string_view(u"\x1"));
    }
    digest.AddLine(Formatted(TEXT("%ld"), static_cast<long>(config.GetLogonExclusionCheck())));
    digest.AddLine(config.GetProfilesDirectory());
    return digest.n;
}

CString Hex(ULONGLONG n) {
    return Formatted(TEXT("%016llx"), n);
}

// nDigits lower-case hex digits of n, as ParseHex reads them, written at p: the entries' fields
// are many.
char16_t* PutHex(char16_t* p, ULONGLONG n, int nDigits) {
    for (int i = nDigits - 1; i >= 0; --i) *p++ = u"0123456789abcdef"[(n >> (4 * i)) & 0xf];
    return p;
}

bool ParseHex(std::u16string_view text, ULONGLONG* pn) {
    if (text.empty() || text.size() > 16) return false;
    ULONGLONG n = 0;
    for (char16_t c : text) {
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else
            return false;
        n = (n << 4) | static_cast<ULONGLONG>(digit);
    }
    *pn = n;
    return true;
}

std::u16string Key(const CString& s) {
    return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength()));
}

// A folder's line: its store and local stamps, whether its entries follow and the length of
// their lines (a read steps over those it does not need), its relative path. Each entry's line:
// a tab, its attributes, reparse tag, last-write time, name.
constexpr size_t kFolderFields = 45;
constexpr size_t kEntryFields = 36;

// False, with nothing appended, when a name no line can hold is among them: its folder's entries
// then go unrecorded.
bool AppendEntries(std::u16string* pText, const std::vector<ListedEntry>& entries) {
    size_t nLength = pText->size();
    for (const ListedEntry& entry : entries) {
        const std::u16string_view name(entry.sName.GetString(), static_cast<size_t>(entry.sName.GetLength()));
        if (name.empty() || name.find(u'\n') != std::u16string_view::npos) return false;
        nLength += kEntryFields + 1 + name.size();
    }
    pText->reserve(nLength);
    for (const ListedEntry& entry : entries) {
        char16_t fields[kEntryFields];
        char16_t* p = fields;
        *p++ = u'\t';
        p = PutHex(p, entry.nAttributes, 8);
        *p++ = u' ';
        p = PutHex(p, entry.nTag, 8);
        *p++ = u' ';
        p = PutHex(p, Quad(entry.ftLastWrite), 16);
        *p++ = u' ';
        pText->append(fields, kEntryFields);
        pText->append(entry.sName.GetString(), static_cast<size_t>(entry.sName.GetLength()));
        pText->push_back(u'\n');
    }
    return true;
}

bool ParseEntries(std::u16string_view text, std::vector<ListedEntry>* pEntries) {
    pEntries->clear();
    pEntries->reserve(text.size() / (kEntryFields + 8));
    while (!text.empty()) {
        const size_t n = text.find(u'\n');
        if (n == std::u16string_view::npos) return false;
        const std::u16string_view line = text.substr(0, n);
        text.remove_prefix(n + 1);
        ULONGLONG nAttributes = 0, nTag = 0, nTime = 0;
        if (line.size() <= kEntryFields || line[0] != u'\t' || line[9] != u' ' || line[18] != u' ' ||
            line[35] != u' ' || !ParseHex(line.substr(1, 8), &nAttributes) || !ParseHex(line.substr(10, 8), &nTag) ||
            !ParseHex(line.substr(19, 16), &nTime))
            return false;
        pEntries->push_back({CString(line.data() + kEntryFields, static_cast<int>(line.size() - kEntryFields)),
                             static_cast<DWORD>(nAttributes),
                             FILETIME{static_cast<DWORD>(nTime), static_cast<DWORD>(nTime >> 32)},
                             static_cast<DWORD>(nTag)});
    }
    return true;
}

ULONGLONG Now() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return Quad(now);
}

DWORD ReadWhole(const CString& sFile, std::unique_ptr<char16_t[]>* pText, size_t* pnText) {
    HANDLE h = CreateFileW(sFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    LARGE_INTEGER size{};
    DWORD rc = ERROR_SUCCESS;
    if (!GetFileSizeEx(h, &size))
        rc = GetLastError();
    else if (size.QuadPart > kMaxBytes || size.QuadPart % 2)
        rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) {
        const size_t nUnits = static_cast<size_t>(size.QuadPart / 2);
        auto text = std::make_unique_for_overwrite<char16_t[]>(nUnits ? nUnits : 1);
        DWORD nRead = 0;
        if (!ReadFile(h, text.get(), static_cast<DWORD>(size.QuadPart), &nRead, nullptr))
            rc = GetLastError();
        else if (nRead != size.QuadPart)
            rc = ERROR_INVALID_DATA;
        if (rc == ERROR_SUCCESS) {
            *pText = std::move(text);
            *pnText = nUnits;
        }
    }
    CloseHandle(h);
    return rc;
}

}  // namespace

CStoreStateRecord::CStoreStateRecord(CString sStoreProfile, CString sLocalProfile)
    : m_sStoreProfile(std::move(sStoreProfile)),
      m_sLocalProfile(std::move(sLocalProfile)),
      m_sFile(PathFor(m_sLocalProfile)) {}

CString CStoreStateRecord::PathFor(const CString& sLocalProfile) {
    return sLocalProfile + kName;
}

// Four units a step, as the record is large.
ULONGLONG CStoreStateRecord::Digest(std::u16string_view text) {
    ULONGLONG n = 0xcbf29ce484222325ULL ^ text.size();
    size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        ULONGLONG word = 0;
        std::memcpy(&word, text.data() + i, sizeof(word));
        n = ((n << 5 | n >> 59) ^ word) * 0x9e3779b97f4a7c15ULL;
    }
    for (; i < text.size(); ++i) n = ((n << 5 | n >> 59) ^ text[i]) * 0x9e3779b97f4a7c15ULL;
    return n ^ (n >> 29);
}

CString CStoreStateRecord::Identity() const {
    return m_sStoreProfile + TEXT("|") + FolderId(m_sStoreProfile) + TEXT("|") + m_sLocalProfile + TEXT("|") +
           FolderId(m_sLocalProfile) + TEXT("|") + Hex(SettingsDigest());
}

// The record is the machine's: it is read, written and removed with the service's own rights.
bool CStoreStateRecord::Read() {
    CAsService asService;
    m_bTrusted = false;
    m_known.clear();
    m_text.reset();
    m_nText = 0;
    if (ReadWhole(m_sFile, &m_text, &m_nText) != ERROR_SUCCESS) return false;
    // The last line names the digest of everything before it.
    const std::u16string_view all(m_text.get(), m_nText);
    const size_t nEnd = all.rfind(u"\nend ");
    ULONGLONG nDigest = 0;
    if (nEnd == std::u16string_view::npos || all.back() != u'\n' ||
        !ParseHex(all.substr(nEnd + 5, all.size() - nEnd - 6), &nDigest))
        return false;
    if (Digest(all.substr(0, nEnd + 1)) != nDigest) return false;
    std::u16string_view rest = all.substr(0, nEnd + 1);
    auto nextLine = [&rest](std::u16string_view* pLine) {
        const size_t n = rest.find(u'\n');
        if (n == std::u16string_view::npos) return false;
        *pLine = rest.substr(0, n);
        rest.remove_prefix(n + 1);
        return true;
    };
    std::u16string_view line;
    if (!nextLine(&line) || line != Key(kFormat)) return false;
    if (!nextLine(&line) || line != Key(Identity())) return false;
    if (!nextLine(&line) || line.size() != 33 || !ParseHex(line.substr(0, 16), &m_nFullCompareTime)) return false;
    ULONGLONG nSince = 0;
    if (!ParseHex(line.substr(17), &nSince)) return false;
    m_nSinceFullCompare = static_cast<DWORD>(nSince);
    while (nextLine(&line)) {
        Known known;
        ULONGLONG nEntries = 0;
        if (line.size() < kFolderFields || !ParseHex(line.substr(0, 16), &known.stamps.nStore) ||
            !ParseHex(line.substr(17, 16), &known.stamps.nLocal) || (line[34] != u'+' && line[34] != u'-') ||
            !ParseHex(line.substr(36, 8), &nEntries) || nEntries > rest.size() ||
            (line[34] == u'-' && nEntries != 0)) {
            m_known.clear();
            return false;
        }
        // The record sits in the user's own folder, digest and all: a path that leaves the
        // profile would lead the walk, and its mirror clean-up, into whatever it names.
        if (line.size() > kFolderFields && CheckProfileRelativePath(line.substr(kFolderFields)) != ERROR_SUCCESS) {
            m_known.clear();
            return false;
        }
        // The entries' lines are only stepped over here, and parsed when a refresh takes them.
        known.bListed = line[34] == u'+';
        known.entries = rest.substr(0, static_cast<size_t>(nEntries));
        rest.remove_prefix(static_cast<size_t>(nEntries));
        // Keys and names are views of the record read, which stays while m_known does.
        const std::u16string_view sRelative = line.substr(kFolderFields);
        if (!sRelative.empty()) {
            const size_t nSlash = sRelative.rfind(u'\\');
            const std::u16string_view sParent =
                nSlash == std::u16string_view::npos ? std::u16string_view() : sRelative.substr(0, nSlash);
            const std::u16string_view sName =
                nSlash == std::u16string_view::npos ? sRelative : sRelative.substr(nSlash + 1);
            m_known[sParent].subfolders.push_back(CString(sName.data(), static_cast<int>(sName.size())));
        }
        Known& stored = m_known[sRelative];
        stored.stamps = known.stamps;
        stored.bListed = known.bListed;
        stored.entries = known.entries;
    }
    const ULONGLONG nNow = Now();
    m_bTrusted = m_nSinceFullCompare + 1 < kFullCompareEvery && nNow >= m_nFullCompareTime &&
                 nNow - m_nFullCompareTime < kFullCompareAge;
    if (!m_bTrusted) m_known.clear();
    return m_bTrusted;
}

IKnownFolders::Seen CStoreStateRecord::Before(const CString& sRelative, const CString& sSource,
                                              const CString& sDestination, std::vector<CString>* pSubfolders,
                                              std::vector<ListedEntry>* pLocal, bool* pbDestinationFolder) {
    const Stamps now{Stamp(sSource, StampOf::kStoreFolder), Stamp(sDestination, StampOf::kLocalFolder)};
    *pbDestinationFolder = now.nLocal != 0;
    const std::u16string_view sKey(sRelative.GetString(), static_cast<size_t>(sRelative.GetLength()));
    const auto found = m_bTrusted && now.nStore && now.nLocal ? m_known.find(sKey) : m_known.end();
    if (found != m_known.end() && found->second.stamps == now) {
        // Only a folder walked on reaches After, which takes the store's stamp from here.
        *pSubfolders = found->second.subfolders;
        m_seen.push_back({sRelative, now, found->second.bListed, {}, found->second.entries});
        return Seen::Unchanged;
    }
    m_storeBefore[std::u16string(sKey)] = now.nStore;
    if (found == m_known.end() || found->second.stamps.nLocal != now.nLocal) return Seen::Changed;
    const Known& known = found->second;
    // A damaged line costs the folder a read, never a wrong listing.
    return known.bListed && ParseEntries(known.entries, pLocal) ? Seen::LocalAsLeft : Seen::Changed;
}

void CStoreStateRecord::After(const CString& sRelative, const CString& sDestination,
                              const std::vector<ListedEntry>* pLeft) {
    const auto before = m_storeBefore.find(Key(sRelative));
    Visited left{
        sRelative,
        {before == m_storeBefore.end() ? 0 : before->second, Stamp(sDestination, StampOf::kLocalFolder)}};
    // A side that could not be stamped, or a path no line can hold, is compared next time.
    if (!left.stamps.nStore || !left.stamps.nLocal || sRelative.Find(TEXT('\n')) >= 0) return;
    left.bListed = pLeft && AppendEntries(&left.written, *pLeft);
    m_seen.push_back(std::move(left));
}

DWORD CStoreStateRecord::Write() const {
    CAsService asService;
    const CString sHead = CString(kFormat) + TEXT("\n") + Identity() + TEXT("\n") +
                          (m_bTrusted ? Hex(m_nFullCompareTime) + TEXT(" ") + Hex(m_nSinceFullCompare + 1)
                                      : Hex(Now()) + TEXT(" ") + Hex(0)) +
                          TEXT("\n");
    std::u16string text(sHead.GetString(), static_cast<size_t>(sHead.GetLength()));
    size_t nLength = text.size() + 64, nEntries = 0;
    for (const Visited& visited : m_seen) {
        nLength += kFolderFields + 1 + static_cast<size_t>(visited.sRelative.GetLength());
        nEntries += visited.Entries().size();
    }
    const bool bWithEntries = (nLength + nEntries) * sizeof(char16_t) <= kMaxBytes;
    text.reserve(bWithEntries ? nLength + nEntries : nLength);
    for (const Visited& visited : m_seen) {
        const bool bListed = bWithEntries && visited.bListed;
        char16_t fields[kFolderFields];
        char16_t* p = PutHex(fields, visited.stamps.nStore, 16);
        *p++ = u' ';
        p = PutHex(p, visited.stamps.nLocal, 16);
        *p++ = u' ';
        *p++ = bListed ? u'+' : u'-';
        *p++ = u' ';
        p = PutHex(p, bListed ? visited.Entries().size() : 0, 8);
        *p++ = u' ';
        text.append(fields, kFolderFields);
        text.append(visited.sRelative.GetString(), static_cast<size_t>(visited.sRelative.GetLength()));
        text.push_back(u'\n');
        if (bListed) text.append(visited.Entries());
    }
    char16_t end[22] = u"end ";
    PutHex(end + 4, Digest(text), 16);
    end[20] = u'\n';
    text.append(end, 21);
    // A kill while it is written leaves the old record or the new one.
    const DWORD rc = WriteTextReplacing(m_sFile, std::u16string_view(text), kNoByteOrderMark);
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("ProcessLogon: Writing the record of the store's state <") + m_sFile + TEXT("> failed with: ") +
                 Formatted(TEXT("%lu"), static_cast<unsigned long>(rc)));
    return rc;
}

DWORD CStoreStateRecord::Remove() const {
    CAsService asService;
    if (DeleteFileW(m_sFile)) return ERROR_SUCCESS;
    const DWORD rc = GetLastError();
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? DWORD{ERROR_SUCCESS} : rc;
}
