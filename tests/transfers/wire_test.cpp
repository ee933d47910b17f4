// The job channel: keys and certificates, the framed records, and real
// handshakes between two computers through the fenn-service program.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "../e2e/process.hpp"
#include "../phone/service_process.hpp"
#include "core/context_async.hpp"
#include "core/encoding.hpp"
#include "net/http.hpp"
#include "net/job_stream.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "transfers/store.hpp"
#include "transfers/wire.hpp"

namespace fenn::transfers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One io_context with two threads for the whole process, as the product
// has. The context itself is never destroyed, so that nothing still
// finishing at exit touches a destroyed one; its threads are stopped and
// joined after the last test, which lets OpenSSL release its per-thread
// state.
class IoThreads : public ::testing::Environment {
public:
    // Built on the first call, which comes while the IoThreads object is constructed, since guard_
    // asks for the context. A function-local static makes that independent of the order in which
    // namespace-scope objects are initialised.
    static asio::io_context& context() {
        static asio::io_context* c = new asio::io_context();
        return *c;
    }
    void SetUp() override {
        // Two threads mean that handlers of different coroutines can run in parallel. Work that
        // needs its steps kept apart must therefore use a strand, as the JobStream test does.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([] { context().run(); });
    }
    void TearDown() override {
        // Giving up the guard only lets run() return once no work is left. stop() makes it return
        // even when some operation is still pending, and the joins rely on that. A thread still
        // joinable when its std::thread is destroyed would end the process through std::terminate.
        guard_.reset();
        context().stop();
        for (auto& t : threads_) t.join();
    }

private:
    // Without the guard, run() would return at once in SetUp, because no test has spawned work
    // yet, and later coroutines would find no thread to run them.
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context());
    std::vector<std::thread> threads_;
};

// Registration happens during static initialisation, so it precedes RUN_ALL_TESTS, which calls
// SetUp before the first test. GoogleTest takes ownership of the environment and deletes it; the
// pointer here is not used again.
[[maybe_unused]] const ::testing::Environment* const ioThreads = ::testing::AddGlobalTestEnvironment(new IoThreads);

asio::io_context& io() { return IoThreads::context(); }

// Spawns the coroutine on the shared context and blocks the calling thread until it ends, so it
// belongs on the test's thread and not on one of the two io threads. An exception from the
// coroutine comes out of get(). After 60 seconds the process aborts instead of returning, since
// the coroutine may still refer to locals of the test that would be gone after a return.
template <class T>
T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io(), std::move(work), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end";
        std::abort();
    }
    return future.get();
}

// The waiting half of run(), for work that was spawned earlier and has to overlap with other work.
// get() leaves the future without a state, so each future can be awaited once.
template <class T>
T await(std::future<T>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end";
        std::abort();
    }
    return future.get();
}

std::string randomToken() {
    unsigned char bytes[32];
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
    // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. That
    // is the form jobTLS accepts for a job key, so the result can be used as one directly.
    return base64Encode(std::span<const uint8_t>(bytes, sizeof bytes), Base64::UrlRaw);
}

std::string errorText(const Result<std::unique_ptr<Channel>>& r) { return r ? "connected" : r.error().text(); }

// A job as both computers hold it, apart from the role.
Job sampleJob(std::string role) {
    Job job;
    job.Version = 1;
    job.ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    job.DeviceID = "11111111-1111-4111-8111-111111111111";
    job.PeerID = "22222222-2222-4222-8222-222222222222";
    job.OtherDeviceID = "33333333-3333-4333-8333-333333333333";
    job.Role = std::move(role);
    job.Ticket = std::string(43, 'T');
    // 43 characters of unpadded URL base64. The refusal test below builds its wrong keys by
    // cutting and extending this one, so it has to stay a valid key itself.
    job.Key = "q83vEjRWeJBL8g7WTwZ3QBjbt0i9ISyKyGg-AvYy7v0";
    return job;
}

// ---- keys and certificate ----

TEST(JobTls, BothRolesDeriveTheSamePairOfKeysFromTheJob) {
    auto source = jobTLS(sampleJob("source"));
    auto destination = jobTLS(sampleJob("destination"));
    ASSERT_TRUE(source && destination);
    // The keys must match crosswise: what one role presents as its own is what the other expects
    // of its peer. Each side can then check the other without any key being exchanged.
    EXPECT_EQ((*source)->ownKey(), (*destination)->peerKey());
    EXPECT_EQ((*destination)->ownKey(), (*source)->peerKey());
    // Without this line, a derivation that ignored the role would pass the two comparisons above,
    // as all four keys would then be equal.
    EXPECT_NE((*source)->ownKey(), (*source)->peerKey());

    // Anything else that goes into the derivation gives other keys.
    Job otherKey = sampleJob("source");
    otherKey.Key = randomToken();
    Job otherID = sampleJob("source");
    otherID.ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
    // Each copy differs from the sample in a single field, so this shows that the key and the ID
    // each change the result on their own, and do so for the keys of both roles.
    for (const Job& job : {otherKey, otherID}) {
        auto other = jobTLS(job);
        ASSERT_TRUE(other);
        EXPECT_NE((*other)->ownKey(), (*source)->ownKey());
        EXPECT_NE((*other)->peerKey(), (*source)->peerKey());
    }
}

TEST(JobTls, RefusesAJobKeyThatIsNotThirtyTwoBytesOfUnpaddedUrlBase64) {
    const std::string good = sampleJob("source").Key;
    // In order: padding added; 42 characters, which hold only 31 whole bytes; the right length
    // with one character of the standard alphabet; nothing at all; 47 characters, which hold 35
    // bytes; and the right length made up wholly of a character outside the URL alphabet.
    for (const std::string& key : {good + "=", good.substr(0, 42), good.substr(0, 42) + "+", std::string(),
                                   good + "AAAA", std::string(43, '/')}) {
        Job job = sampleJob("source");
        job.Key = key;
        auto tls = jobTLS(job);
        ASSERT_FALSE(tls) << key;
        EXPECT_TRUE(is(tls.error(), errNeedsReview)) << key;
    }
}

