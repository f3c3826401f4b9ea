#include "privacy.h"

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <vector>

namespace privacy {

namespace {

std::vector<unsigned char> currentUser()
{
    HANDLE token = nullptr;
    std::vector<unsigned char> user;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return user;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    ::CloseHandle(token);
    return user;
}

}  // namespace

std::string ownerOnlyProblem(const std::string& path, bool)
{
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor)
        != ERROR_SUCCESS)
        return "its access list cannot be read";
    std::string problem;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    if (!(control & SE_DACL_PROTECTED))
        problem = "its access list is not protected from inheritance";
    const std::vector<unsigned char> user = currentUser();
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
    bool userSeen = false;
    bool adminsSeen = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount && problem.empty(); ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            problem = "an entry that is not an allowing one";
            break;
        }
        if (ace->Header.AceFlags & INHERITED_ACE)
            problem = "an inherited entry";
        const PSID sid = &ace->SidStart;
        if (!user.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
            userSeen = true;
        else if (::EqualSid(sid, admins))
            adminsSeen = true;
        else
            problem = "an entry for someone other than the user and the Administrators";
        if ((ace->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
            problem = "an entry that does not allow everything";
    }
    if (problem.empty() && (!dacl || dacl->AceCount != 2 || !userSeen || !adminsSeen))
        problem = "not exactly the user and the Administrators";
    ::LocalFree(descriptor);
    return problem;
}

void openNewFiles() {}
void restore() {}

}  // namespace privacy
