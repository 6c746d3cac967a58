// Reading the legacy cache index: the header, the chain of hash tables, then each record the
// tables point at; a "URL " record whose URL begins with "Cookie:" names a cookie file. Offsets
// are taken as stored, so each is checked against what was read before it is followed.
#include "Features/CookieIndex.h"

#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

constexpr char kCaller[] = "SyncCookieFiles";
constexpr char kSignature[] = "Client UrlCache MMF Ver 5.2";
constexpr DWORD kSignatureBytes = sizeof kSignature - 1;
constexpr DWORD kHeaderBytes = 28;
constexpr ULONGLONG kFirstTableOffsetAt = 32;
constexpr DWORD kBlockBytes = 128;
// Tables and records are at most 32 blocks: the browser writes none larger, and the cap bounds
// every read an index can ask for to 4 KiB.
constexpr DWORD kMaxBlocks = 32;
constexpr DWORD kBlockCountAt = 4;
constexpr DWORD kNextTableAt = 8;
constexpr DWORD kFirstEntryAt = 16;
constexpr DWORD kEntryBytes = 8;
constexpr DWORD kEntryRecordAt = 4;
constexpr BYTE kFreeEntry1 = 1, kFreeEntry3 = 3;
constexpr DWORD kNoRecord[] = {0, 0x0BADF00D, 0xDEADBEEF};
constexpr char kUrlRecord[] = "URL ";
constexpr DWORD kUrlOffsetAt = 52;
constexpr DWORD kNameOffsetAt = 60;
constexpr char kCookieUrl[] = "Cookie:";

DWORD Le32(const std::vector<BYTE>& b, size_t at) {
    return static_cast<DWORD>(b[at]) | static_cast<DWORD>(b[at + 1]) << 8 |
           static_cast<DWORD>(b[at + 2]) << 16 | static_cast<DWORD>(b[at + 3]) << 24;
}

class CIndexReader {
public:
    CIndexReader(ICookieIndexSource& source, CookieIndexFailure* pFailure)
        : m_source(source), m_pFailure(pFailure) {}

    DWORD Run(CCookieNameList* pNames) {
        DWORD rc = CheckHeader();
        if (rc == ERROR_SUCCESS) rc = CollectRecordOffsets();
        CCookieNameList names;
        for (size_t i = 0; rc == ERROR_SUCCESS && i < m_records.size(); ++i)
            rc = ReadRecord(m_records[i], &names);
        if (rc != ERROR_SUCCESS) return rc;
        *pNames = std::move(names);
        return ERROR_SUCCESS;
    }

private:
    DWORD Fail(DWORD nCode, BOOL bWithCodeText, LPCWSTR pszFormat, ...) {
        va_list args;
        va_start(args, pszFormat);
        m_pFailure->sLine.FormatV(pszFormat, args);
        va_end(args);
        m_pFailure->nCode = nCode;
        m_pFailure->bWithCodeText = bWithCodeText;
        return nCode;
    }
    // Exactly n bytes; a short read is the end of the index where more was promised.
    DWORD ReadExactly(std::vector<BYTE>& buffer, size_t at, DWORD n) {
        buffer.resize(at + n);
        DWORD nRead = 0;
        DWORD rc = m_source.Read(buffer.data() + at, n, &nRead);
        if (rc == ERROR_SUCCESS && nRead < n) rc = ERROR_HANDLE_EOF;
        return rc;
    }

