#pragma once

#include "doorservice.h"

#include <string>

namespace journal {
class Journal;
}

namespace door {

// Who asks for a door-open, as far as the program can tell (see
// journal::Action): the program, the user and how far that user is known,
// and from where the request came.
struct Requester {
    std::string program;  // "open-door", "bridge", "web"
    std::string who;
    std::string whoBasis;  // "local-user", "sender-given", "login"
    std::string origin;
};

// The door-open send with its row in the audit trail. The attempt is written
// before the send: a send that the journal cannot record is not made. The
// result is written after it.
class AuditedDoor {
public:
    // No journal: sends, records nothing (the command line's --no-journal).
    explicit AuditedDoor(journal::Journal* journal) : journal_(journal) {}

    struct Outcome {
        SendResult send;
        // The journal's error when the send was made but its result could
        // not be written (the attempt stays without a result); else empty.
        std::string unrecorded;
    };

    // Sends to host (an IPv4 address or a host name, UTF-8) and port over
    // client; "HOST:PORT" and the target's name go into the row. Throws
    // journal::JournalError, before anything is sent, when the attempt
    // cannot be written.
    Outcome open(TUdpSocket& client, const std::string& host, int port, const std::string& targetName,
                 const Requester& requester);

    // A door-open refused before any send (a target not allowed, a bad
    // command): one row, result "refused" with the reason. Throws
    // journal::JournalError.
    void refuse(const std::string& target, const std::string& targetName, const Requester& requester,
                const std::string& reason);

private:
    journal::Journal* journal_;
};

}  // namespace door
