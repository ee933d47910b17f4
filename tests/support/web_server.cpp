/*
 * Runs a net::HttpServer on an io_context with a thread of its own, from a start that reports
 * failure to a destructor that joins the thread.
 */
#include "support/web_server.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace fenn::test {

namespace asio = boost::asio;

struct TestWebServer::State {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<net::HttpServer> server;
    std::thread thread;
};

Result<std::unique_ptr<TestWebServer>> TestWebServer::start(net::ServerHandler handler, std::optional<CertFiles> tls) {
    auto state = std::make_unique<State>();
    net::ServerOptions options;
    if (tls) {
        options.certFile = tls->certFile;
        options.keyFile = tls->keyFile;
    }
    auto server = net::HttpServer::start(state->io.get_executor(), std::move(options), std::move(handler));
    // No thread exists yet, so a failed start can simply return.
    if (!server) return fail(server.error());
    state->server = std::move(*server);
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<TestWebServer>(new TestWebServer(std::move(state)));
}

TestWebServer::TestWebServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The thread is joined before the server is destroyed, so no handler is running on it when the
// server goes away.
TestWebServer::~TestWebServer() {
    state_->server->stop();
    state_->work.reset();
    state_->io.stop();
    state_->thread.join();
    state_->server.reset();
}

uint16_t TestWebServer::port() const { return state_->server->port(); }

std::string TestWebServer::url(std::string_view path, std::string_view scheme) const {
    std::string s(scheme);
    if (s.empty()) s = state_->server->tls() ? "wss" : "ws";
    return s + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

}  // namespace fenn::test
