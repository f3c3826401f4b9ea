/*
 * Works out a service's paths and SID, and builds and applies the access lists of its folders.
 * settingsAcl and dataAcl collect grants, which makeAcl turns into one list; protectFolder puts
 * such a list on a folder. folderAcl reads the list a folder has now, and dataAcl can take that as
 * its base, so that services let in earlier stay in. Most failed system calls end in fail and so
 * in std::system_error; programData, sidText and folderAcl give a fallback value instead.
 */
#include "serviceplaces_windows.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstring>
#include <cwctype>
#include <system_error>

namespace cli::winservice {

namespace {

// The default argument is evaluated at the call, so a bare fail() has to come straight after the
// call that failed. Where cleanup comes between, as in sha1, the error is saved first and passed
// in.
[[noreturn]] void fail(DWORD error = ::GetLastError())
{
    throw std::system_error(static_cast<int>(error), std::system_category());
}

std::filesystem::path programData()
{
    wchar_t* folder = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) != S_OK) {
        ::CoTaskMemFree(folder);
        return L"C:\\ProgramData";
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}

// The SHA-1 of bytes, through the system's own provider.
std::vector<unsigned char> sha1(const void* bytes, DWORD size)
{
    HCRYPTPROV provider = 0;
    // CRYPT_VERIFYCONTEXT asks for no stored key container, which hashing does not need.
    if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        fail();
    HCRYPTHASH hash = 0;
    std::vector<unsigned char> digest(20);
    DWORD length = static_cast<DWORD>(digest.size());
    const bool ok = ::CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)
                    && ::CryptHashData(hash, static_cast<const BYTE*>(bytes), size, 0)
                    && ::CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0);
    // Read before the cleanup, whose own calls may replace the last error.
    const DWORD error = ::GetLastError();
    if (hash)
        ::CryptDestroyHash(hash);
    ::CryptReleaseContext(provider, 0);
    if (!ok)
        fail(error);
    return digest;
}

std::vector<unsigned char> wellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    // Starts at the largest size a SID can have; the call puts the real size here, and the vector
    // is cut to it.
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> sid(size);
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size))
        fail();
    sid.resize(size);
    return sid;
}

// Without WRITE_DAC and WRITE_OWNER: the grant itself gives no right to change an access list or
// to take ownership.
constexpr DWORD Modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

EXPLICIT_ACCESS_W grant(const void* sid, DWORD rights)
{
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = rights;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // Only the pointer is kept, so the SID's bytes have to outlive the makeAcl call that uses the
    // entry. The callers hold them in local vectors for that.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(const_cast<void*>(sid));
    return entry;
}

Acl makeAcl(std::vector<EXPLICIT_ACCESS_W> entries, const ACL* base)
{
    ACL* acl = nullptr;
    // SetEntriesInAclW returns its error instead of setting the last one. A null base means a new
    // list with these entries alone. The result comes from LocalAlloc, which Acl's LocalFree
    // matches.
    const DWORD error = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(),
                                           const_cast<ACL*>(base), &acl);
    if (error != ERROR_SUCCESS)
        fail(error);
    return Acl(acl);
}

}  // namespace

std::wstring utf16(std::string_view utf8)
{
    // With the length given, no terminator is counted or written. The first call measures, the
    // second fills; empty text stays empty.
    const int size = static_cast<int>(utf8.size());
    std::wstring text(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)),
                      L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), static_cast<int>(text.size()));
    return text;
}

Places places(const std::wstring& name)
{
    Places p;
    p.data = programData() / L"qm-tav-r8";
    p.settings = p.data / name;
    p.journal = p.data / L"journal.sqlite";
    p.log = p.data / (name + L".log");
    return p;
}