TEST(JobTls, CertificateIsSelfSignedForTheDerivedKeyWithTheJobFields) {
    auto tls = jobTLS(sampleJob("destination"));
    ASSERT_TRUE(tls);
    const std::string& der = (*tls)->certificate();
    // d2i_X509 moves the pointer it is given past the bytes it has parsed, so it gets a copy and
    // not the string's own pointer.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(cert);

    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    // Subject and issuer are held to the same single entry, which is what a self-signed
    // certificate has to show. The signature itself is checked at the end of the test.
    for (const X509_NAME* name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
        ASSERT_EQ(X509_NAME_entry_count(name), 1);
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
                  "Fenn job");
    }
    // Validity: an hour back to a day ahead, give or take the test's own time.
    int days = 0, seconds = 0;
    // A null start time means the present. The difference comes split into days and seconds of the
    // same sign, so the two are added up before comparing: an end almost a day ahead may come as 0
    // days and 86399 seconds, which a check of the days alone would miss.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert.get())), 1);
    EXPECT_NEAR(days * 86400 + seconds, -3600, 5);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())), 1);
    EXPECT_NEAR(days * 86400 + seconds, 86400, 5);

    // OpenSSL returns a value with all bits set when the extension is absent, so the equality
    // proves both that it is there and that it allows nothing besides signatures.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    // The decoded extension belongs to the caller. It is a stack of objects, so the deleter has to
    // free the elements along with the stack. The result is null when the certificate has no such
    // extension.
    std::unique_ptr<EXTENDED_KEY_USAGE, void (*)(EXTENDED_KEY_USAGE*)> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)),
        [](EXTENDED_KEY_USAGE* e) { sk_ASN1_OBJECT_pop_free(e, ASN1_OBJECT_free); });
    ASSERT_TRUE(eku);
    // One certificate form serves both roles, so it has to allow use as a TLS client and as a TLS
    // server, whichever side the job gives the computer.
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_client_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 1)), NID_server_auth);

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ED25519);
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ASSERT_NE(key, nullptr);
    JobTLS::PublicKey raw{};
    // The length goes in as the size of the buffer and comes back as the number of bytes written.
    size_t length = raw.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw.data(), &length), 1);
    EXPECT_EQ(raw, (*tls)->ownKey());
    // Checks the signature against the certificate's own key and nothing else; the names and dates
    // were covered above.
    EXPECT_EQ(X509_verify(cert.get(), key), 1);
}

// ---- framing, over a channel in memory ----

class MemoryChannel : public Channel {
public:
    std::string written;
    std::string input;
    // How much of input has been read. The input itself stays whole, so a test can tell exactly
    // where receive stopped. It cannot pass input.size(), because readExactly checks the remainder
    // before it advances, and so the subtraction there does not wrap.
    size_t taken = 0;
    Deadline readDeadline;
    Deadline writeDeadline;

    asio::awaitable<Status> write(std::string_view bytes) override {
        written += bytes;
        co_return Status();
    }
    asio::awaitable<Status> readExactly(std::span<char> into) override {
        // A request larger than the remainder fails without consuming anything: with 3 bytes left,
        // asking for 4 leaves taken as it was.
        if (input.size() - taken < into.size()) co_return fail(Error(net::errEndOfStream));
        std::memcpy(into.data(), input.data() + taken, into.size());
        taken += into.size();
        co_return Status();
    }
    void setReadDeadline(Deadline d) override { readDeadline = d; }
    void setWriteDeadline(Deadline d) override { writeDeadline = d; }
    void close() override {}
};

// The frame's length prefix, most significant byte first: 4096 becomes 00 00 10 00. Building the
// string from a list of characters keeps the zero bytes, which a C string would cut off.
std::string lengthBytes(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(WireFrames, SendWritesOneCompactFrameOfAtMost4096Bytes) {
    const std::string digest(64, 'a');
    MemoryChannel plan;
    ASSERT_TRUE(run(send(plan, "plan", "", digest, 0, false)));
    // The empty ID, the zero size and the false flag passed to send are left out of the JSON,
    // which is what makes the frame compact.
    const std::string json = R"({"kind":"plan","digest":")" + digest + R"("})";
    EXPECT_EQ(plan.written, lengthBytes(static_cast<uint32_t>(json.size())) + json);
    // send sets the write deadline itself. The test asks only for more than 40 seconds ahead, so
    // it does not depend on how long the call took.
    EXPECT_GT(plan.writeDeadline, Clock::now() + 40s);

    // {"kind":"k","id":""} is 20 bytes: an ID of 4076 fills the limit.
    MemoryChannel full;
    ASSERT_TRUE(run(send(full, "k", std::string(4076, 'x'), "", 0, false)));
    // The limit of 4096 counts the JSON alone; the 4 bytes of the length prefix come on top and
    // make 4100.
    EXPECT_EQ(full.written.size(), 4100u);
    EXPECT_EQ(full.written.substr(0, 4), lengthBytes(4096));

    MemoryChannel over;
    // One character more gives 4097 bytes of JSON. The refusal has to come before the first write,
    // or the other computer would be left with part of a frame.
    auto refused = run(send(over, "k", std::string(4077, 'x'), "", 0, false));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), errNeedsReview));
    EXPECT_EQ(over.written, "");

    MemoryChannel notice;
    run(sendError(notice));
    // The JSON is 16 bytes long, hence the last prefix byte of hex 10. The explicit count of 4 is
    // needed because the literal starts with a zero byte and would otherwise give an empty string.
    EXPECT_EQ(notice.written, std::string("\0\0\0\x10", 4) + R"({"kind":"error"})");
    // The notice gets far less time than an ordinary record, so that reporting a failure does not
    // hold up the side that reports it.
    EXPECT_LT(notice.writeDeadline, Clock::now() + 250ms);
}

