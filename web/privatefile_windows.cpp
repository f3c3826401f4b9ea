#include "privatefile.h"
#include "ownersecurity.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace web::privatefile {

namespace {

[[noreturn]] void fail(DWORD error = ::GetLastError())
{
    throw std::system_error(static_cast<int>(error), std::system_category());
}

struct HandleClose {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

}  // namespace

void makeFolder(const std::filesystem::path& folder)
{
    OwnerOnly security(true);
    if (!::CreateDirectoryW(folder.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        fail();
}

void createFile(const std::filesystem::path& file, std::string_view bytes)
{
    OwnerOnly security(false);
    const HANDLE created = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE)
        fail();
    const Handle h(created);
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(h.get(), bytes.data(), chunk, &written, nullptr))
            fail();
        bytes.remove_prefix(written);
    }
    if (!::FlushFileBuffers(h.get()))
        fail();
}

// A reader that has the old file open (a server reading it) keeps Windows
// from replacing it for that moment: tried again for up to a second.
void replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == 40)
            fail(error);
        ::Sleep(25);
    }
}

}  // namespace web::privatefile
