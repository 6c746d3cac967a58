// The two roads of the cookie clean-up. Each first learns the whole name list of a folder (from
// its "Index.dat", or from the cache database's containers of its partition) and only then
// deletes; a list it cannot learn whole leaves the folder as it is.
#include "Features/CookieCleanup.h"

#include <algorithm>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "UserStore/KavUserStore.h"

namespace {

// The caller names are narrow strings because the log formats are wide ones that take them through
// %S; passing one to %s would print garbage.
constexpr char kLegacyCaller[] = "SyncCookieFiles";
constexpr char kCacheCaller[] = "SyncCookieFilesWebcache";
constexpr char kTablesCaller[] = "GetCookieFilesTables";
constexpr WCHAR kIndexName[] = TEXT("index.dat");
// DeleteUnmatchedCookieFiles skips this name in whatever case it is written, so the file stays
// even when no container lists it.
constexpr WCHAR kContainerFile[] = TEXT("container.dat");
constexpr WCHAR kCookieContainer[] = TEXT("Cookies");
constexpr WCHAR kContainerList[] = TEXT("Containers");
// Values of the PartitionId column, compared without regard to case. The "L" partition belongs to
// the "\Low" subfolder of each cookie folder and "M" to the folder itself; rows with another
// partition are passed over.
constexpr WCHAR kNormalPartition[] = TEXT("M");
constexpr WCHAR kLowPartition[] = TEXT("L");
constexpr WCHAR kLowSuffix[] = TEXT("\\Low");
constexpr WCHAR kInstanceName[] = TEXT("{135F19F0-B913-46C6-9CF2-09CD499EEBB6}");
// Texts of the container list and file names are read up to this many bytes; a longer one
// cannot be read whole.
constexpr ULONG kMaxValueBytes = 1024;
// Text columns hold UTF-16 unless the column says it is 8-bit text.
constexpr USHORT kAnsiCodePage = 1252;

// The database page size is one setting of the whole process and the instance name is fixed:
// two logoffs may not run the engine at once.
CCriticalSection g_csCookieEngine;

// The files (not folders) of a folder, listed whole before anything in it is deleted.
DWORD ListFiles(const CString& sFolder, std::vector<CString>* pNames) {
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    // The pattern also returns "." and "..", which carry the directory attribute and so drop out
    // below together with real subfolders. This is why a pass over a cookie folder never touches
    // its "Low" subfolder, which is listed on its own.
    DWORD rc = FindFirstFileAPIWrapper(sFolder + TEXT("\\*"), &data, &hFind, kMissingIsError, kQuietFailure);
    if (rc != ERROR_SUCCESS) return rc;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) pNames->push_back(data.cFileName);
    } while (FindNextFileW(hFind, &data));
    // FindClose may overwrite the thread's last error, so the code is taken first.
    // ERROR_NO_MORE_FILES is the normal end; any other code means that pNames holds only the
    // entries seen up to then.
    rc = GetLastError();
    FindClose(hFind);
    return rc == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : rc;
}

// Where the store's copies of one folder's unlisted files go. Under the store's exclusive lock no
// other machine can start streaming the profile, so whether the store's writes go to the
// pending area is decided once per folder rather than once per file (each answer lists the
// machines' stamps): 20,000 deletions of the benchmark spend a quarter fewer host calls.
class CStoreDeletions {
public:
    // Without a store both members are null or false and Delete does nothing. The answer about the
    // pending area is taken here and kept, so an object must not outlive the exclusive lock it was
    // built under; both callers build a new one for each folder.
    explicit CStoreDeletions(KavUserStore* pStore)
        : m_pStore(pStore),
          m_bStraight(pStore && pStore->IsLockedExclusively() && !pStore->IsPendingAreaInUse()) {}
    // Best effort: a copy that stays is tried again at the next logoff. While the store's writes
    // are redirected, the deletion is recorded in the pending area.
    void Delete(const CString& sRel) const {
        if (!m_pStore) return;
        if (m_bStraight)
            DeleteAnyFile(m_pStore->StorePath(sRel), kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr,
                          1);
        else
            m_pStore->DeleteFileW(sRel, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr);
    }

private:
    KavUserStore* m_pStore;
    BOOL m_bStraight;
};

