// WebSocket (RFC 6455) over the connections of connection.hpp: the stream
// (reads, writes, control frames, the closing handshake), dial and accept.
// The frame rules are websocket_frame's and the opening handshake's
// messages websocket_handshake's; this file does their I/O. Relays move
// every byte of a session through here twice, so payloads are read
// straight into the caller's message (frames behind it come with the same
// system call) and unmasked in place, and a frame leaves with one
// gathered write.
#include "net/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/context_async.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "net/connection.hpp"
#include "net/strand_lock.hpp"
#include "net/url.hpp"
#include "net/websocket_frame.hpp"
#include "net/websocket_handshake.hpp"
#include "net/websocket_internal.hpp"
#include "net/websocket_random.hpp"

namespace fenn::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using detail::Stream;
using detail::StrandLock;
using namespace frame;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Until a payload of some size comes, a socket receives into a small
// buffer: an idle control socket that only ever sees short text keeps no
// more. Then the receive buffer grows, so that one system call brings the
// frames behind a payload too.
constexpr size_t kSmallReceiveBytes = 2048;
// How long and how far a failed write reads on for the far end's close.
constexpr std::chrono::seconds kCloseSearchTime{2};
constexpr size_t kCloseSearchBytes = 8 << 20;
constexpr size_t kLargeReceiveBytes = 256 * 1024;
// A socket with the large buffer that then waits this long for its next
// message gives it back, with the storage of the messages it is reading
// into: a relay holds hundreds of idle sessions, and each would otherwise
// keep what its largest burst needed for as long as it lives.
constexpr std::chrono::seconds kIdleRelease{1};
// A client masks into a buffer of up to this size; each time it is full
// it leaves in one system call, so that a batch of relayed messages costs
// one call, not one each.
constexpr size_t kMaskChunkBytes = 256 * 1024;
// How long a closing frame sent on an error may take before the
// connection is simply dropped.
constexpr std::chrono::seconds kCloseLinger{2};

// Close frames travel inside errors as codes of this category, so that
// callers find them through any wrapping.
class CloseCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket-close"; }
    std::string message(int code) const override { return "WebSocket closed with status " + std::to_string(code); }
};

const CloseCategory& closeCategory() {
    static const CloseCategory category;
    return category;
}

Error codeError(const std::string& what, const error_code& ec) { return Error::fromCode(ec, what + ": " + ec.message()); }

}  // namespace

std::optional<CloseReason> closeReasonOf(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        const std::error_code code = e->ownCode();
        if (code && code.category() == closeCategory())
            return CloseReason{static_cast<uint16_t>(code.value()), e->text()};
    }
    return std::nullopt;
}

