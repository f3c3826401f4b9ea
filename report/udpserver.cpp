#include "udpserver.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int WaitPeriodMs = 1000;
constexpr std::size_t MaxWaitSockets = 64;  // what one wait of the socket layer may hold
constexpr int WsaAddressInUse = 10048;

// Reports keep arriving while the UI thread is held up (a name lookup can
// take seconds); the system's default queue keeps only a few hundred of
// them, this one about twenty thousand small ones.
constexpr int ReceiveQueueBytes = 8 * 1024 * 1024;

[[noreturn]] void raiseSocketError(int number)
{
    throw EIdSocketError(SocketErrorMessage(number));
}

void closeSocket(TIdSocketHandle& binding)
{
    if (binding.Handle == net::InvalidHandle)
        return;
    net::shutdown(binding.Handle, 1);
    net::close(binding.Handle);
    binding.Handle = net::InvalidHandle;
}

}  // namespace

std::string SocketErrorMessage(int number)
{
    return "Socket Error # " + std::to_string(number) + "\r\n" + net::errorText(number);
}

struct TIdUDPServer::Impl {
    Synchronize synchronize;
    // The UI thread appends while the listener collects the sockets at the
    // start of each cycle; the lock makes it see the list before or after
    // an append, never during one. A deque keeps every binding in place.
    mutable std::mutex bindingsLock;
    std::deque<TIdSocketHandle> bindings;
    TIdSocketHandle* current = nullptr;
    std::unique_ptr<Listener> listener;
};

// The listener's cycle: wait, at most one period, on every socket a binding
// holds; then take at most one datagram from each socket that has one and
// hand it to the UI thread, waiting until the handler has run. Datagrams
// already queued are taken by the following cycles, whose wait ends at once,
// so a busy socket cannot starve the others.
//
// The wait also holds a wake-up handle: a stop request signals it, so the
// thread ends at once instead of at the end of its wait (closing a socket
// does not end a wait on it here, and would free its number for reuse while
// the wait still holds it).
class TIdUDPServer::Listener {
public:
    Listener(TIdUDPServer& server, std::size_t bufferSize)
        : server_(server), stream_(bufferSize)
    {
    }

    ~Listener()
    {
        requestStop();
        if (thread_.joinable())
            thread_.join();
    }

    // Throws std::system_error when the system refuses a thread.
    void start()
    {
        {
            std::lock_guard lock(stopLock_);
            stop_ = false;
        }
        thread_ = std::thread([this] { run(); });
    }

    void requestStop()
    {
        {
            std::lock_guard lock(stopLock_);
            stop_ = true;
        }
        wake_.signal();
    }

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    std::string error() const
    {
        std::lock_guard lock(stopLock_);
        return error_;
    }

private:
    bool stopRequested() const
    {
        std::lock_guard lock(stopLock_);
        return stop_;
    }

    void run() noexcept
    {
        try {
            while (!stopRequested())
                cycle();
        } catch (const std::exception& e) {
            std::lock_guard lock(stopLock_);
            error_ = e.what();
        } catch (...) {
            std::lock_guard lock(stopLock_);
            error_ = "Unknown error";
        }
    }

    void cycle()
    {
        collect();
        if (handles_.size() > MaxWaitSockets)
            throw EIdStackSetSizeExceeded("Set Size Exceeded.");
        if (net::waitReadable(handles_, wake_.handle(), WaitPeriodMs, ready_) < 0)
            raiseSocketError(net::lastError());
        for (std::size_t i = 0; i < handles_.size(); ++i) {
            if (!ready_[i] || stopRequested())
                continue;
            try {
                receive(handles_[i], *owners_[i]);
            } catch (...) {
                // Nothing on this thread is shown; the next socket is taken.
            }
        }
    }

    void collect()
    {
        handles_.clear();
        owners_.clear();
        std::lock_guard lock(server_.impl_->bindingsLock);
        for (TIdSocketHandle& binding : server_.impl_->bindings) {
            if (binding.Handle == net::InvalidHandle)
                continue;
            handles_.push_back(binding.Handle);
            owners_.push_back(&binding);
        }
    }

    void receive(net::Handle handle, TIdSocketHandle& binding)
    {
        net::Endpoint from;
        // A datagram longer than the stream is discarded whole (error 10040).
        const long length = net::receiveFrom(handle, stream_.data(), stream_.size(), from);
        if (length < 0)
            return;
        binding.PeerIP = net::dotted(from.address);
        binding.PeerPort = net::fromNetworkPort(from.port);
        const std::span<const std::uint8_t> data(stream_.data(), static_cast<std::size_t>(length));
        server_.impl_->synchronize([&] {
            if (server_.OnUDPRead)
                server_.OnUDPRead(&server_, data, &binding);
        });
    }

