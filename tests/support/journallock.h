#pragma once

// Another program that holds a journal's write lock for as long as the
// object lives (a checkpoint, a backup, a writer that hangs).

#include <sqlite3.h>

#include <stdexcept>
#include <string>

class JournalLock {
public:
    explicit JournalLock(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error(path + ": cannot open it to lock it");
        sqlite3_busy_timeout(db_, 10000);
        if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error(path + ": cannot lock it");
        }
    }
    ~JournalLock()
    {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

private:
    sqlite3* db_ = nullptr;
};
