#pragma once

#include "udpsocket.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The door-open command for the faces other than the window (the command
// line, the bridge): who may be reached, and the send itself. The window
// keeps its own click, over the same frame and client.
namespace door {

// A controller a door may be opened at: a dotted IPv4 address and a port.
struct Target {
    std::uint32_t address = 0;  // network byte order
    int port = 0;
    std::string text() const;   // a.b.c.d:port
    bool operator==(const Target&) const = default;
};
// "ADDR:PORT": four decimal numbers, not 0.0.0.0, and a decimal port from 1
// to 65535. Nothing for any other text.
std::optional<Target> parseTarget(const std::string& text);

// A target with the name a site gives it ("front-door"); the name may be
// empty.
struct NamedTarget {
    std::string name;
    Target target;
    // "front-door=10.0.0.5:65534", or the target's text where it has no name.
    std::string text() const;
};
// A target's name: letters, digits, '_' and '-', 1 to 32 of them.
bool isTargetName(std::string_view text);
// "[NAME=]ADDR:PORT": parseTarget's rules, and a name as above.
std::optional<NamedTarget> parseNamedTarget(const std::string& text);

// A target that cannot be allowed: a text that is none, a name given
// twice, a target given two names.
class AllowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// parseNamedTarget, or an AllowError that says what the text must be.
NamedTarget parseAllowedTarget(const std::string& text);

// The controllers a command from elsewhere may reach, in the order given:
// the first is the one a command that names none reaches.
class AllowList {
public:
    // Adds a target once; a repeat is ignored. Throws AllowError for a name
    // that another target has, or a second name for one target.
    void add(const NamedTarget& target);
    void add(const Target& target) { add(NamedTarget{{}, target}); }
    bool empty() const { return targets_.empty(); }
    const std::vector<NamedTarget>& targets() const { return targets_; }
    // The target of that name, if one has it.
    std::optional<Target> named(std::string_view name) const;
    // A target's name; empty where it has none or is not allowed.
    std::string nameOf(const Target& target) const;
    // The target a command means: without an address the first allowed one;
    // an address without a port takes the port of the first allowed target
    // at that address (none: port 0, which no target has). A given port
    // replaces either. Call only when the list is not empty.
    Target choose(std::optional<std::uint32_t> address, std::optional<int> port) const;
    bool allows(const Target& target) const;

private:
    std::vector<NamedTarget> targets_;
};

// A port as the command line and the bridge take it: the window's texts (a
// decimal number, $FFFE, 0xfffe, a service name), but only 1 to 65535. The
// window keeps the low 16 bits of any number, which would send to another
// port than the one written. Throws PortError, whose what() says why.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
int parsePort(const std::string& text);

// What a send came to: the byte count (36) or -1, and for -1 the step that
// failed with the socket layer's error number for it (0: none known).
struct SendResult {
    int sent = -1;
    TUdpSocket::Step failedStep = TUdpSocket::Step::None;
    int error = 0;
    bool ok() const;
};
// What failed, for a result that is not ok: "connecting to 0.0.0.0 port
// 65534 failed: <the system's words>" (host and port as the user gave them,
// UTF-8).
std::string failureText(const SendResult& result, const std::string& host, const std::string& port);

// Sends the door-open datagram to host and port (texts as the window's edits
// hold them: GBK; the port by the window's rules) over the caller's client,
// which is opened if it is not and kept open, as the window keeps its own.
// Throws EConvertError for a port text that is no number.
SendResult openDoor(TUdpSocket& client, const std::string& host, const std::string& port);

}  // namespace door