std::vector<unsigned char> serviceSid(std::wstring_view name)
{
    // In capitals, names that differ only in case give one SID, as service names are compared
    // without regard to case.
    std::wstring upper(name);
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    // The size is in bytes and without the terminator: a name of three letters hashes 6 bytes.
    const std::vector<unsigned char> digest = sha1(upper.data(), static_cast<DWORD>(upper.size() * sizeof(wchar_t)));
    // Each number takes four digest bytes, the lowest first: 01 02 03 04 becomes 0x04030201.
    DWORD part[5];
    for (int i = 0; i < 5; ++i)
        part[i] = static_cast<DWORD>(digest[i * 4]) | static_cast<DWORD>(digest[i * 4 + 1]) << 8
                  | static_cast<DWORD>(digest[i * 4 + 2]) << 16 | static_cast<DWORD>(digest[i * 4 + 3]) << 24;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // Six parts: the service base (the 80 in S-1-5-80-) and the five numbers of the hash.
    if (!::AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, part[0], part[1], part[2], part[3], part[4],
                                    0, 0, &sid))
        fail();
    std::vector<unsigned char> bytes(static_cast<const unsigned char*>(sid),
                                     static_cast<const unsigned char*>(sid) + ::GetLengthSid(sid));
    ::FreeSid(sid);
    return bytes;
}

std::string sidText(const void* sid)
{
    wchar_t* text = nullptr;
    // The "?" fails dataAcl's prefix test, so an entry whose SID cannot be put into text is not
    // carried over.
    if (!::ConvertSidToStringSidW(const_cast<PSID>(sid), &text))
        return "?";
    std::string out;
    for (const wchar_t* c = text; *c; ++c)
        out += static_cast<char>(*c);  // digits, letters and dashes only
    ::LocalFree(text);
    return out;
}

Acl settingsAcl(const void* service)
{
    const std::vector<unsigned char> admins = wellKnownSid(WinBuiltinAdministratorsSid);
    return makeAcl({grant(admins.data(), GENERIC_ALL), grant(service, Modify)}, nullptr);
}

Acl dataAcl(const void* service, const ACL* base)
{
    const std::vector<unsigned char> admins = wellKnownSid(WinBuiltinAdministratorsSid);
    const std::vector<unsigned char> system = wellKnownSid(WinLocalSystemSid);
    std::vector<EXPLICIT_ACCESS_W> entries = {grant(admins.data(), GENERIC_ALL), grant(system.data(), GENERIC_ALL),
                                              grant(service, Modify)};
    // Of what it had, the other services (NT SERVICE\..., given here before):
    // the folder's journal is theirs too.
    for (DWORD i = 0; base && i < base->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(const_cast<ACL*>(base), i, &ace))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // The cast below fits only the plain allow entry, whose SID starts in place at SidStart.
        // Inherited entries are the parent's and are not carried over.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE))
            continue;
        void* sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        // The service itself is in the entries already. The others get Modify, whatever rights
        // they had, and their entries point into base, which has to live until makeAcl returns.
        if (sidText(sid).starts_with("S-1-5-80-") && !::EqualSid(sid, const_cast<void*>(service)))
            entries.push_back(grant(sid, Modify));
    }
    return makeAcl(entries, nullptr);
}

void protectFolder(const std::filesystem::path& folder, const ACL* acl)
{
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        fail();
    // The list must not be null here: Windows takes a null DACL as full access for everyone.
    const DWORD error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, const_cast<ACL*>(acl), nullptr);
    if (error != ERROR_SUCCESS)
        fail(error);
}

// Gives null also where the folder is missing or its list cannot be read; dataAcl takes that as no
// other services to keep.
Acl folderAcl(const std::filesystem::path& folder)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ACL* dacl = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor)
            != ERROR_SUCCESS
        || !dacl) {
        ::LocalFree(descriptor);
        return nullptr;
    }
    // A copy of its own, since the list lives inside the descriptor.
    ACL* copy = static_cast<ACL*>(::LocalAlloc(LMEM_FIXED, dacl->AclSize));
    if (copy)
        std::memcpy(copy, dacl, dacl->AclSize);
    ::LocalFree(descriptor);
    return Acl(copy);
}

}  // namespace cli::winservice
