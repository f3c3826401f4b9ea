#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace journal {

// What a row holds.
enum class Kind : int {
    Datagram = 0,     // a datagram the listener received (report or status)
    LibraryText = 1,  // a text the controller library returned or pushed
};

struct Entry {
    std::int64_t id = 0;       // the row's id, set by Journal::write
    std::int64_t timeMs = 0;   // milliseconds since 1970-01-01 00:00 UTC
    Kind kind = Kind::Datagram;
    std::string peer;          // sender's dotted IPv4 (datagrams); empty otherwise
    int peerPort = 0;          // sender's port (datagrams); 0 otherwise
    std::string bytes;         // the datagram as received; a library text's GBK bytes
    std::string writer;        // the program that wrote it ("listen", "bridge", "agent"); written, not read back
    // Where a datagram was sent: the local dotted IPv4 and port it was
    // received on. The recorder gives the address the system told it, or
    // 0.0.0.0 and the port listened on where the system does not tell.
    // Written and read back for datagrams (an empty address written as
    // 0.0.0.0); a journal of before version 5 reads as 0.0.0.0 and the report
    // port 50000. A library text was sent nowhere: empty and 0.
    std::string to;
    int toPort = 0;
};

// Every condition given narrows the rows; the rows are taken in id order.
// With both last and limit, the last N matching are taken first, then the
// first N of those. A negative count counts as 0.
struct Query {
    std::optional<std::int64_t> sinceMs;  // inclusive
    std::optional<std::int64_t> untilMs;  // exclusive
    std::optional<std::string> peer;      // dotted IPv4
    std::optional<std::int64_t> afterId;  // only rows with a greater id
    std::optional<std::int64_t> beforeId; // only rows with a smaller id
    std::optional<std::string> text;      // text (UTF-8) found in the row's text as the window shows it
    bool reportsOnly = false;             // datagrams whose first byte is not 0xC8 (what the window shows); no library texts
    std::optional<std::string> writer;    // rows that this program wrote, and the rows written before writers were kept
    std::optional<std::int64_t> last;     // only the last N matching (still delivered oldest first)
    std::optional<std::int64_t> limit;    // only the first N matching
};

// What a program did: a door-open sent (or refused), a login to the web
// page. A door-open is written as an attempt before the send and completed
// with its result after it, so that a send that the journal could not record
// never happens, and one cut short shows as an attempt without a result.
struct Action {
    std::int64_t id = 0;      // set by Journal::writeAction
    std::int64_t timeMs = 0;  // when it was asked for
    std::string program;      // "open-door", "bridge", "web"
    std::string action;       // "door-open"; the web page's "login", "login-failed", "logout"
    std::string who;          // the user, as far as the program knows; how far whoBasis says
    std::string whoBasis;     // "local-user" (the account that ran the program: advisory),
                              // "sender-given" (named in the command, not verified), "login"
    std::string origin;       // from where: a host name, a client's address, a broker connection
    std::string target;       // ADDR:PORT (a host name as given); empty for a login
    std::string targetName;   // the target's name where it has one
    std::string result;       // empty while attempted; "sent", "failed", "refused", "ok"
    std::optional<int> sent;  // what the send returned: 36, or -1
    std::string detail;       // an error's text, a refusal's reason
};

// Actions by time and id, like Query; beforeId pages back from the newest.
struct ActionQuery {
    std::optional<std::int64_t> sinceMs;   // inclusive
    std::optional<std::int64_t> untilMs;   // exclusive
    std::optional<std::int64_t> beforeId;  // only rows with a smaller id
    std::optional<std::int64_t> last;      // only the last N matching (still delivered oldest first)
};

// A sender of datagrams, as the journal knows it: every datagram it sent
// counted, the last one's row.
struct Sender {
    std::string peer;
    int peerPort = 0;
    std::int64_t firstMs = 0;
    std::int64_t lastMs = 0;
    std::int64_t count = 0;
    Entry last;
};

// What a journal holds, for journal info: its rows by kind, the span of
// their times, its version and its markers.
struct Summary {
    std::int64_t reports = 0;       // datagrams the window shows
    std::int64_t statuses = 0;      // datagrams whose first byte is 0xC8
    std::int64_t libraryTexts = 0;
    std::int64_t actions = 0;
    std::optional<std::int64_t> firstMs, lastMs;  // the rows' (not the actions') times
    std::int64_t lastId = 0;
    std::int64_t version = 0;
    std::vector<std::pair<std::string, std::int64_t>> markers;  // by name
};

// The marker below which the bridge has published every row: the rows after
// it wait for the broker, and pruning keeps them.
inline constexpr const char* BridgeDeliveredMarker = "bridge.delivered";
// How many rows pruning has deleted from the journal, all told.
inline constexpr const char* PrunedMarker = "journal.pruned";

// The text a row shows, as the window shows it (UTF-8): a report's text, a
// library text; nothing for a status datagram.
std::optional<std::string> entryText(Kind kind, std::string_view bytes);

// Every failure; what() names the journal's path and what went wrong.
// cause() tells the ones that pass by themselves: another connection that
// holds the journal longer than the busy timeout, or a full disk.
class JournalError : public std::runtime_error {
public:
    enum class Cause { Other, Locked, Full };
    explicit JournalError(const std::string& what, Cause cause = Cause::Other)
        : std::runtime_error(what), cause_(cause)
    {
    }
    Cause cause() const { return cause_; }

private:
    Cause cause_;
};

