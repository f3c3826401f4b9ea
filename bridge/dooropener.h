#pragma once

#include "settings.h"
#include "udpsocket.h"

#include <string>
#include <vector>

namespace bridge {

// The door-open command from the broker: {"request": any (echoed), "ip":
// text, "port": number or text}, ip and port optional. Sends the door-open
// datagram, as the window's button does, but only to one of the targets the
// bridge was given; the answer is the JSON object to publish as the result:
// {"request": ..., "sent": 36} or {"request": ..., "error": text}.
class DoorOpener {
public:
    explicit DoorOpener(std::vector<DoorTarget> allowed);

    std::string handle(const std::string& command);

private:
    std::vector<DoorTarget> allowed_;
    TUdpSocket udp_;
};

}  // namespace bridge
