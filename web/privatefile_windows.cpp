#include "privatefile.h"
#include "ownersecurity.h"

#include <windows.h>
#include <aclapi.h>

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

namespace {

// The access list that the file at to has, given to from: a file that an
// administrator let another in on (the users file of a service, which runs
// as an account of its own) stays so when it is written again. Nothing where
// to is not there or its list cannot be read.
void keepAccess(const std::filesystem::path& from, const std::filesystem::path& to)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ACL* dacl = nullptr;
    if (::GetNamedSecurityInfoW(to.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor)
        != ERROR_SUCCESS)
        return;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    if (dacl) {
        const SECURITY_INFORMATION inherit = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                            : UNPROTECTED_DACL_SECURITY_INFORMATION;
        const DWORD error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(from.c_str()), SE_FILE_OBJECT,
                                                    DACL_SECURITY_INFORMATION | inherit, nullptr, nullptr, dacl,
                                                    nullptr);
        if (error != ERROR_SUCCESS) {
            ::LocalFree(descriptor);
            fail(error);
        }
    }
    ::LocalFree(descriptor);
}

}  // namespace

// A reader that has the old file open (a server reading it) keeps Windows
// from replacing it for that moment: tried again for up to a second.
void replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    keepAccess(from, to);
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
