// The byte-stream view of a job socket. Deadlines cost nothing per
// operation: one timer per direction stays armed at or before the current
// deadline, and when it fires too early (the deadline has moved on since)
// it is armed again, so a caller that pushes its deadline forward before
// every read or write never touches the timer.
#include "net/job_stream.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/url.hpp"

namespace fenn::net {

namespace asio = boost::asio;

const ErrorIdentity errEndOfStream{"the other computer closed the connection"};
const ErrorIdentity errStreamTimeout{"the other computer did not answer in time"};

namespace {

constexpr uint16_t kNormalClosure = 1000;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

Result<std::string> jobSocketOrigin(std::string_view service) {
    auto parsed = boost::urls::parse_uri(service);
    if (!parsed) return fail(Error("the service address is not a valid URL"));
    const auto& u = *parsed;
    if (!u.has_authority() || u.has_userinfo() || u.has_query() || u.has_fragment())
        return fail(Error("the service address must be a plain https address"));
    const auto path = u.encoded_path();
    if (!path.empty() && path != "/") return fail(Error("the service address must not have a path"));
    // parseTarget checks what Boost.URL lets through (ports out of range,
    // escapes in host names) and gives the host as it is dialled.
    auto target = detail::parseTarget(service);
    if (!target) return fail(Error("the service address is not valid: " + target.error().text()));
    const std::string scheme = lower(u.scheme());
    std::string socketScheme;
    if (scheme == "https") {
        socketScheme = "wss";
    } else if (scheme == "http") {
        // Plain HTTP only where nothing leaves the machine, and only for
        // the loopback names themselves, not whatever else may resolve
        // there.
        const std::string& host = target->host;
        if (host != "127.0.0.1" && host != "localhost" && host != "::1")
            return fail(Error("the service address must use https"));
        socketScheme = "ws";
    } else {
        return fail(Error("the service address must use https"));
    }
    return socketScheme + "://" + target->authority;
}

struct JobStream::State : std::enable_shared_from_this<State> {
    State(std::unique_ptr<WebSocket> s, Context c, asio::any_io_executor ex)
        : socket(std::move(s)), ctx(std::move(c)), strand(std::move(ex)), reading(strand), writing(strand) {}

    struct Direction {
        explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
        // Deadline ticks; 0: none. Set from any thread, read on the strand.
        std::atomic<Deadline::rep> deadline{0};
        // The rest belongs to the strand.
        asio::steady_timer timer;
        bool armed = false;
        Deadline armedAt;
        uint64_t generation = 0;
        bool waiting = false;  // an operation waits on the socket
        bool expired = false;  // its deadline dropped the socket
    };

    std::unique_ptr<WebSocket> socket;
    Context ctx;
    asio::any_io_executor strand;
    WebSocketMessage current;
    size_t taken = 0;  // of current.payload
    Direction reading;
    Direction writing;
    std::vector<std::string_view> pieces;  // a write's non-empty messages

    static std::optional<Deadline> deadlineOf(const Direction& d) {
        const Deadline::rep ticks = d.deadline.load(std::memory_order_acquire);
        if (ticks == 0) return std::nullopt;
        return Deadline(Deadline::duration(ticks));
    }

    // Makes sure the timer fires no later than `at`.
    void arm(Direction& d, Deadline at) {
        if (d.armed && d.armedAt <= at) return;
        d.armed = true;
        d.armedAt = at;
        const uint64_t generation = ++d.generation;
        d.timer.expires_at(at);
        std::weak_ptr<State> weak = weak_from_this();
        d.timer.async_wait([weak, &d, generation](const boost::system::error_code&) {
            auto self = weak.lock();
            if (!self || generation != d.generation) return;
            d.armed = false;
            const auto deadline = deadlineOf(d);
            if (!d.waiting || !deadline) return;
            if (std::chrono::steady_clock::now() < *deadline) {
                self->arm(d, *deadline);
                return;
            }
            d.expired = true;
            self->socket->closeAbruptly();
        });
    }

