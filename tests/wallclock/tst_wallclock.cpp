// Times shown and parsed in local time, on every platform and width alike:
// 2037, both sides of 2038-01-19 03:14:07 UTC (where a 32-bit time_t ends),
// 2100, and the edges of the range every platform covers. The zones are
// POSIX rules, which every platform reads alike; January and July stay
// clear of any change of the summer-time rules.

#include "check.h"
#include "platform.h"
#include "wallclock.h"

#include <cstdint>
#include <string>

namespace {

struct Shown {
    const char* zone;
    std::int64_t ms;
    const char* iso;
    const char* local;
};

// 2037-07-01T04:00:00.250Z, 2038-01-19T03:14:07Z, 2038-01-19T03:14:08Z,
// 2100-01-01T00:00:00Z, 2100-07-01T12:00:00Z in three zones.
const Shown shownRows[] = {
    {"CST-8", 2130033600250, "2037-07-01T12:00:00.250+08:00", "2037-07-01 12:00:00.250"},
    {"CST-8", 2147483647000, "2038-01-19T11:14:07.000+08:00", "2038-01-19 11:14:07.000"},
    {"CST-8", 2147483648000, "2038-01-19T11:14:08.000+08:00", "2038-01-19 11:14:08.000"},
    {"CST-8", 4102444800000, "2100-01-01T08:00:00.000+08:00", "2100-01-01 08:00:00.000"},
    {"CST-8", 4118126400000, "2100-07-01T20:00:00.000+08:00", "2100-07-01 20:00:00.000"},
    {"EST5EDT", 2130033600250, "2037-07-01T00:00:00.250-04:00", "2037-07-01 00:00:00.250"},
    {"EST5EDT", 2147483647000, "2038-01-18T22:14:07.000-05:00", "2038-01-18 22:14:07.000"},
    {"EST5EDT", 2147483648000, "2038-01-18T22:14:08.000-05:00", "2038-01-18 22:14:08.000"},
    {"EST5EDT", 4102444800000, "2099-12-31T19:00:00.000-05:00", "2099-12-31 19:00:00.000"},
    {"EST5EDT", 4118126400000, "2100-07-01T08:00:00.000-04:00", "2100-07-01 08:00:00.000"},
    {"IST-5:30", 2147483648000, "2038-01-19T08:44:08.000+05:30", "2038-01-19 08:44:08.000"},
    // The range's edges, and outside it: UTC, said so.
    {"CST-8", 86400000, "1970-01-02T08:00:00.000+08:00", "1970-01-02 08:00:00.000"},
    {"CST-8", 86399999, "1970-01-01T23:59:59.999Z", "1970-01-01 23:59:59.999 UTC"},
    {"EST5EDT", -1, "1969-12-31T23:59:59.999Z", "1969-12-31 23:59:59.999 UTC"},
    {"EST5EDT", 32503679999999, "2999-12-31T18:59:59.999-05:00", "2999-12-31 18:59:59.999"},
    {"CST-8", 32503680000000, "3000-01-01T00:00:00.000Z", "3000-01-01 00:00:00.000 UTC"},
    {"CST-8", 253402300799999, "9999-12-31T23:59:59.999Z", "9999-12-31 23:59:59.999 UTC"},
};

struct Parsed {
    const char* zone;
    const char* text;
    wallclock::ParsedTime::Status status;
    std::int64_t ms;  // when Ok
};

constexpr auto Ok = wallclock::ParsedTime::Ok;
constexpr auto NotATime = wallclock::ParsedTime::NotATime;
constexpr auto OutOfRange = wallclock::ParsedTime::OutOfRange;

const Parsed parsedRows[] = {
    // Local times past 2038 and their offsets.
    {"CST-8", "2038-01-19T11:14:07", Ok, 2147483647000},
    {"CST-8", "2038-01-19 11:14:08", Ok, 2147483648000},
    {"EST5EDT", "2038-01-18T22:14:08", Ok, 2147483648000},
    {"EST5EDT", "2100-07-01T08:00", Ok, 4118126400000},
    {"EST5EDT", "2099-12-31T19:00:00.000", Ok, 4102444800000},
    {"CST-8", "2100-01-01", Ok, 4102416000000},
    {"CST-8", "2037-07-01T12:00:00.25", Ok, 2130033600250},
    {"CST-8", "2037-07-01T12:00:00,2509", Ok, 2130033600250},
    // Offsets and UTC: the zone does not count.
    {"EST5EDT", "2038-01-19T03:14:08Z", Ok, 2147483648000},
    {"EST5EDT", "2038-01-19T11:14:08+08:00", Ok, 2147483648000},
    {"CST-8", "2038-01-18T22:14:08-0500", Ok, 2147483648000},
    {"CST-8", "2038-01-19T08:44:08+05:30", Ok, 2147483648000},
    {"CST-8", "2100-01-01T00:00:00z", Ok, 4102444800000},
    // The range's edges, the same in every zone.
    {"CST-8", "1970-01-02T00:00Z", Ok, 86400000},
    {"CST-8", "1970-01-02T08:00", Ok, 86400000},
    {"CST-8", "1970-01-02T07:59:59.999", OutOfRange, 0},
    {"EST5EDT", "1970-01-01T23:59:59.999Z", OutOfRange, 0},
    {"EST5EDT", "1970-01-01", OutOfRange, 0},
    {"CST-8", "2999-12-31T23:59:59.999Z", Ok, 32503679999999},
    {"EST5EDT", "2999-12-31T18:59:59.999", Ok, 32503679999999},
    {"EST5EDT", "2999-12-31T19:00", OutOfRange, 0},
    {"CST-8", "3000-01-01", Ok, 32503651200000},
    {"CST-8", "3000-01-01T08:00", OutOfRange, 0},
    {"CST-8", "9999-12-31T23:59:59", OutOfRange, 0},
    {"CST-8", "0000-01-01T00:00Z", OutOfRange, 0},
    // Not times at all.
    {"CST-8", "2038-02-29", NotATime, 0},
    {"CST-8", "2100-02-29", NotATime, 0},
    {"CST-8", "2038-01-19T24:00", NotATime, 0},
    {"CST-8", "2038-01-19T11:14:08+8", NotATime, 0},
    {"CST-8", "2038-01-19T11:14:08.", NotATime, 0},
    {"CST-8", "20380119", NotATime, 0},
    {"CST-8", "", NotATime, 0},
};

// Local times around the changes of summer time, in New York's rules of
// 2026 (EST5EDT): 01:30 on 1 November comes twice (EDT, then EST); 02:30 on
// 8 March never comes (02:00 EST is 03:00 EDT). The start of a range takes
// the earlier instant, its end the later; a skipped time is the first
// instant after the gap, 03:00 EDT.
struct Folded {
    const char* text;
    std::int64_t earlier;
    std::int64_t later;
};
const Folded foldedRows[] = {
    {"2026-11-01T01:30", 1793511000000, 1793514600000},
    {"2026-11-01T01:30:00.250", 1793511000250, 1793514600250},
    {"2026-11-01T01:00", 1793509200000, 1793512800000},
    {"2026-11-01T00:59:59", 1793509199000, 1793509199000},  // before the fold: once
    {"2026-11-01T02:00", 1793516400000, 1793516400000},     // after it: once
    {"2026-03-08T02:30", 1772953200000, 1772953200000},
    {"2026-03-08T02:00", 1772953200000, 1772953200000},
    {"2026-03-08T02:59:59.999", 1772953200000, 1772953200000},
    {"2026-03-08T01:59:59", 1772953199000, 1772953199000},  // before the gap
    {"2026-03-08T03:00", 1772953200000, 1772953200000},
    {"2026-03-08T02:30-05:00", 1772955000000, 1772955000000},  // an offset says which
};

const char* statusName(wallclock::ParsedTime::Status s)
{
    return s == Ok ? "Ok" : s == NotATime ? "NotATime" : "OutOfRange";
}

}  // namespace

