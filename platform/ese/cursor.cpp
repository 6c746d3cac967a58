// Tables of an open database: open and close, column information by name, moving through the
// records in the table's order and reading a column of the current record into the caller's
// buffer.
#include <algorithm>
#include <cstring>

#include "core/strings.h"
#include "ese/internal.h"

using namespace kav::core;
using namespace kav::ese;

namespace {

Cursor* FindCursor(CEngine& engine, JET_SESID sesid, JET_TABLEID tableid, JET_ERR& rc) {
    if (!engine.sessions.count(sesid)) {
        rc = JET_errInvalidSesid;
        return nullptr;
    }
    auto it = engine.cursors.find(tableid);
    if (it == engine.cursors.end() || it->second.session != sesid) {
        rc = JET_errInvalidTableId;
        return nullptr;
    }
    return &it->second;
}

}  // namespace

JET_ERR WINAPI JetOpenTableW(JET_SESID sesid, JET_DBID dbid, JET_PCWSTR szTableName, const void*, ULONG,
                             JET_GRBIT, JET_TABLEID* ptableid) {
    if (!ptableid) return JET_errInvalidParameter;
    if (!szTableName || !*szTableName) return JET_errInvalidName;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    if (!engine->sessions.count(sesid)) return JET_errInvalidSesid;
    auto db = engine->databases.find(dbid);
    if (db == engine->databases.end() || db->second.session != sesid) return JET_errInvalidDatabaseId;
    auto attached = engine->attached.find({db->second.instance, db->second.key});
    if (attached == engine->attached.end()) return JET_errInvalidDatabaseId;
    if (engine->cursors.size() >= kMaxOpenTables) return JET_errTooManyOpenTables;
    Cursor cursor;
    cursor.session = sesid;
    cursor.dbid = dbid;
    cursor.reader = attached->second.reader;
    if (JET_ERR rc = cursor.reader->OpenTable(std::u16string(szTableName, WideLength(szTableName)), cursor.table))
        return rc;
    const JET_TABLEID id = engine->nextHandle++;
    engine->cursors.emplace(id, std::move(cursor));
    *ptableid = id;
    return JET_errSuccess;
}

JET_ERR WINAPI JetCloseTable(JET_SESID sesid, JET_TABLEID tableid) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_ERR rc = JET_errSuccess;
    if (!FindCursor(*engine, sesid, tableid, rc)) return rc;
    engine->cursors.erase(tableid);
    return JET_errSuccess;
}

JET_ERR WINAPI JetGetTableColumnInfoW(JET_SESID sesid, JET_TABLEID tableid, JET_PCWSTR szColumnName, void* pvResult,
                                      ULONG cbMax, ULONG InfoLevel) {
    if (!pvResult || InfoLevel != JET_ColInfo) return JET_errInvalidParameter;
    if (cbMax < sizeof(JET_COLUMNDEF)) return JET_errInvalidBufferSize;
    if (!szColumnName || !*szColumnName) return JET_errInvalidName;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_ERR rc = JET_errSuccess;
    Cursor* cursor = FindCursor(*engine, sesid, tableid, rc);
    if (!cursor) return rc;
    const ColumnInfo* column = cursor->table->FindColumn(std::u16string(szColumnName, WideLength(szColumnName)));
    if (!column) return JET_errColumnNotFound;
    JET_COLUMNDEF def{};
    def.cbStruct = sizeof def;
    def.columnid = column->id;
    def.coltyp = column->type;
    // The catalog's size and flags are not read: tagged columns are the only ones ids past 255
    // can be, fixed ones those below 128.
    def.grbit = column->id >= 256 ? JET_bitColumnTagged : column->id < 128 ? JET_bitColumnFixed : 0;
    std::memcpy(pvResult, &def, sizeof def);
    return JET_errSuccess;
}

JET_ERR WINAPI JetMove(JET_SESID sesid, JET_TABLEID tableid, LONG cRow, JET_GRBIT) {
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_ERR rc = JET_errSuccess;
    Cursor* cursor = FindCursor(*engine, sesid, tableid, rc);
    if (!cursor) return rc;
    const LONGLONG count = cursor->table->RecordCount();
    LONGLONG target = 0;
    if (cRow == JET_MoveFirst) target = 0;
    else if (cRow == JET_MoveLast) target = count - 1;
    else if (cursor->current < 0) return JET_errNoCurrentRecord;
    else target = cursor->current + static_cast<LONGLONG>(cRow);
    // Past either end the cursor stays where it was, as the engine leaves it.
    if (target < 0 || target >= count) return JET_errNoCurrentRecord;
    cursor->current = static_cast<int>(target);
    return JET_errSuccess;
}

JET_ERR WINAPI JetRetrieveColumn(JET_SESID sesid, JET_TABLEID tableid, JET_COLUMNID columnid, void* pvData,
                                 ULONG cbData, ULONG* pcbActual, JET_GRBIT, JET_RETINFO*) {
    if (!pvData && cbData) return JET_errInvalidParameter;
    CEngine* engine = Engine();
    if (!engine) return JET_errNotInitialized;
    std::lock_guard<std::mutex> g(engine->lock);
    JET_ERR rc = JET_errSuccess;
    Cursor* cursor = FindCursor(*engine, sesid, tableid, rc);
    if (!cursor) return rc;
    if (cursor->current < 0) return JET_errNoCurrentRecord;
    std::vector<BYTE> value;
    if (JET_ERR rc2 = cursor->table->ReadValue(cursor->current, columnid, value)) return rc2;
    if (pcbActual) *pcbActual = static_cast<ULONG>(value.size());
    if (value.empty()) return JET_wrnColumnNull;
    const size_t copied = std::min<size_t>(value.size(), cbData);
    if (copied) std::memcpy(pvData, value.data(), copied);
    return copied < value.size() ? JET_wrnBufferTruncated : JET_errSuccess;
}