// sFolder is relative to the profile, so one relative path serves both sides: folder
// "AppData\Local\Microsoft\Windows\INetCookies" and name "A1.txt" are joined once, then put behind
// the local profile for the local file and handed as they are to the store. The local result is
// not looked at, so the store's copy is tried in either case.
void DeleteCookieFile(const CString& sFolder, const CString& sName, const CString& sLocalProfile,
                      const CStoreDeletions& store) {
    const CString sRel = sFolder + TEXT("\\") + sName;
    const CString sLocal = sLocalProfile + TEXT("\\") + sRel;
    // The check comes first so that no message is formatted for each of perhaps thousands of files
    // when information logging is off.
    if (LogClassEnabled(LOG_CLASS_INFORMATION))
        LogInfo(Formatted(TEXT("Deleting unmatched cookie file: %s"), (LPCWSTR)sLocal));
    DeleteAnyFile(sLocal, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    store.Delete(sRel);
}

// The index file, read where the reader asks.
class CIndexFile : public ICookieIndexSource {
public:
    // Takes over the handle, which must be open: the destructor closes it, and copying is
    // forbidden because two objects would close the same handle twice.
    explicit CIndexFile(HANDLE hFile) : m_hFile(hFile) {}
    ~CIndexFile() override { CloseHandle(m_hFile); }
    CIndexFile(const CIndexFile&) = delete;
    CIndexFile& operator=(const CIndexFile&) = delete;

    // Offsets count from the start of the file. One of 2^63 or more turns negative in the cast and
    // SetFilePointerEx refuses it, while an offset past the end of the file is accepted and shows
    // only at the next read.
    DWORD Seek(ULONGLONG nOffset) override {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(nOffset);
        return SetFilePointerEx(m_hFile, to, nullptr, FILE_BEGIN) ? ERROR_SUCCESS : GetLastError();
    }
    // Reaching the end of the file is no error for ReadFile: it succeeds with fewer bytes than
    // asked for, or with 0. The reader has to compare *pnRead with nBytes to notice a short file.
    DWORD Read(BYTE* pBuffer, DWORD nBytes, DWORD* pnRead) override {
        return ReadFile(m_hFile, pBuffer, nBytes, pnRead, nullptr) ? ERROR_SUCCESS : GetLastError();
    }

private:
    HANDLE m_hFile;
};

// The names one partition of the cache database lists, and whether they may be trusted.
struct PartitionNames {
    // Counted before the container is read, so 0 means that the database has no cookie container
    // for the partition, which is different from a container that lists no names.
    int nContainers = 0;
    BOOL bUnread = FALSE;  // a container of the partition could not be read to the end
    CCookieNameList names;
};

// The engine's objects of one reading, each undone in reverse order by the destructor.
class CCacheDatabase {
public:
    // The base name is kept as a pointer, not copied, so the string must live as long as the
    // object; the caller passes literals.
    CCacheDatabase(const CString& sFolder, const CString& sDatabase, LPCWSTR pszBaseName)
        : m_sFolder(sFolder), m_sDatabase(sDatabase), m_pszBaseName(pszBaseName) {}
    ~CCacheDatabase() { Close(); }
    CCacheDatabase(const CCacheDatabase&) = delete;
    CCacheDatabase& operator=(const CCacheDatabase&) = delete;

    JET_ERR Open();
    // Every cookie container, its names added to the list of its partition.
    JET_ERR ReadNames(PartitionNames* pNormal, PartitionNames* pLow);
    void Close();

private:
    CString Text(JET_ERR code) const { return GetJetErrorText(m_session, m_instance, code); }
    // Used from JetBeginSession on, when an initialized instance can turn the code into text. Both
    // helpers return the code they were given, so a failing step can log and return in one
    // statement.
    JET_ERR Logged(JET_ERR code, LPCWSTR pszFormat) const {
        LogError(Formatted(pszFormat, kCacheCaller, (LPCWSTR)Text(code)));
        return code;
    }
    // Used for the steps up to JetInit, before the engine runs. Codes are negative numbers, so
    // they appear in two's complement: -550 is logged as 0xfffffdda.
    JET_ERR LoggedHex(JET_ERR code, LPCWSTR pszFormat) const {
        LogError(Formatted(pszFormat, kCacheCaller, static_cast<DWORD>(code)));
        return code;
    }
    JET_ERR SetInstancePath(ULONG nParam, const CString& sPath, LPCWSTR pszFailure) {
        const JET_ERR rc = JetSetSystemParameterW(&m_instance, 0, nParam, 0, sPath);
        return rc < 0 ? LoggedHex(rc, pszFailure) : JET_errSuccess;
    }

    CString m_sFolder;
    CString m_sDatabase;
    LPCWSTR m_pszBaseName;
    // The nil values and m_bAttached record how far Open came. Open sets each one only after its
    // step succeeded, and Close undoes just those that are set, so Open can return from any step
    // without cleaning up itself.
    JET_INSTANCE m_instance = JET_instanceNil;
    JET_SESID m_session = JET_sesidNil;
    JET_DBID m_dbid = JET_dbidNil;
    BOOL m_bAttached = FALSE;
};

JET_ERR CCacheDatabase::Open() {
    ULONG nPageSize = 0;
    // The page size is read from the file itself, which needs no running instance. The engine must
    // be set to the same size before it starts, or it will not attach the database.
    JET_ERR rc = JetGetDatabaseFileInfoW(m_sDatabase, &nPageSize, sizeof nPageSize, JET_DbInfoPageSize);
    if (rc < 0) return LoggedHex(rc, TEXT("%S: JetGetDatabaseFileInfo for the page size failed with: 0x%x"));
    rc = JetSetSystemParameterW(nullptr, 0, JET_paramDatabasePageSize, nPageSize, nullptr);
    if (rc < 0)
        return LoggedHex(rc,
                         TEXT("%S: JetSetSystemParameter: Set JET_paramDatabasePageSize failed with: 0x%x"));
    JET_INSTANCE instance = JET_instanceNil;
    rc = JetCreateInstanceW(&instance, kInstanceName);
    if (rc < 0) return LoggedHex(rc, TEXT("%S: JetCreateInstance failed with: 0x%x"));
    m_instance = instance;
    // Recovery lets JetInit replay the log files found in the folder. The paths and the base name
    // set below tell it where these files are and how their names begin, so all of them have to be
    // set before JetInit.
    rc = JetSetSystemParameterW(&m_instance, 0, JET_paramRecovery, 0, TEXT("ON"));
    if (rc < 0)
        return LoggedHex(rc, TEXT("%S: JetSetSystemParameter: Set JET_paramRecovery on failed with: 0x%x"));
    // The temporary, log and system paths get a trailing backslash to mark them as folders. The
    // alternate recovery path is given without one; it makes recovery look for the database in
    // this folder instead of at the path recorded in the logs.
    const CString sWithBackslash = m_sFolder + TEXT("\\");
    if ((rc = SetInstancePath(JET_paramTempPath, sWithBackslash,
                              TEXT("%S: JetSetSystemParameter: Set JET_paramTempPath failed with: 0x%x"))) <
            0 ||
        (rc = SetInstancePath(
             JET_paramLogFilePath, sWithBackslash,
             TEXT("%S: JetSetSystemParameter: Set JET_paramLogFilePath failed with: 0x%x"))) < 0 ||
        (rc = SetInstancePath(JET_paramSystemPath, sWithBackslash,
                              TEXT("%S: JetSetSystemParameter: Set JET_paramSystemPath failed with: 0x%x"))) <
            0 ||
        (rc = SetInstancePath(JET_paramBaseName, m_pszBaseName,
                              TEXT("%S: JetSetSystemParameter: Set JET_paramBaseName failed with: 0x%x"))) <
            0 ||
        (rc = SetInstancePath(JET_paramAlternateDatabaseRecoveryPath, m_sFolder,
                              TEXT("%S: JetSetSystemParameter: Set JET_paramAlternateDatabaseRecoveryPath "
                                   "failed with: 0x%x"))) < 0)
        return rc;
    rc = JetInit(&m_instance);
    if (rc < 0) return LoggedHex(rc, TEXT("%S: JetInit failed with: 0x%x"));
    JET_SESID session = JET_sesidNil;
    rc = JetBeginSessionW(m_instance, &session, nullptr, nullptr);
    if (rc < 0) return Logged(rc, TEXT("%S: JetBeginSession failed with: %s"));
    m_session = session;
    // Attached and opened read-only, since the lists are only read. A read-only attach does not
    // repair a database either: if it is still marked dirty after JetInit, the attach reports it
    // and the reading ends here.
    rc = JetAttachDatabaseW(m_session, m_sDatabase, JET_bitDbReadOnly);
    if (rc == JET_errDatabaseDirtyShutdown) {
        // Its lists may lack what the browser wrote last: deleting on their word could take
        // cookies the browser still uses.
        LogError(Formatted(
            TEXT("%S: The cache database <%s> was not shut down cleanly; no cookie file is deleted. %s"),
            kCacheCaller, (LPCWSTR)m_sDatabase, (LPCWSTR)Text(rc)));
        return rc;
    }
    if (rc < 0) return Logged(rc, TEXT("%S: JetAttachDatabase failed with: %s"));
    // Attaching yields no handle that could serve as a mark, so a flag tells Close to detach, also
    // when JetOpenDatabase fails next.
    m_bAttached = TRUE;
    JET_DBID dbid = JET_dbidNil;
    rc = JetOpenDatabaseW(m_session, m_sDatabase, nullptr, &dbid, JET_bitDbReadOnly);
    if (rc < 0) return Logged(rc, TEXT("%S: JetOpenDatabase failed with: %s"));
    m_dbid = dbid;
    return JET_errSuccess;
}

// Fails only when the container list itself cannot be read. A single unreadable container costs
// just its own partition: if the second of two "L" containers fails, the names of the first stay
// in pLow, but bUnread keeps CleanPartition from using them, and "M" is still cleaned.
JET_ERR CCacheDatabase::ReadNames(PartitionNames* pNormal, PartitionNames* pLow) {
    std::vector<CookieContainer> containers;
    JET_ERR rc = GetCookieFilesTables(m_session, m_instance, m_dbid, kContainerList, &containers);
    if (rc < 0) return Logged(rc, TEXT("%S: GetCookieTable failed with:%s"));
    for (const CookieContainer& container : containers) {
        PartitionNames* pPartition = container.sPartition.CompareNoCase(kLowPartition) == 0      ? pLow
                                     : container.sPartition.CompareNoCase(kNormalPartition) == 0 ? pNormal
                                                                                                 : nullptr;
        if (!pPartition) continue;
        ++pPartition->nContainers;
        rc = GetCookieFileNames(m_session, m_dbid, container.sTable, &pPartition->names);
        if (rc < 0) {
            pPartition->bUnread = TRUE;
            LogError(Formatted(
                TEXT("%S: Reading the file names of <%s> failed with: %s; no cookie file of partition "
                     "%s is deleted."),
                kCacheCaller, (LPCWSTR)container.sTable, (LPCWSTR)Text(rc), (LPCWSTR)container.sPartition));
        }
    }
    return JET_errSuccess;
}

// The order is fixed by the engine: the database is closed before it is detached, detached before
// its session ends, and the session ended before the instance terminates. A failed step is logged
// and the rest still run. The resets at the end make a second call do nothing.
void CCacheDatabase::Close() {
    auto undo = [this](JET_ERR rc, LPCWSTR pszFormat) {
        if (rc < 0) LogError(Formatted(pszFormat, kCacheCaller, static_cast<DWORD>(rc)));
    };
    if (m_dbid != JET_dbidNil)
        undo(JetCloseDatabase(m_session, m_dbid, 0), TEXT("%S: JetCloseDatabase failed with: 0x%x"));
    if (m_bAttached)
        undo(JetDetachDatabaseW(m_session, m_sDatabase), TEXT("%S: JetDetachDatabase failed with: 0x%x"));
    if (m_session != JET_sesidNil)
        undo(JetEndSession(m_session, 0), TEXT("%S: JetEndSession failed with: 0x%x"));
    if (m_instance != JET_instanceNil) undo(JetTerm(m_instance), TEXT("%S: JetTerm failed with: 0x%x"));
    m_dbid = JET_dbidNil;
    m_bAttached = FALSE;
    m_session = JET_sesidNil;
    m_instance = JET_instanceNil;
}

// One partition's folders, cleaned only on a list that is whole.
void CleanPartition(const PartitionNames& partition, LPCWSTR pszSuffix, LPCWSTR pszPartition,
                    const CString& sLocalProfile, KavUserStore* pStore) {
    if (partition.bUnread) return;  // logged where the read failed
    // A partition with containers that list no names is not caught here: it goes on to the
    // deletion with an empty list, because the database was then read whole and knows of no
    // current cookie.
    if (partition.nContainers == 0) {
        // Without a container the database says nothing of these cookies: none is known stale.
        LogInfo(Formatted(TEXT("%S: No cookie container for partition %s; its cookie files are kept."),
                          kCacheCaller, pszPartition));
        return;
    }
    CStringArray folders;
    GetCookieFolders(&folders, pszSuffix, sLocalProfile);
    DeleteUnmatchedCookieFiles(folders, partition.names, sLocalProfile, pStore);
}

// The engine requires cbStruct to be filled in before the call. Besides the column id, the
// definition brings the code page, by which RetrieveText chooses how to decode the bytes.
JET_ERR ColumnId(JET_SESID sesid, JET_TABLEID table, LPCWSTR pszName, JET_COLUMNDEF* pDef) {
    *pDef = JET_COLUMNDEF{};
    pDef->cbStruct = sizeof *pDef;
    return JetGetTableColumnInfoW(sesid, table, pszName, pDef, sizeof *pDef, JET_ColInfo);
}

// A text value read whole (a null value is empty); a longer one than the limit cannot be.
JET_ERR RetrieveText(JET_SESID sesid, JET_TABLEID table, const JET_COLUMNDEF& column, CString* psText) {
    BYTE buffer[kMaxValueBytes];
    ULONG nActual = 0;
    JET_ERR rc =
        JetRetrieveColumn(sesid, table, column.columnid, buffer, sizeof buffer, &nActual, 0, nullptr);
    // Emptied before the result is looked at, so no failure leaves an earlier row's text behind.
    // The two warnings are positive codes that a test for rc < 0 would let through: a null column
    // becomes an empty text, and a value of more than 1024 bytes (512 UTF-16 units) becomes an
    // error instead of a cut name that would match no file.
    psText->Empty();
    if (rc == JET_wrnColumnNull) return JET_errSuccess;
    if (rc == JET_wrnBufferTruncated) return JET_errInvalidBufferSize;
    if (rc < 0) return rc;
    nActual = std::min<ULONG>(nActual, sizeof buffer);
    if (column.cp == kAnsiCodePage) {
        for (ULONG i = 0; i < nActual && buffer[i]; ++i) *psText += static_cast<WCHAR>(buffer[i]);
        return JET_errSuccess;
    }
    // Each unit is put together low byte first: 41 00 gives 0x0041, "A". The bound i + 1 < nActual
    // drops an odd last byte, and a zero unit ends the text, so a stored terminator does not
    // become part of the name.
    for (ULONG i = 0; i + 1 < nActual; i += 2) {
        const WCHAR c = static_cast<WCHAR>(buffer[i] | buffer[i + 1] << 8);
        if (c == 0) break;
        *psText += c;
    }
    return JET_errSuccess;
}

JET_ERR RetrieveId(JET_SESID sesid, JET_TABLEID table, JET_COLUMNID column, LONGLONG* pnId) {
    BYTE buffer[sizeof(LONGLONG)] = {};
    ULONG nActual = 0;
    JET_ERR rc = JetRetrieveColumn(sesid, table, column, buffer, sizeof buffer, &nActual, 0, nullptr);
    if (rc < 0) return rc;
    // A missing or odd-sized id names no table this reading could trust.
    if (rc != JET_errSuccess || nActual != sizeof buffer) return JET_errInvalidDatabase;
    ULONGLONG n = 0;
    // Builds the number from the highest byte down, as the value is stored low byte first: 2C 01
    // followed by six zero bytes ends as 0x01 << 8 | 0x2C = 300.
    for (int i = 7; i >= 0; --i) n = n << 8 | buffer[i];
    *pnId = static_cast<LONGLONG>(n);
    return JET_errSuccess;
}

// Closes the table however the walk ends.
class CTable {
public:
    // The session must outlive this object, because the destructor closes the table through it.
    // Both readers keep their table local, so it is closed before CCacheDatabase ends the session.
    CTable(JET_SESID sesid) : m_sesid(sesid) {}
    ~CTable() {
        if (m_table != JET_tableidNil) JetCloseTable(m_sesid, m_table);
    }
    CTable(const CTable&) = delete;
    CTable& operator=(const CTable&) = delete;
    JET_ERR Open(JET_DBID dbid, LPCWSTR pszName) {
        return JetOpenTableW(m_sesid, dbid, pszName, nullptr, 0, JET_bitTableReadOnly, &m_table);
    }
    JET_TABLEID Get() const { return m_table; }

private:
    JET_SESID m_sesid;
    JET_TABLEID m_table = JET_tableidNil;
};

// Runs pRow on every row from the first; the walk's end is success, any other code ends it.
template <class Row>
JET_ERR WalkRows(JET_SESID sesid, JET_TABLEID table, Row row) {
    // An empty table gives JET_errNoCurrentRecord at once and so counts as success without a call
    // of row. A warning returned by row does not stop the walk, since the next JetMove replaces
    // it; only a negative code does.
    JET_ERR rc = JetMove(sesid, table, JET_MoveFirst, 0);
    while (rc == JET_errSuccess) {
        rc = row();
        if (rc < 0) return rc;
        rc = JetMove(sesid, table, JET_MoveNext, 0);
    }
    return rc == JET_errNoCurrentRecord ? JET_errSuccess : rc;
}

}  // namespace