int main()
{
    for (const Shown& row : shownRows) {
        testplatform::setTimeZone(row.zone);
        CHECK_EQ(std::string(row.zone) + " " + wallclock::isoTimeText(row.ms), std::string(row.zone) + " " + row.iso);
        CHECK_EQ(std::string(row.zone) + " " + wallclock::localTimeText(row.ms),
                 std::string(row.zone) + " " + row.local);
        // With the offset: the ISO form's, a blank for the T.
        std::string withOffset = row.iso;
        withOffset[10] = ' ';
        if (withOffset.back() == 'Z')
            withOffset = std::string(row.local);
        CHECK_EQ(std::string(row.zone) + " " + wallclock::localTimeText(row.ms, true, true),
                 std::string(row.zone) + " " + withOffset);
    }
    for (const Parsed& row : parsedRows) {
        testplatform::setTimeZone(row.zone);
        const wallclock::ParsedTime parsed = wallclock::parseTime(row.text);
        const std::string what = std::string(row.zone) + " '" + row.text + "' -> ";
        CHECK_EQ(what + statusName(parsed.status), what + statusName(row.status));
        if (row.status == Ok && parsed.status == Ok)
            CHECK_EQ(what + std::to_string(parsed.ms), what + std::to_string(row.ms));
    }
    testplatform::setTimeZone("EST5EDT");
    for (const Folded& row : foldedRows) {
        const std::string what = std::string(row.text) + " -> ";
        for (const auto fold : {wallclock::Fold::Earlier, wallclock::Fold::Later}) {
            const wallclock::ParsedTime parsed = wallclock::parseTime(row.text, fold);
            const std::int64_t expected = fold == wallclock::Fold::Earlier ? row.earlier : row.later;
            CHECK_EQ(what + statusName(parsed.status) + " " + wallclock::isoTimeText(parsed.ms),
                     what + "Ok " + wallclock::isoTimeText(expected));
        }
    }
    // Whatever is shown in local time reads back as the same time.
    for (const Shown& row : shownRows) {
        testplatform::setTimeZone(row.zone);
        const std::string iso = wallclock::isoTimeText(row.ms);
        const wallclock::ParsedTime parsed = wallclock::parseTime(iso);
        if (row.ms >= wallclock::FirstMs && row.ms < wallclock::EndMs)
            CHECK_EQ(iso + " -> " + std::to_string(parsed.ms), iso + " -> " + std::to_string(row.ms));
    }
    // The clock itself is past the time this test was written, and 64-bit.
    CHECK(wallclock::nowMs() > 1'797'000'000'000);
    std::printf("%s\n", checkFailures() == 0 ? "all passed" : "FAILED");
    return checkFailures() == 0 ? 0 : 1;
}
