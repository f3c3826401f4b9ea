#pragma once

#include "doorservice.h"
#include "udpsocket.h"

#include <string>

namespace bridge {

// The door-open command from the broker: {"request": any (echoed), "ip":
// text, "port": number or text}, ip and port optional. Sends the door-open
// datagram, as the window's button does, but only to one of the targets the
// bridge was given; the answer is the JSON object to publish as the result:
// {"request": ..., "sent": 36} or {"request": ..., "error": text}.
class DoorOpener {
public:
    explicit DoorOpener(door::AllowList allowed);

    std::string handle(const std::string& command);

private:
    door::AllowList allowed_;
    TUdpSocket udp_;
};

}  // namespace bridge