// Cleans one folder, given relative to the profile. The index is read whole and its handle closed
// before the folder is listed, and a failure in reading it returns before any deletion. Then each
// file that the index does not hold is deleted locally and in the store, except the index itself.
DWORD SyncCookieFiles(const CString& sCookieFolder, const CString& sLocalProfile, KavUserStore* pStore) {
    const CString sFolder = sLocalProfile + TEXT("\\") + sCookieFolder;
    const CString sIndex = sFolder + TEXT("\\Index.dat");
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD rc = CreateFileAPIWrapper(sIndex, &hFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr, kMissingIsSuccess,
                                    kQuietFailure, kQuietMissing);
    // A folder without an index is an ordinary case and counts as success, so this test has to
    // come before the one that logs an error.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;  // nothing to clean
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Opening %s file failed with error %d. %s"), kLegacyCaller,
                           (LPCWSTR)sIndex, rc, (LPCWSTR)GetErrorMessageText(rc)));
        return rc;
    }
    CCookieNameList names;
    {
        CIndexFile file(hFile);
        CookieIndexFailure failure;
        rc = ReadCookieIndex(file, &names, &failure);
        if (rc != ERROR_SUCCESS) {
            // bWithCodeText tells whether the line still needs the system's text for nCode at its
            // end; otherwise the line is complete as it stands.
            LogError(failure.bWithCodeText ? failure.sLine + GetErrorMessageText(failure.nCode)
                                           : failure.sLine);
            return rc;
        }
    }
    std::vector<CString> files;
    rc = ListFiles(sFolder, &files);
    const CStoreDeletions store(pStore);
    for (const CString& sName : files)
        if (sName.CompareNoCase(kIndexName) != 0 && !names.Holds(sName))
            DeleteCookieFile(sCookieFolder, sName, sLocalProfile, store);
    return rc;
}

