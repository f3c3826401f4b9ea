#pragma once

// Loads a shared library at run time and finds its entries by name (the
// system's loader: library_posix.cpp, library_windows.cpp).
class Library {
public:
    explicit Library(const char* path);
    ~Library() { unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    void* entry(const char* name) const;
    void unload();

private:
    void* handle_ = nullptr;
};
