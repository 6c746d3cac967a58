// The record of the store's state that the logon keeps in the local profile (NTUSER.DAT.KAVrefresh
// in its top folder, never roamed):
// for each folder of the stored profile that the last sync went through, the stamp its store
// folder had before it was read, the stamp its local folder was left with and, where the walk
// could tell, the local folder's entries as it left them. Every entry added, removed or renamed
// in a folder moves its stamp (a store folder's change time, which no caller sets back; a local
// folder's last-write time), and the system replaces every stored file whole (new file, then
// rename), so a refresh lists and compares only the folders whose stamp moved on either side,
// and where only the store's moved it takes the recorded entries for the local folder's listing.
// A file rewritten in place by another tool moves no stamp: a full compare every
// kFullCompareEvery logons and after kFullCompareAge bounds how long such a change stays unseen.
// The entries make the record about 2.4 MB for a profile of 20,000 files; a refresh steps over
// them and parses only those of the folders it takes them for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavplatform.h"
#include "CopyEngine/CopyEngine.h"

class CStoreStateRecord final : public IKnownFolders {
public:
    static constexpr DWORD kFullCompareEvery = 10;
    static constexpr ULONGLONG kFullCompareAge = 7ULL * 24 * 3600 * 10'000'000;  // FILETIME units

    // sStoreProfile: the stored profile folder (<store>\KAV_Profile); sLocalProfile: the local one.
    CStoreStateRecord(CString sStoreProfile, CString sLocalProfile);
    // Where the record of a local profile lives.
    static CString PathFor(const CString& sLocalProfile);
    // The digest its last line gives of the text before it: it tells a whole record from a damaged
    // or cut one, and anyone who can read the record can compute it.
    static ULONGLONG Digest(std::u16string_view text);

    // Reads the record. False when it is missing, damaged, of another format or for another store,
    // profile or settings, or when a full compare is due: no folder is then known unchanged.
    bool Read();
    bool Trusted() const { return m_bTrusted; }

    Seen Before(const CString& sRelative, const CString& sSource, const CString& sDestination,
                std::vector<CString>* pSubfolders, std::vector<ListedEntry>* pLocal,
                bool* pbDestinationFolder) override;
    void After(const CString& sRelative, const CString& sDestination,
               const std::vector<ListedEntry>* pLeft) override;

    // What this sync saw, replacing the record whole. Only after a sync that succeeded whole,
    // under the store lock it held throughout.
    DWORD Write() const;
    // The record goes (a sync that keeps none, as a streamed one).
    DWORD Remove() const;

private:
    struct Stamps {
        ULONGLONG nStore = 0;
        ULONGLONG nLocal = 0;
        bool operator==(const Stamps&) const = default;
    };
    struct Known {
        Stamps stamps;
        std::vector<CString> subfolders;
        // The local entries' lines in m_text, as written; bListed false when none were recorded.
        bool bListed = false;
        std::u16string_view entries;
    };
    struct Visited {
        CString sRelative;
        Stamps stamps;
        bool bListed = false;
        // The entries' lines this sync wrote, or for a folder left as recorded, those of the
        // record read (m_text), not copied.
        std::u16string written;
        std::u16string_view recorded;
        std::u16string_view Entries() const { return written.empty() ? recorded : std::u16string_view(written); }
    };
    CString Identity() const;

    CString m_sStoreProfile;
    CString m_sLocalProfile;
    CString m_sFile;
    bool m_bTrusted = false;
    // The record read, which m_known's keys and entries point into; never zeroed before the read
    // fills it, as it is megabytes.
    std::unique_ptr<char16_t[]> m_text;
    size_t m_nText = 0;
    // From the record read: its folders (keyed by their relative paths in m_text), when the last
    // full compare was and how many refreshes followed it.
    std::unordered_map<std::u16string_view, Known> m_known;
    ULONGLONG m_nFullCompareTime = 0;
    DWORD m_nSinceFullCompare = 0;
    // What this sync saw: the store stamps taken before each folder was read, then each folder
    // as it was left.
    std::unordered_map<std::u16string, ULONGLONG> m_storeBefore;
    std::vector<Visited> m_seen;
};
