// The session relay: bytes between the local SSH server and the service's
// attach socket, unread and unchanged, until either side ends.
#include <array>
#include <span>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/context_async.hpp"
#include "net/write_all.hpp"
#include "remote/client.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace fenn::remote {

const ErrorIdentity errSSHUnreachable{"The SSH server did not answer"};

namespace {

constexpr std::string_view kExpectedSSH = "Expected SSH bytes";

using Strand = asio::strand<asio::any_io_executor>;
// Each direction posts one result; room for both so neither blocks.
using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Status>)>;

Status codeFailure(const char* what, boost::system::error_code ec) {
    return fail(Error::fromCode(std::error_code(ec.value(), std::generic_category()), std::string(what) + ": " + ec.message()));
}

void post(Results& results, Status st) {
    results.try_send(boost::system::error_code(), std::make_shared<Status>(std::move(st)));
}

// The SSH server's bytes are read this many messages' worth at a time:
// when it has written more than one message holds, one read takes it all
// and one write passes it on.
constexpr size_t kUpstreamBatch = 4;
// Messages from the service are taken up to this many at a time, as many
// as have already arrived, and written to the SSH server together.
constexpr size_t kDownstreamBatch = 4;


// SSH server -> service: what each read brings leaves as binary messages
// of at most kRelayChunkBytes, together.
asio::awaitable<void> upstream(Context child, std::shared_ptr<net::WebSocket> ws, std::shared_ptr<tcp::socket> local,
                               std::shared_ptr<Results> results, std::shared_ptr<SessionTally> tally) {
    std::vector<char> buffer(kUpstreamBatch * kRelayChunkBytes);
    std::array<std::string_view, kUpstreamBatch> messages;
    for (;;) {
        auto [ec, n] = co_await local->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        size_t count = 0;
        for (size_t at = 0; at < n; at += kRelayChunkBytes)
            messages[count++] = std::string_view(buffer.data() + at, std::min(kRelayChunkBytes, n - at));
        if (count > 0) {
            const std::span<const std::string_view> batch(messages.data(), count);
            if (auto sent = co_await ws->write(child, true, batch); !sent) {
                post(*results, std::move(sent));
                co_return;
            }
            if (tally) tally->toPhone.fetch_add(n, std::memory_order_relaxed);
        }
        if (ec) {
            post(*results, codeFailure("reading from the SSH server", ec));
            co_return;
        }
    }
}

// Service -> SSH server: each binary message is written whole; those that
// arrived together, with one write.
asio::awaitable<void> downstream(Context child, std::shared_ptr<net::WebSocket> ws, std::shared_ptr<tcp::socket> local,
                                 std::shared_ptr<Results> results, std::shared_ptr<SessionTally> tally) {
    std::array<net::WebSocketMessage, kDownstreamBatch> messages;
    std::array<asio::const_buffer, kDownstreamBatch> pieces;
    for (;;) {
        auto read = co_await ws->readMessagesInto(child, messages);
        if (!read) {
            post(*results, fail(std::move(read.error())));
            co_return;
        }
        size_t count = 0;
        size_t bytes = 0;
        bool ssh = true;
        for (size_t i = 0; i < *read && ssh; ++i) {
            ssh = messages[i].binary;
            if (ssh) {
                pieces[count++] = asio::buffer(messages[i].payload);
                bytes += messages[i].payload.size();
            }
        }
        if (auto ec = co_await net::writeAll(*local, std::span<asio::const_buffer>(pieces.data(), count))) {
            post(*results, codeFailure("writing to the SSH server", ec));
            co_return;
        }
        if (tally) tally->fromPhone.fetch_add(bytes, std::memory_order_relaxed);
        if (!ssh) {
            post(*results, fail(Error(std::string(kExpectedSSH))));
            co_return;
        }
    }
}

void closeLocal(const std::shared_ptr<tcp::socket>& local) {
    boost::system::error_code ignored;
    local->shutdown(tcp::socket::shutdown_both, ignored);
    local->close(ignored);
}

