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
    std::string PeerIP;  // sender of the last datagram received here
    int PeerPort = 0;
};

// UDP server: bindings, activation and a listener thread that hands every
// datagram to the UI thread through the synchronize function, which must run
// the work there and return when it has run (rethrowing what it threw).
class TIdUDPServer {
public:
    using Synchronize = std::function<void(const std::function<void()>&)>;
    using UDPReadEvent = std::function<void(TIdUDPServer* Sender, std::span<const std::uint8_t> AData,
                                            TIdSocketHandle* ABinding)>;

    explicit TIdUDPServer(Synchronize synchronize);
    ~TIdUDPServer();
    TIdUDPServer(const TIdUDPServer&) = delete;
    TIdUDPServer& operator=(const TIdUDPServer&) = delete;

    TIdSocketHandle& AddBinding();
    TIdSocketHandle& Binding(int index);
    int BindingCount() const;

    void SetActive(bool active);
    bool Active() const;

    int DefaultPort = 0;
    int BufferSize = 8192;
    bool BroadcastEnabled = false;
    UDPReadEvent OnUDPRead;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