    // Before an operation: fails at once when the deadline has passed (or
    // once passed and dropped the socket), otherwise arms the timer.
    std::optional<Error> begin(Direction& d) {
        if (reading.expired || writing.expired) return Error(errStreamTimeout);
        const auto deadline = deadlineOf(d);
        if (!deadline) return std::nullopt;
        if (std::chrono::steady_clock::now() >= *deadline) return Error(errStreamTimeout);
        arm(d, *deadline);
        return std::nullopt;
    }

    asio::awaitable<Status> fill() {
        while (taken >= current.payload.size()) {
            if (auto late = begin(reading)) co_return fail(std::move(*late));
            taken = 0;
            reading.waiting = true;
            auto st = co_await socket->readMessageInto(ctx, current);
            reading.waiting = false;
            if (reading.expired) {
                current.payload.clear();
                co_return fail(Error(errStreamTimeout));
            }
            if (!st) {
                current.payload.clear();
                const auto reason = socket->closeReason();
                if (reason && reason->code == kNormalClosure && !ctx.cancelled()) co_return fail(Error(errEndOfStream));
                co_return fail(std::move(st.error()));
            }
            if (!current.binary) {
                current.payload.clear();
                socket->closeAbruptly();
                co_return fail(Error("the other computer sent a text message on the job socket"));
            }
        }
        co_return Status();
    }

    asio::awaitable<Status> write(std::span<const std::string_view> messages) {
        pieces.clear();
        for (const auto& m : messages) {
            if (!m.empty()) pieces.push_back(m);
        }
        if (pieces.empty()) co_return Status();
        if (auto late = begin(writing)) co_return fail(std::move(*late));
        writing.waiting = true;
        const std::span<const std::string_view> all(pieces);
        auto st = co_await socket->write(ctx, true, all);
        writing.waiting = false;
        if (writing.expired) co_return fail(Error(errStreamTimeout));
        co_return st;
    }
};

JobStream::JobStream(std::unique_ptr<WebSocket> socket, Context ctx, asio::any_io_executor strand)
    : state_(std::make_shared<State>(std::move(socket), std::move(ctx), std::move(strand))) {}

JobStream::~JobStream() {
    // The timers belong to the strand: they are stopped, and the socket
    // dropped, there.
    auto state = std::move(state_);
    state->socket->closeAbruptly();
    asio::post(state->strand, [state]() mutable {
        state->reading.timer.cancel();
        state->writing.timer.cancel();
        state.reset();
    });
}

const asio::any_io_executor& JobStream::executor() const { return state_->strand; }
const Context& JobStream::context() const { return state_->ctx; }

std::string_view JobStream::buffered() const {
    const auto& payload = state_->current.payload;
    return std::string_view(payload).substr(std::min(state_->taken, payload.size()));
}

void JobStream::consume(size_t n) { state_->taken = std::min(state_->taken + n, state_->current.payload.size()); }

asio::awaitable<Status> JobStream::fill() { co_return co_await state_->fill(); }

asio::awaitable<Result<size_t>> JobStream::readSome(std::span<char> into) {
    if (into.empty()) co_return size_t{0};
    if (auto st = co_await state_->fill(); !st) co_return fail(std::move(st.error()));
    const std::string_view ready = buffered();
    const size_t n = std::min(ready.size(), into.size());
    std::copy_n(ready.data(), n, into.data());
    consume(n);
    co_return n;
}

asio::awaitable<Status> JobStream::write(std::span<const std::string_view> messages) {
    co_return co_await state_->write(messages);
}

asio::awaitable<Status> JobStream::write(std::string_view bytes) {
    const std::span<const std::string_view> one(&bytes, 1);
    co_return co_await state_->write(one);
}

void JobStream::setReadDeadline(Deadline deadline) {
    state_->reading.deadline.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

void JobStream::setWriteDeadline(Deadline deadline) {
    state_->writing.deadline.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

void JobStream::close() { state_->socket->closeAbruptly(); }

}  // namespace fenn::net
