// Public API of the ese area: the storage-engine subset that reads a cache database read-only
// (the browser's cache database of a profile). Flat functions with the engine's own names,
// types and error codes; the database is read through the files area, never written, and no
// log, checkpoint or temporary file is ever made beside it.
#pragma once

#include "core/wintypes.h"

typedef LONG JET_ERR;
typedef ULONG_PTR JET_API_PTR;
typedef JET_API_PTR JET_INSTANCE;
typedef JET_API_PTR JET_SESID;
typedef JET_API_PTR JET_TABLEID;
typedef ULONG JET_DBID;
typedef ULONG JET_COLUMNID;
typedef ULONG JET_GRBIT;
typedef ULONG JET_COLTYP;
typedef const WCHAR* JET_PCWSTR;
typedef WCHAR* JET_PWSTR;

typedef struct tagJET_COLUMNDEF {
    ULONG cbStruct;
    JET_COLUMNID columnid;
    JET_COLTYP coltyp;
    USHORT wCountry;
    USHORT langid;
    USHORT cp;
    USHORT wCollate;
    ULONG cbMax;
    JET_GRBIT grbit;
} JET_COLUMNDEF;

typedef struct {
    ULONG cbStruct;
    ULONG ibLongValue;
    ULONG itagSequence;
    JET_COLUMNID columnidNextTagged;
} JET_RETINFO;

#define JET_instanceNil (~(JET_INSTANCE)0)
#define JET_sesidNil (~(JET_SESID)0)
#define JET_tableidNil (~(JET_TABLEID)0)
#define JET_dbidNil ((JET_DBID)0xFFFFFFFF)

// System parameters the subset knows.
#define JET_paramSystemPath 0
#define JET_paramTempPath 1
#define JET_paramLogFilePath 2
#define JET_paramBaseName 3
#define JET_paramRecovery 34
#define JET_paramDatabasePageSize 64
#define JET_paramErrorToString 70
#define JET_paramAlternateDatabaseRecoveryPath 113

// JetGetDatabaseFileInfoW levels.
#define JET_DbInfoPageSize 17

// JetGetTableColumnInfoW levels.
#define JET_ColInfo 0

#define JET_bitDbReadOnly 0x00000001
#define JET_bitTableReadOnly 0x00000004

#define JET_MoveFirst ((LONG)0x80000000)
#define JET_MovePrevious (-1)
#define JET_MoveNext (+1)
#define JET_MoveLast ((LONG)0x7fffffff)

#define JET_coltypNil 0
#define JET_coltypBit 1
#define JET_coltypUnsignedByte 2
#define JET_coltypShort 3
#define JET_coltypLong 4
#define JET_coltypCurrency 5
#define JET_coltypIEEESingle 6
#define JET_coltypIEEEDouble 7
#define JET_coltypDateTime 8
#define JET_coltypBinary 9
#define JET_coltypText 10
#define JET_coltypLongBinary 11
#define JET_coltypLongText 12
#define JET_coltypUnsignedLong 14
#define JET_coltypLongLong 15
#define JET_coltypGUID 16
#define JET_coltypUnsignedShort 17

#define JET_bitColumnFixed 0x00000001
#define JET_bitColumnTagged 0x00000002

#define JET_dbstateJustCreated 1
#define JET_dbstateDirtyShutdown 2
#define JET_dbstateCleanShutdown 3

// Codes the subset returns.
#define JET_errSuccess 0
#define JET_wrnColumnNull 1004
#define JET_wrnBufferTruncated 1006
#define JET_errDatabaseDirtyShutdown (-550)
#define JET_errInvalidGrbit (-900)
#define JET_errInvalidName (-1002)
#define JET_errInvalidParameter (-1003)
#define JET_errInvalidDatabaseId (-1010)
#define JET_errOutOfMemory (-1011)
#define JET_errReadVerifyFailure (-1018)
#define JET_errDiskIO (-1022)
#define JET_errInvalidPath (-1023)
#define JET_errInvalidDatabase (-1028)
#define JET_errNotInitialized (-1029)
#define JET_errAlreadyInitialized (-1030)
#define JET_errFileAccessDenied (-1032)
#define JET_errInvalidBufferSize (-1047)
#define JET_errInvalidSesid (-1104)
#define JET_errInvalidInstance (-1115)
#define JET_errDatabaseInUse (-1202)
#define JET_errDatabaseNotFound (-1203)
#define JET_errDatabaseCorrupted (-1206)
#define JET_errPageSizeMismatch (-1213)
#define JET_errTooManyInstances (-1214)
#define JET_errObjectNotFound (-1305)
#define JET_errInvalidTableId (-1310)
#define JET_errTooManyOpenTables (-1311)
#define JET_errNoCurrentRecord (-1603)
#define JET_errColumnNotFound (-1607)
#define JET_errFileNotFound (-1811)

