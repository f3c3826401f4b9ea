// How a journal entry and an action of the audit trail are shown: the text
// line, the JSON line, the CSV record and the library text's JSON, exactly, for the entries a controller
// and the library make (GBK text, a status datagram, control bytes, quotes,
// a zero byte, nothing at all). Times in UTC+8 (a POSIX rule, read alike
// everywhere).

#include "check.h"
#include "actionformat.h"
#include "entryformat.h"
#include "platform.h"

#include <optional>
#include <string>

namespace {

using journal::Entry;
using journal::Kind;

// 2038-01-19T03:14:08.5Z, past where a 32-bit time_t ends.
constexpr std::int64_t When = 2147483648500;

// A datagram entry with fixed time, peer and port, so that rows differ only in their bytes and id.
// The "listen" field and the two after it appear in no expected line.
Entry datagram(std::string bytes, std::int64_t id = 7)
{
    return Entry{id, When, Kind::Datagram, "127.0.0.1", 41234, std::move(bytes), "listen", {}, 0};
}

// Library text has no peer. The text line prints "library" where the address would be, JSON keeps
// an empty peer and port 0, and CSV leaves the peer cell empty.
Entry libraryText(std::string gbk)
{
    return Entry{9, When, Kind::LibraryText, "", 0, std::move(gbk), "agent", {}, 0};
}

// One entry with its three exact renderings. All three show the time in UTC+8: 03:14:08.5 UTC
// becomes 11:14:08.500.
struct Row {
    const char* name;
    Entry entry;
    // Control bytes are written as \x0D and the like, and a backslash is doubled, so an entry
    // stays on one line and an escape cannot be confused with text that looks like one.
    const char* text;
    // The text is converted from GBK to UTF-8, while size and hex describe the bytes as received:
    // 门已打开 has size 8, not the 12 bytes of its UTF-8 form. A status has null as its text, an empty
    // datagram has "".
    const char* json;
    // A cell that holds commas and quotes, or a line break, is put in quotes with inner quotes
    // doubled; control bytes stay as they are. A status leaves the text cell empty, so here it
    // looks like an empty report and only the kind and hex tell them apart.
    const char* csv;
};

// "门已打开" in GBK.
const std::string DoorOpened = "\xC3\xC5\xD2\xD1\xB4\xF2\xBF\xAA";

// The kind of a datagram follows from its bytes: the one that begins with 0xC8 is a status and its
// text line shows hex. Text ends at the first zero byte but size and hex go on: "ab\0cd" shows as
// ab with size 5 and hex 6162006364.
const Row rows[] = {
    {"gbk report", datagram(DoorOpened),
     "2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  门已打开",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"127.0.0.1","peer_port":41234,"size":8,)"
     R"("text":"门已打开","hex":"c3c5d2d1b4f2bfaa","kind":"report","id":7})",
     "2038-01-19T11:14:08.500+08:00,127.0.0.1,41234,8,report,门已打开,c3c5d2d1b4f2bfaa,7"},
    {"status", datagram("\xC8\x01\x02"),
     "2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  (status, 3 bytes) c80102",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"127.0.0.1","peer_port":41234,"size":3,)"
     R"("text":null,"hex":"c80102","kind":"status","id":7})",
     "2038-01-19T11:14:08.500+08:00,127.0.0.1,41234,3,status,,c80102,7"},
    {"controls and a backslash", datagram(std::string("a\tb\x01\x7f\\c\r\nd")),
     "2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  a\\x09b\\x01\\x7F\\\\c\\x0D\\x0Ad",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"127.0.0.1","peer_port":41234,"size":10,)"
     R"("text":"a\tb\u0001)" "\x7f" R"(\\c\r\nd","hex":"610962017f5c630d0a64","kind":"report","id":7})",
     "2038-01-19T11:14:08.500+08:00,127.0.0.1,41234,10,report,\"a\tb\x01\x7f\\c\r\nd\",610962017f5c630d0a64,7"},
    {"quotes and commas", datagram(R"(say "hi", then go)"),
     R"(2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  say "hi", then go)",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"127.0.0.1","peer_port":41234,"size":17,)"
     R"("text":"say \"hi\", then go","hex":"73617920226869222c207468656e20676f","kind":"report","id":7})",
     R"(2038-01-19T11:14:08.500+08:00,127.0.0.1,41234,17,report,"say ""hi"", then go",)"
     "73617920226869222c207468656e20676f,7"},
    {"text ends at a zero byte", datagram(std::string("ab\0cd", 5)),
     "2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  ab",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"127.0.0.1","peer_port":41234,"size":5,)"
     R"("text":"ab","hex":"6162006364","kind":"report","id":7})",
     "2038-01-19T11:14:08.500+08:00,127.0.0.1,41234,5,report,ab,6162006364,7"},
    {"empty datagram, not journaled", datagram("", 0),
     "2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  ",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"127.0.0.1","peer_port":41234,"size":0,)"
     R"("text":"","hex":"","kind":"report","id":0})",
     "2038-01-19T11:14:08.500+08:00,127.0.0.1,41234,0,report,,,0"},
    {"library text", libraryText("\xBF\xAA\xCA\xBC\xB9\xA4\xD7\xF7"),
     "2038-01-19 11:14:08.500+08:00  library  开始工作",
     R"({"time":"2038-01-19T11:14:08.500+08:00","peer":"","peer_port":0,"size":8,)"
     R"("text":"开始工作","hex":"bfaacabcb9a4d7f7","kind":"library","id":9})",
     "2038-01-19T11:14:08.500+08:00,,0,8,library,开始工作,bfaacabcb9a4d7f7,9"},
};

