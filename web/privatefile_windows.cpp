#include "privatefile.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace web::privatefile {

namespace {

[[noreturn]] void fail()
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
}

struct HandleClose {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// The security of a new file or folder that is the user's alone: an access
// list that allows everything to the user who runs the program and to the
// Administrators, and nothing to anyone else; protected, so that nothing
// of the folder above is inherited. A folder passes its list on to what is
// made in it.
class OwnerOnly {
public:
    explicit OwnerOnly(bool folder)
    {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            fail();
        const Handle tokenHandle(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (!::GetTokenInformation(token, TokenUser, user_.data(), size, &size))
            fail();
        const PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

        admins_.resize(SECURITY_MAX_SID_SIZE);
        size = static_cast<DWORD>(admins_.size());
        if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_.data(), &size))
            fail();

        const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        acl_.resize(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(userSid)
                    + ::GetLengthSid(admins_.data()));
        ACL* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION)
            || !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, userSid)
            || !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, admins_.data())
            || !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)
            || !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)
            || !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            fail();
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;    // TOKEN_USER, with its SID
    std::vector<unsigned char> admins_;  // the SID of BUILTIN\Administrators
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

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

void replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail();
}

}  // namespace web::privatefile
