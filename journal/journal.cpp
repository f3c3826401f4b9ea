#include "journal.h"

#include "blockgrams.h"
#include "datagramkind.h"

#include "maywrite.h"
#include "schema.h"
#include "statement.h"
#include "userfolders.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace journal {

namespace {

// How long a call waits for another process's lock before it fails: a
// writer's transaction takes milliseconds, a checkpoint not much longer.
constexpr int BusyTimeoutMs = 10000;

// A time range of fewer rows than this is read through the time index, all
// of its rows, then sorted (its text looked for row by row); a longer one
// through the blocks of ids that its rows have (see read()).
constexpr std::int64_t FewRows = 20000;

// The blocks of entry_block (id >> BlockBits).
constexpr int BlockBits = Journal::BlockBits;

// How many blocks' rows of entry_block are looked at in one query.
constexpr std::int64_t BlocksAtOnce = 256;

// A row's destination (to_addr, to_port), in a journal of version 5 on; in
// an older one, what the columns' defaults give the rows written before.
constexpr const char* Destination = "to_addr, to_port";
constexpr const char* OlderDestination = "'0.0.0.0', 50000";

// What the datagrams of the ids from ?1 up to (not with) ?2 add to each
// sender's tally.
constexpr const char* AddToTallies =
    "INSERT INTO entry_sender (peer, peer_port, first_ms, last_ms, count, last_id)"
    " SELECT peer, peer_port, min(time_ms), max(time_ms), count(*), max(id) FROM entry"
    " WHERE kind = 0 AND id >= ?1 AND id < ?2 GROUP BY peer, peer_port"
    " ON CONFLICT (peer, peer_port) DO UPDATE SET first_ms = min(first_ms, excluded.first_ms),"
    " last_ms = max(last_ms, excluded.last_ms), count = count + excluded.count,"
    " last_id = max(last_id, excluded.last_id)";

// The PrunedMarker's value when the senders' tallies were last counted anew.
constexpr const char* CountedMarker = "journal.senders-counted";

// Where the rows of a read are looked for (see Journal::read): as SQLite's
// planner chooses; through the time index; through the blocks of ids; or
// in the order of ids.
enum class Path { Planner, Time, Blocks, Ids };

// x'C8': bytes as an SQL blob literal.
std::string blobLiteral(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string literal = "x'";
    for (std::uint8_t b : bytes) {
        literal += digits[b >> 4];
        literal += digits[b & 15];
    }
    return literal + "'";
}

std::filesystem::path fromUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(fromUtf8(path), error);
}

// The journal as an SQLite URI that reads it as a file nobody changes: no
// lock taken, no -wal or -shm made.
std::string immutableUri(const std::string& path)
{
    std::string uri = "file:";
    std::string name = path;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.size() >= 2 && name[1] == ':')
        uri += '/';  // a drive letter: file:/C:/...
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::string_view("/._~-:").find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    return uri + "?immutable=1";
}

// A query's WHERE clause and the values bound to it, condition by
// condition; then the query with its counts: with last, the last N matching
// first, then oldest first.
struct Conditions {
    struct Value {
        std::int64_t number = 0;
        std::optional<std::string> text;
    };
    std::vector<Value> values;
    std::string sql = " WHERE 1";

    std::string value(Value v)
    {
        values.push_back(std::move(v));
        return "?" + std::to_string(values.size());
    }
    std::string value(std::int64_t number) { return value(Value{number, {}}); }
    std::string value(const std::string& text) { return value(Value{0, text}); }
    template <typename T>
    void add(const std::string& test, const T& v)
    {
        sql += std::string(" AND ") + test + value(v);
    }

    std::string select(const std::string& columns, std::optional<std::int64_t> last, std::optional<std::int64_t> limit)
    {
        std::string query = columns + sql;
        if (last)
            query = "SELECT * FROM (" + query + " ORDER BY id DESC LIMIT " + value(std::max<std::int64_t>(*last, 0)) + ")";
        query += " ORDER BY id";
        if (limit)
            query += " LIMIT " + value(std::max<std::int64_t>(*limit, 0));
        return query;
    }

    void bindTo(Statement& statement) const
    {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            if (values[i].text)
                statement.bindText(index, *values[i].text);
            else
                statement.bind(index, values[i].number);
        }
    }
};

void sqlEntryText(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* data = static_cast<const char*>(sqlite3_value_blob(values[1]));
    const std::string_view bytes(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(values[1])));
    const std::optional<std::string> text = entryText(static_cast<Kind>(sqlite3_value_int(values[0])), bytes);
    if (text)
        sqlite3_result_text64(context, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
        sqlite3_result_null(context);
}

void createFolders(const std::string& path)
{
    const std::filesystem::path folder = fromUtf8(path).parent_path();
    if (folder.empty())
        return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw JournalError(path + ": cannot create its folder: " + error.message());
}

}  // namespace

std::string Journal::defaultPath()
{
    try {
        return userfolders::programFile(userfolders::Kind::Data, "journal.sqlite");
    } catch (const userfolders::FolderError& e) {
        throw JournalError(std::string("journal: no folder for it: ") + e.what());
    }
}