// One SQLite database of entries and markers. One object may be used from
// several threads (its calls take turns); a read's callback may call write,
// setMarker and the other members of the same object. Ids only grow: a row's
// id is never given to another row, even after rows are deleted by hand.
class Journal {
public:
    // The schema's version this program writes (PRAGMA user_version); a
    // reader also reads journals of ReadableVersion on (what it reads has
    // been there since, but for a datagram's destination: see Entry::to).
    static constexpr int SchemaVersion = 5;
    static constexpr int ReadableVersion = 1;

    // The rows of the index of blocks: ids id >> BlockBits, BlockIds of them.
    static constexpr int BlockBits = 10;
    static constexpr std::int64_t BlockIds = std::int64_t{1} << BlockBits;

    // $XDG_DATA_HOME/qm-tav-r8/journal.sqlite (XDG_DATA_HOME unset or empty: ~/.local/share/...);
    // on Windows %LOCALAPPDATA%\qm-tav-r8\journal.sqlite. UTF-8.
    static std::string defaultPath();

    // Opens the journal at path (UTF-8), creating it (and missing folders) on first use, with the
    // schema versioned by PRAGMA user_version and migrated step by step; WAL, synchronous=NORMAL, a
    // busy timeout so that a reader and a writer in two processes do not fail each other.
    // Throws JournalError (naming the path) for a journal that cannot be opened or created, a file
    // that is not SQLite, a newer schema than this program knows; never overwrites such a file.
    explicit Journal(const std::string& path);

    // How a journal is opened: to write it, created (as above) where there is none; to write one
    // that is there, refusing with a JournalError naming the path and creating nothing where there
    // is none (for a path given by hand); or to read it only: nothing is ever created or changed,
    // and an empty file, another program's database or an older schema is refused. A reader that
    // could not have the system's shared-memory index made beside the journal (a folder or file
    // not writable for it) reads the file as it lies when nobody is writing it (no -wal file), and
    // refuses in one line when somebody is.
    enum class Open { Create, Existing, ReadOnly };
    Journal(const std::string& path, Open open);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const;

    // How long a call waits for another connection's lock before it fails
    // with Cause::Locked (10 s unless set): a writer that keeps receiving
    // meanwhile waits less and tries again itself.
    void setBusyTimeout(int ms);

    // Writes the entries in ONE transaction (all or none) and sets their ids. Throws JournalError
    // (as does every change to a journal opened to read only).
    void write(std::span<Entry> entries);

    // Calls each for every matching row, oldest (lowest id) first. Throws JournalError.
    void read(const Query& query, const std::function<void(const Entry&)>& each) const;

    // Every sender of datagrams, the one heard from last first.
    std::vector<Sender> senders() const;

    // The greatest id in the journal, 0 when empty.
    std::int64_t lastId() const;

    // Writes an action as it is (an attempt, or one already complete) and
    // sets its id; finishAction records its result (result, sent, detail).
    // Throws JournalError.
    void writeAction(Action& action);
    void finishAction(const Action& action);
    // Calls each for every matching action, oldest first; none in a journal
    // older than the actions. Throws JournalError.
    void readActions(const ActionQuery& query, const std::function<void(const Action&)>& each) const;

    // Adds to the index of blocks (entry_block) at most blocks more of the
    // blocks of BlockIds ids after those it holds, in one transaction; only a
    // block that no row will be written to any more (a later id given).
    // Returns how many (0: none to add, or a journal without the index).
    // A long time range, a sender or a text is looked for in the blocks
    // that may hold its rows, and in the rows after the last block indexed
    // one by one: a program that writes rows calls this behind its writes
    // (a BlockIndexer does). Throws JournalError.
    std::int64_t indexBlocks(std::int64_t blocks);
    // Every id up to it is in a block of the index (0: none).
    std::int64_t indexedUpTo() const;

    // Deletes, oldest first, at most rows of the rows older than beforeMs
    // but those with an id after keepAfterId (rows not yet delivered), in one
    // transaction, with the blocks of the index that no row is left in; adds
    // them to PrunedMarker. Returns how many (0: none left to delete).
    // The senders' tallies then count rows that are gone: recountSenders.
    // Throws JournalError.
    std::int64_t pruneEntries(std::int64_t beforeMs, std::optional<std::int64_t> keepAfterId, std::int64_t rows);
    // The same for the actions older than beforeMs.
    std::int64_t pruneActions(std::int64_t beforeMs, std::int64_t rows);
    // Counts the senders' tallies anew from the rows the index's blocks hold
    // (reading them all, without holding the writer's lock but for the
    // last moment), unless no row was pruned since they were last counted.
    // False when rows were pruned meanwhile each of the times it tried
    // (another pruner, which counts them itself when it is done).
    // Throws JournalError.
    bool recountSenders();

    // What the journal holds (reads every row). Throws JournalError.
    Summary summary() const;
    // A consistent copy of the journal, made while others write it (VACUUM
    // INTO, in one read transaction), at destination, which must not exist;
    // written beside it first and renamed once whole. Throws JournalError.
    void backup(const std::string& destination) const;
    // Rewrites the journal without its free pages (VACUUM), holding the
    // writer's lock while it runs, then empties its write-ahead log; false
    // when another program kept writing for seconds so that the log could
    // not be emptied (it is, at their next pause). Throws JournalError.
    bool vacuum();

    // Named integer markers kept in the journal (e.g. the bridge's "delivered up to id N").
    std::optional<std::int64_t> marker(const std::string& name) const;
    void setMarker(const std::string& name, std::int64_t value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace journal
