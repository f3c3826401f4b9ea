/*
 * Wraps the door-open send in audit rows. open() writes a row that has no result yet, sends
 * through openDoor(), then finishes that row with the byte count and the outcome; refuse() writes
 * one finished row and sends nothing. Both start from doorOpenAction(). With a null journal the
 * send still happens and nothing is recorded.
 */
#include "auditeddoor.h"

#include "cp936.h"
#include "journal.h"
#include "wallclock.h"

namespace door {

namespace {

journal::Action doorOpenAction(const std::string& target, const std::string& targetName, const Requester& requester)
{
    journal::Action action;
    // Taken when the row is built, so it marks the attempt and not the end of the send.
    action.timeMs = wallclock::nowMs();
    action.program = requester.program;
    action.action = "door-open";
    action.who = requester.who;
    action.whoBasis = requester.whoBasis;
    action.origin = requester.origin;
    action.target = target;
    action.targetName = targetName;
    return action;
}

}  // namespace

AuditedDoor::Outcome AuditedDoor::open(TUdpSocket& client, const std::string& host, int port,
                                       const std::string& targetName, const Requester& requester)
{
    const std::string portText = std::to_string(port);
    journal::Action action = doorOpenAction(host + ":" + portText, targetName, requester);
    if (journal_)
        journal_->writeAction(action);

    Outcome outcome;
    // The host as the window's edit holds it: GBK. The port's number, so
    // that no other rule of the window's can change it.
    outcome.send = openDoor(client, cp936::fromUtf8(host), portText);
    if (!journal_)
        return outcome;
    action.sent = outcome.send.sent;
    action.result = outcome.send.ok() ? "sent" : "failed";
    if (!outcome.send.ok())
        action.detail = failureText(outcome.send, host, portText);
    // The send is over by now, so a journal error goes back in the outcome. Thrown, it would look
    // like the one from writeAction(), after which nothing was sent.
    try {
        journal_->finishAction(action);
    } catch (const journal::JournalError& e) {
        outcome.unrecorded = e.what();
    }
    return outcome;
}

void AuditedDoor::refuse(const std::string& target, const std::string& targetName, const Requester& requester,
                         const std::string& reason)
{
    if (!journal_)
        return;
    journal::Action action = doorOpenAction(target, targetName, requester);
    action.result = "refused";
    action.detail = reason;
    journal_->writeAction(action);
}

}  // namespace door
