/*
 * Puts two kinds of security descriptor through one check: that of an existing file or folder,
 * read from the system, and that which the program builds for new ones. The check stops at the
 * first fault and returns it as text, so an empty string means every test passed.
 */
#include "privacy.h"

#include "ownersecurity.h"
#include "platform.h"

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <vector>

namespace privacy {

namespace {

// The buffer holds a TOKEN_USER and, behind it, the SID that its pointer refers to, so the vector
// must outlive any use of that SID. Empty on failure.
std::vector<unsigned char> currentUser()
{
    HANDLE token = nullptr;
    std::vector<unsigned char> user;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return user;
    // This first call is meant to fail: it only reports the size needed.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    ::CloseHandle(token);
    return user;
}

// What is wrong with a descriptor for a file (a folder: its entries passed
// on to what is made in it), or nothing.
std::string descriptorProblem(PSECURITY_DESCRIPTOR descriptor, bool folder)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // A missing or null DACL grants everyone full access, unlike an empty one, so both are refused
    // here.
    if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)
        || !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
        return "no access list";
    if (!(control & SE_DACL_PROTECTED))
        return "its access list is not protected from inheritance";
    const std::vector<unsigned char> user = currentUser();
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (user.empty() || !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size))
        return "the user's or the Administrators' SID is unknown";
    const BYTE passedOn = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    bool userSeen = false;
    bool adminsSeen = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            return "an entry that does not allow";
        // Compared whole: an inherited entry carries INHERITED_ACE and fails too, as does a
        // folder's entry with only one of the two flags.
        if (ace->Header.AceFlags != passedOn)
            return "an entry inherited, or passed on other than to all that is made in a folder";
        if ((ace->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
            return "an entry that does not allow everything";
        // The SID lies inside the entry itself, starting at SidStart.
        const PSID sid = &ace->SidStart;
        if (::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
            userSeen = true;
        else if (::EqualSid(sid, admins))
            adminsSeen = true;
        else
            return "an entry for someone other than the user and the Administrators";
    }
    // Two entries for the user pass the loop with a count of 2, but adminsSeen is still false.
    if (dacl->AceCount != 2 || !userSeen || !adminsSeen)
        return "not one entry each for the user and the Administrators";
    return {};
}

}  // namespace

std::string ownerOnlyProblem(const std::string& path, bool folder)
{
    // Takes the path's bytes as UTF-8; a plain std::string would be read in the system's code
    // page.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor)
        != ERROR_SUCCESS)
        return "its access list cannot be read";
    // Checked before LocalFree, since the access list lies within the descriptor.
    const std::string problem = descriptorProblem(descriptor, folder);
    ::LocalFree(descriptor);
    return problem;
}

bool fileSystemKeepsAccess()
{
    return !testplatform::underWine();
}

std::string builtSecurityProblem()
{
    for (const bool folder : {false, true}) {
        web::privatefile::OwnerOnly security(folder);
        const std::string problem = descriptorProblem(security.attributes()->lpSecurityDescriptor, folder);
        if (!problem.empty())
            return (folder ? "a folder's: " : "a file's: ") + problem;
    }
    return {};
}

void openNewFiles() {}
void restore() {}

}  // namespace privacy
