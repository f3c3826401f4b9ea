/*
 * Adds the subcommands of web user, which manage the users file. Each subcommand has its own
 * Options, filled while parsing, and a callback that leaves the chosen command in run for later. A
 * command that changes something loads the file, alters the users in memory and saves them as its
 * last step before reporting, so an error on the way, such as a refused password, leaves the file
 * as it was.
 */
#include "webuser.h"

#include "console.h"
#include "options.h"
#include "secretinput.h"

#include "passwordhash.h"
#include "users.h"

#include <memory>
#include <string>

namespace cli {

namespace {

struct Options {
    std::string users;  // --users; empty: the default file
    std::string name;
    // What add uses when --role is not given; the role command overwrites it, since its ROLE is
    // required.
    std::string role = "viewer";
};

// defaultPath can throw a UsersError, which passes through here to the command's caller.
std::string usersPath(const Options& o)
{
    return o.users.empty() ? web::Users::defaultPath() : o.users;
}

// The optional is dereferenced untested, so whatever fills o.role must go through roleValidator;
// the default passes as it is.
web::Role role(const Options& o)
{
    return *web::roleFromName(o.role);  // checked while parsing
}

// Gives back a line only when it is there and passwordProblem finds nothing wrong with it;
// otherwise throws UsageError, so callers can hash the result without further tests.
std::string typed(const std::optional<std::string>& line)
{
    if (!line)
        throw UsageError("no password given: nothing changed");
    if (const std::optional<std::string> problem = web::passwordProblem(*line))
        throw UsageError(*problem);
    return *line;
}

// The new password: one line of standard input, or typed twice at the
// terminal, checked before the second time.
std::string newPassword(const std::string& name)
{
    // Input that is not a terminal is read once, with no second line to compare.
    if (!inputIsTerminal())
        return typed(readLine(stdin, web::MaxPasswordBytes + 1));
    const std::string first = typed(readHiddenLine("New password for " + name + ": "));
    // The second line is an optional: when input ends here it is empty, which compares unequal to
    // first and so counts as a difference.
    if (readHiddenLine("The same again: ") != first)
        throw UsageError("the two passwords differ: nothing changed");
    return first;
}

// The users of the file, with name among them.
web::Users withUser(const std::string& path, const std::string& name)
{
    // Loaded without IfMissing::Empty, unlike in addUser: these commands need a user who exists
    // already.
    web::Users users = web::Users::load(path);
    if (!users.find(name))
        throw web::UsersError(path + ": no user '" + name + "'");
    return users;
}

int addUser(const Options& o)
{
    const std::string path = usersPath(o);
    // A missing file counts as one without users, so that the first user can be added.
    web::Users users = web::Users::load(path, web::Users::IfMissing::Empty);
    // Tested before newPassword, so that nobody types a password for a name that is taken.
    if (users.find(o.name))
        return fail(path + ": there is a user '" + o.name + "' already (a new password: 'qm-tav-r8 web user passwd "
                    + o.name + "')");
    users.add({o.name, role(o), web::hashPassword(newPassword(o.name))});
    users.save(path);
    printLine("added " + o.name + " (" + o.role + ")");
    return ExitSuccess;
}

int changePassword(const Options& o)
{
    const std::string path = usersPath(o);
    // An unknown name throws here, before the password is asked for.
    web::Users users = withUser(path, o.name);
    users.setPassword(o.name, web::hashPassword(newPassword(o.name)));
    users.save(path);
    printLine("changed the password of " + o.name);
    return ExitSuccess;
}

int changeRole(const Options& o)
{
    const std::string path = usersPath(o);
    web::Users users = withUser(path, o.name);
    // find gives a result to dereference because withUser has checked the name. An unchanged role
    // is a success and does not write the file.
    if (users.find(o.name)->role == role(o)) {
        printLine(o.name + " is " + o.role + " already");
        return ExitSuccess;
    }
    users.setRole(o.name, role(o));
    users.save(path);
    printLine(o.name + " is " + o.role + " now");
    return ExitSuccess;
}

int removeUser(const Options& o)
{
    const std::string path = usersPath(o);
    // Removing the same name twice fails the second time, as withUser no longer finds it.
    web::Users users = withUser(path, o.name);
    users.remove(o.name);
    users.save(path);
    printLine("removed " + o.name);
    return ExitSuccess;
}

int listUsers(const Options& o)
{
    const web::Users users = web::Users::load(usersPath(o));
    for (const web::User& user : users.all())
        writeLine(user.name + "  " + std::string(web::roleName(user.role)));
    flushOut();
    return ExitSuccess;
}

// CLI11 takes an empty string from a validator as acceptance and any other as the error text. The
// empty description adds nothing to the help.
CLI::Validator nameValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (web::validUserName(text))
                return {};
            return "'" + text + "' is not a user name: " + std::string(web::userNameRule());
        },
        "");
}

