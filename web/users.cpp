/*
 * Reads, checks, changes and writes the list of users. load fetches the bytes, parse splits them,
 * and lineProblem judges each line; one bad line refuses the whole file, so a half-read list never
 * takes effect. The changing methods work on memory only, and nothing reaches the disk until save
 * is called. FileStamp is a digest that load leaves in its result, by which a caller can tell
 * later whether the file differs. Nothing here locks, so sharing a Users between threads is the
 * caller's concern.
 */
#include "users.h"

#include "passwordhash.h"
#include "privatefile.h"
#include "userfolders.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>

namespace web {

namespace {

// Larger is no users file of ours: some ten thousand users.
constexpr std::size_t MaxFileBytes = std::size_t{1} << 20;
constexpr std::string_view FirstLine =
    "# qm-tav-r8 web users: NAME:ROLE:HASH a line; change them with 'qm-tav-r8 web user'";

// Text from a file as a message shows it: printable ASCII as it is, any
// other byte as \xNN, at most 64 bytes of it.
std::string shown(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned matters: a negative char would index outside digits. A tab comes out as \x09. The
    // limit counts input bytes, so the result can be up to four times as long, plus the dots.
    for (unsigned char c : text.substr(0, 64)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return text.size() > 64 ? out + "..." : out;
}

std::string inQuotes(std::string_view name)
{
    return "'" + shown(name) + "'";
}

// The file's bytes; nothing where there is no file.
std::optional<std::string> readFile(const std::string& path)
{
    const std::filesystem::path file = pathFromUtf8(path);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    // Tested before error, because a missing file may set that as well and is no failure here.
    if (status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    if (error)
        throw UsersError(path + ": cannot read it: " + error.message());
    if (std::filesystem::is_directory(status))
        throw UsersError(path + ": a folder, not a users file");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw UsersError(path + ": cannot read it: " + std::strerror(errno));
    // Room for one byte over the limit tells a file of exactly 1048576 bytes, which is allowed,
    // from a larger one, without reading the rest of it.
    std::string bytes(MaxFileBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MaxFileBytes)
        throw UsersError(path + ": larger than 1 MiB: not a users file");
    // A file shorter than the buffer sets the end and fail bits, which is the normal case. Only
    // bad() means that reading itself failed.
    if (in.bad())
        throw UsersError(path + ": cannot read it: " + std::strerror(errno));
    return bytes;
}

// One line's user, or what is wrong with it.
std::string lineProblem(std::string_view line, User& user)
{
    const std::size_t first = line.find(':');
    // The test for npos is needed: npos + 1 wraps to 0, and the search would start over from the
    // front.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos)
        return "not NAME:ROLE:HASH";
    if (line.find(':', second + 1) != std::string_view::npos)
        return "more than NAME:ROLE:HASH";
    // user is filled in before it is checked, so its contents count only when the returned text is
    // empty.
    user.name = line.substr(0, first);
    // In "anna:viewer:H" the colons are at 4 and 11, so the role starts at 5 and is 11 - 4 - 1 = 6
    // long.
    const std::string_view role = line.substr(first + 1, second - first - 1);
    user.hash = line.substr(second + 1);
    if (!validUserName(user.name))
        return inQuotes(user.name) + " is not a user name (" + std::string(userNameRule()) + ")";
    const std::optional<Role> parsed = roleFromName(role);
    if (!parsed)
        return "the role " + inQuotes(role) + " is neither admin nor viewer";
    user.role = *parsed;
    std::string problem;
    if (!parseStoredHash(user.hash, &problem))
        return "the password hash of " + inQuotes(user.name) + " is no hash of ours: " + problem;
    return {};
}

}  // namespace

std::string_view roleName(Role role)
{
    // Whatever is not Admin is written as viewer, so a new role needs a name here and in
    // roleFromName, or it would come back from a file as viewer.
    return role == Role::Admin ? "admin" : "viewer";
}

std::optional<Role> roleFromName(std::string_view name)
{
    if (name == "admin")
        return Role::Admin;
    if (name == "viewer")
        return Role::Viewer;
    return std::nullopt;
}

bool validUserName(std::string_view name)
{
    // Spelled out instead of isalnum, which depends on the locale. Leaving out colons, spaces and
    // line ends also keeps a name from breaking the lines of the users file and the sessions file.
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
               || c == '-';
    };
    return !name.empty() && name.size() <= MaxNameLength && std::all_of(name.begin(), name.end(), allowed);
}

std::string_view userNameRule()
{
    return "1 to 64 ASCII letters, digits, '.', '_' or '-'";
}

FileStamp FileStamp::ofBytes(std::optional<std::string_view> bytes)
{
    FileStamp stamp;
    // No file leaves the digest empty, while an empty file has one of 32 bytes, so the two compare
    // as different.
    if (!bytes)
        return stamp;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw UsersError("SHA-256 failed");
    stamp.digest_.assign(reinterpret_cast<const char*>(digest), size);
    return stamp;
}

FileStamp FileStamp::of(const std::string& path)
{
    const std::optional<std::string> bytes = readFile(path);
    return ofBytes(bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
}

std::string Users::defaultPath()
{
    try {
        return userfolders::programFile(userfolders::Kind::Config, "web-users");
    } catch (const userfolders::FolderError& e) {
        throw UsersError(std::string("web users: no folder for them: ") + e.what());
    }
}

Users Users::load(const std::string& path, IfMissing ifMissing)
{
    const std::optional<std::string> bytes = readFile(path);
    if (!bytes) {
        // A caller that asked for Empty gets a list with an untouched stamp, matching what
        // FileStamp::of gives for a missing file.
        if (ifMissing == IfMissing::Fail)
            throw UsersError(path + ": no users file there (add a user with 'qm-tav-r8 web user add')");
        return {};
    }
    Users users = parse(*bytes, path);
    // Made from the very bytes that were parsed; reading the file a second time could stamp
    // contents that were not loaded.
    users.stamp_ = FileStamp::ofBytes(*bytes);
    return users;
}

Users Users::parse(std::string_view text, const std::string& path)
{
    if (text.size() > MaxFileBytes)
        throw UsersError(path + ": larger than 1 MiB: not a users file");
    // Some editors put a UTF-8 byte order mark in front. Left in, it would become part of the
    // first name or hide the '#' of a comment.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    Users users;
    std::unordered_map<std::string, std::size_t> lineOf;
    // Skipped lines are counted as well, so the number in a message is the one an editor shows.
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; end + 1 would then wrap to 0, remove nothing and
        // loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line.starts_with('#'))
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        User user;
        if (const std::string problem = lineProblem(line, user); !problem.empty())
            throw UsersError(where + problem);
        // emplace keeps the entry that is there, so before->second is the line of the first
        // occurrence. Names differing only in case are different users.
        if (const auto [before, added] = lineOf.emplace(user.name, number); !added)
            throw UsersError(where + inQuotes(user.name) + " is there already, on line " + std::to_string(before->second));
        users.users_.push_back(std::move(user));
    }
    return users;
}

std::string Users::text() const
{
    // Order is kept, but comments and blank lines of a file that was read are not: the fixed first
    // line is the only comment written back.
    std::string text = std::string(FirstLine) + "\n";
    for (const User& user : users_)
        text += user.name + ":" + std::string(roleName(user.role)) + ":" + user.hash + "\n";
    return text;
}

void Users::save(const std::string& path) const
{
    // Turns a failed write into a UsersError, so callers have one type to catch.
    try {
        writePrivateFile(path, text());
    } catch (const std::runtime_error& e) {
        throw UsersError(e.what());
    }
}

const User* Users::find(std::string_view name) const
{
    const auto found = std::find_if(users_.begin(), users_.end(), [name](const User& u) { return u.name == name; });
    // The pointer goes into the vector and is good only until the list is changed or replaced;
    // copy the user to keep it longer.
    return found == users_.end() ? nullptr : &*found;
}

std::vector<User>::iterator Users::existing(std::string_view name)
{
    const auto found = std::find_if(users_.begin(), users_.end(), [name](const User& u) { return u.name == name; });
    // Throws instead of returning end(), so the callers can use the iterator without a test.
    if (found == users_.end())
        throw UsersError("no user " + inQuotes(name));
    return found;
}

void Users::add(User user)
{
    if (!validUserName(user.name))
        throw UsersError(inQuotes(user.name) + " is not a user name (" + std::string(userNameRule()) + ")");
    if (find(user.name))
        throw UsersError("there is a user " + inQuotes(user.name) + " already");
    std::string problem;
    // The same checks as when reading, so that save does not write a line parse would refuse
    // later.
    if (!parseStoredHash(user.hash, &problem))
        throw UsersError("not a password hash: " + problem);
    users_.push_back(std::move(user));
}

void Users::remove(std::string_view name)
{
    users_.erase(existing(name));
}

void Users::setRole(std::string_view name, Role role)
{
    existing(name)->role = role;
}

void Users::setPassword(std::string_view name, std::string hash)
{
    // An unknown name is reported before a bad hash, and the old hash stays unless both checks
    // pass.
    const auto user = existing(name);
    std::string problem;
    if (!parseStoredHash(hash, &problem))
        throw UsersError("not a password hash: " + problem);
    user->hash = std::move(hash);
}

}  // namespace web
