// The job channel: the job socket at the connection service, the TLS
// handshake over it (wire_tls.cpp), and the framed records.
#include "transfers/wire.hpp"

#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "net/job_stream.hpp"
#include "net/websocket.hpp"
#include "transfers/store.hpp"
#include "transfers/wire_tls.hpp"

namespace fenn::transfers {

namespace asio = boost::asio;

const ErrorIdentity errOtherAbsent{"the other computer did not come to the job socket in time"};

namespace {

constexpr std::string_view kReady = "ready";
// The error notice goes out even when the other computer has stopped
// reading; it must not hold up the end of an attempt.
constexpr std::chrono::milliseconds kErrorNoticeTimeout{200};

// Everything that goes into the socket's path and headers has its shape
// checked first.
bool validForSocket(const Config& config, const Job& job) {
    return isDeviceID(job.DeviceID) && isDeviceID(job.PeerID) && isDeviceID(job.ID) && isDeviceID(job.OtherDeviceID) &&
           (job.Role == kRoleSource || job.Role == kRoleDestination) && isToken(job.Ticket) &&
           isToken(config.HostToken);
}

asio::awaitable<Result<std::unique_ptr<Channel>>> connectOnStrand(Context ctx, Config config, Job job,
                                                                  ConnectOptions options) {
    auto origin = net::jobSocketOrigin(config.Service);
    if (!origin) co_return fail(Error::wrap(origin.error().text(), Error(errNeedsReview)));
    if (!validForSocket(config, job)) co_return fail(Error(errNeedsReview));
    const std::string url = *origin + "/v1/jobs/" + job.DeviceID + "/" + job.PeerID + "/" + job.ID + "/" + job.Role;
    const net::Headers headers{{"Authorization", "Bearer " + config.HostToken},
                               {"X-Fenn-Job-Ticket", job.Ticket},
                               {"X-Fenn-Other-Device", job.OtherDeviceID}};
    net::WebSocketOptions socketOptions;
    socketOptions.handshakeTimeout = options.limit;
    socketOptions.readMessageMax = net::kMaxMessageBytes;

    // One limit for dialling, meeting the other computer and the TLS
    // handshake together.
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const Context limit = withTimeout(ctx, strand, options.limit);
    auto dialled = co_await net::WebSocket::dial(limit, url, headers, socketOptions);
    if (!dialled) {
        limit.cancel();
        co_return fail(std::move(dialled.error()));
    }
    std::unique_ptr<net::WebSocket> socket = std::move(*dialled);

    // The service says "ready" once the other computer is there too.
    auto first = co_await socket->readMessage(limit);
    if (!first || first->binary || first->payload != kReady) {
        socket->closeAbruptly();
        limit.cancel();
        // What ended the wait stays in the chain: a close by the service
        // (an exhausted allowance) must still be recognisable.
        // Our own wait running out, and nothing else, means the other
        // computer never came (as opposed to the service ending the wait).
        const auto ended = limit.err();
        if (!first && !ctx.cancelled() && ended && is(*ended, errDeadlineExceeded) && !net::closeReasonOf(first.error()))
            co_return fail(Error::wrap(std::string(kWaitingText), Error(errOtherAbsent)));
        if (!first) co_return fail(Error::wrap(std::string(kWaitingText), std::move(first.error())));
        co_return fail(Error(std::string(kWaitingText)));
    }

    auto stream = std::make_unique<net::JobStream>(std::move(socket), ctx, strand);
    std::shared_ptr<const JobTLS> tls = options.tls;
    if (!tls) {
        auto made = jobTLS(job, options.clockOffset);
        if (!made) {
            stream->close();
            limit.cancel();
            co_return fail(std::move(made.error()));
        }
        tls = std::move(*made);
    }
    const bool client = job.Role == kRoleSource;
    auto channel = co_await detail::startTLS(std::move(stream), std::move(tls), client, limit);
    limit.cancel();
    co_return channel;
}

void putLength(char* out, uint32_t length) {
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Channel>>> connect(Context ctx, Config config, Job job, ConnectOptions options) {
    // The socket, the stream and the TLS layer share one strand: the
    // caller's when it runs on one (so that its reads and writes need no
    // hop), otherwise a new one.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const bool onStrand = executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
                          executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    const asio::any_io_executor strand = onStrand ? executor : asio::make_strand(executor);
    try {
        auto op = connectOnStrand(std::move(ctx), std::move(config), std::move(job), std::move(options));
        co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(std::string("job connection: ") + e.what()));
    }
}

asio::awaitable<Status> send(Channel& channel, std::string_view kind, std::string_view id, std::string_view digest,
                             int64_t size, bool done) {
    message record;
    record.Kind = kind;
    record.ID = id;
    record.Digest = digest;
    record.Size = size;
    record.Done = done;
    const std::string encoded = json::encode(record);
    if (encoded.size() > kMaxFrameBytes) co_return fail(Error(errNeedsReview));
    // Length and record in one write: one message, one TLS write.
    std::string frame(4, '\0');
    putLength(frame.data(), static_cast<uint32_t>(encoded.size()));
    frame += encoded;
    channel.setWriteDeadline(std::chrono::steady_clock::now() + kMessageTimeout);
    co_return co_await channel.write(frame);
}

asio::awaitable<Result<message>> receive(Channel& channel) {
    channel.setReadDeadline(std::chrono::steady_clock::now() + kMessageTimeout);
    std::array<char, 4> header{};
    const std::span<char> headerBytes(header);
    if (auto st = co_await channel.readExactly(headerBytes); !st) co_return fail(std::move(st.error()));
    const uint32_t length = (uint32_t{static_cast<uint8_t>(header[0])} << 24) |
                            (uint32_t{static_cast<uint8_t>(header[1])} << 16) |
                            (uint32_t{static_cast<uint8_t>(header[2])} << 8) | uint32_t{static_cast<uint8_t>(header[3])};
    if (length == 0 || length > kMaxFrameBytes) co_return fail(Error(errNeedsReview));
    std::string body(length, '\0');
    const std::span<char> bodyBytes(body);
    if (auto st = co_await channel.readExactly(bodyBytes); !st) co_return fail(std::move(st.error()));
    message record;
    if (auto st = json::decode(body, record); !st) co_return fail(std::move(st.error()));
    co_return record;
}

asio::awaitable<void> sendError(Channel& channel) {
    static constexpr std::string_view kRecord = R"({"kind":"error"})";
    static_assert(kRecord.size() == 16);
    std::string frame(4, '\0');
    putLength(frame.data(), static_cast<uint32_t>(kRecord.size()));
    frame += kRecord;
    channel.setWriteDeadline(std::chrono::steady_clock::now() + kErrorNoticeTimeout);
    (void)co_await channel.write(frame);
}

}  // namespace fenn::transfers