// Everything below runs on the socket's strand.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
    Impl(Stream stream, bool isClient, size_t readMessageMax)
        : strand(stream.get_executor()),
          connection(std::move(stream)),
          client(isClient),
          readMessageMax(readMessageMax),
          receive(std::make_unique<char[]>(kSmallReceiveBytes)),
          receiveCapacity(kSmallReceiveBytes),
          pongSignal(strand) {
        pongSignal.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor strand;
    Stream connection;
    const bool client;  // masks what it sends and takes only unmasked frames
    const size_t readMessageMax;
    bool sendCloseFrames = true;  // when a read fails, or to answer the far end's
    // Received and not yet taken: [receiveBegin, receiveEnd) of receive.
    std::unique_ptr<char[]> receive;
    size_t receiveCapacity;
    size_t receiveBegin = 0;
    size_t receiveEnd = 0;
    // The messages the read under way fills (under the read lock).
    std::span<WebSocketMessage> reading;
    // Sending, under the write lock: a client's masked frames, and the
    // pieces and headers of a gathered write.
    std::vector<char> maskBuffer;
    std::vector<asio::const_buffer> gather;
    std::vector<std::array<uint8_t, kMaxHeaderBytes>> headers;
    StrandLock readLock;
    StrandLock writeLock;
    bool aborted = false;
    bool closeSent = false;
    bool closeReceived = false;
    std::optional<CloseReason> peerClose;
    uint64_t pingsSent = 0;
    uint64_t pongsSeen = 0;
    asio::steady_timer pongSignal;
    // The latest ping's payload still to be answered, and whether a task is
    // answering: a reader never waits for the write side.
    std::optional<std::string> pongDue;
    bool ponging = false;
    // closeReason() may be asked from any thread.
    mutable std::mutex reasonMutex;
    // The TLS settings the connection was made with, kept as long as it.
    std::shared_ptr<void> tlsContext;

    void abort() {
        aborted = true;
        connection.close();
        pongSignal.cancel();
    }

    Context::Registration abortOnCancel(const Context& ctx) {
        std::weak_ptr<Impl> weak = weak_from_this();
        return detail::postOnCancel(ctx, strand, [weak] {
            if (auto self = weak.lock()) self->abort();
        });
    }

    Error failure(const std::string& what, const Context& ctx, const error_code& ec) {
        if (ctx.cancelled()) return detail::contextError(what, ctx);
        // A close frame explains the end whatever error the read reports.
        if (peerClose) {
            const std::string detail =
                std::to_string(peerClose->code) + (peerClose->reason.empty() ? "" : " " + peerClose->reason);
            return Error::wrap(what + ": the far end closed the WebSocket (" + detail + ")",
                               Error::fromCode(std::error_code(peerClose->code, closeCategory()), peerClose->reason));
        }
        if (closeReceived) return Error(what + ": the far end closed the WebSocket");
        if (aborted || closeSent) return Error(what + ": the WebSocket is closed");
        return codeError(what, ec);
    }

    // ---- sending ----

    // Writes every byte of `buffers` (which it consumes), each call taking
    // as much as the socket will (unlike asio::async_write, which stops at
    // 64 KiB a call). The socket usually has room, so each piece is written
    // at once, and only what it could not take waits for an asynchronous
    // write: one of those costs a queued completion and an extra turn of
    // the reactor even when it finishes at once.
    asio::awaitable<error_code> writeAll(std::span<asio::const_buffer> buffers) {
        size_t first = 0;
        bool roomLikely = true;
        while (first < buffers.size()) {
            if (buffers[first].size() == 0) {
                ++first;
                continue;
            }
            const std::span<const asio::const_buffer> pending = buffers.subspan(first);
            error_code ec;
            size_t n = 0;
            if (roomLikely) {
                n = connection.write_now(pending, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    ec = {};
                    roomLikely = false;
                }
            } else {
                std::tie(ec, n) = co_await connection.async_write_some(pending, tuple);
                roomLikely = true;
            }
            if (ec) co_return ec;
            for (size_t i = first; i < buffers.size() && n > 0; ++i) {
                const size_t take = std::min(n, buffers[i].size());
                buffers[i] += take;
                n -= take;
            }
        }
        // TLS may hold encrypted bytes the socket had no room for yet.
        if (connection.output_pending()) {
            const std::span<const asio::const_buffer> none;
            auto [ec, n] = co_await connection.async_write_some(none, tuple);
            co_return ec;
        }
        co_return error_code();
    }

    // Reads into `targets`: at once what is there (on TLS, records that have
    // already arrived), else waiting for the socket.
    asio::awaitable<std::pair<error_code, size_t>> readSome(std::span<const asio::mutable_buffer> targets) {
        error_code ec;
        const size_t n = connection.read_now(targets, ec);
        if (ec != asio::error::would_block) co_return std::make_pair(ec, n);
        auto [later, got] = co_await connection.async_read_some(targets, tuple);
        co_return std::make_pair(later, got);
    }

    asio::awaitable<error_code> sendFrame(uint8_t opcode, std::string_view payload) {
        co_return co_await sendFrames(opcode, std::span<const std::string_view>(&payload, 1));
    }

    // Whole frames, one per payload, with as few system calls as the socket
    // allows. The caller holds the write lock.
    asio::awaitable<error_code> sendFrames(uint8_t opcode, std::span<const std::string_view> payloads) {
        gather.clear();
        if (!client) {
            // Headers, then payloads straight from the caller, in one
            // gathered write.
            headers.resize(payloads.size());
            for (size_t i = 0; i < payloads.size(); ++i) {
                const size_t headerLength = encodeHeader(headers[i].data(), opcode, payloads[i].size(), nullptr);
                gather.push_back(asio::buffer(headers[i].data(), headerLength));
                gather.push_back(asio::buffer(payloads[i].data(), payloads[i].size()));
            }
            co_return co_await writeAll(gather);
        }
        // The caller's bytes stay untouched: frames are masked into a
        // buffer of our own, one after another, and each time it is full
        // it leaves in one write.
        size_t total = 0;
        for (const auto& p : payloads) total += p.size() + 14;
        if (maskBuffer.size() < std::min(total, kMaskChunkBytes))
            maskBuffer.resize(std::min(std::max(total, 2 * maskBuffer.size()), kMaskChunkBytes));
        size_t used = 0;
        auto flush = [this, &used]() -> asio::awaitable<error_code> {
            gather.assign(1, asio::buffer(maskBuffer.data(), used));
            used = 0;
            co_return co_await writeAll(gather);
        };
        for (const auto& payload : payloads) {
            uint8_t header[kMaxHeaderBytes];
            const uint32_t key = detail::nextMaskKey();
            const size_t headerLength = encodeHeader(header, opcode, payload.size(), &key);
            if (used + headerLength > maskBuffer.size()) {
                if (auto ec = co_await flush()) co_return ec;
            }
            std::memcpy(maskBuffer.data() + used, header, headerLength);
            used += headerLength;
            for (size_t done = 0; done < payload.size();) {
                if (used == maskBuffer.size()) {
                    if (auto ec = co_await flush()) co_return ec;
                }
                const size_t piece = std::min(payload.size() - done, maskBuffer.size() - used);
                applyMask(maskBuffer.data() + used, payload.data() + done, piece, key, done);
                used += piece;
                done += piece;
            }
        }
        if (used > 0) co_return co_await flush();
        co_return error_code();
    }

    // Answers the latest ping, on a task of its own so that a read never
    // waits behind a long write.
    void answerPing(std::string payload) {
        pongDue = std::move(payload);
        if (ponging) return;
        ponging = true;
        asio::co_spawn(
            strand,
            [](std::shared_ptr<Impl> self) -> asio::awaitable<void> {
                while (self->pongDue && !self->aborted) {
                    auto guard = co_await self->writeLock.acquire();
                    if (self->aborted || self->closeSent || !self->pongDue) break;
                    const std::string payload = std::exchange(self->pongDue, std::nullopt).value_or("");
                    if (co_await self->sendFrame(kPong, payload)) self->abort();
                }
                self->ponging = false;
            }(shared_from_this()),
            asio::detached);
    }

    // Sends a closing frame if none went yet, then drops the connection;
    // bounded, for the ends that are the reader's to make. A write under
    // way (the far end may not be reading) is not waited for: the
    // connection is dropped without the frame. Otherwise what we sent
    // reaches the far end whole, its unread bytes drained first.
    asio::awaitable<void> closeAndDrop(uint16_t code) {
        if (writeLock.busy()) {
            abort();
            co_return;
        }
        if (sendCloseFrames && !closeSent && !aborted) {
            auto guard = co_await writeLock.acquire();
            if (!closeSent && !aborted) {
                closeSent = true;
                const Context root;
                const Context limit = withTimeout(root, strand, kCloseLinger);
                auto reg = abortOnCancel(limit);
                const std::string payload = closePayload(code, "");
                (void)co_await sendFrame(kClose, payload);
                reg.withdraw();
                limit.cancel();
            }
        }
        co_await drainBeforeClosing(Context());
        abort();
    }

    // ---- receiving ----

    size_t buffered() const { return receiveEnd - receiveBegin; }

    // Reads until at least `n` (at most receiveCapacity) bytes are buffered.
    asio::awaitable<error_code> fill(size_t n) {
        while (buffered() < n) {
            if (receiveBegin > 0) {
                std::memmove(receive.get(), receive.get() + receiveBegin, buffered());
                receiveEnd -= receiveBegin;
                receiveBegin = 0;
            }
            const std::array<asio::mutable_buffer, 1> target{
                asio::buffer(receive.get() + receiveEnd, receiveCapacity - receiveEnd)};
            std::pair<error_code, size_t> read;
            if (buffered() == 0) {
                read = co_await readOrRelease();
            } else {
                read = co_await readSome(target);
            }
            if (read.first) co_return read.first;
            receiveEnd += read.second;
        }
        co_return error_code();
    }

    // Reads into the empty receive buffer. When the large one waits
    // kIdleRelease for a byte, it goes back (with the storage of the empty
    // messages being read into), and the wait goes on with the small one;
    // the next large payload takes the large buffer again. Plain TCP only:
    // a read cancelled there has taken nothing, which is not so for TLS.
    asio::awaitable<std::pair<error_code, size_t>> readOrRelease() {
        const std::array<asio::mutable_buffer, 1> whole{asio::buffer(receive.get(), receiveCapacity)};
        if (receiveCapacity <= kSmallReceiveBytes || connection.tls() != nullptr) co_return co_await readSome(whole);
        auto idle = std::make_shared<asio::cancellation_signal>();
        auto waiting = std::make_shared<bool>(true);
        auto fired = std::make_shared<bool>(false);
        asio::steady_timer timer(strand, kIdleRelease);
        // Timer and read complete on the strand: once the read is back, a
        // late timer finds `waiting` false and leaves the signal alone.
        timer.async_wait([idle, waiting, fired](const error_code& ec) {
            if (ec || !*waiting) return;
            *fired = true;
            idle->emit(asio::cancellation_type::partial);
        });
        auto [ec, got] =
            co_await connection.socket().async_read_some(whole, asio::bind_cancellation_slot(idle->slot(), tuple));
        *waiting = false;
        timer.cancel();
        if (ec != asio::error::operation_aborted || !*fired || aborted) co_return std::make_pair(ec, got);
        receive = std::make_unique<char[]>(kSmallReceiveBytes);
        receiveCapacity = kSmallReceiveBytes;
        receiveBegin = receiveEnd = 0;
        for (auto& m : reading) {
            if (m.payload.empty()) std::string().swap(m.payload);
        }
        const std::array<asio::mutable_buffer, 1> small{asio::buffer(receive.get(), receiveCapacity)};
        co_return co_await readSome(small);
    }

    // Appends `length` payload bytes to `into`, unmasked.
    asio::awaitable<error_code> readPayload(std::string& into, const Header& h) {
        const size_t start = into.size();
        const size_t length = static_cast<size_t>(h.length);
        // The size is given back explicitly: libstdc++ 12 hands the
        // operation the new capacity where it should hand the new size.
        const size_t wanted = start + length;
        into.resize_and_overwrite(wanted, [wanted](char*, size_t) { return wanted; });
        char* to = into.data() + start;
        size_t got = std::min(length, buffered());
        std::memcpy(to, receive.get() + receiveBegin, got);
        receiveBegin += got;
        if (got < length && receiveCapacity < kLargeReceiveBytes && length > kSmallReceiveBytes) {
            // This connection carries payloads: give it the large buffer
            // (empty now, everything buffered having been taken).
            receive = std::make_unique<char[]>(kLargeReceiveBytes);
            receiveCapacity = kLargeReceiveBytes;
        }
        while (got < length) {
            // The rest of the payload straight into place, and whatever
            // follows it into the receive buffer, in one call.
            receiveBegin = receiveEnd = 0;
            const std::array<asio::mutable_buffer, 2> targets{asio::buffer(to + got, length - got),
                                                              asio::buffer(receive.get(), receiveCapacity)};
            auto [ec, n] = co_await readSome(targets);
            if (ec) co_return ec;
            const size_t take = std::min(n, length - got);
            got += take;
            receiveEnd = n - take;
        }
        if (h.masked) applyMask(to, to, length, h.key, 0);
        co_return error_code();
    }

    // A failed read: a close frame (with `code`) goes to the far end when
    // the failure is a broken rule, then the connection is dropped.
    // (Texts come as views: g++ 12 may destroy a std::string temporary
    // made in a co_await's arguments twice.)
    asio::awaitable<Status> protocolFailure(const std::string& what, uint16_t code, std::string_view text) {
        co_await closeAndDrop(code);
        co_return fail(Error(what + ": " + std::string(text)));
    }

    // One whole message into `message`; on failure its payload is empty.
    asio::awaitable<Status> read(Context ctx, WebSocketMessage& message) {
        auto guard = co_await readLock.acquire();
        auto reg = abortOnCancel(ctx);
        message.payload.clear();
        message.binary = false;
        reading = std::span<WebSocketMessage>(&message, 1);
        auto st = co_await readFrames(ctx, message);
        reading = {};
        if (!st) message.payload.clear();
        co_return st;
    }

    // True when the receive buffer already holds the whole of a binary
    // message in one frame, which readFrames then takes without waiting.
    bool binaryMessageBuffered() const { return holdsWholeBinaryMessage(unread(), client, readMessageMax); }

    std::span<const uint8_t> unread() const {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(receive.get()) + receiveBegin, buffered());
    }

    // The next message into messages[0], then the binary messages that
    // have already arrived behind it, while there is room.
    asio::awaitable<Result<size_t>> readBatch(Context ctx, std::span<WebSocketMessage> messages) {
        if (messages.empty()) co_return fail(Error("WebSocket read: no room for a message"));
        auto guard = co_await readLock.acquire();
        auto reg = abortOnCancel(ctx);
        for (auto& m : messages) {
            m.payload.clear();
            m.binary = false;
        }
        reading = messages;
        auto first = co_await readFrames(ctx, messages[0]);
        reading = {};
        if (!first) {
            messages[0].payload.clear();
            co_return fail(std::move(first.error()));
        }
        size_t n = 1;
        while (n < messages.size() && !aborted && binaryMessageBuffered()) {
            // Everything is in the buffer: this cannot wait or fail.
            if (!co_await readFrames(ctx, messages[n])) break;
            ++n;
        }
        co_return n;
    }

    asio::awaitable<Status> readFrames(const Context& ctx, WebSocketMessage& message) {
        const std::string what = "WebSocket read";
        if (aborted || ctx.cancelled() || closeReceived)
            co_return fail(failure(what, ctx, asio::error::bad_descriptor));
        // A server's frames come to a client, a client's to a server.
        MessageRules rules(client, readMessageMax, message.payload.size());
        for (;;) {
            FrameStart start;
            for (;;) {
                HeaderStep step = rules.next(unread());
                if (auto* broken = std::get_if<ProtocolError>(&step))
                    co_return co_await protocolFailure(what, broken->closeCode, broken->text);
                if (auto* found = std::get_if<FrameStart>(&step)) {
                    start = *found;
                    break;
                }
                if (auto ec = co_await fill(buffered() + 1)) co_return fail(failure(what, ctx, ec));
            }
            const Header& h = start.header;
            receiveBegin += start.headerBytes;

            if (h.opcode >= kClose) {
                if (auto ec = co_await fill(static_cast<size_t>(h.length))) co_return fail(failure(what, ctx, ec));
                std::string payload(receive.get() + receiveBegin, static_cast<size_t>(h.length));
                receiveBegin += static_cast<size_t>(h.length);
                if (h.masked) applyMask(payload.data(), payload.data(), payload.size(), h.key, 0);
                if (h.opcode == kPing) {
                    answerPing(std::move(payload));
                } else if (h.opcode == kPong) {
                    notePong(payload);
                } else {
                    co_return co_await closeReceivedFrame(what, ctx, payload);
                }
                continue;
            }

            if (auto ec = co_await readPayload(message.payload, h)) co_return fail(failure(what, ctx, ec));
            if (!h.fin) continue;
            if (auto broken = rules.finish(message.payload))
                co_return co_await protocolFailure(what, broken->closeCode, broken->text);
            message.binary = rules.binary();
            co_return Status();
        }
    }

    void notePong(std::string_view payload) {
        uint64_t number = 0;
        if (payload.empty() || payload.size() > 19) return;
        for (char c : payload) {
            if (c < '0' || c > '9') return;
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
        if (number > pongsSeen && number <= pingsSent) {
            pongsSeen = number;
            pongSignal.cancel();
        }
    }

    // The far end's close frame: remembered, answered (unless we closed
    // first) and the connection dropped; the read fails with it.
    asio::awaitable<Status> closeReceivedFrame(const std::string& what, const Context& ctx, std::string_view payload) {
        closeReceived = true;
        uint16_t echo = kNormal;
        auto parsed = parseClose(payload);
        if (auto* broken = std::get_if<ProtocolError>(&parsed))
            co_return co_await protocolFailure(what, broken->closeCode, broken->text);
        if (auto& reason = std::get<std::optional<CloseReason>>(parsed)) {
            echo = reason->code;
            std::lock_guard lock(reasonMutex);
            peerClose = std::move(*reason);
        }
        co_await closeAndDrop(echo);
        co_return fail(failure(what, ctx, error_code()));
    }

    // ---- the public operations ----

    asio::awaitable<Status> write(Context ctx, bool binary, std::span<const std::string_view> messages) {
        auto guard = co_await writeLock.acquire();
        auto reg = abortOnCancel(ctx);
        if (aborted || closeSent || ctx.cancelled())
            co_return fail(failure("WebSocket write", ctx, asio::error::bad_descriptor));
        if (auto ec = co_await sendFrames(binary ? kBinary : kText, messages)) {
            co_await lookForCloseFrame(ctx);
            abort();
            co_return fail(failure("WebSocket write", ctx, ec));
        }
        reg.withdraw();
        co_return Status();
    }

    // After a failed write: a far end that closed with a reason while we
    // were sending has its close frame in what already arrived, and the
    // kernel hands that over before the reset. Reading it (within a
    // bounded time and amount, discarding what comes before) lets the
    // failure carry the far end's code and reason instead of a bare reset.
    asio::awaitable<void> lookForCloseFrame(const Context& ctx) {
        if (aborted || closeReceived || ctx.cancelled()) co_return;
        const Context bounded = withTimeout(ctx, strand, kCloseSearchTime);
        auto reg = abortOnCancel(bounded);
        // A read in progress meets the close frame itself, and then lets go.
        auto guard = co_await readLock.acquire();
        WebSocketMessage discarded;
        size_t read = 0;
        while (!aborted && !closeReceived && read <= kCloseSearchBytes) {
            if (!co_await readFrames(bounded, discarded)) break;
            read += discarded.payload.size();
        }
        bounded.cancel();
    }

    // Before the connection is dropped: when the far end's bytes are
    // waiting unread, the reset they would bring could take our last
    // messages and our close frame with it, so they are read and dropped
    // first (bounded), our side already ended. The caller holds the read
    // lock, or is the reader.
    asio::awaitable<void> drainBeforeClosing(const Context& ctx) {
        auto& socket = connection.socket();
        error_code ec;
        if (aborted || ctx.cancelled() || !socket.is_open() || socket.available(ec) == 0 || ec) co_return;
        std::weak_ptr<Impl> weak = weak_from_this();
        co_await detail::lingerBeforeClose(connection, ctx, strand, [weak] {
            if (auto self = weak.lock()) self->abort();
        }, kCloseSearchBytes, kCloseSearchTime);
    }

    asio::awaitable<Status> ping(Context ctx) {
        uint64_t number = 0;
        {
            auto guard = co_await writeLock.acquire();
            auto reg = abortOnCancel(ctx);
            if (aborted || closeSent || ctx.cancelled())
                co_return fail(failure("WebSocket ping", ctx, asio::error::bad_descriptor));
            number = ++pingsSent;
            const std::string payload = std::to_string(number);
            if (auto ec = co_await sendFrame(kPing, payload)) {
                abort();
                co_return fail(failure("WebSocket ping", ctx, ec));
            }
        }
        auto reg = abortOnCancel(ctx);
        while (pongsSeen < number) {
            if (aborted || ctx.cancelled())
                co_return fail(failure("WebSocket ping", ctx, asio::error::connection_aborted));
            (void)co_await pongSignal.async_wait(tuple);
        }
        co_return Status();
    }

    asio::awaitable<Status> close(Context ctx, uint16_t code, std::string reason) {
        const std::string what = "WebSocket close";
        if (reason.size() > 123) co_return fail(Error(what + ": the reason is longer than 123 bytes"));
        if (!validCloseCode(code)) co_return fail(Error(what + ": invalid close code " + std::to_string(code)));
        auto reg = abortOnCancel(ctx);
        {
            auto guard = co_await writeLock.acquire();
            if (aborted || closeSent || ctx.cancelled())
                co_return fail(failure(what, ctx, asio::error::bad_descriptor));
            closeSent = true;
            const std::string payload = closePayload(code, reason);
            if (auto ec = co_await sendFrame(kClose, payload)) {
                abort();
                co_return fail(failure(what, ctx, ec));
            }
        }
        // The far end answers with its own close frame. A read already
        // pending meets it; otherwise read here, passing over anything
        // that was still on its way.
        WebSocketMessage discarded;
        while (!closeReceived && !aborted) {
            if (!co_await read(ctx, discarded)) break;
        }
        const bool answered = closeReceived;
        {
            auto guard = co_await readLock.acquire();
            co_await drainBeforeClosing(ctx);
        }
        abort();
        if (ctx.cancelled()) co_return fail(detail::contextError(what, ctx));
        if (!answered) co_return fail(Error(what + ": the far end did not answer"));
        co_return Status();
    }
};

