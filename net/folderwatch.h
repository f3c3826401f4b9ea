#pragma once

#include "socket.h"

#include <memory>
#include <string>

namespace net {

// Makes a handle readable when something in the folder of a file changes (a
// file in it written, made, renamed or removed), so that a program that
// waits on sockets takes a changed file at once, and does not wake to look
// at it while nothing changes. Where the system gives no watch, watching()
// is false, handle() InvalidHandle, and the caller looks from time to time.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& filePath);  // UTF-8
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool watching() const;
    Handle handle() const;
    // Takes what made handle() readable, without waiting: true when the
    // change may concern the file itself (where the system names the files
    // that changed, the others are passed over).
    bool drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace net