// Works in two stages: the names of both partitions are collected while the engine runs, and files
// are deleted only after it has been shut down and the lock released. Unlike a missing index in
// SyncCookieFiles, a missing database is an error. Engine failures come back as the JET code cast
// to DWORD, so -550 arrives as 0xFFFFFDDA.
DWORD SyncCookieFilesWebcache(const CString& sCacheFolder, const CString& sLocalProfile,
                              KavUserStore* pStore) {
    const CString sFolder = sLocalProfile + TEXT("\\") + sCacheFolder;
    CString sDatabase = sFolder + TEXT("\\WebCacheV01.dat");
    // The base name has to change together with the database file, as it is the prefix by which
    // the engine finds the log files belonging to it.
    LPCWSTR pszBaseName = TEXT("V01");
    if (!IsFileExistent(sDatabase, nullptr)) {
        sDatabase = sFolder + TEXT("\\WebCacheV24.dat");
        pszBaseName = TEXT("V24");
        if (!IsFileExistent(sDatabase, nullptr)) {
            LogError(Formatted(TEXT("%S: WebCache database didn't exist return"), kCacheCaller));
            return ERROR_FILE_NOT_FOUND;
        }
    }
    PartitionNames normal, low;
    {
        // Declared before the database object and therefore destroyed after it: the instance is
        // terminated while the lock is still held, on the early return as well. With the order
        // reversed, another logoff could set the page size or create the instance of the same name
        // too early.
        CSingleLock lock(&g_csCookieEngine);
        if (!lock.Lock()) return ERROR_LOCK_FAILED;
        CCacheDatabase database(sFolder, sDatabase, pszBaseName);
        JET_ERR rc = database.Open();
        if (rc >= 0) rc = database.ReadNames(&normal, &low);
        if (rc < 0) return static_cast<DWORD>(rc);
    }
    CleanPartition(normal, TEXT(""), kNormalPartition, sLocalProfile, pStore);
    CleanPartition(low, kLowSuffix, kLowPartition, sLocalProfile, pStore);
    return ERROR_SUCCESS;
}

