#include "udpserver.h"

#include "listenerwaits.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int WaitPeriodMs = 1000;
constexpr std::size_t MaxWaitSockets = 64;  // what one wait of the socket layer may hold
constexpr std::size_t MaxBatch = 256;       // receives a cycle, before its hand-over
// While reports stream in, at most one hand-over in this time (see below).
constexpr auto GatherTime = std::chrono::milliseconds(2);
constexpr int WsaAddressInUse = 10048;

// Reports keep arriving while the UI thread is held up (a name lookup can
// take seconds), and wait in the socket's receive queue; what does not fit
// is dropped by the system. The system's default queue keeps a few hundred
// small ones; the listener asks for 8 MiB, about ten thousand, and takes
// what the system grants: on Linux all of it to root, and to anyone else at
// most net.core.rmem_max (212,992 bytes on a stock kernel, which Linux
// doubles for its bookkeeping: about five hundred small reports).
constexpr int ReceiveQueueBytes = 8 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::atomic<unsigned long> waitsEnded{0};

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

unsigned long ListenerWaits()
{
    return waitsEnded.load(std::memory_order_relaxed);
}

std::string SocketErrorMessage(int number)
{
    return "Socket Error # " + std::to_string(number) + "\r\n" + net::errorText(number);
}

struct TIdUDPServer::Impl {
    explicit Impl(HandOver& h) : handOver(h) {}
    HandOver& handOver;
    // The UI thread appends while the listener collects the sockets at the
    // start of each cycle; the lock makes it see the list before or after
    // an append, never during one. A deque keeps every binding in place.
    mutable std::mutex bindingsLock;
    std::deque<TIdSocketHandle> bindings;
    TIdSocketHandle* current = nullptr;
    std::unique_ptr<Listener> listener;
};

// The datagrams of one cycle, in the order taken, their bytes end to end.
struct Batch {
    struct Datagram {
        TIdSocketHandle* binding;
        net::Endpoint from;
        std::size_t offset, length;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Datagram> datagrams;

    void clear()
    {
        bytes.clear();
        datagrams.clear();
    }
    void add(TIdSocketHandle& binding, net::Endpoint from, std::span<const std::uint8_t> data)
    {
        datagrams.push_back({&binding, from, bytes.size(), data.size()});
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    std::span<const std::uint8_t> data(const Datagram& d) const { return {bytes.data() + d.offset, d.length}; }
};

// The listener's cycle: wait, at most one period, on every socket a binding
// holds; then take what is already waiting, one datagram from each ready
// socket in turn, so that a busy socket cannot starve the others, until
// nothing more waits or MaxBatch receives have been made; then hand the
// whole batch to the UI thread in one call, which runs OnUDPRead for each
// datagram in the order taken. Nothing more is read until it has run: the
// listener waits for that before its next receive. It waits on its sockets
// meanwhile, so when reports come one by one the UI thread has long finished
// by the time the next arrives, and the listener is woken once a report, by
// the report, instead of a second time by the UI thread. Under load the two
// threads meet once for up to MaxBatch datagrams instead of once for each.
//
// While reports stream in, the listener also lets them gather: after a
// hand-over it sleeps out the rest of GatherTime before it waits on its
// sockets again, so what comes meanwhile waits in the sockets' queues and
// goes over with the next batch. The UI thread then wakes, and repaints,
// once for several reports instead of once for each, and so does the
// listener: a thread's wake-up costs more than handling a report. A report
// that comes after a quiet spell is taken at once, and a full batch is
// followed at once by the next.
//
// The wait also holds a wake-up handle: a stop request signals it, so the
// thread ends at once instead of at the end of its wait (closing a socket
// does not end a wait on it here, and would free its number for reuse while
// the wait still holds it). A wait that it ends drains it, and the stop
// request is looked at again before every wait, so the handle wakes the
// listener once for each signal, never again and again. A stop request also releases a hand-over that
// still waits for the UI thread, through the stop token, and the datagrams
// not yet handled are dropped. The work handed over owns the batch and the
// token, so that it touches nothing of the listener's should it outlive the
// listener (when OnUDPRead itself stops the server).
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
        server_.impl_->handOver.requestStop(stopSource_);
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
        // Nothing handed over outlives the listener: on a stop it is
        // dropped, after an error it is waited for.
        finishHandOver();
    }