// An audit trail action in which only the actor, the outcome and the detail vary. An empty sent
// means that no byte count is known; it becomes null in JSON and an empty cell in CSV, which keeps
// it apart from a count of 0.
journal::Action action(std::string who, std::string whoBasis, std::string result, std::optional<int> sent,
                      std::string detail)
{
    journal::Action a;
    a.id = 3;
    a.timeMs = When;
    a.program = "bridge";
    a.action = "door-open";
    a.who = std::move(who);
    a.whoBasis = std::move(whoBasis);
    a.origin = "mqtt client b1 at mqtt://127.0.0.1:1883";
    a.target = "10.0.0.5:65534";
    a.targetName = "front";
    a.result = std::move(result);
    a.sent = sent;
    a.detail = std::move(detail);
    return a;
}

// The counterpart of Row for actions, again with one expected string for each format.
struct ActionRow {
    const char* name;
    journal::Action action;
    // The text line puts the codes into words: sender-given becomes "given by the sender, not
    // verified", an empty name "(no name)", and an empty result a sentence saying that none was
    // recorded. A detail follows the result after a colon.
    const char* text;
    const char* json;
    // The formula guard comes before the quoting: a name that starts with = first gets an
    // apostrophe, and its line feed then puts the whole cell, apostrophe included, in quotes.
    const char* csv;
};

// Covers an action that was sent, one that was refused with a reason, and one whose result is
// empty.
const ActionRow actionRows[] = {
    {"sent", action("r-17", "sender-given", "sent", 36, ""),
     "2038-01-19 11:14:08.500+08:00  bridge  door-open  front=10.0.0.5:65534  r-17 (given by the sender, not "
     "verified) at mqtt client b1 at mqtt://127.0.0.1:1883  sent 36",
     R"({"id":3,"time":"2038-01-19T11:14:08.500+08:00","program":"bridge","action":"door-open","who":"r-17",)"
     R"("who_basis":"sender-given","origin":"mqtt client b1 at mqtt://127.0.0.1:1883","target":"10.0.0.5:65534",)"
     R"("target_name":"front","result":"sent","sent":36,"detail":""})",
     "3,2038-01-19T11:14:08.500+08:00,bridge,door-open,r-17,sender-given,mqtt client b1 at mqtt://127.0.0.1:1883,"
     "10.0.0.5:65534,front,sent,36,"},
    // A name that someone else chose: a formula kept as text, control bytes escaped in a line.
    {"refused, a chosen name", action("=cmd|'/c calc'!A1\n", "sender-given", "refused", {}, "not \"allowed\", sorry"),
     "2038-01-19 11:14:08.500+08:00  bridge  door-open  front=10.0.0.5:65534  =cmd|'/c calc'!A1\\x0A (given by the "
     "sender, not verified) at mqtt client b1 at mqtt://127.0.0.1:1883  refused: not \"allowed\", sorry",
     R"({"id":3,"time":"2038-01-19T11:14:08.500+08:00","program":"bridge","action":"door-open",)"
     R"("who":"=cmd|'/c calc'!A1\n","who_basis":"sender-given","origin":"mqtt client b1 at mqtt://127.0.0.1:1883",)"
     R"("target":"10.0.0.5:65534","target_name":"front","result":"refused","sent":null,)"
     R"("detail":"not \"allowed\", sorry"})",
     "3,2038-01-19T11:14:08.500+08:00,bridge,door-open,\"'=cmd|'/c calc'!A1\n\",sender-given,"
     "mqtt client b1 at mqtt://127.0.0.1:1883,10.0.0.5:65534,front,refused,,\"not \"\"allowed\"\", sorry\""},
    {"attempt without a result", action("", "sender-given", "", {}, ""),
     "2038-01-19 11:14:08.500+08:00  bridge  door-open  front=10.0.0.5:65534  (no name) (given by the sender, not "
     "verified) at mqtt client b1 at mqtt://127.0.0.1:1883  attempted, no result recorded (the program ended during "
     "the send)",
     R"({"id":3,"time":"2038-01-19T11:14:08.500+08:00","program":"bridge","action":"door-open","who":"",)"
     R"("who_basis":"sender-given","origin":"mqtt client b1 at mqtt://127.0.0.1:1883","target":"10.0.0.5:65534",)"
     R"("target_name":"front","result":"","sent":null,"detail":""})",
     "3,2038-01-19T11:14:08.500+08:00,bridge,door-open,,sender-given,mqtt client b1 at mqtt://127.0.0.1:1883,"
     "10.0.0.5:65534,front,,,"},
};

}  // namespace