struct Journal::Impl {
    std::string path;
    sqlite3* db = nullptr;
    // The calls of one object take turns; recursive, so that a read's
    // callback may call the others.
    mutable std::recursive_mutex mutex;
    std::unique_ptr<Statement> begin, commit, insert, insertAction, finishAction, lastId, getMarker, putMarker;
    // The reads' statements, by their SQL (see query()).
    std::map<std::string, std::unique_ptr<Statement>> reads;
    // Whether the journal has the index of blocks and the senders' tallies
    // (version 4 on), and the datagrams' destinations (version 5 on).
    bool blocks = false;
    bool destinations = false;

    ~Impl()
    {
        reads.clear();
        begin.reset();
        commit.reset();
        insert.reset();
        insertAction.reset();
        finishAction.reset();
        lastId.reset();
        getMarker.reset();
        putMarker.reset();
        sqlite3_close_v2(db);
    }

    [[noreturn]] void fail(std::string_view what) const { journal::fail(db, path, what); }

    std::int64_t pragma(const char* name) const
    {
        Statement statement(db, path, std::string("PRAGMA ") + name);
        return statement.step() ? statement.integer(0) : 0;
    }

    void execute(const char* sql)
    {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot change it");
    }

    void mayChange() const
    {
        if (!begin)
            throw JournalError(path + ": opened to be read only");
    }

    // The statements a reader uses too, and entry_text(kind, bytes): the
    // text a row shows, for a search in it.
    void prepareReads()
    {
        if (sqlite3_create_function(db, "entry_text", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlEntryText,
                                    nullptr, nullptr) != SQLITE_OK)
            fail("cannot prepare it");
        lastId = std::make_unique<Statement>(db, path, "SELECT coalesce(max(id), 0) FROM entry");
        getMarker = std::make_unique<Statement>(db, path, "SELECT value FROM marker WHERE name = ?1");
        blocks = hasTable("entry_block");
        destinations = hasColumn("entry", "to_addr");
    }