TEST(WireFrames, ReceiveReadsOneRecordAndRefusesEmptyOrOversizedFrames) {
    MemoryChannel sent;
    ASSERT_TRUE(run(send(sent, "file", "id-1", "", 12345, true)));
    MemoryChannel in;
    // The extra bytes check that receive stops at the end of its frame. A channel carries raw
    // bytes between records, so anything read too far would be missing from the next read.
    in.input = sent.written + "trailing bytes stay unread";
    auto got = run(receive(in));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Kind, "file");
    EXPECT_EQ(got->ID, "id-1");
    EXPECT_EQ(got->Size, 12345);
    EXPECT_TRUE(got->Done);
    EXPECT_EQ(in.taken, sent.written.size());
    EXPECT_GT(in.readDeadline, Clock::now() + 40s);

    // Zero, one above the limit, and the largest value the prefix can hold, which would be
    // negative if it were taken for a signed number.
    for (uint32_t length : {0u, 4097u, 0xFFFFFFFFu}) {
        MemoryChannel bad;
        // For a length of 4097 the whole body is there, so the refusal cannot come from the input
        // running out. With taken still at 4 afterwards, it must have been decided from the prefix
        // alone.
        bad.input = lengthBytes(length) + std::string(4097, ' ');
        auto refused = run(receive(bad));
        ASSERT_FALSE(refused) << length;
        EXPECT_TRUE(is(refused.error(), errNeedsReview)) << length;
        EXPECT_EQ(bad.taken, 4u) << length;
    }
}

// ---- the byte stream over a WebSocket ----

TEST(JobStream, ReadsBinaryPayloadsAsOneStreamAndFailsOnAText) {
    auto server = net::HttpServer::start(io().get_executor(), {}, [](std::shared_ptr<net::ServerExchange> exchange)
                                             -> asio::awaitable<net::ServerResponse> {
        const Context forever;
        auto socket = co_await exchange->acceptWebSocket(forever, net::kMaxMessageBytes);
        net::ServerResponse none;
        if (!socket) co_return none;
        // The empty message must not be taken for the end of the stream, and the five bytes of the
        // last one do not fit the client's buffer of three, so the client has to carry a rest over
        // to its next read.
        for (std::string_view piece : {"ab", "", "cdefg"}) (void)co_await (*socket)->write(forever, true, piece);
        // The text comes after all the binary data, so the client can show that it got those bytes
        // first. The handler then waits for a message, which keeps it in place while the client is
        // still reading.
        const std::string_view text = "text";
        (void)co_await (*socket)->write(forever, false, text);
        (void)co_await (*socket)->readMessage(forever);
        co_return none;
    });
    ASSERT_TRUE(server) << server.error().text();
    const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/";
    // The address goes in as a parameter because parameters are stored in the coroutine's frame. A
    // capture would live in the lambda object and be valid only as long as that object.
    auto got = run([](std::string url) -> asio::awaitable<Result<std::string>> {
        // The stream's operations run on the strand the socket was dialled from.
        const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(
            strand,
            [](std::string url, asio::any_io_executor strand) -> asio::awaitable<Result<std::string>> {
                net::WebSocketOptions options;
                options.proxy = std::nullopt;
                const Context forever;
                const net::Headers none;
                auto socket = co_await net::WebSocket::dial(forever, url, none, options);
                if (!socket) co_return fail(socket.error());
                net::JobStream stream(std::move(*socket), forever, strand);
                std::string out;
                char buffer[3];
                const std::span<char> into(buffer);
                // The loop ends only through an error, so the bytes gathered so far travel in the
                // error's text, from where the test reads them.
                for (;;) {
                    auto n = co_await stream.readSome(into);
                    if (!n) {
                        // The marker tells a clean end from a failure. If the text message were
                        // reported as the end of the stream, the result would start with
                        // "abcdefg<end>" and the comparison below would fail.
                        if (is(n.error(), net::errEndOfStream)) out += "<end>";
                        co_return fail(Error(out + " then " + n.error().text()));
                    }
                    out.append(buffer, *n);
                }
            }(std::move(url), strand),
            asio::use_awaitable);
    }(url));
    ASSERT_FALSE(got);
    // Seven data bytes and the first four characters of " then " make 11. The check covers the
    // order of the data, that nothing is missing, and that no end marker came between.
    EXPECT_EQ(got.error().text().substr(0, 11), "abcdefg the") << got.error().text();
    EXPECT_NE(got.error().text().find("text message"), std::string::npos) << got.error().text();
}

// ---- the service address ----

