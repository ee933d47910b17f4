/*
 * Brings the service up, tells where it can be reached, and takes it down. Starting checks the
 * address, opens the store, settles the node's name and its link to other nodes, and only then
 * starts the HTTP server, so that no request meets an Impl without them. Any failure on the way
 * returns an error and no Service. Setup keys are made apart from this, through a store opened
 * just for the call.
 */
#include "service.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/clock.hpp"
#include "secrets.hpp"
#include "service_impl.hpp"

namespace fenn::service {

Result<std::unique_ptr<Service>> Service::start(boost::asio::any_io_executor executor, ServiceOptions options) {
    boost::system::error_code ec;
    // This parses a literal address and looks up no names, so "localhost" is refused here.
    const auto address = boost::asio::ip::make_address(options.address, ec);
    if (ec) return fail(Error("Invalid listening address \"" + options.address + "\""));
    // Credentials travel in the clear over plain HTTP: the service speaks
    // only to this machine (a reverse proxy may carry it further).
    if (!address.is_loopback()) return fail(Error("The service listens only on a loopback address (127.0.0.1 or ::1)"));
    auto store = Store::open(options.store, options.dataDirectory);
    if (!store) return fail(store.error());
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    impl->executor = executor;
    impl->store = std::move(*store);
    // A generated name is written only to impl->options, so later code must read it there and not
    // from the options parameter. The check below covers generated and configured names alike.
    if (impl->options.node.empty()) {
        auto name = newNodeName();
        if (!name) return fail(name.error());
        impl->options.node = std::move(*name);
    }
    if (!isNodeName(impl->options.node))
        return fail(Error("The node name must have 1 to 63 lower-case letters, digits, '-', '_' or '.'"));
    if (impl->options.store.empty()) {
        impl->nodes = localNodes(impl->options.node);
    } else {
        NodeOptions nodeOptions{impl->options.node, impl->options.nodeHeartbeat, impl->options.nodeStale};
        auto nodes = postgresNodes(executor, impl->options.store, nodeOptions, impl->noticeHandlers());
        if (!nodes) return fail(nodes.error());
        impl->nodes = std::move(*nodes);
    }
    impl->pruneJobs(nowMillis());

    // The connection caps, not the default 1,024 descriptors, should be
    // what bounds the service.
    net::raiseDescriptorLimit();
    net::ServerOptions serverOptions;
    serverOptions.address = options.address;
    serverOptions.port = options.port;
    serverOptions.certFile = options.certFile;
    serverOptions.keyFile = options.keyFile;
    serverOptions.maxBodyBytes = net::kMaxMessageBytes;
    // Impl owns the server, and the server holds this handler: a shared pointer here would form a
    // cycle and keep both alive. Once locked, self stays in the coroutine until handle() has
    // finished, even if the Service is destroyed meanwhile.
    std::weak_ptr<Impl> weak = impl;
    auto server = net::HttpServer::start(
        executor, serverOptions, [weak](std::shared_ptr<net::ServerExchange> exchange) -> boost::asio::awaitable<ServerResponse> {
            auto self = weak.lock();
            if (!self) co_return errorResponse(503, "The service is stopping");
            co_return co_await self->handle(std::move(exchange));
        });
    if (!server) return fail(server.error());
    impl->server = std::move(*server);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// An explicit stop() may have come before, so stopAll() has to bear being called twice.
Service::~Service() { stop(); }

void Service::stop() { impl_->stopAll(); }

uint16_t Service::port() const { return impl_->server->port(); }

const std::string& Service::node() const { return impl_->options.node; }

std::string Service::url() const {
    const bool v6 = impl_->options.address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + impl_->options.address + "]" : impl_->options.address;
    return std::string(impl_->server->tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}

Result<std::string> createSetupKey(const std::string& dataDirectory, const std::string& store) {
    auto opened = Store::open(store, dataDirectory);
    if (!opened) return fail(opened.error());
    auto made = newToken();
    if (!made) return fail(made.error());
    std::string key = std::move(*made);
    // The key is returned only once its digest is stored, and it can't be recovered from the
    // digest later.
    if (auto ok = (*opened)->addSetupKey(digest(key), nowMillis()); !ok) return fail(ok.error());
    return key;
}

}  // namespace fenn::service
