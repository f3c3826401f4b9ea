#include "udpserver.h"

#include <deque>

struct TIdUDPServer::Impl {
    Synchronize synchronize;
    std::deque<TIdSocketHandle> bindings;
};

TIdUDPServer::TIdUDPServer(Synchronize synchronize) : impl_(std::make_unique<Impl>())
{
    impl_->synchronize = std::move(synchronize);
}

TIdUDPServer::~TIdUDPServer() = default;

TIdSocketHandle& TIdUDPServer::AddBinding()
{
    impl_->bindings.emplace_back();
    impl_->bindings.back().Port = DefaultPort;
    return impl_->bindings.back();
}

TIdSocketHandle& TIdUDPServer::Binding(int index) { return impl_->bindings.at(index); }
int TIdUDPServer::BindingCount() const { return static_cast<int>(impl_->bindings.size()); }
bool TIdUDPServer::Active() const { return false; }

void TIdUDPServer::SetActive(bool)
{
    throw EIdSocketError("not yet listening");
}
