// Settings files and flags: the "key = value" grammar, which lines a flag
// replaces, the first line of a password file, and the switches.

#include "check.h"
#include "keyvalue.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file in the temporary folder, removed when done.
struct TempFile {
    fs::path path;
    explicit TempFile(const std::string& content)
        : path(fs::temp_directory_path() / ("tst_keyvalue-" + std::to_string(std::rand()) + ".conf"))
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { fs::remove(path); }
    std::string name() const { return path.string(); }
};

std::string text(const config::Values& values)
{
    std::string out;
    for (const auto& [key, value] : values)
        out += "[" + key + "=" + value + "]";
    return out;
}

// What reading gives: the values, or "error: " and the message with the
// file's name left out; "file error: " for a file that cannot be read.
std::string read(const std::string& content)
{
    const TempFile file(content);
    try {
        return text(config::readFile(file.name(), {"broker", "topic", "allow"}, {{"password", "no passwords here"}}));
    } catch (const config::SettingsFileError& e) {
        return std::string("file error: ") + e.what();
    } catch (const config::SettingsError& e) {
        std::string message = e.what();
        const auto at = message.find(file.name());
        if (at != std::string::npos)
            message.replace(at, file.name().size(), "FILE");
        return "error: " + message;
    }
}

void readsTheGrammar()
{
    struct Row {
        const char* content;
        const char* read;
    };
    for (const Row& row : {
             Row{"", ""},
             Row{"# a comment\n\n   \nbroker = mqtt://h\n", "[broker=mqtt://h]"},
             Row{"  topic=site/a  \r\n", "[topic=site/a]"},                      // blanks and CR dropped
             Row{"topic = \"a b \"\n", "[topic=a b ]"},                          // quotes kept the blanks
             Row{"topic = \"\n", "[topic=\"]"},                                  // one quote is text
             Row{"broker = mqtt://h?a=b\n", "[broker=mqtt://h?a=b]"},             // the first '=' splits
             Row{"allow = 1\nallow = 2\nbroker=x", "[allow=1][allow=2][broker=x]"},  // order kept, last line unended
             Row{"topic =\n", "[topic=]"},
             Row{"broker\n", "error: FILE:1: not a 'key = value' line"},
             Row{"# c\nbrokers = x\n", "error: FILE:2: unknown setting 'brokers'"},
             Row{"password = x\n", "error: FILE:1: no passwords here"},
             Row{" = x\n", "error: FILE:1: unknown setting ''"},
             Row{"\xEF\xBB\xBF" "broker = x\n", "[broker=x]"},                      // a byte-order mark
             Row{"broker = mqtt://h:1 # the site's\n", "[broker=mqtt://h:1]"},  // a comment after a blank
             Row{"broker = mqtt://h:1\t# tab\n", "[broker=mqtt://h:1]"},
             Row{"topic = a#b\n", "[topic=a#b]"},                               // '#' in a word is text
             Row{"topic = \"a #b\" # c\n", "[topic=a #b]"},                     // and inside quotes
             Row{"topic = # nothing\n", "[topic=]"},
             Row{"topic = \"a\" b\n", "error: FILE:1: text after the closing quote"},
         })
        CHECK_EQ(std::string(row.content) + " -> " + read(row.content), std::string(row.content) + " -> " + row.read);

    const std::string missing = (fs::temp_directory_path() / "tst_keyvalue-none" / "x.conf").string();
    bool fileError = false;
    try {
        config::readFile(missing, {"broker"});
    } catch (const config::SettingsFileError& e) {
        fileError = std::string(e.what()) == "config file " + missing + ": cannot be read";
    }
    CHECK(fileError);
}

void flagsReplaceTheFile()
{
    const config::Values file = {{"broker", "f"}, {"allow", "1"}, {"topic", "t"}, {"allow", "2"}};
    CHECK_EQ(text(config::merge({}, file)), text(file));
    CHECK_EQ(text(config::merge({{"allow", "3"}}, file)), "[broker=f][topic=t][allow=3]");
    CHECK_EQ(text(config::merge({{"broker", "g"}, {"allow", "4"}, {"allow", "5"}}, file)),
             "[topic=t][broker=g][allow=4][allow=5]");
    CHECK_EQ(text(config::merge({{"agent", "true"}}, {})), "[agent=true]");
}

void readsTheFirstLine()
{
    const TempFile crlf("s3cret\r\nsecond\n");
    CHECK_EQ(config::readFirstLine(crlf.name(), "password file"), "s3cret");
    const TempFile blanks(" two words \n");
    CHECK_EQ(config::readFirstLine(blanks.name(), "password file"), " two words ");
    const TempFile empty("");
    std::string said;
    try {
        config::readFirstLine(empty.name(), "password file");
    } catch (const config::SettingsFileError& e) {
        said = e.what();
    }
    CHECK_EQ(said, "password file " + empty.name() + ": cannot be read, or is empty");
}

void readsSwitches()
{
    for (const char* on : {"true", "yes", "on", "1"})
        CHECK(config::parseSwitch("agent", on));
    for (const char* off : {"false", "no", "off", "0"})
        CHECK(!config::parseSwitch("agent", off));
    for (const char* bad : {"", "True", "2", "y"}) {
        std::string said;
        try {
            config::parseSwitch("agent", bad);
        } catch (const config::SettingsError& e) {
            said = e.what();
        }
        CHECK_EQ(said, "agent '" + std::string(bad) + "': give true or false");
    }
}

}  // namespace

// A line written by formatLine reads back as the same key and value, and a
// value that no line can hold is refused rather than written changed.
void writesLinesThatReadBack()
{
    for (const char* value : {"mqtt://127.0.0.1:1883", "C:\\ProgramData\\qm-tav-r8\\journal.sqlite", "a#b", "a #b", "#a",
                              " lead", "trail\t", "say \"hi\"", "门禁", ""}) {
        const std::string line = config::formatLine("topic", value);
        CHECK_EQ(read(line), std::string("[topic=") + value + "]");
    }
    for (const char* value : {"a #\"b\"", "\"quoted\"", "two\nlines"}) {
        bool refused = false;
        try {
            config::formatLine("topic", value);
        } catch (const config::SettingsError&) {
            refused = true;
        }
        CHECK(refused);
    }
}

int main()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    readsTheGrammar();
    flagsReplaceTheFile();
    readsTheFirstLine();
    readsSwitches();
    writesLinesThatReadBack();
    std::printf("%s\n", checkFailures() == 0 ? "all passed" : "FAILED");
    return checkFailures() == 0 ? 0 : 1;
}
