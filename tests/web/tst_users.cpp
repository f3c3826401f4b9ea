// The web face's users: the file's lines read strictly (each fault named
// with its line), written back the same, atomically and for its owner
// alone; the password hashes (scrypt, with their parameters kept); the
// stamp that tells a server the file has changed.

#include "privacy.h"
#include "check.h"
#include "passwordhash.h"
#include "privatefile.h"
#include "users.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using web::FileStamp;
using web::Role;
using web::ScryptParams;
using web::User;
using web::Users;
using web::UsersError;

// Cheap parameters for the hashes that only fill a file.
constexpr ScryptParams Quick{1024, 8, 1};

// u8string() gives the name as UTF-8 whatever the platform's own path encoding, but in char8_t,
// which does not convert to std::string; copying it element by element does. web::pathFromUtf8
// goes the other way.
std::string utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Sorted, because a directory_iterator promises no order and the tests compare the result with
// fixed lists. It looks at one level only: a folder inside counts as one name and is not entered.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// A folder of the test's own, removed when done.
struct TempFolder {
    fs::path path;
    // The random number in the name keeps two runs at the same time out of each other's folder.
    TempFolder()
        : path(fs::temp_directory_path() / ("tst_users-" + std::to_string(std::random_device()())))
    {
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        // The overload with an error_code does not throw for a file that cannot be removed; a
        // destructor that threw would end the whole run.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Builds a path and creates nothing: name may hold slashes ("new/folders/web-users") for
    // folders that are still to be made. It comes back as UTF-8, as the calls on Users take it.
    std::string file(const std::string& name) const { return utf8(path / web::pathFromUtf8(name)); }
    std::vector<std::string> names() const { return namesIn(path); }
};

// Puts bytes in place without going through Users::save, replacing what was there. Binary, so that
// no line end is translated on Windows; the stream is a temporary, so the file is closed again
// before write returns.
void write(const std::string& path, const std::string& bytes)
{
    std::ofstream(web::pathFromUtf8(path), std::ios::binary) << bytes;
}

std::string read(const std::string& path)
{
    // Binary again, so that the text compares byte for byte with Users::text(). A file that cannot
    // be opened reads as "".
    std::ifstream in(web::pathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What load() says of path: "" where it loads, else the message.
template <typename Fn>
std::string errorOf(Fn fn)
{
    // Only a UsersError becomes a message; an exception of another type goes on to the caller.
    // Tests compare with "" to say that nothing was thrown.
    try {
        fn();
    } catch (const UsersError& e) {
        return e.what();
    }
    return {};
}

double millisecondsOf(const std::function<void()>& fn)
{
    // The steady clock, since the wall clock may be set while fn runs and would then give a wrong
    // or even negative time.
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Hashed once, at the first call, and shared from then on. It suits tests that need a well-formed
// hash and do not care about the password; users given it have the same salt and key.
const std::string& aHash()
{
    static const std::string hash = web::hashPassword("a password of the tests", Quick);
    return hash;
}

// Three users whose names show what is allowed: capitals, digits, dot, underscore and hyphen, and
// the full length of 64 (linesReadStrictly has 65 refused). Every call hashes the first two
// passwords anew with new salts, so the results of two calls are not equal; a test must compare
// with the object it saved.
Users sampleUsers()
{
    Users users;
    users.add({"alice", Role::Admin, web::hashPassword("alice's password", Quick)});
    users.add({"Bob.the_2nd-", Role::Viewer, web::hashPassword("bob's password", Quick)});
    users.add({std::string(64, 'x'), Role::Viewer, aHash()});
    return users;
}

// ---- the file -------------------------------------------------------------

void savedAndLoadedBack()
{
    TempFolder folder;
    const std::string path = folder.file("new/folders/web-users");
    const Users users = sampleUsers();
    // The open setting covers the save alone. The owner-only checks further down thus show what
    // save itself sees to, and not what the process happened to give new files.
    privacy::openNewFiles();
    users.save(path);
    privacy::restore();

    const Users loaded = Users::load(path);
    CHECK(loaded.all() == users.all());
    CHECK_EQ(read(path), users.text());
    // The line end in front shows that alice's line is not the first of the text; 1024, 8 and 1
    // are the N, r and p of Quick.
    CHECK(contains(users.text(), "\nalice:admin:scrypt$1024$8$1$"));
    CHECK(loaded.find("Bob.the_2nd-") && loaded.find("Bob.the_2nd-")->role == Role::Viewer);
    CHECK(!loaded.find("bob.the_2nd-"));  // case counts
    // Only the file itself is left: no new file beside it.
    CHECK(namesIn(folder.path / "new" / "folders") == std::vector<std::string>{"web-users"});

    // The owner's alone, even with a umask that would let everyone in; the
    // folders made for it too.
    CHECK_EQ(privacy::builtSecurityProblem(), "");
    if (!privacy::fileSystemKeepsAccess()) {
        std::printf("    not read back here: Wine keeps no access list of a file\n");
        return;
    }
    // The second argument says whether the path is a folder: false for the file, true for the two
    // folders that save had to make.
    CHECK_EQ(privacy::ownerOnlyProblem(path, false), "");
    CHECK_EQ(privacy::ownerOnlyProblem(folder.file("new"), true), "");
    CHECK_EQ(privacy::ownerOnlyProblem(folder.file("new/folders"), true), "");
}

void writtenAnewWhole()
{
    TempFolder folder;
    const std::string path = folder.file("web-users");
    // A file someone made readable by all, with a comment of their own.
    write(path, "# my note\nalice:admin:" + aHash() + "\n");
    Users users = Users::load(path);
    users.add({"carol", Role::Viewer, aHash()});
    // save writes the text of the users in memory over the whole file. Comments are not kept by
    // load, so the note is gone afterwards, which tells a file written anew from one that was
    // added to.
    users.save(path);
    if (privacy::fileSystemKeepsAccess())
        CHECK_EQ(privacy::ownerOnlyProblem(path, false), "");
    CHECK(!contains(read(path), "my note"));
    CHECK(Users::load(path).all() == users.all());
    CHECK(folder.names() == std::vector<std::string>{"web-users"});

    // A folder where the file should be: an error naming it, nothing left.
    const std::string blocked = folder.file("blocked");
    // The folder holds another one, so it is not empty and a plain remove could not clear it out
    // of the way.
    fs::create_directories(web::pathFromUtf8(blocked) / "inside");
    const std::string error = errorOf([&] { users.save(blocked); });
    CHECK(contains(error, blocked + ": cannot write it: "));
    // The parentheses around the vector keep the comma between its names from being taken by the
    // preprocessor as one between macro arguments. The lists with a single name need none.
    CHECK(folder.names() == (std::vector<std::string>{"blocked", "web-users"}));
    // A file where a folder should be.
    CHECK(contains(errorOf([&] { users.save(path + "/below"); }), path + "/below: cannot "));
    CHECK(folder.names() == (std::vector<std::string>{"blocked", "web-users"}));
}

// A reader that holds the file open for a moment (a server reading it)
// keeps no save from happening: Windows refuses to replace an open file, so
// the save tries again meanwhile.
void savedWhileAReaderHoldsIt()
{
    TempFolder folder;
    const std::string path = folder.file("web-users");
    sampleUsers().save(path);
    // Held by a unique_ptr so that the other thread can close the file by resetting it, while this
    // one is inside save.
    auto reader = std::make_unique<std::ifstream>(web::pathFromUtf8(path), std::ios::binary);
    CHECK(reader->good());
    // The thread uses reader by reference, so it has to be joined before reader goes out of scope.
    std::thread closer([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader.reset();
    });
    Users users = sampleUsers();
    // One user fewer than in the file as first saved, so the check at the end can tell the new
    // file from the old one.
    users.remove("alice");
    // The message is caught and kept, not checked at once: a UsersError that left this function
    // before the join would destroy a running std::thread, which terminates the program.
    const std::string error = errorOf([&] { users.save(path); });
    closer.join();
    CHECK_EQ(error, "");
    CHECK(Users::load(path).all() == users.all());
}

void loadRefusesWhatIsNoUsersFile()
{
    TempFolder folder;
    const std::string missing = folder.file("none");
    CHECK(contains(errorOf([&] { Users::load(missing); }), missing + ": no users file there"));
    // The same missing path, but with IfMissing::Empty it is no error and gives no users.
    CHECK(Users::load(missing, Users::IfMissing::Empty).all().empty());
    CHECK(contains(errorOf([&] { Users::load(utf8(folder.path)); }), "a folder, not a users file"));
    const std::string large = folder.file("large");
    // 1048577 bytes, one more than 1 MiB. Being all '#', it would otherwise be one long comment
    // line, so the size is the only reason to refuse it.
    write(large, std::string((1 << 20) + 1, '#'));
    CHECK(contains(errorOf([&] { Users::load(large); }), large + ": larger than 1 MiB"));
    const std::string chinese = folder.file("\xe7\x94\xa8\xe6\x88\xb7");  // 用户: a UTF-8 path
    sampleUsers().save(chinese);
    CHECK(Users::load(chinese).all().size() == 3);
}

void linesReadStrictly()
{
    const std::string h = aHash();
    // Salt and key are written as lower-case hex, two digits a byte: 32 digits are a salt of 16
    // bytes, the shortest taken, and 64 digits a key of 32 bytes. The rows that use them are right
    // except in the one part they are about.
    const std::string salt32(32, 'a');
    const std::string key64(64, 'b');
    const struct {
        const char* name;
        // A std::string and not a pointer, because one row holds a NUL. It is built with its
        // length, 13 for "al", the NUL, "ice:admin:"; without the length it would end after "al".
        std::string text;
        std::string error;  // "" where it is taken
    } rows[] = {
        {"written-form", "# comment\nalice:admin:" + h + "\nbob:viewer:" + h + "\n", ""},
        {"crlf-bom-blank-lines-no-last-end", "\xEF\xBB\xBF\r\n\nalice:admin:" + h + "\r\n#\r\nbob:viewer:" + h, ""},
        {"empty-file", "", ""},
        {"only-comments", "# a\n\n# b\n", ""},
        {"two-fields", "alice:admin\n", "F:1: not NAME:ROLE:HASH"},
        {"one-field", "# c\n\nalice\n", "F:3: not NAME:ROLE:HASH"},
        {"four-fields", "alice:admin:" + h + ":x\n", "F:1: more than NAME:ROLE:HASH"},
        {"bad-role", "alice:root:" + h + "\n", "F:1: the role 'root' is neither admin nor viewer"},
        {"role-case", "alice:Admin:" + h + "\n", "F:1: the role 'Admin'"},
        {"empty-name", ":admin:" + h + "\n", "F:1: '' is not a user name"},
        {"blank-in-name", "\nal ice:admin:" + h + "\n", "F:2: 'al ice' is not a user name"},
        {"leading-blank", " alice:admin:" + h + "\n", "F:1: ' alice' is not a user name"},
        {"not-ascii", "J\xc3\xbcrgen:admin:" + h + "\n", "F:1: 'J\\xc3\\xbcrgen' is not a user name"},
        {"nul-in-name", std::string("al\0ice:admin:", 13) + h + "\n", "F:1: 'al\\x00ice' is not a user name"},
        {"name-65", std::string(65, 'n') + ":admin:" + h + "\n", "F:1: 'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...'"},
        {"twice", "bob:viewer:" + h + "\n# x\nbob:admin:" + h + "\n", "F:3: 'bob' is there already, on line 1"},
        {"trailing-blank", "alice:admin:" + h + " \n", "F:1: the password hash of 'alice' is no hash of ours: the key"},
        {"cr-alone", "alice:admin:" + h + "\r\r\n", "F:1: the password hash"},
        {"other-scheme", "alice:admin:bcrypt$16384$12$1$" + salt32 + "$" + key64, "not scrypt$N$r$p$SALT$KEY"},
        {"missing-part", "alice:admin:scrypt$16384$12$1$" + salt32, "not scrypt$N$r$p$SALT$KEY"},
        {"n-not-power-of-two", "alice:admin:scrypt$16385$12$1$" + salt32 + "$" + key64, "N is not a power of two"},
        {"n-leading-zero", "alice:admin:scrypt$016384$12$1$" + salt32 + "$" + key64, "N is not a power of two"},
        {"n-too-large", "alice:admin:scrypt$2097152$1$1$" + salt32 + "$" + key64, "N is not a power of two"},
        {"n-sign", "alice:admin:scrypt$+16384$12$1$" + salt32 + "$" + key64, "N is not a power of two"},
        {"r-zero", "alice:admin:scrypt$16384$0$1$" + salt32 + "$" + key64, "r is not from 1 to 64"},
        {"r-huge", "alice:admin:scrypt$16384$99999999999$1$" + salt32 + "$" + key64, "r is not from 1 to 64"},
        {"p-17", "alice:admin:scrypt$16384$8$17$" + salt32 + "$" + key64, "p is not from 1 to 16"},
        {"memory", "alice:admin:scrypt$1048576$8$1$" + salt32 + "$" + key64, "more than 256 MiB"},
        {"salt-short", "alice:admin:scrypt$16384$8$1$" + salt32.substr(2) + "$" + key64, "the salt is not 16 to 64"},
        {"salt-odd", "alice:admin:scrypt$16384$8$1$" + salt32 + "a$" + key64, "the salt is not 16 to 64"},
        {"salt-upper", "alice:admin:scrypt$16384$8$1$" + std::string(32, 'A') + "$" + key64, "the salt is not"},
        {"key-long", "alice:admin:scrypt$16384$8$1$" + salt32 + "$" + key64 + key64 + "bb", "the key is not 16"},
        {"key-empty", "alice:admin:scrypt$16384$8$1$" + salt32 + "$", "the key is not 16"},
    };
    for (const auto& row : rows) {
        const std::string error = errorOf([&] { Users::parse(row.text, "F"); });
        // The empty case needs its own branch: every string contains "", so contains() would pass
        // a row that should load but failed. An expected error must also begin with the name given
        // to parse, here "F".
        const bool ok = row.error.empty() ? error.empty() : contains(error, row.error) && error.starts_with("F:");
        if (!CHECK(ok))
            std::printf("    row %s: %s\n", row.name, error.c_str());
    }
    // The text of the row "crlf-bom-blank-lines-no-last-end" once more, now for what was read: bob
    // is the second user, and his hash is complete although no line end follows it.
    const Users two = Users::parse("\xEF\xBB\xBF\r\n\nalice:admin:" + h + "\r\n#\r\nbob:viewer:" + h, "F");
    CHECK(two.all().size() == 2 && two.all()[1].name == "bob" && two.all()[1].hash == h);
}

void changes()
{
    Users users = sampleUsers();
    // A copy, taken before the refused changes, so that the check after them compares with the old
    // state and not with users itself.
    const std::vector<User> before = users.all();
    // Each change must throw and leave the users as they were. The last row would, if it were
    // taken, put a line end into the hash and so a second line, for bob, into the saved file.
    const struct {
        const char* name;
        // The lambdas hold users by reference and run in the loop below, not when the table is
        // built.
        std::function<void()> change;
        const char* error;
    } refused[] = {
        {"add-taken", [&] { users.add({"alice", Role::Viewer, aHash()}); }, "there is a user 'alice' already"},
        {"add-bad-name", [&] { users.add({"a:b", Role::Viewer, aHash()}); }, "'a:b' is not a user name"},
        {"add-no-hash", [&] { users.add({"dave", Role::Viewer, "secret"}); }, "not a password hash"},
        {"remove-none", [&] { users.remove("dave"); }, "no user 'dave'"},
        {"role-none", [&] { users.setRole("dave", Role::Admin); }, "no user 'dave'"},
        {"password-none", [&] { users.setPassword("dave", aHash()); }, "no user 'dave'"},
        {"password-no-hash", [&] { users.setPassword("alice", "alice\nbob:admin:x"); }, "not a password hash"},
    };
    for (const auto& row : refused) {
        if (!CHECK(contains(errorOf(row.change), row.error)))
            std::printf("    row %s\n", row.name);
    }
    // Compared once after all the rows: a refused change that had altered something would show
    // here, though not which one it was.
    CHECK(users.all() == before);

    users.setRole("alice", Role::Viewer);
    CHECK(users.find("alice")->role == Role::Viewer);
    users.setPassword("alice", aHash());
    CHECK(users.find("alice")->hash == aHash());
    users.remove("alice");
    CHECK(!users.find("alice") && users.all().size() == 2);
    CHECK(users.all()[0].name == "Bob.the_2nd-");  // the order kept
}

// What a server polls: the stamp of the file differs from the one of the
// users it has as soon as the file is another.
void stampTellsAChange()
{
    TempFolder folder;
    const std::string path = folder.file("web-users");
    // A missing file has a stamp too, and two of them are equal, so polling a path with no file
    // reports no change.
    const FileStamp none = FileStamp::of(path);
    CHECK(none == FileStamp::of(path));
    CHECK(Users::load(path, Users::IfMissing::Empty).stamp() == none);

    Users users = sampleUsers();
    users.save(path);
    const Users loaded = Users::load(path);
    // load keeps the stamp of the file it read with the users. Comparing that with
    // FileStamp::of(path) later tells whether they are still those of the file.
    CHECK(loaded.stamp() == FileStamp::of(path));
    CHECK(!(loaded.stamp() == none));

    // The same size, within the same moment: a new password for one user.
    users.setPassword("alice", web::hashPassword("another password", Quick));
    // The new hash has the same parameters and the same lengths of salt and key, so the file keeps
    // its size; the stamp must differ by something else.
    users.save(path);
    CHECK(!(FileStamp::of(path) == loaded.stamp()));
    const Users again = Users::load(path);
    // Whole users are compared: alice's hash has changed, while Bob's entry is equal to the one
    // loaded before.
    CHECK(!(*again.find("alice") == *loaded.find("alice")));
    CHECK(*again.find("Bob.the_2nd-") == *loaded.find("Bob.the_2nd-"));

    users.setRole("alice", Role::Viewer);
    users.save(path);
    CHECK(!(FileStamp::of(path) == again.stamp()));
    write(path, "");
    CHECK(!(FileStamp::of(path) == none));  // an empty file is not a missing one
}

// An environment variable set (nullptr: unset) while the object lives, then
// as it was. UTF-8.
class Variable {
public:
    Variable(const char* name, const char* value) : name_(name)
    {
#ifdef _WIN32
        // The old value is copied before set() runs, since the pointer from the environment need
        // not stay valid once the variable changes. The wide call is used so that values outside
        // ASCII survive.
        if (const wchar_t* was = _wgetenv(wide(name).c_str()))
            saved_ = utf8(was);
#else
        if (const char* was = std::getenv(name))
            saved_ = was;
#endif
        set(value);
    }
    // Puts the old value back, or unsets the variable where there was none. Objects in one scope
    // are undone in reverse order, as locals are.
    ~Variable() { set(saved_ ? saved_->c_str() : nullptr); }

private:
    static std::wstring wide(const char* text) { return web::pathFromUtf8(text).wstring(); }
    void set(const char* value) const
    {
#ifdef _WIN32
        // On Windows an empty value removes the variable, so unset and set to "" are the same
        // there.
        _wputenv_s(wide(name_).c_str(), value ? wide(value).c_str() : L"");
#else
        // The 1 lets setenv replace a value that is there already.
        value ? setenv(name_, value, 1) : unsetenv(name_);
#endif
    }

    // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
    // object; the callers pass string literals.
    const char* name_;
    // Empty where the variable was not set, which is not the same as set to "".
    std::optional<std::string> saved_;
};

void defaultPath()
{
    // The declaration runs on into the #ifdef: the type is shared, and each platform supplies its
    // own rows[] to finish it.
    const struct Row {
        const char* variable;
        const char* value;     // nullptr: unset
        const char* expected;  // the path, or the error
    }
#ifdef _WIN32
    rows[] = {
        {"APPDATA", "C:\\Users\\\xe5\xbc\xa0\xe4\xb8\x89\\AppData\\Roaming",
         "C:\\Users\\\xe5\xbc\xa0\xe4\xb8\x89\\AppData\\Roaming\\qm-tav-r8\\web-users"},
        {"APPDATA", "", "web users: no folder for them: APPDATA is not set"},
    };
#else
    // Only an absolute XDG_CONFIG_HOME is used. Unset, empty and relative values all lead to
    // .config under HOME.
    rows[] = {
        {"XDG_CONFIG_HOME", "/etc/me", "/etc/me/qm-tav-r8/web-users"},
        {"XDG_CONFIG_HOME", nullptr, "/home/someone/.config/qm-tav-r8/web-users"},
        {"XDG_CONFIG_HOME", "", "/home/someone/.config/qm-tav-r8/web-users"},
        {"XDG_CONFIG_HOME", "relative", "/home/someone/.config/qm-tav-r8/web-users"},
    };
    // HOME is fixed for the whole loop, so the expected paths do not depend on the account that
    // runs the tests.
    const Variable home("HOME", "/home/someone");
#endif
    for (const Row& row : rows) {
        // Lives for one turn of the loop, so each row starts from the environment as it was.
        const Variable set(row.variable, row.value);
        std::string got;
        const std::string error = errorOf([&] { got = Users::defaultPath(); });
        // One comparison serves both kinds of row: the path where there is one, else the message.
        CHECK_EQ(error.empty() ? got : error, row.expected);
    }
}

// ---- the hashes -----------------------------------------------------------

void hashesVerify()
{
    const std::string password = "correct horse battery";
    const std::string hash = web::hashPassword(password);
    CHECK(web::verifyPassword(password, hash));
    // "prefix" and "longer" show that the whole password counts, in both directions.
    const struct {
        const char* name;
        std::string tried;
    } wrong[] = {{"other", "correct horse batterz"}, {"prefix", "correct horse"}, {"longer", password + " "},
                 {"empty", ""}, {"case", "Correct horse battery"}};
    for (const auto& row : wrong) {
        if (!CHECK(!web::verifyPassword(row.tried, hash)))
            std::printf("    row %s\n", row.name);
    }
    // The key changed in its last digit; the salt changed: refused.
    std::string changedKey = hash;
    // Replaced by another hex digit, so the text still parses as a hash and is refused because the
    // key does not match, not for its form.
    changedKey.back() = changedKey.back() == '0' ? '1' : '0';
    CHECK(!web::verifyPassword(password, changedKey));
    std::string changedSalt = hash;
    // The last '$' stands between salt and key, so the character before it is the last digit of
    // the salt.
    const std::size_t salt = hash.rfind('$') - 1;
    changedSalt[salt] = changedSalt[salt] == '0' ? '1' : '0';
    CHECK(!web::verifyPassword(password, changedSalt));
    // Text that is no hash at all is answered with false, not with an exception.
    CHECK(!web::verifyPassword(password, "not a hash"));
    CHECK(!web::verifyPassword("", ""));

    // The defaults' parameters written with it; a new salt every time.
    const auto stored = web::parseStoredHash(hash);
    // Sizes in bytes: 16 and 32 here are 32 and 64 hex digits in the text.
    CHECK(stored && stored->params == web::defaultParams() && stored->salt.size() == 16 && stored->key.size() == 32);
    CHECK(hash.starts_with("scrypt$16384$12$1$"));
    // The same password hashed twice gives two texts, because the salt differs. Hashes can
    // therefore be checked only with verifyPassword, not by comparing them.
    CHECK(web::hashPassword(password) != hash);
}

// A hash made with other parameters (older defaults, say) verifies with its
// own: they travel with it.
void parametersKeptWithTheHash()
{
    // The last row has p = 16, the greatest taken; linesReadStrictly has 17 refused.
    const struct {
        ScryptParams params;
        const char* prefix;
    } rows[] = {{{1024, 8, 1}, "scrypt$1024$8$1$"}, {{2048, 4, 2}, "scrypt$2048$4$2$"}, {{16, 1, 16}, "scrypt$16$1$16$"}};
    for (const auto& row : rows) {
        const std::string hash = web::hashPassword("a password here", row.params);
        CHECK(hash.starts_with(row.prefix));
        CHECK(web::parseStoredHash(hash)->params == row.params);
        CHECK(web::verifyPassword("a password here", hash));
        CHECK(!web::verifyPassword("a password there", hash));
        // The same salt and key under other parameters is another hash.
        std::string other = hash;
        // Only the front is exchanged, for example "scrypt$1024$8$1$" for "scrypt$32$1$1$"; salt
        // and key stay. The new parameters are valid, so scrypt runs with them and gives another
        // key.
        other.replace(0, std::string(row.prefix).size(), "scrypt$32$1$1$");
        CHECK(!web::verifyPassword("a password here", other));
    }
}

// A login for a name nobody has takes as long as one with a wrong password:
// the fastest of five runs each, within a factor of three of each other (a
// busy machine slows some runs; a check that did no hash would take none).
void unknownUsersTakeAsLong()
{
    const std::string hash = web::hashPassword("a password of someone");
    double known = 1e9;
    // Both start far above any real time, so the first run replaces them.
    double unknown = 1e9;
    // The two are timed in turn within one loop, so a slow spell of the machine is likely to touch
    // both. The least time is kept, since other work can only make a run longer.
    for (int i = 0; i < 5; ++i) {
        known = std::min(known, millisecondsOf([&] { web::verifyPassword("a wrong password", hash); }));
        unknown = std::min(unknown, millisecondsOf([&] { CHECK(!web::verifyUnknownUser("a wrong password")); }));
    }
    std::printf("    one verify with the default parameters: %.1f ms (unknown user: %.1f ms)\n", known, unknown);
    // With 60 ms for the known user, for example, the unknown one must take more than 20 and less
    // than 180 ms.
    CHECK(unknown > known / 3 && unknown < known * 3);
}

void passwordRules()
{
    const std::string chinese = "\xe5\xaf\x86";  // 密: three bytes, one character
    // The least length counts characters and the greatest counts bytes. Nine of the three-byte
    // characters are 27 bytes and still too short, while ten are enough; 1024 bytes are taken and
    // 1025 are not.
    const struct {
        const char* name;
        // A std::string, so that the row "nul" can hold all its 13 bytes, the NUL among them.
        std::string password;
        const char* problem;  // nullptr: fine
    } rows[] = {
        {"ten", "0123456789", nullptr},
        {"nine", "012345678", "at least 10 characters (this one has 9)"},
        {"empty", "", "at least 10 characters (this one has 0)"},
        {"ten-chinese", [&] { std::string s; for (int i = 0; i < 10; ++i) s += chinese; return s; }(), nullptr},
        {"nine-chinese-27-bytes", [&] { std::string s; for (int i = 0; i < 9; ++i) s += chinese; return s; }(),
         "(this one has 9)"},
        {"blank-inside", "correct horse", nullptr},
        {"tab", "correct\thorse", "no control characters"},
        {"line-end", "correct horse\n", "no control characters"},
        {"nul", std::string("correct\0horse", 13), "no control characters"},
        {"1024-bytes", std::string(1024, 'x'), nullptr},
        {"1025-bytes", std::string(1025, 'x'), "more than 1024 bytes"},
    };
    for (const auto& row : rows) {
        const std::optional<std::string> problem = web::passwordProblem(row.password);
        // Where a problem is expected, there must be one and its text must contain the row's part;
        // where none is, any problem fails the row.
        const bool ok = row.problem ? problem && contains(*problem, row.problem) : !problem;
        if (!CHECK(ok))
            std::printf("    row %s: %s\n", row.name, problem ? problem->c_str() : "(fine)");
    }
}

}  // namespace

// A test runs only if it is listed here, and what runTests returns becomes the exit status. Those
// that touch files make a folder of their own, so none needs another to have run before it.
int main()
{
    return runTests({
        {"savedAndLoadedBack", savedAndLoadedBack},
        {"writtenAnewWhole", writtenAnewWhole},
        {"savedWhileAReaderHoldsIt", savedWhileAReaderHoldsIt},
        {"loadRefusesWhatIsNoUsersFile", loadRefusesWhatIsNoUsersFile},
        {"linesReadStrictly", linesReadStrictly},
        {"changes", changes},
        {"stampTellsAChange", stampTellsAChange},
        {"defaultPath", defaultPath},
        {"hashesVerify", hashesVerify},
        {"parametersKeptWithTheHash", parametersKeptWithTheHash},
        {"unknownUsersTakeAsLong", unknownUsersTakeAsLong},
        {"passwordRules", passwordRules},
    });
}
