/*
 * Wraps one SQLite statement from prepare to finalize and turns SQLite's failures into
 * JournalError. A caller binds the parameters, then either calls run(), or calls step() and reads
 * the columns while it returns true. After step() the statement needs a reset() before it can be
 * bound again; run() does that itself, and so does a failing step(). The connection and the path
 * are kept as a pointer and a reference, so both must outlive the statement.
 */
#include "statement.h"

#include "journal.h"

#include <sqlite3.h>

namespace journal {

namespace {

// Compares primary result codes; an extended code would fall through to Other.
JournalError::Cause causeOf(int code)
{
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        return JournalError::Cause::Locked;
    if (code == SQLITE_FULL)
        return JournalError::Cause::Full;
    return JournalError::Cause::Other;
}

}  // namespace

void fail(sqlite3* db, const std::string& path, std::string_view what)
{
    std::string message = path + ": " + std::string(what);
    // Without a connection there is no SQLite message or code to add.
    if (!db)
        throw JournalError(message);
    throw JournalError(message + ": " + sqlite3_errmsg(db), causeOf(sqlite3_errcode(db)));
}

Statement::Statement(sqlite3* db, const std::string& path, std::string_view sql) : db_(db), path_(path)
{
    // The length is passed along, so sql need not end in a zero. If this fails, SQLite leaves
    // statement_ null and the destructor does not run, so nothing is left to finalize.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) != SQLITE_OK)
        fail(db_, path_, "cannot prepare a statement");
}

Statement::~Statement()
{
    sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
        fail(db_, path_, "cannot bind a value");
    return *this;
}

Statement& Statement::bindText(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's string may be
    // gone by the time of step().
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(db_, path_, "cannot bind a text");
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes)
{
    // A zero-length blob, not NULL, for an empty datagram.
    const int result = bytes.empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                                     : sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(),
                                                           SQLITE_TRANSIENT);
    if (result != SQLITE_OK)
        fail(db_, path_, "cannot bind bytes");
    return *this;
}

Statement& Statement::bindOptional(int index, std::optional<std::int64_t> value)
{
    if (value)
        return bind(index, *value);
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK)
        fail(db_, path_, "cannot bind a value");
    return *this;
}

bool Statement::step()
{
    switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default: {
        // The statement's own error, before the reset that clears it.
        const std::string message = path_ + ": " + sqlite3_errmsg(db_);
        const int code = sqlite3_errcode(db_);
        sqlite3_reset(statement_);
        throw JournalError(message, causeOf(code));
    }
    }
}

void Statement::run()
{
    while (step()) {
    }
    reset();
}

void Statement::reset()
{
    // The result is ignored because sqlite3_reset only repeats the error of the last step, which
    // step() has already thrown.
    sqlite3_reset(statement_);
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

std::string Statement::text(int column) const
{
    // The pointer is asked for before the size, since fetching it may convert the value and change
    // its length. It is null for NULL and for a zero-length blob, and both become an empty string.
    // Zero bytes inside the value are kept.
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const
{
    // Asked first because sqlite3_column_int64 gives 0 for NULL, which could not be told from a
    // stored 0.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return std::nullopt;
    return integer(column);
}

}  // namespace journal
