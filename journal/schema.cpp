#include "schema.h"

#include "journal.h"

#include <iterator>

namespace journal {

namespace {

// AUTOINCREMENT: an id is never given again, even after the last rows are
// deleted, so that a marker "up to id N" keeps its meaning.
constexpr const char* steps[] = {
    // 0 -> 1: entries by time, and named markers.
    "CREATE TABLE entry ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time_ms INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  peer TEXT NOT NULL,"
    "  peer_port INTEGER NOT NULL,"
    "  bytes BLOB NOT NULL);"
    "CREATE INDEX entry_time ON entry (time_ms);"
    "CREATE TABLE marker ("
    "  name TEXT PRIMARY KEY,"
    "  value INTEGER NOT NULL) WITHOUT ROWID;",
    // 1 -> 2: which program wrote a row ("listen", "bridge", "agent"); ''
    // for the rows written before.
    "ALTER TABLE entry ADD COLUMN writer TEXT NOT NULL DEFAULT '';",
    // 2 -> 3: what the programs did (door-opens, the web page's logins),
    // each written before it is carried out; result '' until it has one.
    "CREATE TABLE action ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time_ms INTEGER NOT NULL,"
    "  program TEXT NOT NULL,"
    "  action TEXT NOT NULL,"
    "  who TEXT NOT NULL,"
    "  who_basis TEXT NOT NULL,"
    "  origin TEXT NOT NULL,"
    "  target TEXT NOT NULL,"
    "  target_name TEXT NOT NULL,"
    "  result TEXT NOT NULL,"
    "  sent INTEGER,"
    "  detail TEXT NOT NULL);"
    "CREATE INDEX action_time ON action (time_ms);",
    // 3 -> 4: what finds a page in years of rows without reading them all.
    // For each block of 1024 ids (id >> 10) that no row will be written to
    // any more: the earliest and latest time of its rows (times follow the
    // ids, but after a clock change), and grams, a Bloom filter of what its
    // rows hold: each sender's address, each character and each pair of
    // neighbouring characters of the texts they show. A search reads the
    // rows of the blocks that may hold what it looks for, and those after
    // the last block indexed. Kept behind the rows by the programs that
    // write them, not in their transaction: a row costs no more to write.
    // A block's row stays as it is when rows are deleted (what it says of
    // them is more than they hold, never less); a row changed by hand may
    // be missed.
    "CREATE TABLE entry_block ("
    "  block INTEGER PRIMARY KEY,"
    "  first_ms INTEGER,"
    "  last_ms INTEGER,"
    "  grams BLOB NOT NULL);"
    // With each block, what its datagrams add to each sender's tally: the
    // senders of years of rows without reading them all (the rows after the
    // last block are added to it as they are read).
    "CREATE TABLE entry_sender ("
    "  peer TEXT NOT NULL,"
    "  peer_port INTEGER NOT NULL,"
    "  first_ms INTEGER NOT NULL,"
    "  last_ms INTEGER NOT NULL,"
    "  count INTEGER NOT NULL,"
    "  last_id INTEGER NOT NULL,"
    "  PRIMARY KEY (peer, peer_port)) WITHOUT ROWID;",
    // 4 -> 5: where each datagram was sent, the local address and port it
    // was received on, for a capture of what came: the address as the
    // system told it, 0.0.0.0 where it did not (then to_port is the port
    // listened on). The rows written before read as 0.0.0.0 and the report
    // port; a library text was sent nowhere (what its row holds is not read).
    "ALTER TABLE entry ADD COLUMN to_addr TEXT NOT NULL DEFAULT '0.0.0.0';"
    "ALTER TABLE entry ADD COLUMN to_port INTEGER NOT NULL DEFAULT 50000;",
};

static_assert(std::size(steps) == Journal::SchemaVersion, "one step a version");

}  // namespace

std::span<const char* const> schemaSteps()
{
    return steps;
}

}  // namespace journal