    DWORD CheckHeader() {
        std::vector<BYTE> header;
        DWORD rc = m_source.Seek(0);
        if (rc == ERROR_SUCCESS) rc = ReadExactly(header, 0, kHeaderBytes);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, TRUE, TEXT("%S: Failed to read header from index.dat. Error: %d. "), kCaller, rc);
        if (std::memcmp(header.data(), kSignature, kSignatureBytes) != 0)
            return Fail(ERROR_INVALID_BLOCK, FALSE, TEXT("%S: Didn't find expected index.dat file header."),
                        kCaller);
        return ERROR_SUCCESS;
    }

    // One table or record: its first block, then the rest its block count claims. *pnBytes is
    // what was read, the bound of every offset inside it.
    DWORD ReadBlocks(std::vector<BYTE>& blocks, DWORD* pnBlocks, LPCWSTR pszFirstFailed,
                     LPCWSTR pszRestFailed) {
        DWORD rc = ReadExactly(blocks, 0, kBlockBytes);
        if (rc != ERROR_SUCCESS) return Fail(rc, TRUE, pszFirstFailed, kCaller, rc);
        const DWORD nBlocks = Le32(blocks, kBlockCountAt);
        if (nBlocks > kMaxBlocks)
            return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE, TEXT("%S: Block size too big (%d). Aborting.\n"),
                        kCaller, nBlocks);
        if (nBlocks > 1) {
            rc = ReadExactly(blocks, kBlockBytes, (nBlocks - 1) * kBlockBytes);
            if (rc != ERROR_SUCCESS) return Fail(rc, TRUE, pszRestFailed, kCaller, rc);
        }
        *pnBlocks = nBlocks;
        return ERROR_SUCCESS;
    }

    DWORD CollectRecordOffsets() {
        std::vector<BYTE> first;
        DWORD rc = m_source.Seek(kFirstTableOffsetAt);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, TRUE,
                        TEXT("%S: Failed to locate to first HASH table position offset. Error: %d, "),
                        kCaller, rc);
        rc = ReadExactly(first, 0, sizeof(DWORD));
        if (rc != ERROR_SUCCESS)
            return Fail(rc, TRUE, TEXT("%S: Failed to read HASH table offset. Error: %d, "), kCaller, rc);
        std::unordered_set<DWORD> tables;
        for (DWORD nTable = Le32(first, 0); nTable != 0;) {
            // A chain that comes back to a table would be read for ever.
            if (!tables.insert(nTable).second)
                return Fail(ERROR_INVALID_DATA, FALSE,
                            TEXT("%S: HASH table at offset %u is chained twice. Aborting."), kCaller, nTable);
            rc = m_source.Seek(nTable);
            if (rc != ERROR_SUCCESS)
                return Fail(rc, TRUE, TEXT("%S: Failed to position to HASH record offset. Error: %d, "),
                            kCaller, rc);
            std::vector<BYTE> table;
            DWORD nBlocks = 0;
            rc = ReadBlocks(table, &nBlocks, TEXT("%S: Failed to read HASH header block. Error: %d, "),
                            TEXT("%S: Failed to read remaining HASH record blocks. Error: %d, "));
            if (rc != ERROR_SUCCESS) return rc;
            for (size_t at = kFirstEntryAt; at + kEntryBytes <= size_t{nBlocks} * kBlockBytes;
                 at += kEntryBytes) {
                if (table[at] == kFreeEntry1 || table[at] == kFreeEntry3) continue;
                const DWORD nRecord = Le32(table, at + kEntryRecordAt);
                if (nRecord == kNoRecord[0] || nRecord == kNoRecord[1] || nRecord == kNoRecord[2]) continue;
                if (m_seen.insert(nRecord).second) m_records.push_back(nRecord);
            }
            nTable = Le32(table, kNextTableAt);
        }
        return ERROR_SUCCESS;
    }

    // The zero-terminated 8-bit text at nAt of the record; FALSE when it does not end inside what
    // was read.
    static BOOL TextAt(const std::vector<BYTE>& record, DWORD nAt, std::string* psText) {
        if (nAt >= record.size()) return FALSE;
        const BYTE* pStart = record.data() + nAt;
        const void* pEnd = std::memchr(pStart, 0, record.size() - nAt);
        if (!pEnd) return FALSE;
        psText->assign(reinterpret_cast<const char*>(pStart), static_cast<const BYTE*>(pEnd) - pStart);
        return TRUE;
    }

    DWORD ReadRecord(DWORD nOffset, CCookieNameList* pNames) {
        DWORD rc = m_source.Seek(nOffset);
        if (rc != ERROR_SUCCESS)
            return Fail(rc, TRUE, TEXT("%S: Failed to seek to record at offset %d. Error: %d, "), kCaller,
                        nOffset, rc);
        std::vector<BYTE> record;
        DWORD nBlocks = 0;
        rc = ReadBlocks(record, &nBlocks, TEXT("%S: Failed to read record header block. Error: %d, "),
                        TEXT("%S: Failed to read remaining record blocks. Error: %d, "));
        if (rc != ERROR_SUCCESS) return rc;
        if (std::memcmp(record.data(), kUrlRecord, 4) != 0) return ERROR_SUCCESS;
        // A record whose URL or name lies outside it may be a listed cookie: passing over it would
        // delete that cookie, so the index counts as damaged.
        std::string sUrl, sName;
        if (!TextAt(record, Le32(record, kUrlOffsetAt), &sUrl))
            return Fail(ERROR_INVALID_DATA, FALSE,
                        TEXT("%S: The URL of the record at offset %u lies outside its %u bytes. Aborting."),
                        kCaller, nOffset, static_cast<DWORD>(record.size()));
        if (sUrl.compare(0, sizeof kCookieUrl - 1, kCookieUrl) != 0) return ERROR_SUCCESS;
        if (!TextAt(record, Le32(record, kNameOffsetAt), &sName))
            return Fail(
                ERROR_INVALID_DATA, FALSE,
                TEXT("%S: The file name of the record at offset %u lies outside its %u bytes. Aborting."),
                kCaller, nOffset, static_cast<DWORD>(record.size()));
        // Each 8-bit character becomes the UTF-16 unit of the same value, as the C library's
        // wide formatting of narrow text does.
        CString sWide;
        for (char c : sName) sWide += static_cast<WCHAR>(static_cast<BYTE>(c));
        if (!sWide.IsEmpty()) pNames->Add(sWide);
        return ERROR_SUCCESS;
    }

    ICookieIndexSource& m_source;
    CookieIndexFailure* m_pFailure;
    std::vector<DWORD> m_records;  // in the tables' order, each once
    std::unordered_set<DWORD> m_seen;
};

}  // namespace

std::u16string CCookieNameList::Key(const CString& sName) {
    CString sUpper(sName);
    sUpper.MakeUpper();
    return std::u16string(sUpper.GetString(), static_cast<size_t>(sUpper.GetLength()));
}

void CCookieNameList::Add(const CString& sName) {
    m_names.insert(Key(sName));
}

BOOL CCookieNameList::Holds(const CString& sName) const {
    return m_names.count(Key(sName)) != 0;
}

DWORD ReadCookieIndex(ICookieIndexSource& source, CCookieNameList* pNames, CookieIndexFailure* pFailure) {
    if (!pNames || !pFailure) return ERROR_INVALID_PARAMETER;
    CIndexReader reader(source, pFailure);
    return reader.Run(pNames);
}
