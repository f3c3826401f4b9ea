// What a service is made of besides the service control manager: its log
// file, rotated by size; the settings it is installed with, the files they
// name copied; and on Windows the SID of a service and the access lists of
// its folders.

#include "check.h"
#include "logfile.h"
#include "serviceconfig.h"
#include "tempfolder.h"

#ifdef _WIN32
#include "serviceplaces_windows.h"

#include <aclapi.h>
#endif

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const fs::path& path)
{
    std::vector<std::string> out;
    std::istringstream in(contents(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Lines of 100 bytes with the time in front: a 1,000-byte log holds a few,
// then .1 to .3 take the older ones; the oldest go, nothing is written twice
// or lost among those kept, and no file passes the size.
void logRotatesBySize()
{
    const TempFolder folder;
    const fs::path path = folder.path() / "service.log";
    {
        cli::LogFile log(path, 1000, 3);
        for (int n = 0; n < 60; ++n)
            log.write("line " + std::to_string(n) + std::string(70, 'x') + "\nnot a line of its own");
        CHECK(!log.failed());
    }
    std::vector<std::string> kept;
    for (const char* name : {"service.log.3", "service.log.2", "service.log.1", "service.log"}) {
        CHECK(fs::exists(folder.path() / name));
        CHECK(fs::file_size(folder.path() / name) <= 1000);
        for (const std::string& line : lines(folder.path() / name))
            kept.push_back(line);
    }
    CHECK(!fs::exists(folder.path() / "service.log.4"));
    CHECK(kept.size() >= 20);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string expected = "line " + std::to_string(60 - kept.size() + i) + std::string(70, 'x');
        CHECK(kept[i].find(" " + expected + " not a line of its own") != std::string::npos);
        CHECK_EQ(kept[i].substr(0, 2), "20");  // the time first
    }
    // A new log goes on at the end of the one there.
    {
        cli::LogFile log(path, 1000, 3);
        log.write("after a restart");
    }
    CHECK(lines(path).back().ends_with(" after a restart"));
}

// The installed settings: the files copied under names of their own (a
// relative one from the current folder), the values kept in order, the
// defaults only where the config has none of the key.
void settingsNameTheCopies()
{
    const TempFolder folder;
    const fs::path settings = folder.path() / "settings";
    const config::Values given = {{"broker", "mqtt://127.0.0.1"},
                                  {"password-file", "secret.txt"},
                                  {"allow-door-open", "front=127.0.0.1:65534"},
                                  {"ca-file", utf8(folder.path() / "证书.pem")},
                                  {"allow-door-open", "back=127.0.0.2:65534"},
                                  {"journal", "D:\\journals\\site.sqlite"}};
    const cli::ServiceSettings out = cli::serviceSettings(
        given, {"password-file", "ca-file"}, settings,
        {{"journal", folder.path() / "journal.sqlite", {}}, {"users", settings / "users", folder.path() / "u"}},
        "installed for a test");
    const std::string expected = "# installed for a test\n"
                                 "broker = mqtt://127.0.0.1\n"
                                 "password-file = " + utf8(settings / "password-file.txt") + "\n"
                                 "allow-door-open = front=127.0.0.1:65534\n"
                                 "ca-file = " + utf8(settings / "ca-file.pem") + "\n"
                                 "allow-door-open = back=127.0.0.2:65534\n"
                                 "journal = D:\\journals\\site.sqlite\n"
                                 "users = " + utf8(settings / "users") + "\n";
    CHECK_EQ(out.text, expected);
    CHECK(out.copies.size() == 3);
    if (out.copies.size() == 3) {
        CHECK_EQ(utf8(out.copies[0].from), utf8(fs::absolute("secret.txt")));
        CHECK_EQ(utf8(out.copies[1].from), utf8(folder.path() / "证书.pem"));
        CHECK_EQ(utf8(out.copies[2].from), utf8(folder.path() / "u"));
        CHECK_EQ(utf8(out.copies[2].to), utf8(settings / "users"));
    }
}

#ifdef _WIN32
// The SID of a service is the system's own computation: TrustedInstaller's
// is known.
void serviceSidsAreTheSystems()
{
    CHECK_EQ(cli::winservice::sidText(cli::winservice::serviceSid(L"TrustedInstaller").data()),
             "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    CHECK_EQ(cli::winservice::sidText(cli::winservice::serviceSid(L"trustedinstaller").data()),
             "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
}

struct Entry {
    std::string sid;
    ACCESS_MASK mask;
    BYTE flags;
};

std::vector<Entry> entries(const ACL* acl)
{
    std::vector<Entry> out;
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(const_cast<ACL*>(acl), i, &ace))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        CHECK(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE);
        out.push_back({cli::winservice::sidText(&allowed->SidStart), allowed->Mask, allowed->Header.AceFlags});
    }
    return out;
}

std::string who(const std::vector<Entry>& list)
{
    std::string out;
    for (const Entry& e : list)
        out += e.sid + (e.mask == GENERIC_ALL || e.mask == FILE_ALL_ACCESS ? "(all)" : "(modify)") + " ";
    return out;
}

// The settings folder: the service and the Administrators, nothing else,
// both passed on to files and folders made in it; the data folder: SYSTEM
// too, and the other services it had, but no one else it had.
void foldersNameTheServiceOnly()
{
    using namespace cli::winservice;
    const std::vector<unsigned char> bridge = serviceSid(L"qm-tav-r8-bridge");
    const std::vector<unsigned char> web = serviceSid(L"qm-tav-r8-web");
    const std::string bridgeSid = sidText(bridge.data()), webSid = sidText(web.data());
    const Acl settings = settingsAcl(bridge.data());
    const std::vector<Entry> s = entries(settings.get());
    CHECK_EQ(who(s), "S-1-5-32-544(all) " + bridgeSid + "(modify) ");
    for (const Entry& e : s)
        CHECK((e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    for (const Entry& e : s)
        if (e.sid == bridgeSid)
            CHECK((e.mask & (FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE)) == (FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE)
                  && !(e.mask & (WRITE_DAC | WRITE_OWNER)));

    // The data folder as the bridge's install left it, with Users let in by
    // hand since; then the web page's install.
    const Acl first = dataAcl(bridge.data(), nullptr);
    std::vector<unsigned char> users(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(users.size());
    CHECK(::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users.data(), &size));
    EXPLICIT_ACCESS_W more{};
    more.grfAccessPermissions = GENERIC_READ;
    more.grfAccessMode = GRANT_ACCESS;
    more.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    more.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users.data());
    ACL* widened = nullptr;
    CHECK(::SetEntriesInAclW(1, &more, first.get(), &widened) == ERROR_SUCCESS);
    const Acl widenedOwned(widened);
    CHECK(who(entries(widened)).find("S-1-5-32-545") != std::string::npos);
    const Acl second = dataAcl(web.data(), widened);
    CHECK_EQ(who(entries(second.get())), "S-1-5-32-544(all) S-1-5-18(all) " + webSid + "(modify) " + bridgeSid + "(modify) ");
}
#endif

}  // namespace

int main()
{
    return runTests({
        {"logRotatesBySize", logRotatesBySize},
        {"settingsNameTheCopies", settingsNameTheCopies},
#ifdef _WIN32
        {"serviceSidsAreTheSystems", serviceSidsAreTheSystems},
        {"foldersNameTheServiceOnly", foldersNameTheServiceOnly},
#endif
    });
}
