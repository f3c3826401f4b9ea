#include "folderwatch.h"

#include <windows.h>

#include <filesystem>
#include <thread>

namespace net {

// A change notification is a handle that no socket wait can hold, so a
// thread of its own waits on it, and on an event that ends the thread, and
// passes each change on through a wake-up. It names no file: every change
// in the folder counts.
struct FolderWatch::Impl {
    HANDLE change = INVALID_HANDLE_VALUE;
    HANDLE end = nullptr;
    WakeUp wake;
    std::thread thread;
};

FolderWatch::FolderWatch(const std::string& filePath) : impl_(std::make_unique<Impl>())
{
    const std::filesystem::path path(std::u8string(filePath.begin(), filePath.end()));
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    impl_->change = ::FindFirstChangeNotificationW(folder.c_str(), FALSE,
                                                   FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                                       FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_SECURITY);
    if (impl_->change == INVALID_HANDLE_VALUE)
        return;
    impl_->end = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl_->end || impl_->wake.handle() == InvalidHandle) {
        ::FindCloseChangeNotification(impl_->change);
        impl_->change = INVALID_HANDLE_VALUE;
        return;
    }
    impl_->thread = std::thread([impl = impl_.get()] {
        const HANDLE handles[] = {impl->end, impl->change};
        while (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            impl->wake.signal();
            if (!::FindNextChangeNotification(impl->change))
                break;
        }
    });
}

FolderWatch::~FolderWatch()
{
    if (impl_->thread.joinable()) {
        ::SetEvent(impl_->end);
        impl_->thread.join();
    }
    if (impl_->change != INVALID_HANDLE_VALUE)
        ::FindCloseChangeNotification(impl_->change);
    if (impl_->end)
        ::CloseHandle(impl_->end);
}

bool FolderWatch::watching() const
{
    return impl_->change != INVALID_HANDLE_VALUE;
}

Handle FolderWatch::handle() const
{
    return watching() ? impl_->wake.handle() : InvalidHandle;
}

bool FolderWatch::drain()
{
    if (!watching())
        return false;
    impl_->wake.drain();
    return true;
}

}  // namespace net
