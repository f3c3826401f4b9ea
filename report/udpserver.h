#pragma once

#include "exception.h"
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
    // Sender of the last datagram received here. The listener thread writes
    // them; read them in OnUDPRead, where the hand-over orders the two.
    std::string PeerIP;
    int PeerPort = 0;
};

// "Socket Error # <number>\r\n<text>", the text from the socket layer's
// table (empty for a number it lacks).
std::string SocketErrorMessage(int number);

// UDP server: bindings, activation and a listener thread that hands every
// datagram to the UI thread through the synchronize function, which must run
// the work there and return when it has run (rethrowing what it threw).
// Deactivation waits for the listener, so by then the synchronize function
// must return even without running the work: the owner closes its queue
// before it destroys the server.
//
// BufferSize is taken at activation. OnUDPRead is called from the work that
// the synchronize function runs, so it is read only where that work runs.
class TIdUDPServer {
public:
    using Synchronize = std::function<void(const std::function<void()>&)>;
    using UDPReadEvent = std::function<void(TIdUDPServer* Sender, std::span<const std::uint8_t> AData,
                                            TIdSocketHandle* ABinding)>;

    explicit TIdUDPServer(Synchronize synchronize);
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
