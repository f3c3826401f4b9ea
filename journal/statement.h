#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace journal {

// One prepared SQLite statement, finalized with the object. Every failure is
// a JournalError naming the journal's path and SQLite's own words.
class Statement {
public:
    Statement(sqlite3* db, const std::string& path, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, as in SQL's ?1, ?2, ...
    Statement& bind(int index, std::int64_t value);
    Statement& bindText(int index, std::string_view text);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindOptional(int index, std::optional<std::int64_t> value);  // NULL for none

    // True while it gives a row, false once done.
    bool step();
    // Runs it to its end and makes it ready to run again (the bindings stay).
    void run();
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;  // text or blob, as bytes
    std::optional<std::int64_t> optionalInteger(int column) const;  // none for NULL

private:
    sqlite3* db_;
    const std::string& path_;
    sqlite3_stmt* statement_ = nullptr;
};

// A JournalError "<path>: <what>: <SQLite's message>".
[[noreturn]] void fail(sqlite3* db, const std::string& path, std::string_view what);

}  // namespace journal