// A plain program without a test framework: the checks run in sequence, and the failures counted
// by checkFailures() decide the exit code.
int main()
{
    // POSIX counts hours west of Greenwich as positive, so CST-8 lies eight hours east. It must be
    // set before the first line is formatted, since the expected strings hold local time.
    testplatform::setTimeZone("CST-8");
    for (const Row& row : rows) {
        const std::string name = std::string(row.name) + ": ";
        // The row's name is put on both sides, so that a mismatch shows which row it came from.
        CHECK_EQ(name + format::textLine(row.entry), name + row.text);
        // formatLine must choose the same rendering as the direct call above it.
        CHECK_EQ(name + format::formatLine(row.entry, format::Format::Text), name + row.text);
        CHECK_EQ(name + format::jsonLine(row.entry), name + row.json);
        CHECK_EQ(name + format::formatLine(row.entry, format::Format::Jsonl), name + row.json);
        CHECK_EQ(name + format::csvLine(row.entry), name + row.csv);
    }
    // The columns follow the order of the cells in csvLine, with id last; the header for actions
    // further down puts id first.
    CHECK_EQ(format::csvHeader(), "time,peer,peer_port,size,kind,text,hex,id");

    // Texts a spreadsheet would run: kept as text in CSV only.
    struct Formula {
        std::string text;
        std::string csvText;
    };
    // An apostrophe is added when the first character is =, +, -, @, a tab or a carriage return.
    // An = further in, a leading blank or an apostrophe already there changes nothing. The
    // carriage return also causes quoting, the tab does not. The x delimiter is needed because the
    // expected cell itself contains a parenthesis followed by a quote.
    for (const Formula& f : {Formula{R"(=HYPERLINK("http://x","y"))", R"x("'=HYPERLINK(""http://x"",""y"")")x"},
                             Formula{"+1+2", "'+1+2"}, Formula{"-2+3", "'-2+3"}, Formula{"@SUM(A1)", "'@SUM(A1)"},
                             Formula{"\t=1", "'\t=1"}, Formula{"\r=1", "\"'\r=1\""},
                             Formula{"a=1", "a=1"}, Formula{"'quoted", "'quoted"}, Formula{" =1", " =1"}}) {
        const Entry e = datagram(f.text);
        // Size and hex come from the original text, so the added apostrophe counts in neither:
        // +1+2 keeps size 4 and hex 2b312b32.
        CHECK_EQ(format::csvLine(e), "2038-01-19T11:14:08.500+08:00,127.0.0.1,41234," + std::to_string(f.text.size())
                                         + ",report," + f.csvText + "," + format::hexText(f.text) + ",7");
        // Text and JSON lines show the text as it came.
        CHECK_EQ(format::textLine(e), "2038-01-19 11:14:08.500+08:00  127.0.0.1:41234  " + format::escapeControls(f.text));
        // The JSON text may begin with an apostrophe only if the input did, as 'quoted does.
        CHECK(format::jsonLine(e).find(R"("text":"')") == std::string::npos || f.text[0] == '\'');
    }
    for (const ActionRow& row : actionRows) {
        const std::string name = std::string(row.name) + ": ";
        CHECK_EQ(name + format::formatActionLine(row.action, format::Format::Text), name + row.text);
        CHECK_EQ(name + format::formatActionLine(row.action, format::Format::Jsonl), name + row.json);
        CHECK_EQ(name + format::formatActionLine(row.action, format::Format::Csv), name + row.csv);
    }
    CHECK_EQ(format::actionCsvHeader(), "id,time,program,action,who,who_basis,origin,target,target_name,result,sent,detail");
    CHECK(format::isReport(datagram("x")));
    // An empty datagram has no first byte to mark it as a status, so it counts as a report.
    CHECK(format::isReport(datagram("")));
    // The first byte 0xC8 is enough for a status, even with nothing after it.
    CHECK(!format::isReport(datagram("\xC8")));
    // Library text is never a report, whatever its bytes: the same "x" in a datagram is one.
    CHECK(!format::isReport(libraryText("x")));
    // This shorter form carries only id, time and text, without the peer, size, hex and kind of
    // jsonLine.
    CHECK_EQ(format::libraryTextJson(libraryText("\xBF\xAA\xCA\xBC\xB9\xA4\xD7\xF7")),
             R"({"id":9,"time":"2038-01-19T11:14:08.500+08:00","text":"开始工作"})");
    std::printf("%s\n", checkFailures() == 0 ? "all passed" : "FAILED");
    return checkFailures() == 0 ? 0 : 1;
}