    bool hasTable(const char* name) const
    {
        Statement statement(db, path, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
        return statement.bindText(1, name).step();
    }

    bool hasColumn(const char* table, const char* name) const
    {
        Statement statement(db, path, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
        return statement.bindText(1, table).bindText(2, name).step();
    }

    // The columns of a row's destination as the journal has them.
    const char* destination() const { return destinations ? Destination : OlderDestination; }

    // A row's destination, read from the columns at column and column + 1:
    // a datagram's; a library text's is empty and 0.
    static void readDestination(const Statement& row, int column, Entry& entry)
    {
        if (entry.kind == Kind::Datagram) {
            entry.to = row.text(column);
            entry.toPort = static_cast<int>(row.integer(column + 1));
        } else {
            entry.to.clear();
            entry.toPort = 0;
        }
    }

    // Runs a read, its statement prepared once for each shape of query (a
    // reader that polls for new rows would otherwise compile one each
    // time); taken out while it runs, so that a read inside a read's
    // callback prepares its own.
    void query(const std::string& sql, const Conditions& where, const std::function<void(const Statement&)>& row)
    {
        const std::lock_guard lock(mutex);
        std::unique_ptr<Statement> statement;
        if (auto kept = reads.find(sql); kept != reads.end() && kept->second)
            statement = std::move(kept->second);
        else
            statement = std::make_unique<Statement>(db, path, sql);
        where.bindTo(*statement);
        try {
            while (statement->step())
                row(*statement);
        } catch (...) {
            statement->reset();
            reads[sql] = std::move(statement);
            throw;
        }
        statement->reset();
        reads[sql] = std::move(statement);
    }

    // How many rows of a time range there are, counted through the time
    // index up to FewRows.
    std::int64_t rowsInRange(std::optional<std::int64_t> since, std::optional<std::int64_t> until)
    {
        Conditions where;
        if (since)
            where.add("time_ms >= ", *since);
        if (until)
            where.add("time_ms < ", *until);
        const std::string limit = where.value(FewRows);
        std::int64_t rows = 0;
        query("SELECT count(*) FROM (SELECT 1 FROM entry INDEXED BY entry_time" + where.sql + " LIMIT " + limit + ")",
              where, [&](const Statement& row) { rows = row.integer(0); });
        return rows;
    }

    // Every id up to it is in a block of entry_block (0: none).
    std::int64_t indexedUpTo()
    {
        std::int64_t upTo = 0;
        query("SELECT max(block) FROM entry_block", Conditions(), [&](const Statement& row) {
            if (const std::optional<std::int64_t> last = row.optionalInteger(0))
                upTo = ((*last + 1) << BlockBits) - 1;
        });
        return upTo;
    }

    void select(Path path, const Query& query, std::optional<std::int64_t> last, std::optional<std::int64_t> limit,
                const std::function<void(const Entry&)>& each);
    std::int64_t selectBlocks(const Query& query, bool newestFirst, std::int64_t count,
                              const std::function<void(const Entry&)>& each);

    void open(Open how);
    void switchToWal();
    void openToRead();
    void checkOwnership(bool reading);
    void migrate();
};

// Nothing is written to the file until it is known to be a journal of a
// version this program knows, or a new, empty database.
void Journal::Impl::open(Open how)
{
    if (how == Open::ReadOnly) {
        openToRead();
        return;
    }
    int flags = SQLITE_OPEN_READWRITE;
    if (how == Open::Create) {
        createFolders(path);
        flags |= SQLITE_OPEN_CREATE;
    } else if (!exists(path)) {
        throw JournalError(path + ": no journal there");
    }
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
        fail("cannot open or create the journal");
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    checkOwnership(false);
    if (sqlite3_db_readonly(db, "main") == 1)
        throw JournalError(path + ": the journal is read-only (it and its folder must be writable)");

    switchToWal();
    // Synchronous NORMAL with WAL: a commit is in the log once the call
    // returns, which a killed process cannot lose; a power cut may lose the
    // last transactions, never the database.
    execute("PRAGMA synchronous = NORMAL");
    migrate();

    begin = std::make_unique<Statement>(db, path, "BEGIN IMMEDIATE");
    commit = std::make_unique<Statement>(db, path, "COMMIT");
    insert = std::make_unique<Statement>(
        db, path,
        "INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, writer, to_addr, to_port)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    insertAction = std::make_unique<Statement>(
        db, path,
        "INSERT INTO action (time_ms, program, action, who, who_basis, origin, target, target_name, result, sent, "
        "detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    finishAction = std::make_unique<Statement>(db, path,
                                               "UPDATE action SET result = ?1, sent = ?2, detail = ?3 WHERE id = ?4");
    prepareReads();
    putMarker = std::make_unique<Statement>(
        db, path,
        "INSERT INTO marker (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = excluded.value");
}

// Write-ahead logging. While another program makes the same new journal,
// the switch can be refused at once as locked, without the busy timeout's
// wait: it is tried again until that timeout has passed.
void Journal::Impl::switchToWal()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs);
    for (;;) {
        try {
            Statement wal(db, path, "PRAGMA journal_mode = WAL");
            if (!wal.step() || wal.text(0) != "wal")
                throw JournalError(path + ": cannot switch the journal to write-ahead logging");
            return;
        } catch (const JournalError& e) {
            if (e.cause() != JournalError::Cause::Locked || std::chrono::steady_clock::now() >= until)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A reader makes nothing and changes nothing. Where it may write the folder
// and the file, SQLite's own read-only connection is right: it follows a
// writer through the shared-memory index, which it makes where none is yet,
// as the writer would. Elsewhere (an archive, a copy, another user's
// journal) it cannot make that index, and needs none while nobody writes:
// the file is read as it lies.
void Journal::Impl::openToRead()
{
    if (!exists(path))
        throw JournalError(path + ": no journal there");
    const std::u8string parent = fromUtf8(path).parent_path().u8string();
    const std::string folder = parent.empty() ? std::string(".") : std::string(parent.begin(), parent.end());
    std::string name = path;
    int flags = SQLITE_OPEN_READONLY;
    if (!mayWrite(folder) || !mayWrite(path)) {
        if (exists(path + "-wal"))
            throw JournalError(path + ": the journal is being written (its -wal file is there) and its folder is "
                                      "not writable for you: read it as the user who writes it, or a copy of it "
                                      "made with its -wal file");
        name = immutableUri(path);
        flags |= SQLITE_OPEN_URI;
    }
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK)
        fail("cannot open the journal to read it");
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    checkOwnership(true);
    prepareReads();
}

// A journal of ours, of a version this program knows, or an empty database
// (a new file, for a writer); anything else is left exactly as it is.
void Journal::Impl::checkOwnership(bool reading)
{
    std::int64_t application = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;
    try {
        // One statement, one snapshot: another program may be making the
        // journal at this moment, and separate reads could see half of it.
        Statement header(db, path,
                         "SELECT (SELECT application_id FROM pragma_application_id),"
                         " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)");
        if (header.step()) {
            application = header.integer(0);
            version = header.integer(1);
            objects = header.integer(2);
        }
    } catch (const JournalError&) {
        switch (sqlite3_errcode(db)) {
        case SQLITE_NOTADB:
            fail("not an SQLite database, left as it is");
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            fail(reading ? "cannot read the journal" : "cannot open the journal (it and its folder must be readable and writable)");
        default:
            fail("cannot read the journal");
        }
    }
    const bool empty = application == 0 && version == 0 && objects == 0;
    if (reading && empty)
        throw JournalError(path + ": empty, not a journal; left as it is");
    if (application != ApplicationId && !empty)
        throw JournalError(path + ": not a journal of this program (another program's SQLite database), left as it is");
    if (version > Journal::SchemaVersion)
        throw JournalError(path + ": the journal's schema is version " + std::to_string(version) +
                           ", newer than this program knows (" + std::to_string(Journal::SchemaVersion) +
                           "): written by a later version of the program; left as it is");
    if (reading && version < Journal::ReadableVersion)
        throw JournalError(path + ": the journal's schema is version " + std::to_string(version) +
                           ", older than this program reads: let this program's listen open it once first");
}

// One transaction takes the journal from its version to this program's, a
// step at a time; a second process opening it meanwhile waits, then finds
// it done.
void Journal::Impl::migrate()
{
    if (pragma("user_version") == Journal::SchemaVersion)
        return;
    execute("BEGIN IMMEDIATE");
    try {
        const std::int64_t from = pragma("user_version");
        if (from > Journal::SchemaVersion)
            throw JournalError(path + ": the journal's schema became newer than this program knows");
        const auto steps = schemaSteps();
        for (auto v = static_cast<std::size_t>(from); v < steps.size(); ++v) {
            if (sqlite3_exec(db, steps[v], nullptr, nullptr, nullptr) != SQLITE_OK)
                fail("cannot bring the journal's schema to version " + std::to_string(v + 1));
        }
        execute(("PRAGMA application_id = " + std::to_string(ApplicationId)).c_str());
        execute(("PRAGMA user_version = " + std::to_string(Journal::SchemaVersion)).c_str());
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

Journal::Journal(const std::string& path) : Journal(path, Open::Create)
{
}

Journal::Journal(const std::string& path, Open how) : impl_(std::make_unique<Impl>())
{
    impl_->path = path;
    if (path.empty())
        throw JournalError("journal: no path given");
    impl_->open(how);
}

Journal::~Journal() = default;

const std::string& Journal::path() const
{
    return impl_->path;
}

void Journal::setBusyTimeout(int ms)
{
    const std::lock_guard lock(impl_->mutex);
    sqlite3_busy_timeout(impl_->db, ms);
}

void Journal::write(std::span<Entry> entries)
{
    if (entries.empty())
        return;
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    std::vector<std::int64_t> ids;
    ids.reserve(entries.size());
    impl_->begin->run();
    try {
        for (const Entry& entry : entries) {
            // A datagram's destination, an address where none is given; a
            // library text has none.
            const bool datagram = entry.kind == Kind::Datagram;
            impl_->insert->bind(1, entry.timeMs)
                .bind(2, static_cast<std::int64_t>(entry.kind))
                .bindText(3, entry.peer)
                .bind(4, entry.peerPort)
                .bindBlob(5, entry.bytes)
                .bindText(6, entry.writer)
                .bindText(7, !datagram ? "" : entry.to.empty() ? "0.0.0.0" : std::string_view(entry.to))
                .bind(8, datagram ? entry.toPort : 0)
                .run();
            ids.push_back(sqlite3_last_insert_rowid(impl_->db));
        }
        impl_->commit->run();
    } catch (...) {
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].id = ids[i];
}

void Journal::Impl::select(Path path, const Query& query, std::optional<std::int64_t> last,
                           std::optional<std::int64_t> limit, const std::function<void(const Entry&)>& each)
{
    Conditions where;
    std::string from = "entry";
    if (path == Path::Time)
        from += " INDEXED BY entry_time";
    else if (path == Path::Ids)
        from += " NOT INDEXED";
    if (query.sinceMs)
        where.add("time_ms >= ", *query.sinceMs);
    if (query.untilMs)
        where.add("time_ms < ", *query.untilMs);
    if (query.peer)
        where.add("peer = ", *query.peer);
    if (query.afterId)
        where.add("id > ", *query.afterId);
    if (query.beforeId)
        where.add("id < ", *query.beforeId);
    if (query.text)
        where.sql += " AND instr(entry_text(kind, bytes), " + where.value(*query.text) + ") > 0";
    if (query.writer)
        where.sql += " AND writer IN ('', " + where.value(*query.writer) + ")";
    if (query.reportsOnly)
        where.sql += " AND kind = 0 AND substr(bytes, 1, 1) IS NOT " + blobLiteral({&StatusMarker, 1});

    const std::string sql = where.select(
        std::string("SELECT id, time_ms, kind, peer, peer_port, bytes, ") + destination() + " FROM " + from, last, limit);
    Entry entry;
    this->query(sql, where, [&](const Statement& row) {
        entry.id = row.integer(0);
        entry.timeMs = row.integer(1);
        entry.kind = static_cast<Kind>(row.integer(2));
        entry.peer = row.text(3);
        entry.peerPort = static_cast<int>(row.integer(4));
        entry.bytes = row.text(5);
        readDestination(row, 6, entry);
        each(entry);
    });
}

// The first count rows of query (newest first, or oldest first) among the
// blocks of entry_block that may hold them: those whose time span meets the
// query's range and whose grams have the sender's and the text's. The rows
// of each such block are read one by one, as without the blocks. Returns
// how many rows were given.
std::int64_t Journal::Impl::selectBlocks(const Query& query, bool newestFirst, std::int64_t count,
                                         const std::function<void(const Entry&)>& each)
{
    std::vector<std::string> grams;
    if (query.peer)
        grams.push_back(BlockGrams::peerGram(*query.peer));
    if (query.text) {
        const std::vector<std::string> text = BlockGrams::textGrams(*query.text);
        grams.insert(grams.end(), text.begin(), text.end());
    }
    const std::int64_t firstId = query.afterId ? *query.afterId + 1 : 0;
    const std::int64_t lastId = query.beforeId ? *query.beforeId - 1 : indexedUpTo();
    if (count <= 0 || firstId > lastId || lastId < 0)
        return 0;
    const std::int64_t firstBlock = std::max<std::int64_t>(firstId, 0) >> BlockBits;
    const std::int64_t lastBlock = lastId >> BlockBits;

    Conditions where;
    const std::string low = where.value(std::int64_t{0});
    const std::string high = where.value(std::int64_t{0});
    where.sql += " AND block BETWEEN " + low + " AND " + high + " AND first_ms IS NOT NULL";
    if (query.sinceMs)
        where.add("last_ms >= ", *query.sinceMs);
    if (query.untilMs)
        where.add("first_ms < ", *query.untilMs);
    // The filters only where they are asked (they are most of the table).
    const std::string sql = std::string("SELECT block, ") + (grams.empty() ? "NULL" : "grams") + " FROM entry_block" +
                            where.sql + " ORDER BY block" + (newestFirst ? " DESC" : "");
    std::int64_t given = 0;
    const auto give = [&](const Entry& entry) {
        ++given;
        each(entry);
    };
    for (std::int64_t done = 0; given < count && done <= lastBlock - firstBlock; done += BlocksAtOnce) {
        // The next blocks at once, then the rows of those that may hold some.
        const std::int64_t from = newestFirst ? std::max(firstBlock, lastBlock - done - BlocksAtOnce + 1) : firstBlock + done;
        const std::int64_t to = newestFirst ? lastBlock - done : std::min(lastBlock, firstBlock + done + BlocksAtOnce - 1);
        where.values[0].number = from;
        where.values[1].number = to;
        std::vector<std::int64_t> candidates;
        this->query(sql, where, [&](const Statement& row) {
            if (grams.empty()) {
                candidates.push_back(row.integer(0));
                return;
            }
            const BlockGrams held = BlockGrams::fromBytes(row.text(1));
            if (std::all_of(grams.begin(), grams.end(), [&](const std::string& g) { return held.mayHold(g); }))
                candidates.push_back(row.integer(0));
        });
        for (const std::int64_t block : candidates) {
            if (given >= count)
                break;
            Query inBlock = query;
            inBlock.afterId = std::max(firstId, block << BlockBits) - 1;
            inBlock.beforeId = std::min(lastId, ((block + 1) << BlockBits) - 1) + 1;
            if (newestFirst) {
                std::vector<Entry> rows;
                select(Path::Ids, inBlock, count - given, std::nullopt, [&](const Entry& e) { rows.push_back(e); });
                std::for_each(rows.rbegin(), rows.rend(), give);
            } else {
                select(Path::Ids, inBlock, std::nullopt, count - given, give);
            }
        }
    }
    return given;
}

void Journal::read(const Query& query, const std::function<void(const Entry&)>& each) const
{
    const std::lock_guard lock(impl_->mutex);
    // Where the rows are looked for. SQLite's planner knows neither how
    // many rows a time range has nor how rare a sender or a text is, and a
    // page (last, limit) of years of rows must not read them all: the rows
    // of a short time range through the time index; else, for a long time
    // range, a sender or a text, the blocks of ids that may hold such rows
    // (entry_block), and the rows after the last block indexed one by one;
    // else (a page of all rows) in the order of ids.
    const bool range = query.sinceMs || query.untilMs;
    const bool paged = query.last || query.limit;
    Path path = paged ? Path::Ids : Path::Planner;
    if (range && impl_->rowsInRange(query.sinceMs, query.untilMs) < FewRows)
        path = Path::Time;
    else if (impl_->blocks && (query.text || query.peer || (range && paged)))
        path = Path::Blocks;
    if (path != Path::Blocks) {
        impl_->select(path, query, query.last, query.limit, each);
        return;
    }

    // The blocks hold the rows up to mark; the rows after it are the newest.
    const std::int64_t mark = impl_->indexedUpTo();
    Query head = query;
    Query tail = query;
    head.beforeId = std::min(query.beforeId.value_or(mark + 1), mark + 1);
    tail.afterId = std::max(query.afterId.value_or(mark), mark);
    constexpr std::int64_t All = std::numeric_limits<std::int64_t>::max();
    if (!query.last) {
        const std::int64_t count = query.limit ? std::max<std::int64_t>(*query.limit, 0) : All;
        const std::int64_t given = impl_->selectBlocks(head, false, count, each);
        if (given < count)
            impl_->select(Path::Ids, tail, std::nullopt, count == All ? std::nullopt : std::optional(count - given),
                          each);
        return;
    }
    std::vector<Entry> rows;
    impl_->select(Path::Ids, tail, query.last, std::nullopt, [&](const Entry& entry) { rows.push_back(entry); });
    std::vector<Entry> older;
    impl_->selectBlocks(head, true, std::max<std::int64_t>(*query.last, 0) - static_cast<std::int64_t>(rows.size()),
                        [&](const Entry& entry) { older.push_back(entry); });
    rows.insert(rows.begin(), older.rbegin(), older.rend());
    const std::size_t count = query.limit ? static_cast<std::size_t>(std::max<std::int64_t>(*query.limit, 0)) : rows.size();
    for (std::size_t i = 0; i < rows.size() && i < count; ++i)
        each(rows[i]);
}

void Journal::writeAction(Action& action)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    impl_->insertAction->bind(1, action.timeMs)
        .bindText(2, action.program)
        .bindText(3, action.action)
        .bindText(4, action.who)
        .bindText(5, action.whoBasis)
        .bindText(6, action.origin)
        .bindText(7, action.target)
        .bindText(8, action.targetName)
        .bindText(9, action.result)
        .bindOptional(10, action.sent)
        .bindText(11, action.detail)
        .run();
    action.id = sqlite3_last_insert_rowid(impl_->db);
}

void Journal::finishAction(const Action& action)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    impl_->finishAction->bindText(1, action.result).bindOptional(2, action.sent).bindText(3, action.detail)
        .bind(4, action.id)
        .run();
}

void Journal::readActions(const ActionQuery& query, const std::function<void(const Action&)>& each) const
{
    const std::lock_guard lock(impl_->mutex);
    // A journal that no program of this version has written yet has none.
    if (!impl_->hasTable("action"))
        return;
    Conditions where;
    if (query.sinceMs)
        where.add("time_ms >= ", *query.sinceMs);
    if (query.untilMs)
        where.add("time_ms < ", *query.untilMs);
    if (query.beforeId)
        where.add("id < ", *query.beforeId);
    const std::string sql = where.select("SELECT id, time_ms, program, action, who, who_basis, origin, target, "
                                         "target_name, result, sent, detail FROM action",
                                         query.last, std::nullopt);
    Action action;
    impl_->query(sql, where, [&](const Statement& row) {
        action.id = row.integer(0);
        action.timeMs = row.integer(1);
        action.program = row.text(2);
        action.action = row.text(3);
        action.who = row.text(4);
        action.whoBasis = row.text(5);
        action.origin = row.text(6);
        action.target = row.text(7);
        action.targetName = row.text(8);
        action.result = row.text(9);
        action.sent = row.optionalInteger(10);
        action.detail = row.text(11);
        each(action);
    });
}

std::vector<Sender> Journal::senders() const
{
    const std::lock_guard lock(impl_->mutex);
    // The tallies of the blocks indexed and the rows after them, in one
    // statement (one snapshot); every row where there are none.
    const std::string tallies =
        impl_->blocks
            ? " (SELECT peer, peer_port, min(first) AS first, max(last) AS last, sum(n) AS n, max(last_id) AS last_id"
              " FROM (SELECT peer, peer_port, first_ms AS first, last_ms AS last, count AS n, last_id FROM entry_sender"
              "  UNION ALL SELECT peer, peer_port, min(time_ms), max(time_ms), count(*), max(id) FROM entry"
              "  WHERE kind = 0 AND id >= (SELECT coalesce(max(block) + 1, 0) << " + std::to_string(BlockBits) +
                  " FROM entry_block) GROUP BY peer, peer_port)"
              " GROUP BY peer, peer_port) AS s"
            : " (SELECT peer, peer_port, min(time_ms) AS first, max(time_ms) AS last, count(*) AS n,"
              "  max(id) AS last_id FROM entry WHERE kind = 0 GROUP BY peer, peer_port) AS s";
    Statement statement(impl_->db, impl_->path,
                        std::string("SELECT s.peer, s.peer_port, s.first, s.last, s.n, e.id, e.time_ms, e.bytes, ") +
                            (impl_->destinations ? "e.to_addr, e.to_port" : OlderDestination) + " FROM" + tallies +
                            " JOIN entry AS e ON e.id = s.last_id ORDER BY s.last DESC, e.id DESC");
    std::vector<Sender> senders;
    while (statement.step()) {
        Sender s;
        s.peer = statement.text(0);
        s.peerPort = static_cast<int>(statement.integer(1));
        s.firstMs = statement.integer(2);
        s.lastMs = statement.integer(3);
        s.count = statement.integer(4);
        s.last = Entry{statement.integer(5), statement.integer(6), Kind::Datagram, s.peer, s.peerPort,
                       statement.text(7), {}, {}, 0};
        Impl::readDestination(statement, 8, s.last);
        senders.push_back(std::move(s));
    }
    return senders;
}

std::int64_t Journal::lastId() const
{
    const std::lock_guard lock(impl_->mutex);
    Statement& statement = *impl_->lastId;
    const std::int64_t id = statement.step() ? statement.integer(0) : 0;
    statement.reset();
    return id;
}

std::int64_t Journal::indexBlocks(std::int64_t blocks)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    if (!impl_->blocks || blocks <= 0)
        return 0;
    const auto lastId = [&] {
        const std::int64_t last = impl_->lastId->step() ? impl_->lastId->integer(0) : 0;
        impl_->lastId->reset();
        return last;
    };
    // Nothing to do, without the writer's lock: no full block after those indexed.
    if (lastId() < ((((impl_->indexedUpTo() + 1) >> BlockBits) + 1) << BlockBits))
        return 0;
    impl_->begin->run();
    try {
        const std::int64_t last = lastId();
        // The next block after those indexed; past ids that no row has.
        std::int64_t block = (impl_->indexedUpTo() + 1) >> BlockBits;
        Statement next(impl_->db, impl_->path, "SELECT min(id) FROM entry WHERE id >= ?1");
        Statement rows(impl_->db, impl_->path,
                       "SELECT kind, peer, bytes, time_ms FROM entry WHERE id >= ?1 AND id < ?2");
        Statement add(impl_->db, impl_->path,
                      "INSERT INTO entry_block (block, first_ms, last_ms, grams) VALUES (?1, ?2, ?3, ?4)");
        Statement tally(impl_->db, impl_->path, AddToTallies);
        std::int64_t indexed = 0;
        for (; indexed < blocks; ++block, ++indexed) {
            if (next.bind(1, block << BlockBits).step())
                block = std::max(block, next.optionalInteger(0).value_or(block << BlockBits) >> BlockBits);
            next.reset();
            // Only a block that no row will be written to: a later id given.
            if (last < (block + 1) << BlockBits)
                break;
            BlockGrams grams;
            std::optional<std::int64_t> first, latest;
            rows.bind(1, block << BlockBits).bind(2, (block + 1) << BlockBits);
            while (rows.step()) {
                const std::string bytes = rows.text(2);
                if (const std::optional<std::string> text = entryText(static_cast<Kind>(rows.integer(0)), bytes))
                    grams.addText(*text);
                if (const std::string peer = rows.text(1); !peer.empty())
                    grams.addPeer(peer);
                const std::int64_t time = rows.integer(3);
                first = std::min(first.value_or(time), time);
                latest = std::max(latest.value_or(time), time);
            }
            rows.reset();
            add.bind(1, block).bindOptional(2, first).bindOptional(3, latest).bindBlob(4, grams.bytes()).run();
            tally.bind(1, block << BlockBits).bind(2, (block + 1) << BlockBits).run();
        }
        impl_->commit->run();
        return indexed;
    } catch (...) {
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t Journal::indexedUpTo() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->blocks ? impl_->indexedUpTo() : 0;
}

std::optional<std::int64_t> Journal::marker(const std::string& name) const
{
    const std::lock_guard lock(impl_->mutex);
    Statement& statement = impl_->getMarker->bindText(1, name);
    std::optional<std::int64_t> value;
    if (statement.step())
        value = statement.integer(0);
    statement.reset();
    return value;
}

void Journal::setMarker(const std::string& name, std::int64_t value)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    impl_->putMarker->bindText(1, name).bind(2, value).run();
}

// ---- Upkeep: pruning, the senders' tallies after it, a summary, a copy,
// giving space back.

std::int64_t Journal::pruneEntries(std::int64_t beforeMs, std::optional<std::int64_t> keepAfterId, std::int64_t rows)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    impl_->begin->run();
    try {
        Statement prune(impl_->db, impl_->path,
                        "DELETE FROM entry WHERE id IN (SELECT id FROM entry INDEXED BY entry_time"
                        " WHERE time_ms < ?1 AND id <= ?2 ORDER BY time_ms LIMIT ?3)");
        prune.bind(1, beforeMs)
            .bind(2, keepAfterId.value_or(std::numeric_limits<std::int64_t>::max()))
            .bind(3, std::max<std::int64_t>(rows, 0))
            .run();
        const std::int64_t deleted = sqlite3_changes64(impl_->db);
        if (deleted > 0) {
            // The blocks below the first row left hold none any more; the
            // others stay as they are (they may say more than their rows hold).
            if (impl_->blocks)
                impl_->execute(("DELETE FROM entry_block WHERE block < (SELECT min(id) FROM entry) >> " +
                                std::to_string(BlockBits))
                                   .c_str());
            Statement count(impl_->db, impl_->path,
                            "INSERT INTO marker (name, value) VALUES (?1, ?2)"
                            " ON CONFLICT (name) DO UPDATE SET value = value + excluded.value");
            count.bindText(1, PrunedMarker).bind(2, deleted).run();
        }
        impl_->commit->run();
        return deleted;
    } catch (...) {
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t Journal::pruneActions(std::int64_t beforeMs, std::int64_t rows)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    if (!impl_->hasTable("action"))
        return 0;
    Statement prune(impl_->db, impl_->path,
                    "DELETE FROM action WHERE id IN (SELECT id FROM action INDEXED BY action_time"
                    " WHERE time_ms < ?1 ORDER BY time_ms LIMIT ?2)");
    prune.bind(1, beforeMs).bind(2, std::max<std::int64_t>(rows, 0)).run();
    return sqlite3_changes64(impl_->db);
}

bool Journal::recountSenders()
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    if (!impl_->blocks)
        return true;
    struct Tally {
        std::string peer;
        std::int64_t port, first, last, count, lastId;
    };
    const auto pruned = [&] { return marker(PrunedMarker).value_or(0); };
    // Nothing deleted since they were last counted: they are right.
    if (pruned() == marker(CountedMarker).value_or(0))
        return true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Every row of the blocks indexed, read in one statement (one
        // snapshot) that holds no lock a writer waits for.
        const std::int64_t before = pruned();
        const std::int64_t upTo = impl_->indexedUpTo();
        std::vector<Tally> tallies;
        Statement read(impl_->db, impl_->path,
                       "SELECT peer, peer_port, min(time_ms), max(time_ms), count(*), max(id) FROM entry"
                       " WHERE kind = 0 AND id <= ?1 GROUP BY peer, peer_port");
        read.bind(1, upTo);
        while (read.step())
            tallies.push_back({read.text(0), read.integer(1), read.integer(2), read.integer(3), read.integer(4),
                               read.integer(5)});
        read.reset();
        impl_->begin->run();
        try {
            if (pruned() != before) {  // rows deleted since: count again
                sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
                continue;
            }
            impl_->execute("DELETE FROM entry_sender");
            Statement put(impl_->db, impl_->path,
                          "INSERT INTO entry_sender (peer, peer_port, first_ms, last_ms, count, last_id)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            for (const Tally& t : tallies)
                put.bindText(1, t.peer).bind(2, t.port).bind(3, t.first).bind(4, t.last).bind(5, t.count)
                    .bind(6, t.lastId).run();
            // The blocks indexed while the rows were read.
            Statement later(impl_->db, impl_->path, AddToTallies);
            later.bind(1, upTo + 1).bind(2, impl_->indexedUpTo() + 1).run();
            impl_->putMarker->bindText(1, CountedMarker).bind(2, before).run();
            impl_->commit->run();
            return true;
        } catch (...) {
            sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    return false;
}

Summary Journal::summary() const
{
    const std::lock_guard lock(impl_->mutex);
    Summary s;
    impl_->execute("BEGIN");  // one snapshot for all that follows
    try {
        Statement rows(impl_->db, impl_->path,
                       "SELECT count(*) FILTER (WHERE kind = 0 AND substr(bytes, 1, 1) IS NOT " +
                           blobLiteral({&StatusMarker, 1}) +
                           "), count(*) FILTER (WHERE kind = 0 AND substr(bytes, 1, 1) IS " +
                           blobLiteral({&StatusMarker, 1}) +
                           "), count(*) FILTER (WHERE kind = 1), (SELECT min(time_ms) FROM entry),"
                           " (SELECT max(time_ms) FROM entry), (SELECT coalesce(max(id), 0) FROM entry),"
                           " (SELECT user_version FROM pragma_user_version) FROM entry");
        if (rows.step()) {
            s.reports = rows.integer(0);
            s.statuses = rows.integer(1);
            s.libraryTexts = rows.integer(2);
            s.firstMs = rows.optionalInteger(3);
            s.lastMs = rows.optionalInteger(4);
            s.lastId = rows.integer(5);
            s.version = rows.integer(6);
        }
        if (impl_->hasTable("action")) {
            Statement actions(impl_->db, impl_->path, "SELECT count(*) FROM action");
            s.actions = actions.step() ? actions.integer(0) : 0;
        }
        Statement markers(impl_->db, impl_->path, "SELECT name, value FROM marker ORDER BY name");
        while (markers.step())
            s.markers.emplace_back(markers.text(0), markers.integer(1));
    } catch (...) {
        impl_->execute("COMMIT");
        throw;
    }
    impl_->execute("COMMIT");
    return s;
}

void Journal::backup(const std::string& destination) const
{
    const std::lock_guard lock(impl_->mutex);
    if (exists(destination))
        throw JournalError(destination + ": there is a file there already; give the copy a new name");
    const std::string part = destination + ".part";
    if (exists(part))
        throw JournalError(part + ": there is a file there already (an earlier copy cut short?): remove it first");
    try {
        Statement copy(impl_->db, impl_->path, "VACUUM INTO ?1");
        copy.bindText(1, part).run();
    } catch (const JournalError& e) {
        std::error_code ignored;
        std::filesystem::remove(fromUtf8(part), ignored);
        throw JournalError(std::string(e.what()) + " (copying to " + destination + ")", e.cause());
    }
    std::error_code error;
    std::filesystem::rename(fromUtf8(part), fromUtf8(destination), error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(fromUtf8(part), ignored);
        throw JournalError(destination + ": cannot name the copy so: " + error.message());
    }
}

bool Journal::vacuum()
{
    const std::lock_guard lock(impl_->mutex);
    impl_->mayChange();
    impl_->execute("VACUUM");
    // The pages rewritten went through the write-ahead log: into the file,
    // and the log emptied, at a moment when no other program is between two
    // writes (tried for a few seconds; each try waits the busy timeout for
    // a writer at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        Statement checkpoint(impl_->db, impl_->path, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.step() && checkpoint.integer(0) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace journal