namespace {

// Runs one operation of `impl` on its strand and turns any escaping
// exception into an error.
template <class T>
asio::awaitable<Result<T>> onStrand(std::shared_ptr<WebSocket::Impl> impl, asio::awaitable<Result<T>> op) {
    try {
        // A caller already on the socket's strand (a relay loop) runs the
        // operation in place: a spawn per message costs two posts.
        const auto here = co_await asio::this_coro::executor;
        if (here == impl->strand) co_return co_await std::move(op);
        co_return co_await asio::co_spawn(impl->strand, std::move(op), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(std::string("WebSocket: ") + e.what()));
    }
}

template <class Op>
asio::awaitable<Status> statusOnStrand(std::shared_ptr<WebSocket::Impl> impl, Op op) {
    auto done = co_await onStrand<std::monostate>(impl, [](Op o) -> asio::awaitable<Result<std::monostate>> {
        auto st = co_await o();
        if (!st) co_return fail(std::move(st.error()));
        co_return std::monostate{};
    }(std::move(op)));
    if (!done) co_return fail(std::move(done.error()));
    co_return Status();
}

// The client's opening handshake: the request, then the answer's header,
// read with a bound; bytes after it (the server may speak first) stay for
// the frame layer.
asio::awaitable<Status> clientHandshake(WebSocket::Impl& impl, const detail::Target& target, const Headers& headers,
                                        const std::string& what) {
    std::array<uint8_t, 16> nonce{};
    if (!randomBytes(nonce.data(), nonce.size())) co_return fail(Error(what + ": no random bytes for the handshake"));
    const std::string key = base64Encode(std::span<const uint8_t>(nonce), Base64::Std);

    auto request = detail::handshakeRequest(target, headers, key);
    auto [wec, written] = co_await http::async_write(impl.connection, request, tuple);
    if (wec) co_return fail(codeError(what + ": opening handshake", wec));

    beast::flat_buffer buffer(detail::kMaxHandshakeBytes);
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(detail::kMaxHandshakeBytes));
    auto [rec, read] = co_await http::async_read_header(impl.connection, buffer, parser, tuple);
    if (rec) co_return fail(codeError(what + ": opening handshake", rec));
    if (auto ok = detail::checkHandshakeAnswer(parser.get(), key, what); !ok) co_return fail(std::move(ok.error()));

