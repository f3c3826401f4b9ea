/*
 * Builds, in one constructor, the chain of structures that a Windows create call takes as its
 * security: the SID buffers, the access list made from them, a descriptor that points to the list,
 * and the attributes that point to the descriptor. These pointers lead into the object itself, so
 * it has to outlive the call that uses them.
 */
#include "ownersecurity.h"

#include <memory>
#include <system_error>

namespace web::privatefile {

namespace {

[[noreturn]] void fail()
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

OwnerOnly::OwnerOnly(bool folder)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        fail();
    // The first call has no buffer and is expected to fail; it only sets size to the bytes that
    // TOKEN_USER and its SID need.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool gotUser = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!gotUser)
        fail();
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    admins_.resize(SECURITY_MAX_SID_SIZE);
    size = static_cast<DWORD>(admins_.size());
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_.data(), &size))
        fail();

    const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of its SID, so this sum leaves eight
    // bytes to spare over the two entries.
    acl_.resize(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(userSid) + ::GetLengthSid(admins_.data()));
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

}  // namespace web::privatefile