    TIdUDPServer& server_;
    std::vector<std::uint8_t> stream_;
    net::WakeUp wake_;
    std::thread thread_;

    mutable std::mutex stopLock_;
    bool stop_ = true;
    std::string error_;

    std::vector<net::Handle> handles_;
    std::vector<TIdSocketHandle*> owners_;
    std::vector<bool> ready_;
};

TIdUDPServer::TIdUDPServer(Synchronize synchronize) : impl_(std::make_unique<Impl>())
{
    impl_->synchronize = std::move(synchronize);
}

TIdUDPServer::~TIdUDPServer()
{
    deactivate();
    for (TIdSocketHandle& binding : impl_->bindings)
        closeSocket(binding);
}

TIdSocketHandle& TIdUDPServer::AddBinding()
{
    std::lock_guard lock(impl_->bindingsLock);
    TIdSocketHandle& binding = impl_->bindings.emplace_back();
    binding.Port = DefaultPort;
    return binding;
}

void TIdUDPServer::RemoveLastBinding()
{
    if (Active() || impl_->bindings.empty())
        return;
    std::lock_guard lock(impl_->bindingsLock);
    closeSocket(impl_->bindings.back());
    impl_->bindings.pop_back();
}

TIdSocketHandle& TIdUDPServer::Binding(int index)
{
    std::lock_guard lock(impl_->bindingsLock);
    return impl_->bindings.at(static_cast<std::size_t>(index));
}

int TIdUDPServer::BindingCount() const
{
    std::lock_guard lock(impl_->bindingsLock);
    return static_cast<int>(impl_->bindings.size());
}

bool TIdUDPServer::Active() const
{
    return impl_->current && impl_->current->Handle != net::InvalidHandle;
}

std::string TIdUDPServer::ListenerError() const
{
    return impl_->listener ? impl_->listener->error() : std::string();
}

void TIdUDPServer::SetActive(bool active)
{
    if (active && !Active()) {
        try {
            activate();
        } catch (...) {
            // A failed activation leaves no socket behind: the next one
            // starts from nothing.
            if (!Active())
                for (TIdSocketHandle& binding : impl_->bindings)
                    closeSocket(binding);
            throw;
        }
    } else if (!active) {
        deactivate();
    }
}

// Only the UI thread writes the sockets into the bindings, and only while no
// listener runs, so this walks the list without the lock.
void TIdUDPServer::activate()
{
    if (BindingCount() == 0)
        AddBinding();
    for (TIdSocketHandle& binding : impl_->bindings) {
        closeSocket(binding);
        binding.Handle = net::openDatagram(0);
        if (binding.Handle == net::InvalidHandle)
            throw EIdInvalidSocket("Cannot allocate socket.");
        net::setReceiveBuffer(binding.Handle, ReceiveQueueBytes);  // a smaller queue still works
        net::Endpoint local;
        local.address = binding.IP.empty() ? 0 : net::inetAddr(binding.IP);
        local.port = net::toNetworkPort(binding.Port);
        if (!net::bind(binding.Handle, local)) {
            const int error = net::lastError();
            if (error == WsaAddressInUse)
                throw EIdCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
            raiseSocketError(error);
        }
        if (!net::localEndpoint(binding.Handle, local))
            raiseSocketError(net::lastError());
        binding.IP = net::dotted(local.address);
        binding.Port = net::fromNetworkPort(local.port);
    }

    impl_->current = &impl_->bindings.front();
    impl_->listener = std::make_unique<Listener>(*this, static_cast<std::size_t>(BufferSize));
    try {
        impl_->listener->start();
    } catch (const std::system_error& e) {
        impl_->listener.reset();
        impl_->current = nullptr;
        throw EIdException(std::string("Thread creation error: ") + std::strerror(e.code().value()));
    }

    for (TIdSocketHandle& binding : impl_->bindings) {
        if (!net::setBroadcast(binding.Handle, BroadcastEnabled ? -1 : 0))
            raiseSocketError(net::lastError());
    }
}

// The listener is ended before its sockets are closed: a socket number freed
// while the wait still holds it could be reused by another thread's socket.
void TIdUDPServer::deactivate()
{
    if (!impl_->current)
        return;
    impl_->listener->requestStop();
    impl_->listener->join();
    for (TIdSocketHandle& binding : impl_->bindings)
        closeSocket(binding);
    impl_->listener.reset();
    impl_->current = nullptr;
}
