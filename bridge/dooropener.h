#pragma once

#include "auditeddoor.h"
#include "doorservice.h"
#include "udpsocket.h"

#include <string>

namespace bridge {

// The door-open command from the broker: {"request": any (echoed), "target":
// a target's name or ADDR:PORT} or {"request", "ip": text, "port": number or
// text}, ip and port optional. Sends the door-open datagram, as the window's
// button does, but only to one of the targets the bridge was given; the
// answer is the JSON object to publish as the result: {"request": ...,
// "sent": 36} or {"request": ..., "error": text}. A port may be a JSON number
// written with a fraction of zero (51271.0).
//
// Every command, carried out or refused, is an action in the journal's
// audit trail, written before the send (a command the journal cannot record
// is not carried out). Who asks is the "request" field, as the sender gave
// it: the broker does not tell a subscriber who published.
class DoorOpener {
public:
    // origin: where the commands come from (this bridge's client id and
    // broker), for the audit trail.
    DoorOpener(door::AllowList allowed, journal::Journal& journal, std::string origin);

    // A retained command (one the broker kept, that would open the door at
    // every reconnect) is answered, not carried out.
    std::string handle(const std::string& command, bool retained = false);

private:
    door::AllowList allowed_;
    door::AuditedDoor audited_;
    door::Requester requester_;
    TUdpSocket udp_;
};

// A command or an answer as the log shows it: in one line (line ends and
// other control characters as blanks), and when longer than max bytes, its
// first max bytes (not cutting a UTF-8 character) and its size.
std::string logExcerpt(const std::string& text, std::size_t max = 200);

}  // namespace bridge