// Adds paths relative to the profile, so that they fit the local profile and the store alike. With
// the suffix "\Low" the second candidate becomes
// "AppData\Local\Microsoft\Windows\INetCookies\Low". Folders that do not exist are left out, and
// the list may stay empty.
void GetCookieFolders(CStringArray* pFolders, const CString& sSuffix, const CString& sLocalProfile) {
    for (LPCWSTR pszFolder : {TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies"),
                              TEXT("AppData\\Local\\Microsoft\\Windows\\INetCookies")}) {
        const CString sRel = CString(pszFolder) + sSuffix;
        if (!IsDirectoryExistent(sLocalProfile + TEXT("\\") + sRel, nullptr)) continue;
        pFolders->Add(sRel);
        LogInfo(Formatted(TEXT("Add cookie file path:%s"), (LPCWSTR)sRel));
    }
}

// Walks the container list and keeps the rows named exactly "Cookies", case included. Errors about
// columns are logged here with the column's name, while a failed open is only returned for the
// caller to log.
JET_ERR GetCookieFilesTables(JET_SESID sesid, JET_INSTANCE instance, JET_DBID dbid, LPCWSTR pszTable,
                             std::vector<CookieContainer>* pContainers) {
    CTable table(sesid);
    JET_ERR rc = table.Open(dbid, pszTable);
    if (rc < 0) return rc;
    auto failed = [&](JET_ERR code, LPCWSTR pszFormat) {
        LogError(Formatted(pszFormat, kTablesCaller, (LPCWSTR)GetJetErrorText(sesid, instance, code)));
        return code;
    };
    JET_COLUMNDEF id{}, name{}, partition{};
    if ((rc = ColumnId(sesid, table.Get(), TEXT("ContainerId"), &id)) < 0)
        return failed(rc, TEXT("%S: JetGetColumnInfo for ContainerId failed with: %s"));
    if ((rc = ColumnId(sesid, table.Get(), TEXT("Name"), &name)) < 0)
        return failed(rc, TEXT("%S: JetGetColumnInfo for Name failed with: %s"));
    if ((rc = ColumnId(sesid, table.Get(), TEXT("PartitionId"), &partition)) < 0)
        return failed(rc, TEXT("%S: JetGetColumnInfo for PartitionId failed with: %s"));
    std::vector<CookieContainer> found;
    rc = WalkRows(sesid, table.Get(), [&]() -> JET_ERR {
        LONGLONG nId = 0;
        CookieContainer row;
        JET_ERR code = RetrieveId(sesid, table.Get(), id.columnid, &nId);
        if (code < 0) return failed(code, TEXT("%S: JetRetrieveColumn for ContainerId failed with: %s"));
        if ((code = RetrieveText(sesid, table.Get(), name, &row.sName)) < 0)
            return failed(code, TEXT("%S: JetRetrieveColumn for Name failed with: %s"));
        if ((code = RetrieveText(sesid, table.Get(), partition, &row.sPartition)) < 0)
            return failed(code, TEXT("%S: JetRetrieveColumn for PartitionId failed with: %s"));
        if (row.sName == kCookieContainer) {
            // The names of a container's files are in a table of their own, called after its id:
            // id 7 leads to "Container_7", which GetCookieFileNames then opens.
            row.sTable.Format(TEXT("Container_%lld"), nId);
            found.push_back(row);
        }
        return JET_errSuccess;
    });
    // The rows are gathered in a local vector and handed over only after a complete walk, so on
    // failure *pContainers stays as it was.
    if (rc < 0) return rc;
    *pContainers = std::move(found);
    return JET_errSuccess;
}

