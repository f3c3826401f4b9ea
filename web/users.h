#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The web face's users: who may log in, with which role, and the hash of
// their password (passwordhash.h). They live in one file, by default
// $XDG_CONFIG_HOME/qm-tav-r8/web-users (~/.config/... where it is unset,
// empty or relative; on Windows %APPDATA%\qm-tav-r8\web-users), changed with
// `qm-tav-r8 web user ...`. The file is UTF-8 text, one user a line:
//
//     # qm-tav-r8 web users: NAME:ROLE:HASH a line ...
//     alice:admin:scrypt$16384$12$1$<salt>$<key>
//     bob:viewer:scrypt$16384$12$1$<salt>$<key>
//
// NAME: 1 to 64 ASCII letters, digits, '.', '_' and '-' (case counts:
// "Bob" is not "bob"), once in the file; ROLE: admin or viewer; HASH: as
// passwordhash.h writes it. A line that begins with '#' is a comment, an
// empty line is skipped; a CR before the line end and a UTF-8 byte-order
// mark at the start are taken too. Anything else (a blank around a field, a
// fourth field) is an error that names the file and the line. Comments are
// not kept when the file is written again: save() writes its own first
// line, then the users in their order.
//
// The file is written whole into a new file beside it, flushed to disk and
// renamed over the old one, so that a reader sees the old file or the new
// one, never a part; that new file is the user's alone from the start
// (POSIX: mode 0600, in folders made 0700; Windows: an access list of the
// user and the Administrators only, inheriting nothing).
namespace web {

enum class Role { Viewer, Admin };

// "viewer", "admin"; and back (nothing for any other text).
std::string_view roleName(Role role);
std::optional<Role> roleFromName(std::string_view name);

inline constexpr std::size_t MaxNameLength = 64;
// Whether name is a user name as above.
bool validUserName(std::string_view name);
// The rule, for messages: "1 to 64 ASCII letters, digits, '.', '_' or '-'".
std::string_view userNameRule();

struct User {
    std::string name;
    Role role = Role::Viewer;
    // A new text with every password set (a new salt): two Users that
    // differ here, or in role, are a change a server ends sessions for.
    std::string hash;
    bool operator==(const User&) const = default;
};

// Every failure: a file that cannot be read or written, a line that is not
// a user (PATH:LINE: what is wrong), a name that is taken or missing. One
// line, naming the file where there is one.
class UsersError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a file held when it was read, to tell cheaply that it has changed
// since: a digest (SHA-256) of its bytes, or none for a missing file. A
// server polls FileStamp::of(path) every second or two and loads the users
// again when it differs from the stamp of the users it has (Users::stamp()).
class FileStamp {
public:
    // Of the file as it is now. Throws UsersError where it cannot be read.
    static FileStamp of(const std::string& path);
    // Of bytes read (nothing: no file).
    static FileStamp ofBytes(std::optional<std::string_view> bytes);
    bool operator==(const FileStamp&) const = default;

private:
    std::string digest_;  // empty: no file
};

class Users {
public:
    // See above. Throws UsersError where no folder for it is known.
    static std::string defaultPath();

    enum class IfMissing { Fail, Empty };
    // The users of the file at path (UTF-8). A missing file is an error
    // ("PATH: no users file there"), or no users with IfMissing::Empty.
    // Throws UsersError, naming the path and, for a bad line, its number.
    static Users load(const std::string& path, IfMissing ifMissing = IfMissing::Fail);
    // The same from the file's text; path only names it in errors.
    static Users parse(std::string_view text, const std::string& path);

    // The file's text: the comment line, then a line a user.
    std::string text() const;
    // Writes text() to path as above (missing folders made). Throws UsersError.
    void save(const std::string& path) const;
    // The stamp of what load() read (of an empty, missing file: none).
    const FileStamp& stamp() const { return stamp_; }

    const std::vector<User>& all() const { return users_; }
    const User* find(std::string_view name) const;

    // Each throws UsersError, changing nothing: add, for a name that is not
    // valid or is taken, or a hash parseStoredHash refuses; the others, for a
    // name there is no user of (setPassword: or a hash refused).
    void add(User user);
    void remove(std::string_view name);
    void setRole(std::string_view name, Role role);
    void setPassword(std::string_view name, std::string hash);

private:
    std::vector<User>::iterator existing(std::string_view name);

    std::vector<User> users_;  // in the file's order
    FileStamp stamp_;
};

}  // namespace web
