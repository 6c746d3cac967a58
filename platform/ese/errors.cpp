// The engine's texts for the codes the subset returns, as JET_paramErrorToString gives them:
// the code's name, a comma, its description.
#include <algorithm>

#include "core/strings.h"
#include "ese/internal.h"

namespace kav::ese {

namespace {

struct ErrorEntry {
    JET_ERR code;
    const char* name;
    const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {JET_errSuccess, "JET_errSuccess", "Successful Operation"},
    {JET_wrnColumnNull, "JET_wrnColumnNull", "Column is NULL-valued"},
    {JET_wrnBufferTruncated, "JET_wrnBufferTruncated", "Buffer too small for data"},
    {JET_errDatabaseDirtyShutdown, "JET_errDatabaseDirtyShutdown",
     "Database was not shutdown cleanly. Recovery must first be run to properly complete database operations for "
     "the previous shutdown."},
    {JET_errInvalidGrbit, "JET_errInvalidGrbit", "Invalid flags parameter"},
    {JET_errInvalidName, "JET_errInvalidName", "Invalid name"},
    {JET_errInvalidParameter, "JET_errInvalidParameter", "Invalid API parameter"},
    {JET_errInvalidDatabaseId, "JET_errInvalidDatabaseId", "Invalid database id"},
    {JET_errOutOfMemory, "JET_errOutOfMemory", "Out of Memory"},
    {JET_errReadVerifyFailure, "JET_errReadVerifyFailure", "Checksum error on a database page"},
    {JET_errDiskIO, "JET_errDiskIO", "Disk IO error"},
    {JET_errInvalidPath, "JET_errInvalidPath", "Invalid file path"},
    {JET_errInvalidDatabase, "JET_errInvalidDatabase", "Not a database file"},
    {JET_errNotInitialized, "JET_errNotInitialized", "Database engine not initialized"},
    {JET_errAlreadyInitialized, "JET_errAlreadyInitialized", "Database engine already initialized"},
    {JET_errFileAccessDenied, "JET_errFileAccessDenied", "Cannot access file, the file is locked or in use"},
    {JET_errInvalidBufferSize, "JET_errInvalidBufferSize", "Data buffer doesn't match column size"},
    {JET_errInvalidSesid, "JET_errInvalidSesid", "Invalid session handle"},
    {JET_errInvalidInstance, "JET_errInvalidInstance", "Invalid instance handle"},
    {JET_errDatabaseInUse, "JET_errDatabaseInUse", "Database in use"},
    {JET_errDatabaseNotFound, "JET_errDatabaseNotFound", "No such database"},
    {JET_errDatabaseCorrupted, "JET_errDatabaseCorrupted", "Non database file or corrupted db"},
    {JET_errPageSizeMismatch, "JET_errPageSizeMismatch", "The database page size does not match the engine"},
    {JET_errTooManyInstances, "JET_errTooManyInstances", "Cannot start any more database instances"},
    {JET_errObjectNotFound, "JET_errObjectNotFound", "No such table or object"},
    {JET_errInvalidTableId, "JET_errInvalidTableId", "Invalid table id"},
    {JET_errTooManyOpenTables, "JET_errTooManyOpenTables", "Cannot open any more tables (cleanup already attempted)"},
    {JET_errNoCurrentRecord, "JET_errNoCurrentRecord", "Currency not on a record"},
    {JET_errColumnNotFound, "JET_errColumnNotFound", "No such column"},
    {JET_errFileNotFound, "JET_errFileNotFound", "File not found"},
};

}  // namespace

std::u16string ErrorText(JET_ERR code) {
    auto it = std::find_if(std::begin(kErrors), std::end(kErrors), [code](const ErrorEntry& e) { return e.code == code; });
    if (it == std::end(kErrors)) return core::Utf8To16("Unknown Error, " + std::to_string(code));
    return core::Utf8To16(std::string(it->name) + ", " + it->text);
}

}  // namespace kav::ese
