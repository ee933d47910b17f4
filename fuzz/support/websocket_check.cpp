#include "support/websocket_check.hpp"

#include <algorithm>
#include <string>

#include "core/context.hpp"
#include "net/websocket_frame.hpp"
#include "support/harness.hpp"

namespace fenn::fuzz {

namespace {

std::string describe(const std::vector<ExpectedMessage>& messages) {
    std::string out;
    for (const auto& m : messages) {
        out += m.binary ? "[binary " : "[text ";
        out += std::to_string(m.payload.size());
        out += "] ";
    }
    return out;
}

}  // namespace

boost::asio::awaitable<WebSocketRun> readAndEcho(net::WebSocket& socket) {
    WebSocketRun run;
    for (size_t i = 0; i < kMaxReads; ++i) {
        auto message = co_await socket.readMessage(Context());
        if (!message) {
            run.failure = std::move(message.error());
            break;
        }
        run.read.push_back(ExpectedMessage{message->binary, message->payload});
        auto echoed = co_await socket.write(Context(), message->binary, message->payload);
        // A failed write is left out of echoed but does not end the loop; only a failed read does
        // that early.
        if (echoed) run.echoed.push_back(run.read.back());
    }
    // The far end has stopped sending: the closing handshake meets its
    // end of stream (or the frames still unread) and fails, quickly.
    if (!run.failure) (void)co_await socket.close(Context(), 1000, "");
    run.closeReason = socket.closeReason();
    co_return run;
}

void checkRun(const WebSocketRun& run, std::string_view frames, std::string_view sent, bool fromServer) {
    const ExpectedReading expected = expectedReading(frames, fromServer, net::kMaxMessageBytes, kMaxReads);
    const std::string story = "read " + describe(run.read) + "; expected " + describe(expected.messages);
    FENN_FUZZ_CHECK(run.read.size() <= expected.messages.size(), story);
    for (size_t i = 0; i < run.read.size(); ++i)
        FENN_FUZZ_CHECK(run.read[i] == expected.messages[i], "message " + std::to_string(i) + " differs; " + story);
    if (run.failure) {
        FENN_FUZZ_CHECK(run.read.size() == expected.messages.size(),
                        "a read failed early (" + run.failure->text() + "); " + story);
        const auto reason = net::closeReasonOf(*run.failure);
        FENN_FUZZ_CHECK(reason.has_value() == expected.close.has_value(),
                        "close reason in the error: " + run.failure->text());
        if (reason) {
            FENN_FUZZ_CHECK(reason->code == expected.close->code && reason->reason == expected.close->reason,
                            run.failure->text());
        }
        FENN_FUZZ_CHECK(run.closeReason.has_value() == expected.close.has_value(), "closeReason()");
    } else {
        FENN_FUZZ_CHECK(run.read.size() == kMaxReads, story);
    }

    // Our side's frames, read by the same rules from the other side. A
    // connection failed for the far end's broken rule is dropped with its
    // input unread, and TCP then resets it: echoes written just before may
    // still have been queued and never arrive. What arrives is then the
    // first of them, whole and in order; otherwise all of them.
    const ExpectedReading echoes = expectedReading(sent, !fromServer, net::kMaxMessageBytes, kMaxReads + 1);
    const std::string echoStory =
        "the echoes sent differ: sent " + describe(echoes.messages) + "; echoed " + describe(run.echoed);
    if (run.failure) {
        FENN_FUZZ_CHECK(echoes.messages.size() <= run.echoed.size() &&
                            std::equal(echoes.messages.begin(), echoes.messages.end(), run.echoed.begin()),
                        echoStory);
    } else {
        FENN_FUZZ_CHECK(echoes.messages == run.echoed, echoStory);
    }
}

void checkDecoder(std::string_view frames, bool fromServer, size_t piece) {
    using Decoder = net::frame::FrameDecoder;
    Decoder decoder(fromServer, net::kMaxMessageBytes);
    std::vector<Decoder::Event> events;
    for (size_t at = 0; at < frames.size() && !decoder.ended(); at += piece)
        decoder.feed(frames.substr(at, piece), events);

    std::vector<ExpectedMessage> decoded;
    const Decoder::Close* closed = nullptr;
    for (const auto& e : events) {
        if (const auto* m = std::get_if<Decoder::Message>(&e)) decoded.push_back(ExpectedMessage{m->binary, m->payload});
        if (const auto* c = std::get_if<Decoder::Close>(&e)) closed = c;
    }
    // The oracle reads the whole input at once: as many messages as it has.
    const ExpectedReading expected = expectedReading(frames, fromServer, net::kMaxMessageBytes, frames.size() + 1);
    const std::string story = "decoded " + describe(decoded) + "; expected " + describe(expected.messages);
    FENN_FUZZ_CHECK(decoded == expected.messages, story);
    FENN_FUZZ_CHECK((closed != nullptr) == expected.closedByPeer, "close frame; " + story);
    if (closed != nullptr) {
        FENN_FUZZ_CHECK(closed->reason.has_value() == expected.close.has_value(), "close reason; " + story);
        if (closed->reason) {
            FENN_FUZZ_CHECK(closed->reason->code == expected.close->code &&
                                closed->reason->reason == expected.close->reason,
                            "close reason; " + story);
        }
    }
}

}  // namespace fenn::fuzz
