#pragma once

#include "exception.h"
#include "handover.h"
#include "socket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

DECLARE_EXCEPTION(EIdException, Exception);
DECLARE_EXCEPTION(EIdInvalidSocket, EIdException);
DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdException);
DECLARE_EXCEPTION(EIdSocketError, EIdException);
DECLARE_EXCEPTION(EIdStackSetSizeExceeded, EIdException);

// One local address the server listens on.
struct TIdSocketHandle {
    std::string IP;    // dotted; empty: any local address
    int Port = 0;      // 0: the system chooses
    net::Handle Handle = net::InvalidHandle;
    // Sender of the datagram handed to OnUDPRead from here, set where
    // OnUDPRead runs just before each call: read them there.
    std::string PeerIP;
    int PeerPort = 0;
};

// "Socket Error # <number>\r\n<text>", the text from the socket layer's
// table (empty for a number it lacks).
std::string SocketErrorMessage(int number);

// UDP server: bindings, activation and a listener thread that hands the
// datagrams over to the UI thread through the hand-over queue given, which
// the UI thread serves. Deactivation requests the listener's stop before it
// waits for the listener, and the stop releases a hand-over still waiting,
// so a listener waiting for a UI thread that is busy, or that is the one
// stopping it, cannot hold deactivation up.
//
// BufferSize is taken at activation. OnUDPRead is called from the work handed
// over, so it is read only on the UI thread.
class TIdUDPServer {
public:
    using UDPReadEvent = std::function<void(TIdUDPServer* Sender, std::span<const std::uint8_t> AData,
                                            TIdSocketHandle* ABinding)>;

    explicit TIdUDPServer(HandOver& handOver);
    ~TIdUDPServer();
    TIdUDPServer(const TIdUDPServer&) = delete;
    TIdUDPServer& operator=(const TIdUDPServer&) = delete;

    // A binding stays where it is until the server goes, or until it is
    // removed as the last one while the server is inactive.
    TIdSocketHandle& AddBinding();
    void RemoveLastBinding();
    TIdSocketHandle& Binding(int index);
    int BindingCount() const;

    // true: binds every binding and starts the listener, unless active;
    // raises the activation error, and then has closed every socket it
    // opened. false: stops the listener and closes the sockets.
    void SetActive(bool active);
    bool Active() const;

    // The error that ended the listener thread early ("Set Size Exceeded."),
    // empty while it runs or when it ended on a stop request. Never shown.
    std::string ListenerError() const;

    int DefaultPort = 0;
    int BufferSize = 8192;
    bool BroadcastEnabled = false;
    UDPReadEvent OnUDPRead;

private:
    class Listener;
    struct Impl;
    void activate();
    void deactivate();

    std::unique_ptr<Impl> impl_;
};