// The page size a database file was written with (JET_DbInfoPageSize: an unsigned long). Reads
// the header only; a database not shut down cleanly still answers.
JET_ERR WINAPI JetGetDatabaseFileInfoW(JET_PCWSTR szDatabaseName, void* pvResult, ULONG cbMax, ULONG InfoLevel);

// The parameters above. JET_paramDatabasePageSize is process-wide (pinstance null) and cannot
// change while an instance is initialised; the others belong to one instance and are kept for
// JetGetSystemParameterW only: the subset never recovers, logs or writes temporary files.
JET_ERR WINAPI JetSetSystemParameterW(JET_INSTANCE* pinstance, JET_SESID sesid, ULONG paramid, JET_API_PTR lParam,
                                      JET_PCWSTR szParam);
// JET_paramErrorToString: *plParam holds the code in, szParam gets "JET_errXxx, text".
JET_ERR WINAPI JetGetSystemParameterW(JET_INSTANCE instance, JET_SESID sesid, ULONG paramid, JET_API_PTR* plParam,
                                      JET_PWSTR szParam, ULONG cbMax);

JET_ERR WINAPI JetCreateInstanceW(JET_INSTANCE* pinstance, JET_PCWSTR szInstanceName);
JET_ERR WINAPI JetInit(JET_INSTANCE* pinstance);
// Ends the instance with whatever it still holds (tables, databases, sessions).
JET_ERR WINAPI JetTerm(JET_INSTANCE instance);

JET_ERR WINAPI JetBeginSessionW(JET_INSTANCE instance, JET_SESID* psesid, JET_PCWSTR szUserName,
                                JET_PCWSTR szPassword);
JET_ERR WINAPI JetEndSession(JET_SESID sesid, JET_GRBIT grbit);

// Read-only only: a grbit without JET_bitDbReadOnly is refused with JET_errInvalidGrbit. A
// database not shut down cleanly gives JET_errDatabaseDirtyShutdown and is left as it is.
JET_ERR WINAPI JetAttachDatabaseW(JET_SESID sesid, JET_PCWSTR szFilename, JET_GRBIT grbit);
JET_ERR WINAPI JetOpenDatabaseW(JET_SESID sesid, JET_PCWSTR szFilename, JET_PCWSTR szConnect, JET_DBID* pdbid,
                                JET_GRBIT grbit);
JET_ERR WINAPI JetCloseDatabase(JET_SESID sesid, JET_DBID dbid, JET_GRBIT grbit);
JET_ERR WINAPI JetDetachDatabaseW(JET_SESID sesid, JET_PCWSTR szFilename);

JET_ERR WINAPI JetOpenTableW(JET_SESID sesid, JET_DBID dbid, JET_PCWSTR szTableName, const void* pvParameters,
                             ULONG cbParameters, JET_GRBIT grbit, JET_TABLEID* ptableid);
JET_ERR WINAPI JetCloseTable(JET_SESID sesid, JET_TABLEID tableid);
// JET_ColInfo by name (case-insensitive): a JET_COLUMNDEF.
JET_ERR WINAPI JetGetTableColumnInfoW(JET_SESID sesid, JET_TABLEID tableid, JET_PCWSTR szColumnName, void* pvResult,
                                      ULONG cbMax, ULONG InfoLevel);
// JET_MoveFirst, JET_MoveNext, JET_MovePrevious, JET_MoveLast; past either end:
// JET_errNoCurrentRecord.
JET_ERR WINAPI JetMove(JET_SESID sesid, JET_TABLEID tableid, LONG cRow, JET_GRBIT grbit);
// Copies at most cbData bytes; *pcbActual gets the whole size. A longer value gives
// JET_wrnBufferTruncated, an empty one JET_wrnColumnNull.
JET_ERR WINAPI JetRetrieveColumn(JET_SESID sesid, JET_TABLEID tableid, JET_COLUMNID columnid, void* pvData,
                                 ULONG cbData, ULONG* pcbActual, JET_GRBIT grbit, JET_RETINFO* pretinfo);