// A listener that only counts: a connection attempt to it shows as a
// pending connection.
class Listener {
public:
    explicit Listener(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which lets the system choose a free one;
        // getsockname below finds out which. Tests running side by side therefore do not compete
        // for a fixed port.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        // The chain stops at the first step that fails and leaves ok_ false. The port then stays
        // 0, so a test has to check ok() before it uses port().
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
        socklen_t len = sizeof sa;
        if (ok_) ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::string port() const { return std::to_string(port_); }
    // A listening socket counts as readable while a connection waits to be accepted, and the zero
    // timeout makes this a look and not a wait. The kernel completes connections by itself and
    // nothing here accepts them, so an attempt that the client has since given up still shows.
    bool contacted() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

TEST(WireAddress, RefusesAnythingButHttpsOrLoopbackHttpBeforeDialling) {
    Listener local("127.0.0.1");
    Listener other("127.0.0.2");
    ASSERT_TRUE(local.ok() && other.ok());
    const std::string p = local.port();
    // The addresses carry the port of a live listener, so that one accepted by mistake can be seen
    // as a contact and not merely as some error. They cover other spellings of loopback, other
    // schemes or none, user parts, queries, fragments, paths, and a malformed port or host.
    const std::vector<std::string> refused{
        // Loopback, but not one of the names plain HTTP is allowed for.
        "http://127.0.0.2:" + other.port(),
        "http://[::ffff:127.0.0.1]:" + p,
        "http://127.1:" + p,
        "ws://127.0.0.1:" + p,
        "ftp://127.0.0.1:" + p,
        "127.0.0.1:" + p,
        "http://user@127.0.0.1:" + p,
        "http://@127.0.0.1:" + p,
        "http://127.0.0.1:" + p + "/?",
        "http://127.0.0.1:" + p + "#top",
        "http://127.0.0.1:" + p + "/v1",
        "http://127.0.0.1:" + p + "//",
        "http://127.0.0.1:0" + p + "x",
        "http://:" + p,
        " http://127.0.0.1:" + p,
    };
    Config config{"", sampleJob("source").DeviceID, std::string(43, 'H'), ""};
    for (const auto& address : refused) {
        config.Service = address;
        auto r = run(connect(Context(), config, sampleJob("source")));
        ASSERT_FALSE(r) << address;
        // The kind of error matters: a failed connection would also give an error, but only
        // errNeedsReview shows that the address itself was turned down.
        EXPECT_TRUE(is(r.error(), errNeedsReview)) << address << ": " << r.error().text();
    }
    EXPECT_FALSE(local.contacted());
    EXPECT_FALSE(other.contacted());

    // The same with the three loopback names dials (and meets no service).
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
        config.Service = std::string("http://") + host + ":" + p + "/";
        ConnectOptions options;
        // The listener completes the connection but does not answer, so nothing except this limit
        // would end the attempt.
        options.limit = 500ms;
        auto r = run(connect(Context(), config, sampleJob("source"), options));
        ASSERT_FALSE(r);
        EXPECT_FALSE(is(r.error(), errNeedsReview)) << host << ": " << r.error().text();
    }
    EXPECT_TRUE(local.contacted());
}

// ---- through the service ----

struct Registered {
    std::string DeviceID;
    std::string HostToken;
    // Ties the members to the keys of the service's JSON. A key renamed in the service has to be
    // renamed here as well, as the set-up of the whole suite depends on this answer.
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Registered::DeviceID>("deviceID"),
                          json::field<&Registered::HostToken>("hostToken")};
    }
};

// The invitation is passed on as the bearer token of the pairing request.
struct Invited {
    std::string Invitation;
    static constexpr auto jsonFields() { return std::tuple{json::field<&Invited::Invitation>("invitation")}; }
};

// The token from the first pairing is the one kept. It goes into the second pairing and authorises
// every job that newJob creates.
struct Paired {
    std::string PhoneToken;
    static constexpr auto jsonFields() { return std::tuple{json::field<&Paired::PhoneToken>("phoneToken")}; }
};

struct JobSide {
    std::string DeviceID;
    std::string PeerID;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&JobSide::DeviceID>("deviceID"), json::field<&JobSide::PeerID>("peerID")};
    }
};

// The answer has an ID and a ticket but no key for the job; newJob makes the key itself and gives
// it to both sides.
struct JobAnswer {
    std::string JobID;
    std::string Ticket;
    JobSide Source;
    JobSide Destination;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&JobAnswer::JobID>("jobID"), json::field<&JobAnswer::Ticket>("ticket"),
                          json::field<&JobAnswer::Source>("source"),
                          json::field<&JobAnswer::Destination>("destination")};
    }
};

// Both computers' view of one job.
struct TwoSides {
    Config sourceConfig;
    Config destinationConfig;
    Job source;
    Job destination;
};

// The two results are kept apart because one side can succeed where the other fails, as happens
// when the source's clock is off.
struct Connected {
    Result<std::unique_ptr<Channel>> source;
    Result<std::unique_ptr<Channel>> destination;
};