CLI::Validator roleValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return web::roleFromName(text) ? std::string() : "'" + text + "' is not a role: give admin or viewer";
        },
        "");
}

// A subcommand of web user that runs command on o, with --users and,
// unless it is list, the user's NAME.
CLI::App* addCommand(CLI::App& user, Run& run, const std::shared_ptr<Options>& o, const char* name, const char* help,
                     int (*command)(const Options&))
{
    CLI::App* sub = user.add_subcommand(name, help);
    // The options write straight into *o, which must therefore outlive parsing; the callback below
    // holds a share of it.
    if (std::string_view(name) != "list")
        sub->add_option("NAME", o->name, "The user's name: " + std::string(web::userNameRule()) + " (required)")
            ->required()
            ->check(nameValidator())
            ->option_text(" ");
    std::string fallback;
    // This runs while the parser is being built, for whichever command is given. Letting the error
    // out would stop them all, even one that names its file with --users, so the help shows the
    // reason in place of the path.
    try {
        fallback = web::Users::defaultPath();
    } catch (const web::UsersError& e) {
        fallback = std::string("none here: ") + e.what();
    }
    sub->add_option("--users", o->users, "The users file (default: " + fallback + ")")
        ->check(nonEmptyValidator("path: leave --users out for the default file"))
        ->option_text("FILE");
    // run is held by reference and must still exist when parsing ends; o and command are copied
    // into the closure.
    sub->callback([&run, o, command] { run = [o, command] { return command(*o); }; });
    return sub;
}

}  // namespace

void addWebUser(CLI::App& web, Run& run)
{
    CLI::App* user = web.add_subcommand(
        "user", "Who may log in to the web face, and with which role, kept in a file that only its owner may "
                "read. A password is typed twice without echo at a terminal, or given as one line of standard "
                "input; it has at least 10 characters. There is no default user and no default password.");
    groupOfSubcommands(*user, run,
                       "web user needs a subcommand: add, passwd, role, remove or list (see 'qm-tav-r8 web user "
                       "--help')");

    // Kept in a variable because --role must write to the same Options that addUser will read.
    auto added = std::make_shared<Options>();
    addCommand(*user, run, added, "add", "Adds a user, asking for the password", addUser)
        ->add_option("--role", added->role, "viewer (the default) or admin")
        ->check(roleValidator())
        ->option_text("admin|viewer");
    addCommand(*user, run, std::make_shared<Options>(), "passwd", "Sets a user's password anew, asking for it",
               changePassword);
    // ROLE is added after NAME, and positionals fill in that order: 'role bob admin' gives the
    // name bob and the role admin.
    auto changed = std::make_shared<Options>();
    addCommand(*user, run, changed, "role", "Gives a user another role", changeRole)
        ->add_option("ROLE", changed->role, "admin or viewer (required)")
        ->required()
        ->check(roleValidator())
        ->option_text(" ");
    addCommand(*user, run, std::make_shared<Options>(), "remove", "Removes a user", removeUser);
    addCommand(*user, run, std::make_shared<Options>(), "list", "Lists the users, a line each: the name and the role",
               listUsers);
}

}  // namespace cli
