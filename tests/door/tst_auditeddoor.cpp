// The door-open send with its row in the audit trail: the attempt first,
// the result after; nothing on the wire when the journal cannot take the
// attempt.

#include "auditeddoor.h"
#include "check.h"
#include "catcher.h"
#include "journal.h"
#include "journallock.h"
#include "tempfolder.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Gathers the rows through readActions' callback, in the order it hands them over. The tests index
// into the result, so they rely on that order as well as on the count.
std::vector<journal::Action> actions(const journal::Journal& journal)
{
    std::vector<journal::Action> all;
    journal.readActions({}, [&](const journal::Action& a) { all.push_back(a); });
    return all;
}

// Shared by the three tests. The first one expects these four texts back in the row as program,
// who, whoBasis and origin.
const door::Requester requester{"open-door", "alice", "local-user", "desk-7"};

void recordsTheSendAndItsResult()
{
    TempFolder folder;
    journal::Journal journal(folder.file("journal.sqlite"));
    door::AuditedDoor audited(&journal);
    Catcher catcher;
    TUdpSocket client;
    int from = 0;

    const auto outcome = audited.open(client, "127.0.0.1", catcher.port(), "front", requester);
    CHECK(outcome.send.ok());
    CHECK(outcome.unrecorded.empty());
    CHECK(catcher.take(from) == frameBytes());

    // A send that fails (no such address here) is recorded as failed, with why.
    TUdpSocket other;
    const auto failed = audited.open(other, "0.0.0.0", 65534, "", requester);
    CHECK(!failed.send.ok());
    audited.refuse("10.0.0.9:1", "", requester, "not allowed");

    // Two opens and one refusal make three rows, not five: the attempt and the result of a send
    // end up in the same row.
    const auto all = actions(journal);
    CHECK_EQ(std::to_string(all.size()), "3");
    const journal::Action& sent = all.at(0);
    CHECK_EQ(sent.program + " " + sent.action + " " + sent.who + " " + sent.whoBasis + " " + sent.origin,
             "open-door door-open alice local-user desk-7");
    // value_or(0) turns a missing count into 0, which cannot pass for the 36 bytes expected here
    // or the -1 of the failed send.
    CHECK_EQ(sent.target + " " + sent.targetName + " " + sent.result + " " + std::to_string(sent.sent.value_or(0)),
             "127.0.0.1:" + std::to_string(catcher.port()) + " front sent 36");
    CHECK_EQ(all.at(1).result + " " + std::to_string(all.at(1).sent.value_or(0)), "failed -1");
    CHECK(all.at(1).detail.find("connecting to 0.0.0.0 port 65534 failed") == 0);
    CHECK_EQ(all.at(2).result + " " + all.at(2).target + " " + all.at(2).detail, "refused 10.0.0.9:1 not allowed");
    // A refusal tried no send, so its count is absent, unlike the -1 of a send that failed.
    CHECK(!all.at(2).sent);
}

void nothingSentWhenTheJournalCannotRecord()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    journal::Journal journal(path);
    // Keeps the wait for the held lock short, so that open gives up soon.
    journal.setBusyTimeout(50);
    door::AuditedDoor audited(&journal);
    Catcher catcher;
    TUdpSocket client;
    int from = 0;
    bool refused = false;
    {
        // The journal was opened before the lock is taken, and the inner block ends the lock
        // before actions() reads the journal below.
        JournalLock lock(path);  // another program holds it
        try {
            audited.open(client, "127.0.0.1", catcher.port(), "", requester);
        } catch (const journal::JournalError&) {
            refused = true;
        }
    }
    CHECK(refused);
    // Looks at the wire after the exception, so a datagram sent before the journal refused the
    // attempt would show up here.
    CHECK_EQ(catcher.take(from, 300), "(nothing)");
    CHECK(actions(journal).empty());
}

void withoutAJournalOnlySends()
{
    door::AuditedDoor audited(nullptr);
    Catcher catcher;
    TUdpSocket client;
    int from = 0;
    CHECK(audited.open(client, "127.0.0.1", catcher.port(), "", requester).send.ok());
    CHECK(catcher.take(from) == frameBytes());
    // Has no result to check: the test passes by returning, since main catches no exception.
    audited.refuse("10.0.0.9:1", "", requester, "nothing to record it in");
}

}  // namespace

int main()
{
    recordsTheSendAndItsResult();
    nothingSentWhenTheJournalCannotRecord();
    withoutAJournalOnlySends();
    std::printf("%s\n", checkFailures() == 0 ? "all passed" : "FAILED");
    return checkFailures() == 0 ? 0 : 1;
}