// All tests of the suite share one service process, two registered computers and one phone, held
// in static members. What keeps the tests apart is that each takes its own job from newJob.
class WireService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/fenn-wire-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        base_ = new fs::path(dir);
        const std::string data = (*base_ / "service").string();
        auto started = test::ServiceProcess::start(FENN_SERVICE, {"--data", data, "--faults"});
        ASSERT_TRUE(started) << started.error().text();
        // Ownership passes to the static pointer; TearDownTestSuite stops the process and deletes
        // the object.
        service_ = started->release();
        auto key = test::runProcess({FENN_SERVICE, "setup-key", "--data", data}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        // Cuts the line end off the printed key, which goes into a header. For "abc\n" the last
        // other character is at index 2, so 3 are kept. If the output held nothing but line ends,
        // npos + 1 wraps to 0 and the key is empty.
        const std::string setupKey = key.out.substr(0, key.out.find_last_not_of("\r\n") + 1);

        // The setup key is used for registration alone. Each computer gets its own host token
        // here, and the requests made for that computer use it from then on.
        for (Registered* computer : {&sourceComputer_, &destinationComputer_}) {
            auto answer = call("POST", "/v1/devices", setupKey, R"({"name":"Computer"})");
            ASSERT_EQ(answer.first, 200) << answer.second;
            ASSERT_TRUE(json::decode(answer.second, *computer));
        }
        // One phone paired with both computers creates the jobs.
        for (Registered* computer : {&sourceComputer_, &destinationComputer_}) {
            auto invited = call("POST", "/v1/devices/" + computer->DeviceID + "/invitations", computer->HostToken, "");
            ASSERT_EQ(invited.first, 200) << invited.second;
            Invited invitation;
            ASSERT_TRUE(json::decode(invited.second, invitation));
            std::string body = R"({"deviceID":")" + computer->DeviceID + R"(","name":"Phone","platform":"android")";
            // On the first pass there is no token yet and the service issues one. On the second
            // pass the token is sent along, so that the second computer is paired with the same
            // phone and not with a new one.
            if (!phoneToken_.empty()) body += R"(,"phoneToken":")" + phoneToken_ + "\"";
            body += "}";
            auto paired = call("POST", "/v1/pairings", invitation.Invitation, body);
            ASSERT_EQ(paired.first, 200) << paired.second;
            Paired phone;
            ASSERT_TRUE(json::decode(paired.second, phone));
            if (phoneToken_.empty()) phoneToken_ = phone.PhoneToken;
        }
    }

    static void TearDownTestSuite() {
        // The null checks cover a set-up that ended early. The service is stopped before its data
        // directory is removed, so that it does not lose its files while running.
        if (service_ != nullptr) {
            EXPECT_EQ(service_->stop(), 0);
        }
        delete service_;
        service_ = nullptr;
        if (base_ != nullptr) fs::remove_all(*base_);
        delete base_;
        base_ = nullptr;
    }

    // Sends one request to the service and returns the status and body. A request that gets no
    // response yields status 0, so a caller's comparison with 200 fails too. The Authorization
    // header is sent even for an empty token, as in the admin calls.
    static std::pair<int, std::string> call(std::string method, std::string path, const std::string& token,
                                            std::optional<std::string> body) {
        // One client for all calls, made on the first of them. It is not deleted, so no destructor
        // runs at exit, when the io threads have already stopped.
        static net::HttpClient* client = [] {
            net::HttpClientOptions options;
            options.proxy = std::nullopt;
            return new net::HttpClient(options);
        }();
        net::HttpRequest request{std::move(method), service_->url() + path, {}, std::move(body)};
        request.headers.emplace_back("Authorization", "Bearer " + token);
        auto response = run(client->exchange(Context(), std::move(request), 1 << 16));
        EXPECT_TRUE(response) << response.error().text();
        if (!response) return {0, ""};
        return {response->status, response->body};
    }

    // The faults belong to the shared service and outlast the test that sets them, so that test
    // has to put back "{}" before it can end.
    static void setFaults(const std::string& faults) {
        auto answer = call("PUT", "/v1/admin/faults", "", faults);
        EXPECT_EQ(answer.first, 200) << answer.second;
    }

    // A new job between the two computers, with a fresh key.
    static TwoSides newJob() {
        const std::string body =
            R"({"source":")" + sourceComputer_.DeviceID + R"(","destination":")" + destinationComputer_.DeviceID + "\"}";
        auto answer = call("POST", "/v1/phone/jobs", phoneToken_, body);
        EXPECT_EQ(answer.first, 200) << answer.second;
        JobAnswer created;
        EXPECT_TRUE(json::decode(answer.second, created));
        TwoSides sides;
        sides.sourceConfig = Config{service_->url(), sourceComputer_.DeviceID, sourceComputer_.HostToken, ""};
        sides.destinationConfig =
            Config{service_->url(), destinationComputer_.DeviceID, destinationComputer_.HostToken, ""};
        Job job;
        job.Version = 1;
        job.ID = created.JobID;
        job.Ticket = created.Ticket;
        // The key is made here and copied to both sides below. Neither the request that creates
        // the job nor its answer contains it.
        job.Key = randomToken();
        sides.source = job;
        // Both sides start from the same ID, ticket and key. Each then takes its own device and
        // peer ID from its part of the answer, while OtherDeviceID comes from the opposite part.
        sides.source.DeviceID = created.Source.DeviceID;
        sides.source.PeerID = created.Source.PeerID;
        sides.source.OtherDeviceID = created.Destination.DeviceID;
        sides.source.Role = "source";
        sides.destination = job;
        sides.destination.DeviceID = created.Destination.DeviceID;
        sides.destination.PeerID = created.Destination.PeerID;
        sides.destination.OtherDeviceID = created.Source.DeviceID;
        sides.destination.Role = "destination";
        return sides;
    }

    static Connected connectBoth(const TwoSides& sides, ConnectOptions sourceOptions = {},
                                 ConnectOptions destinationOptions = {}) {
        // Both connects have to be under way before either is awaited. Each needs the other
        // computer to be present, so running them one after the other would leave the first
        // waiting until its limit.
        auto source = asio::co_spawn(io(), connect(Context(), sides.sourceConfig, sides.source, sourceOptions),
                                     asio::use_future);
        auto destination = asio::co_spawn(
            io(), connect(Context(), sides.destinationConfig, sides.destination, destinationOptions), asio::use_future);
        // Both operations have ended before this function returns, so the jobs, configurations and
        // options they were given stay alive for as long as they are in use.
        Connected out{await(source), await(destination)};
        return out;
    }

    // The source's first exchange, as the job runner makes it.
    static Result<message> planExchange(Channel& source) {
        // A failure of the send and a failure of the receive are returned alike. For success the
        // destination's record must already be on its way, or receive waits until its deadline;
        // callers let the destination send first.
        if (auto sent = run(send(source, "plan", "", std::string(64, 'f'), 0, false)); !sent) return fail(sent.error());
        return run(receive(source));
    }

    static fs::path* base_;
    static test::ServiceProcess* service_;
    static Registered sourceComputer_;
    static Registered destinationComputer_;
    // Empty until the first pairing, which is how SetUpTestSuite tells the first computer from the
    // second.
    static std::string phoneToken_;
};

fs::path* WireService::base_ = nullptr;
test::ServiceProcess* WireService::service_ = nullptr;
Registered WireService::sourceComputer_;
Registered WireService::destinationComputer_;
std::string WireService::phoneToken_;

