#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Settings as a face takes them: from a config file of "key = value" lines
// and from flags of the same names, a flag over the file. Each face keeps
// its own table of keys and checks the values; this is the grammar.
namespace config {

// A setting that cannot be taken; what() says which and why, in one line.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A file that cannot be read.
class SettingsFileError : public SettingsError {
public:
    using SettingsError::SettingsError;
};

// Settings in order: key (a flag's name without the dashes) and value.
using Values = std::vector<std::pair<std::string, std::string>>;

// A key that the file may not hold, and what to say instead.
struct Refused {
    std::string key;
    std::string why;
};

// The lines "key = value" of a config file, in file order; blank lines and
// lines starting with '#' are skipped, and so is a '#' after a blank and
// what follows it (a comment); blanks around key and value are dropped, and
// a value in double quotes loses them (a '#' inside them is text). A
// byte-order mark before the first line is skipped. A key outside keys, or
// one refused, is an error naming the file and line. Throws SettingsError,
// SettingsFileError for a file that cannot be read.
Values readFile(const std::string& path, const std::vector<std::string>& keys, const std::vector<Refused>& refused = {});

// One "key = value" line (with its "\n") that readFile() reads back as key
// and value: the value in double quotes where a blank at an end or a '#'
// would change it otherwise. Throws SettingsError for a value no line can
// hold (one that needs quotes and has one).
std::string formatLine(const std::string& key, const std::string& value);

// The flags given (only those given) over the file: a key given as a flag
// drops all of the file's lines of that key. The file's lines come first.
Values merge(const Values& flags, const Values& file);

// The first line of a file, without its line end (a password file). Throws
// SettingsFileError, naming what and the path, for a file that cannot be
// read or is empty.
std::string readFirstLine(const std::string& path, const std::string& what);

// "true"/"yes"/"on"/"1" and "false"/"no"/"off"/"0". Throws SettingsError.
bool parseSwitch(const std::string& key, const std::string& value);

// A number of days, 1 to 36500 (retain-days). Throws SettingsError.
int parseDays(const std::string& key, const std::string& value);

}  // namespace config