    const size_t leftover = buffer.size();
    if (leftover > impl.receiveCapacity) {
        impl.receive = std::make_unique<char[]>(kLargeReceiveBytes);
        impl.receiveCapacity = kLargeReceiveBytes;
    }
    asio::buffer_copy(asio::buffer(impl.receive.get(), impl.receiveCapacity), buffer.data());
    impl.receiveEnd = leftover;
    co_return Status();
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialOnStrand(Context ctx, std::string url, Headers headers,
                                                                 WebSocketOptions options) {
    auto strand = co_await asio::this_coro::executor;
    auto target = detail::parseTarget(url);
    if (!target) co_return fail(target.error());
    if (target->scheme != "ws" && target->scheme != "wss")
        co_return fail(Error("unsupported WebSocket URL scheme \"" + target->scheme + "\""));
    if (auto ok = detail::checkHandshakeHeaders(headers); !ok) co_return fail(ok.error());
    const std::string what = "WebSocket " + target->origin();

    auto route = detail::routeTo(options, *target);
    if (!route) co_return fail(Error::wrap(what + ": " + route.error().text(), route.error()));

    const Context bounded = withTimeout(ctx, strand, options.handshakeTimeout);
    detail::DialSettings settings;
    static_cast<DialOptions&>(settings) = options;
    settings.connectTimeout = options.handshakeTimeout;
    settings.tlsHandshakeTimeout = options.handshakeTimeout;
    if (target->tls()) {
        auto tls = detail::makeClientTlsContext();
        if (!tls) co_return fail(Error::wrap(what + ": " + tls.error().text(), tls.error()));
        settings.tls = *tls;
    }
    std::shared_ptr<void> tlsContext = settings.tls;
    auto dialled = co_await detail::dial(bounded, strand, *target, std::move(*route), std::move(settings));
    if (!dialled) {
        bounded.cancel();
        co_return fail(Error::wrap(what + ": " + dialled.error().text(), dialled.error()));
    }

    auto impl = std::make_shared<WebSocket::Impl>(std::move(**dialled), true, options.readMessageMax);
    impl->sendCloseFrames = options.sendCloseFrames;
    impl->tlsContext = std::move(tlsContext);
    auto reg = impl->abortOnCancel(bounded);
    auto shaken = co_await clientHandshake(*impl, *target, headers, what);
    const bool clean = reg.withdraw();
    bounded.cancel();
    if (ctx.cancelled()) {
        impl->abort();
        co_return fail(detail::contextError(what, ctx));
    }
    if (!clean) {
        impl->abort();
        co_return fail(Error(what + ": timed out"));
    }
    if (!shaken) {
        impl->abort();
        co_return fail(std::move(shaken.error()));
    }
    co_return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WebSocket::dial(Context ctx, std::string url, Headers headers,
                                                                   WebSocketOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // The socket lives on a strand: cancellation and abrupt closes arrive
    // from any thread and reach it only through that strand. A caller that
    // dials from a strand shares it, so that its own loops over the socket
    // need no hop per message.
    asio::any_io_executor strand =
        executor.target<asio::strand<asio::any_io_executor>>() != nullptr ? executor : asio::make_strand(executor);
    try {
        co_return co_await asio::co_spawn(
            strand, dialOnStrand(std::move(ctx), std::move(url), std::move(headers), std::move(options)),
            asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(std::string("WebSocket dial failed: ") + e.what()));
    }
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { closeAbruptly(); }

asio::awaitable<Result<WebSocketMessage>> WebSocket::readMessage(Context ctx) {
    auto impl = impl_;
    co_return co_await onStrand<WebSocketMessage>(
        impl, [](std::shared_ptr<Impl> self, Context c) -> asio::awaitable<Result<WebSocketMessage>> {
            WebSocketMessage message;
            auto st = co_await self->read(std::move(c), message);
            if (!st) co_return fail(std::move(st.error()));
            co_return message;
        }(impl, std::move(ctx)));
}

asio::awaitable<Status> WebSocket::readMessageInto(Context ctx, WebSocketMessage& message) {
    auto impl = impl_;
    auto op = [impl, c = std::move(ctx), &message]() mutable { return impl->read(std::move(c), message); };
    co_return co_await statusOnStrand(impl, std::move(op));
}

asio::awaitable<Result<size_t>> WebSocket::readMessagesInto(Context ctx, std::span<WebSocketMessage> messages) {
    auto impl = impl_;
    co_return co_await onStrand<size_t>(impl, impl->readBatch(std::move(ctx), messages));
}

asio::awaitable<Status> WebSocket::write(Context ctx, bool binary, std::string_view data) {
    auto impl = impl_;
    auto op = [impl, c = std::move(ctx), binary, data]() mutable {
        return impl->write(std::move(c), binary, std::span<const std::string_view>(&data, 1));
    };
    co_return co_await statusOnStrand(impl, std::move(op));
}

asio::awaitable<Status> WebSocket::write(Context ctx, bool binary, std::span<const std::string_view> messages) {
    auto impl = impl_;
    auto op = [impl, c = std::move(ctx), binary, messages]() mutable {
        return impl->write(std::move(c), binary, messages);
    };
    co_return co_await statusOnStrand(impl, std::move(op));
}

asio::awaitable<Status> WebSocket::ping(Context ctx) {
    auto impl = impl_;
    auto op = [impl, c = std::move(ctx)]() mutable { return impl->ping(std::move(c)); };
    co_return co_await statusOnStrand(impl, std::move(op));
}

asio::awaitable<Status> WebSocket::close(Context ctx, uint16_t code, std::string reason) {
    auto impl = impl_;
    auto op = [impl, c = std::move(ctx), code, r = std::move(reason)]() mutable {
        return impl->close(std::move(c), code, std::move(r));
    };
    co_return co_await statusOnStrand(impl, std::move(op));
}

void WebSocket::closeAbruptly() {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_] { impl->abort(); });
}

std::optional<CloseReason> WebSocket::closeReason() const {
    std::lock_guard lock(impl_->reasonMutex);
    return impl_->peerClose;
}

namespace detail {

asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Context ctx, std::shared_ptr<Stream> stream,
                                                                    std::shared_ptr<UpgradeRequest> request,
                                                                    size_t readMessageMax, std::string early) {
    const std::string what = "WebSocket accept";
    auto impl = std::make_shared<WebSocket::Impl>(std::move(*stream), false, readMessageMax);
    const int refusal = upgradeRefusal(*request);
    auto response = upgradeAnswer(*request, refusal);
    auto reg = impl->abortOnCancel(ctx);
    auto [ec, n] = co_await http::async_write(impl->connection, response, tuple);
    const bool clean = reg.withdraw();
    if (ctx.cancelled() || !clean) {
        impl->abort();
        co_return fail(contextError(what, ctx));
    }
    if (ec || refusal != 0) {
        impl->abort();
        if (ec) co_return fail(codeError(what, ec));
        co_return fail(Error(what + ": not a valid WebSocket handshake (answered " + std::to_string(refusal) + ")"));
    }
    // A client that spoke before the answer came is served too.
    if (early.size() > impl->receiveCapacity) {
        impl->receive = std::make_unique<char[]>(std::max(early.size(), kLargeReceiveBytes));
        impl->receiveCapacity = std::max(early.size(), kLargeReceiveBytes);
    }
    std::memcpy(impl->receive.get(), early.data(), early.size());
    impl->receiveEnd = early.size();
    co_return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace detail

}  // namespace fenn::net