// The deadline is renewed for each chunk, so the 10 seconds limit a stall and not the whole
// transfer. The last chunk may be shorter, as substr stops at the end of the data. The channel and
// the data are held by reference and have to outlive the coroutine.
asio::awaitable<Status> writeChunks(Channel& channel, const std::string& data, size_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk) {
        channel.setWriteDeadline(Clock::now() + 10s);
        if (auto st = co_await channel.write(std::string_view(data).substr(at, chunk)); !st) co_return st;
    }
    co_return Status();
}

asio::awaitable<Result<std::string>> readAll(Channel& channel, size_t total, size_t chunk) {
    std::string out(total, '\0');
    for (size_t at = 0; at < total; at += chunk) {
        channel.setReadDeadline(Clock::now() + 10s);
        // The last piece is cut to what remains: 8388608 bytes in pieces of 10000 end with one of
        // 8608. Asking for a full piece there would wait for bytes that are not coming.
        const std::span<char> into(out.data() + at, std::min(chunk, total - at));
        if (auto st = co_await channel.readExactly(into); !st) co_return fail(std::move(st.error()));
    }
    co_return out;
}

TEST_F(WireService, BothComputersMeetAndExchangeRecordsAndBytesBothWays) {
    TwoSides sides = newJob();
    // The destination reaches the service by the name "localhost" over
    // plain HTTP: its socket is "ws".
    sides.destinationConfig.Service = "http://localhost:" + service_->url().substr(service_->url().rfind(':') + 1) + "/";
    auto connected = connectBoth(sides);
    ASSERT_TRUE(connected.source) << errorText(connected.source);
    ASSERT_TRUE(connected.destination) << errorText(connected.destination);
    Channel& source = **connected.source;
    Channel& destination = **connected.destination;

    const std::string digest(64, 'c');
    ASSERT_TRUE(run(send(source, "plan", "", digest, 0, false)));
    auto plan = run(receive(destination));
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->Kind, "plan");
    EXPECT_EQ(plan->Digest, digest);
    ASSERT_TRUE(run(send(destination, "plan", "", digest, 0, false)));
    auto answer = run(receive(source));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->Digest, digest);

    // Raw bytes in the sizes the item transfer writes (a frame header and
    // a 32 KiB chunk), read back in other sizes, then records again.
    std::string data(8 << 20, '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size())), 1);
    // Writer and reader must overlap. The buffers between the two computers are limited, so
    // writing everything before the first read could block until the write deadline.
    auto writer = asio::co_spawn(io(), writeChunks(source, data, 32768 + 4), asio::use_future);
    auto reader = asio::co_spawn(io(), readAll(destination, data.size(), 10000), asio::use_future);
    auto wrote = await(writer);
    ASSERT_TRUE(wrote) << wrote.error().text();
    auto read = await(reader);
    ASSERT_TRUE(read) << read.error().text();
    // Compared as a plain condition, so that a mismatch does not print two strings of 8 MiB.
    EXPECT_TRUE(*read == data);

    // A record right after the raw bytes shows that both ends still agree on where the stream
    // stands: one byte too many or too few would turn up in the length prefix.
    ASSERT_TRUE(run(send(destination, "received", "item-7", digest, 8 << 20, true)));
    auto received = run(receive(source));
    ASSERT_TRUE(received) << received.error().text();
    EXPECT_EQ(received->Kind, "received");
    EXPECT_EQ(received->ID, "item-7");
    EXPECT_EQ(received->Size, 8 << 20);
    EXPECT_TRUE(received->Done);
    source.close();
    destination.close();
}