// Names are added as the walk goes, so after a failure pNames may hold part of the table. The
// caller must then treat the list as incomplete, as ReadNames does with bUnread.
JET_ERR GetCookieFileNames(JET_SESID sesid, JET_DBID dbid, const CString& sTable, CCookieNameList* pNames) {
    CTable table(sesid);
    JET_ERR rc = table.Open(dbid, sTable);
    if (rc < 0) return rc;
    JET_COLUMNDEF fileName{};
    if ((rc = ColumnId(sesid, table.Get(), TEXT("Filename"), &fileName)) < 0) return rc;
    return WalkRows(sesid, table.Get(), [&]() -> JET_ERR {
        CString sName;
        JET_ERR code = RetrieveText(sesid, table.Get(), fileName, &sName);
        if (code < 0) return code;
        // A null or empty file name belongs to no file on disk and is passed over without ending
        // the walk.
        if (!sName.IsEmpty()) pNames->Add(sName);
        return JET_errSuccess;
    });
}

CString GetJetErrorText(JET_SESID sesid, JET_INSTANCE instance, JET_ERR code) {
    // For JET_paramErrorToString the number parameter is an input: it carries the code to be
    // translated, and the text comes back in the string buffer, whose size is given in bytes. If
    // the engine cannot answer, the plain decimal code is returned, so the caller has something to
    // log in either case.
    JET_API_PTR nCode = static_cast<JET_API_PTR>(static_cast<LONG_PTR>(code));
    WCHAR szText[512] = {0};
    if (JetGetSystemParameterW(instance, sesid, JET_paramErrorToString, &nCode, szText, sizeof szText) < 0)
        return Formatted(TEXT("%d"), code);
    return szText;
}

// Every folder is compared with the same list, so a file stays if any container of the partition
// names it, whichever folder it is in. A folder that cannot be listed to the end is skipped
// without deleting anything, and the next one is still handled.
void DeleteUnmatchedCookieFiles(const CStringArray& folders, const CCookieNameList& names,
                                const CString& sLocalProfile, KavUserStore* pStore) {
    for (INT_PTR i = 0; i < folders.GetSize(); ++i) {
        std::vector<CString> files;
        if (ListFiles(sLocalProfile + TEXT("\\") + folders[i], &files) != ERROR_SUCCESS) continue;
        const CStoreDeletions store(pStore);
        for (const CString& sName : files)
            if (sName.CompareNoCase(kContainerFile) != 0 && !names.Holds(sName))
                DeleteCookieFile(folders[i], sName, sLocalProfile, store);
    }
}