    void cycle()
    {
        collect();
        if (handles_.size() > MaxWaitSockets)
            throw EIdStackSetSizeExceeded("Set Size Exceeded.");
        letReportsGather();
        if (stopRequested())
            return;
        if (wait(handles_, WaitPeriodMs) < 0)
            raiseSocketError(net::lastError());
        if (!server_.impl_->handOver.finished(handedOver_)) {
            finishHandOver();
            // More may have come meanwhile, to the other sockets too.
            net::waitReadable(handles_, net::InvalidHandle, 0, ready_);
        }
        // After a stop the batch may still be in use (by a handler that
        // stopped the server), and is not touched again.
        if (stopRequested())
            return;
        take();
        handOver();
    }

    // Waits until the batch handed over last has been handled, or a stop
    // drops it.
    void finishHandOver()
    {
        try {
            server_.impl_->handOver.finish(handedOver_, stopSource_.get_token());
        } catch (...) {
            // Handler errors are dropped where they happen; nothing else
            // comes back.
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

    // Sleeps out the rest of GatherTime after the last hand-over, on the
    // wake-up handle alone, so that a stop ends it.
    void letReportsGather()
    {
        if (batchFull_)
            return;
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(lastHandOver_ + GatherTime - Clock::now());
        if (rest.count() > 0 && !stopRequested())
            wait({}, static_cast<int>(rest.count()));
    }

    // Waits on the sockets and the wake-up handle; drains the wake-up if it
    // ended the wait.
    int wait(std::span<const net::Handle> sockets, int timeoutMs)
    {
        bool woken = false;
        const int r = net::waitReadable(sockets, wake_.handle(), timeoutMs, ready_, &woken);
        waitsEnded.fetch_add(1, std::memory_order_relaxed);
        if (woken)
            wake_.drain();
        return r;
    }

    // Rounds over the ready sockets, one receive from each, with every error
    // confined to its socket; after each round, a look without waiting at
    // which sockets still have a datagram.
    void take()
    {
        batch_->clear();
        std::size_t received = 0;
        bool more = true;
        while (more && received < MaxBatch) {
            more = false;
            for (std::size_t i = 0; i < handles_.size(); ++i) {
                if (!ready_[i] || stopRequested())
                    continue;
                more = true;
                ++received;
                try {
                    receive(handles_[i], *owners_[i]);
                } catch (...) {
                    // Nothing on this thread is shown; the next socket is taken.
                }
            }
            more = more && net::waitReadable(handles_, net::InvalidHandle, 0, ready_) > 0;
        }
        batchFull_ = received >= MaxBatch;
    }

    void receive(net::Handle handle, TIdSocketHandle& binding)
    {
        net::Endpoint from;
        // A datagram longer than the stream is discarded whole (error 10040).
        const long length = net::receiveFrom(handle, stream_.data(), stream_.size(), from);
        if (length >= 0)
            batch_->add(binding, from, {stream_.data(), static_cast<std::size_t>(length)});
    }

    void handOver()
    {
        if (batch_->datagrams.empty())
            return;
        auto work = [&server = server_, batch = batch_, stop = stopSource_.get_token()] {
            for (const Batch::Datagram& d : batch->datagrams) {
                if (stop.stop_requested())
                    return;
                d.binding->PeerIP = net::dotted(d.from.address);
                d.binding->PeerPort = net::fromNetworkPort(d.from.port);
                try {
                    if (server.OnUDPRead)
                        server.OnUDPRead(&server, batch->data(d), d.binding);
                } catch (...) {
                    // Dropped; the next datagram is handled.
                }
            }
        };
        handedOver_ = server_.impl_->handOver.start(std::move(work));
        lastHandOver_ = Clock::now();
    }

    TIdUDPServer& server_;
    std::vector<std::uint8_t> stream_;
    const std::shared_ptr<Batch> batch_ = std::make_shared<Batch>();
    HandOver::Call handedOver_;
    Clock::time_point lastHandOver_;
    bool batchFull_ = false;  // the last take stopped at MaxBatch
    net::WakeUp wake_;
    std::thread thread_;

    mutable std::mutex stopLock_;
    bool stop_ = true;
    std::string error_;
    std::stop_source stopSource_;

    std::vector<net::Handle> handles_;
    std::vector<TIdSocketHandle*> owners_;
    std::vector<bool> ready_;
};

TIdUDPServer::TIdUDPServer(HandOver& handOver) : impl_(std::make_unique<Impl>(handOver)) {}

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