TEST_F(WireService, APeerThatDerivedOtherKeysFailsTheHandshakeOnBothSides) {
    struct Case {
        const char* what;
        void (*change)(Job&);
    };
    const Case cases[] = {
        {"another job key", [](Job& j) { j.Key = randomToken(); }},
        {"another job ID", [](Job& j) { j.ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3309"; }},
        {"the same role", [](Job& j) { j.Role = j.Role == "source" ? "destination" : "source"; }},
    };
    for (const Case& c : cases) {
        for (bool wrongSource : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (wrongSource ? " at the source" : " at the destination"));
            TwoSides sides = newJob();
            // Only this copy is changed. Both computers still dial with the true job, so the
            // service brings them together and the handshake is the first place where the
            // difference can show.
            Job changed = wrongSource ? sides.source : sides.destination;
            c.change(changed);
            auto tls = jobTLS(changed);
            ASSERT_TRUE(tls);
            ConnectOptions wrong;
            // Replaces the keys that connect would derive from the job, on one side only. In the
            // case of the same role, both sides then present the same own key while each expects
            // the other one.
            wrong.tls = *tls;
            auto connected = wrongSource ? connectBoth(sides, wrong, {}) : connectBoth(sides, {}, wrong);
            // Both sides have to report errNeedsReview, not just the one that found the wrong key,
            // so the refusal must reach the other computer in a recognisable form.
            ASSERT_FALSE(connected.source);
            EXPECT_TRUE(is(connected.source.error(), errNeedsReview)) << errorText(connected.source);
            ASSERT_FALSE(connected.destination);
            EXPECT_TRUE(is(connected.destination.error(), errNeedsReview)) << errorText(connected.destination);
        }
    }
}

TEST_F(WireService, ClocksMayDifferWithinTheCertificatesValidity) {
    struct Case {
        std::chrono::seconds offset;
        bool accepted;
    };
    // The other computer's clock ahead by up to an hour, behind by up to a
    // day (less a margin for the seconds the handshake itself takes).
    const Case cases[] = {{1h, true}, {-24h + 10s, true}, {1h + 2min, false}, {-24h - 2min, false}};
    // A certificate made with the clock off by d is valid from d - 1 h to d + 24 h on the other
    // computer's clock, so d may lie between -24 h and 1 h. With 1 h + 2 min it starts 2 minutes
    // in the future; with -24 h - 2 min it ended 2 minutes ago.
    for (const Case& c : cases) {
        for (bool skewedSource : {false, true}) {
            SCOPED_TRACE(std::to_string(c.offset.count()) + " s at the " + (skewedSource ? "source" : "destination"));
            TwoSides sides = newJob();
            ConnectOptions skewed;
            skewed.clockOffset = c.offset;
            auto connected = skewedSource ? connectBoth(sides, skewed, {}) : connectBoth(sides, {}, skewed);
            if (c.accepted) {
                ASSERT_TRUE(connected.source) << errorText(connected.source);
                ASSERT_TRUE(connected.destination) << errorText(connected.destination);
                // The destination's record goes first, so that the answer is already on its way
                // when planExchange reads. The exchange is needed because a source whose connect
                // succeeded may still learn of a refusal with its first read.
                ASSERT_TRUE(run(send(**connected.destination, "plan", "", "d", 0, false)));
                auto plan = planExchange(**connected.source);
                EXPECT_TRUE(plan) << plan.error().text();
                continue;
            }
            ASSERT_FALSE(connected.destination);
            // The destination fails in both placements: it refuses the source's certificate
            // itself, or the source refuses the destination's and breaks off the handshake.
            EXPECT_TRUE(is(connected.destination.error(), errNeedsReview)) << errorText(connected.destination);
            if (skewedSource) {
                // The source's handshake ends before the destination has
                // checked it: the refusal comes with its first read.
                ASSERT_TRUE(connected.source) << errorText(connected.source);
                auto plan = planExchange(**connected.source);
                ASSERT_FALSE(plan);
                EXPECT_TRUE(is(plan.error(), errNeedsReview)) << plan.error().text();
            } else {
                ASSERT_FALSE(connected.source);
                EXPECT_TRUE(is(connected.source.error(), errNeedsReview)) << errorText(connected.source);
            }
        }
    }
}

TEST_F(WireService, TheSourceIsTheTlsClient) {
    // The test plays one computer on a bare job socket, the real connect
    // the other.
    for (bool realSource : {true, false}) {
        SCOPED_TRACE(realSource ? "real source" : "real destination");
        TwoSides sides = newJob();
        // The bare side is the one the test plays, so it takes the job and token of the computer
        // that does not run the real connect.
        const Job& bare = realSource ? sides.destination : sides.source;
        const Config& bareConfig = realSource ? sides.destinationConfig : sides.sourceConfig;
        ConnectOptions options;
        // The test does not answer the handshake, so the real side ends at this limit at the
        // latest.
        options.limit = 3s;
        auto real = realSource
                        ? asio::co_spawn(io(), connect(Context(), sides.sourceConfig, sides.source, options),
                                         asio::use_future)
                        : asio::co_spawn(io(), connect(Context(), sides.destinationConfig, sides.destination, options),
                                         asio::use_future);
        const std::string url = "ws" + service_->url().substr(4) + "/v1/jobs/" + bare.DeviceID + "/" + bare.PeerID +
                                "/" + bare.ID + "/" + bare.Role;
        net::Headers headers{{"Authorization", "Bearer " + bareConfig.HostToken},
                             {"X-Fenn-Job-Ticket", bare.Ticket},
                             {"X-Fenn-Other-Device", bare.OtherDeviceID}};
        net::WebSocketOptions socketOptions;
        socketOptions.proxy = std::nullopt;
        auto socket = run(net::WebSocket::dial(Context(), url, headers, socketOptions));
        ASSERT_TRUE(socket) << socket.error().text();
        // The service's "ready" comes before anything from the other computer, so it has to be
        // read off first; the next message is then the first one the real side sent.
        auto ready = run((*socket)->readMessage(Context()));
        ASSERT_TRUE(ready && ready->payload == "ready");
        auto first = run([](net::WebSocket& s) -> asio::awaitable<Result<net::WebSocketMessage>> {
            // Against a real destination the read is meant to find nothing, so it needs a limit of
            // its own. One second lies well within the 3 seconds that the real side keeps trying.
            const Context bounded = withTimeout(Context(), co_await asio::this_coro::executor, 1s);
            co_return co_await s.readMessage(bounded);
        }(**socket));
        if (realSource) {
            // A TLS handshake record holding a ClientHello.
            ASSERT_TRUE(first) << first.error().text();
            ASSERT_GE(first->payload.size(), 6u);
            EXPECT_TRUE(first->binary);
            // A TLS record starts with a header of 5 bytes whose first byte is the content type,
            // 22 for a handshake. The byte at index 5 is then the handshake message type, 1 for a
            // ClientHello.
            EXPECT_EQ(first->payload[0], 0x16);
            EXPECT_EQ(first->payload[5], 0x01);
        } else {
            // A server waits for the client to speak first.
            EXPECT_FALSE(first);
        }
        (*socket)->closeAbruptly();
        // Waiting here also keeps the job and the configuration alive until the real side has
        // finished with them.
        EXPECT_FALSE(await(real));
    }
}

TEST_F(WireService, WithoutTheOtherComputerConnectGivesUpAtTheLimit) {
    {
        TwoSides sides = newJob();
        ConnectOptions options;
        options.limit = 1s;
        const auto start = Clock::now();
        auto alone = run(connect(Context(), sides.sourceConfig, sides.source, options));
        ASSERT_FALSE(alone);
        // The text is compared, not just the failure, so that a refused connection or some other
        // early error does not pass for a peer that has not arrived.
        EXPECT_EQ(alone.error().text(), kWaitingText);
        // Slightly less than the limit, to leave room for timer differences, while still catching
        // a connect that gives up at once.
        EXPECT_GE(Clock::now() - start, 900ms);
    }
    {
        // Both there, but the service never says "ready".
        setFaults(R"({"withholdReady":true})");
        TwoSides sides = newJob();
        ConnectOptions options;
        options.limit = 1s;
        auto connected = connectBoth(sides, options, options);
        // Put back before the assertions, because a failed ASSERT leaves the test at once and the
        // fault would then hold up every later test that connects.
        setFaults("{}");
        ASSERT_FALSE(connected.source);
        EXPECT_EQ(connected.source.error().text(), kWaitingText);
        ASSERT_FALSE(connected.destination);
        EXPECT_EQ(connected.destination.error().text(), kWaitingText);
    }
}

TEST_F(WireService, TheServicesCloseReachesTheCaller) {
    {
        // The allowance is recognised by the close frame, through whatever
        // wraps the error.
        TwoSides sides = newJob();
        auto connected = connectBoth(sides);
        ASSERT_TRUE(connected.source && connected.destination);
        // The service ends the job here and not one of the computers, so both channels have to
        // report the same close code and reason.
        auto closed = call("POST", "/v1/admin/jobs/" + sides.source.ID + "/close", "",
                           R"({"code":1008,"reason":"Relay allowance reached"})");
        ASSERT_EQ(closed.first, 200) << closed.second;
        for (Channel* channel : {connected.source->get(), connected.destination->get()}) {
            auto got = run(receive(*channel));
            ASSERT_FALSE(got);
            auto reason = net::closeReasonOf(got.error());
            ASSERT_TRUE(reason) << got.error().text();
            EXPECT_EQ(reason->code, 1008);
            EXPECT_EQ(reason->reason, "Relay allowance reached");
        }
    }
    {
        // A normal close is the end of the stream.
        TwoSides sides = newJob();
        auto connected = connectBoth(sides);
        ASSERT_TRUE(connected.source && connected.destination);
        auto closed = call("POST", "/v1/admin/jobs/" + sides.source.ID + "/close", "", R"({"code":1000,"reason":""})");
        ASSERT_EQ(closed.first, 200) << closed.second;
        for (Channel* channel : {connected.source->get(), connected.destination->get()}) {
            auto got = run(receive(*channel));
            ASSERT_FALSE(got);
            EXPECT_TRUE(is(got.error(), net::errEndOfStream)) << got.error().text();
        }
    }
}

TEST_F(WireService, TheChannelOutlivesTheConnectLimitAndEndsWithTheCallersContext) {
    TwoSides sides = newJob();
    // Kept under a name so that it can be cancelled further down; it belongs to the source alone.
    const Context sourceContext;
    ConnectOptions options;
    options.limit = 1s;
    auto source = asio::co_spawn(io(), connect(sourceContext, sides.sourceConfig, sides.source, options),
                                 asio::use_future);
    auto destination = asio::co_spawn(io(), connect(Context(), sides.destinationConfig, sides.destination, options),
                                      asio::use_future);
    auto connected = Connected{await(source), await(destination)};
    ASSERT_TRUE(connected.source && connected.destination);
    // Sleeps past the limit of 1 second given to connect. If that limit still bound the channel,
    // the exchange that follows would fail.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(run(send(**connected.destination, "plan", "", "d", 0, false)));
    auto plan = planExchange(**connected.source);
    ASSERT_TRUE(plan) << plan.error().text();

    // A read that is already waiting when the context is cancelled. Nothing has been sent to it,
    // so only the cancellation can end it this soon, and the error has to say so.
    auto pending = asio::co_spawn(io(), receive(**connected.source), asio::use_future);
    std::this_thread::sleep_for(100ms);
    sourceContext.cancel();
    auto ended = await(pending);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(is(ended.error(), errCancelled)) << ended.error().text();
}

TEST_F(WireService, DeadlinesEndReadsAndWritesThatWaitTooLong) {
    {
        // Nothing comes.
        TwoSides sides = newJob();
        auto connected = connectBoth(sides);
        ASSERT_TRUE(connected.source && connected.destination);
        Channel& source = **connected.source;
        source.setReadDeadline(Clock::now() + 300ms);
        char byte;
        const std::span<char> one(&byte, 1);
        auto read = run(source.readExactly(one));
        ASSERT_FALSE(read);
        EXPECT_TRUE(is(read.error(), net::errStreamTimeout)) << read.error().text();
        // A deadline that passed under a waiting read drops the stream.
        source.setWriteDeadline(Clock::now() + 10s);
        EXPECT_FALSE(run(source.write("x")));
    }
    {
        // The destination stops reading: once every buffer on the way is
        // full, a write waits until its deadline.
        TwoSides sides = newJob();
        auto connected = connectBoth(sides);
        ASSERT_TRUE(connected.source && connected.destination);
        Channel& source = **connected.source;
        const std::string chunk(32768 + 4, 'z');
        Status st;
        size_t written = 0;
        // The loop ends with the first write that fails. The bound of 1 GiB is there for a channel
        // that accepts data without end; the assertion below then fails and reports how much was
        // written.
        while (st && written < (size_t{1} << 30)) {
            source.setWriteDeadline(Clock::now() + 1s);
            st = run(source.write(chunk));
            written += chunk.size();
        }
        ASSERT_FALSE(st) << "wrote " << written << " bytes to a computer that reads nothing";
        EXPECT_TRUE(is(st.error(), net::errStreamTimeout)) << st.error().text();
    }
    {
        // The error notice to a computer that has gone does not wait.
        TwoSides sides = newJob();
        auto connected = connectBoth(sides);
        ASSERT_TRUE(connected.source && connected.destination);
        connected.destination->reset();
        // Gives the departure time to reach the source, so that the notice is sent to a computer
        // that has already gone.
        std::this_thread::sleep_for(100ms);
        const auto start = Clock::now();
        run(sendError(**connected.source));
        // Only the time is checked, not whether the notice arrived. The short deadline that
        // sendError sets keeps this well under a second.
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

}  // namespace
}  // namespace fenn::transfers

