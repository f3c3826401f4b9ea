#pragma once

#include "qmtaventries.h"

#include <stdexcept>
#include <string>
#include <vector>

// A controller library that cannot be used: what() is one line (UTF-8)
// naming what is missing, a path included.
class LibraryLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The controller library, found and loaded at run time, with its three
// entries: for the console program, which needs it only for some commands
// (the window binds it at load instead). It stays loaded until the process
// ends, as the window's does: the library's threads may call back after its
// last entry has returned. One file per system (loadedlibrary_posix.cpp,
// loadedlibrary_windows.cpp) does the finding and loading.
class LoadedLibrary {
public:
    // The program's own library, in the first of places() that holds one.
    LoadedLibrary();
    // The library at path (UTF-8).
    explicit LoadedLibrary(const std::string& path);
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const std::string& path() const { return path_; }
    const QmtavEntries& entries() const { return entries_; }
    // Any entry by name; null when it has none.
    void* entry(const char* name) const;

    // The library's file name (libqmtav.so, qmtav.dll), and where the
    // program looks for it, in order: beside the program first, then in
    // its private library folder (../lib/qm-tav-r8-sample, as the window's
    // run path has it) where the system has one.
    static const char* fileName();
    static std::vector<std::string> places();

private:
    void load();
    void open();  // the system's part: loads path_ into handle_, or throws
    void* handle_ = nullptr;
    std::string path_;
    QmtavEntries entries_;
};