// Runs on the session's strand, which owns the TCP connection.
asio::awaitable<Status> pump(Context ctx, std::shared_ptr<net::WebSocket> ws, std::shared_ptr<tcp::socket> local,
                             Strand strand, std::shared_ptr<SessionTally> tally) {
    Context child = ctx.child();
    auto results = std::make_shared<Results>(strand, 2);
    // Whoever cancels (the control connection ending, or the first result
    // below), both ends close at once.
    auto reg = child.onCancel([ws, local, strand] {
        ws->closeAbruptly();
        asio::post(strand, [local] { closeLocal(local); });
    });
    asio::co_spawn(strand, upstream(child, ws, local, results, tally), asio::detached);
    asio::co_spawn(strand, downstream(child, ws, local, results, tally), asio::detached);

    auto [ec1, first] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    child.cancel();
    ws->closeAbruptly();
    closeLocal(local);
    auto [ec2, second] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)second;
    reg.withdraw();
    if (ec1 || !first) co_return fail(Error("session relay ended"));
    co_return std::move(*first);
}

// Every session's sockets live on one io_context with a thread of its own.
// On the process's shared io_context, each hand-off between a session's two
// sockets could wake its second thread, and on a small machine those
// wake-ups cost more than moving the bytes. One thread for all sessions
// also keeps them starting in the order they were asked for. Never
// destroyed: sockets of sessions still open at exit must not outlive it.
asio::any_io_executor relayExecutor() {
    static asio::io_context* const io = [] {
        auto* context = new asio::io_context(1);
        std::thread([context] {
            auto work = asio::make_work_guard(*context);
            context->run();
        }).detach();
        return context;
    }();
    return io->get_executor();
}

asio::awaitable<Status> attachOnStrand(Client& client, Context ctx, std::string sessionID, Settings settings,
                                       Strand strand, std::shared_ptr<SessionTally> tally) {
    auto local = std::make_shared<tcp::socket>(strand);
    {
        // Only ever the loopback address: the relay is for this computer's
        // own SSH server.
        Context limited = withTimeout(ctx, strand, client.timings().localConnect);
        auto reg = limited.onCancel([local, strand] { asio::post(strand, [local] { closeLocal(local); }); });
        const tcp::endpoint server(asio::ip::address_v4::loopback(), settings.Port);
        auto [ec] = co_await local->async_connect(server, asio::as_tuple(asio::use_awaitable));
        reg.withdraw();
        if (ec || limited.cancelled()) {
            closeLocal(local);
            // Cancelled from above, the session was merely stopped; a
            // refusal or the connection limit is the SSH server's doing.
            if (ctx.cancelled()) co_return fail(Error::wrap("Could not reach the SSH server", *ctx.err()));
            if (limited.err())
                co_return fail(Error::wrap("Could not reach the SSH server", *limited.err()).tagged(errSSHUnreachable));
            co_return fail(codeFailure("connecting to the SSH server", ec).error().tagged(errSSHUnreachable));
        }
    }
    boost::system::error_code ignored;
    local->set_option(tcp::no_delay(true), ignored);

    std::string path = "/v1/attach/" + settings.DeviceID + "/" + sessionID;
    auto opened = co_await client.socket(ctx, std::move(path), settings.HostToken);
    if (!opened) {
        closeLocal(local);
        co_return fail(std::move(opened.error()));
    }
    std::shared_ptr<net::WebSocket> ws = std::move(*opened);
    if (tally && tally->opened) tally->opened();
    auto result = co_await pump(ctx, ws, local, strand, tally);
    // The socket first, then the TCP connection.
    ws->closeAbruptly();
    closeLocal(local);
    co_return result;
}

}  // namespace

asio::awaitable<Status> Client::attach(Context ctx, std::string sessionID, Settings settings,
                                       std::shared_ptr<SessionTally> tally) {
    // Sessions run on a strand of the relay thread; the attach socket is
    // dialled from that strand and so shares it with the TCP connection.
    auto strand = asio::make_strand(relayExecutor());
    auto task =
        attachOnStrand(*this, std::move(ctx), std::move(sessionID), std::move(settings), strand, std::move(tally));
    auto result = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_return result;
}

}  // namespace fenn::remote
