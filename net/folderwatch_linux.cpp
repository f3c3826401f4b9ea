#include "folderwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>

namespace net {

struct FolderWatch::Impl {
    int fd = -1;
    std::string name;  // the file's, within its folder
};

FolderWatch::FolderWatch(const std::string& filePath) : impl_(std::make_unique<Impl>())
{
    const std::filesystem::path path(std::u8string(filePath.begin(), filePath.end()));
    impl_->name = path.filename().string();
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl_->fd < 0)
        return;
    // A file replaced whole arrives by a rename (IN_MOVED_TO); one written in
    // place ends with IN_CLOSE_WRITE; its mode is IN_ATTRIB.
    const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
    if (::inotify_add_watch(impl_->fd, folder.c_str(), mask) < 0) {
        ::close(impl_->fd);
        impl_->fd = -1;
    }
}

FolderWatch::~FolderWatch()
{
    if (impl_->fd >= 0)
        ::close(impl_->fd);
}

bool FolderWatch::watching() const
{
    return impl_->fd >= 0;
}

Handle FolderWatch::handle() const
{
    return impl_->fd;
}

bool FolderWatch::drain()
{
    if (impl_->fd < 0)
        return false;
    bool concerned = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(impl_->fd, buffer, sizeof buffer);
        if (n <= 0)
            return concerned;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            // The watch itself gone (its folder removed), or events lost: the
            // file may have changed.
            if ((event.mask & (IN_IGNORED | IN_Q_OVERFLOW)) || (event.len > 0 && impl_->name == name))
                concerned = true;
            at += sizeof event + event.len;
        }
    }
}

}  // namespace net
