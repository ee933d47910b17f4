// The service run in-process on loopback, with the companion's own Client
// and plain HTTP and WebSocket clients to drive it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context_async.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "remote/client.hpp"
#include "service.hpp"
#include "store_kind.hpp"
#include "support/postgres_server.hpp"

namespace fenn::service {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Gives tests a running service and the steps to reach a paired phone or a connected copy job. Two
// threads run one io_context that carries the service and the clients, while the test thread hands
// coroutines to it through run and blocks for each result. startService comes first, because the
// other helpers use the service, client and setup key it sets. Enrolling yields a computer's
// settings, an invitation for it is redeemed into a Paired, and the job fixtures build a ticket
// and two sockets on that.
inline const std::string kFingerprint = "SHA256:" + std::string(43, 'A');

// A status of 0 means that no response arrived.
struct Answer {
    int status = 0;
    std::string body;
};

// PhoneToken can be missing from the service's answer when the phone already had one; pair then
// fills it in.
struct Paired {
    std::string PairingID;
    std::string DeviceID;
    std::string Name;
    std::string PhoneToken;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Paired::PairingID>("pairingID"), json::field<&Paired::DeviceID>("deviceID"),
                          json::field<&Paired::Name>("name"), json::field<&Paired::PhoneToken>("phoneToken")};
    }
};

// Holds what both sides need to dial: the shared job ID and ticket, and for each side the device
// and peer IDs that go into its path.
struct JobAnswer {
    struct Side {
        std::string DeviceID;
        std::string PeerID;
        static constexpr auto jsonFields() {
            return std::tuple{json::field<&Side::DeviceID>("deviceID"), json::field<&Side::PeerID>("peerID")};
        }
    };
    std::string JobID;
    std::string Ticket;
    Side Source;
    Side Destination;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&JobAnswer::JobID>("jobID"), json::field<&JobAnswer::Ticket>("ticket"),
                          json::field<&JobAnswer::Source>("source"),
                          json::field<&JobAnswer::Destination>("destination")};
    }
};

class ServiceTest : public ::testing::Test {
protected:
    // SQLite, unless a suite runs on each store (OnStore below).
    virtual StoreKind storeKind() const { return StoreKind::Sqlite; }

    ServiceTest() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/fenn-service-test-XXXXXX";
        dir_ = ::mkdtemp(dir);
        // The threads start before any derived class is constructed, so they may touch only io_
        // here; work_ keeps run from returning while nothing is queued.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ServiceTest() override {
        // Clients and service are torn down while the io threads still run, so that work they post
        // on closing can proceed. Only then is the context stopped and joined, and the directory
        // goes last, when no handler can still be using it.
        if (client_) client_->Close();
        client_.reset();
        http_.reset();
        service_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void SetUp() override {
        useStore();
        // A skip or a fatal assertion inside useStore returns only from useStore. Without this
        // check the service would start with an empty store_, which selects SQLite.
        if (IsSkipped() || HasFatalFailure()) return;
        startService({});
    }

    // A database of the test's own for the PostgreSQL store; first in
    // every SetUp (it skips the test when PostgreSQL is not installed).
    void useStore() {
        if (storeKind() != StoreKind::Postgres) return;
        FENN_SHARED_POSTGRES_OR_SKIP(server);
        auto url = server.createDatabase();
        ASSERT_TRUE(url) << url.error().text();
        // Not owned. storedBytes also tells the two stores apart by whether this is null.
        postgres_ = &server;
        store_ = *url;
    }

    // Everything the store keeps, as bytes: the SQLite files, or the
    // PostgreSQL database dumped.
    std::string storedBytes() {
        if (postgres_ == nullptr) {
            std::string out;
            // In write-ahead mode SQLite keeps recent commits in the -wal file until a checkpoint,
            // so the main file alone could miss fresh data. A file that does not exist adds
            // nothing.
            for (const char* name : {"/data/fenn-service.db", "/data/fenn-service.db-wal"}) {
                std::ifstream in(dir_ + name, std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                out += bytes.str();
            }
            return out;
        }
        auto dumped = postgres_->dump(store_.substr(store_.rfind('/') + 1));
        EXPECT_TRUE(dumped) << dumped.error().text();
        return dumped ? *dumped : std::string();
    }

    // May be called again within a test to restart with other options. The old service is
    // destroyed before the new one opens the same directory and store, and the caller's
    // dataDirectory and store are overwritten.
    void startService(ServiceOptions options) {
        if (client_) client_->Close();
        service_.reset();
        options.dataDirectory = dir_ + "/data";
        options.store = store_;
        auto started = Service::start(io_.get_executor(), options);
        ASSERT_TRUE(started) << started.error().text();
        service_ = std::move(*started);
        remote::ClientOptions clientOptions;
        clientOptions.http.proxy = std::nullopt;
        auto client = remote::Client::New(service_->url(), clientOptions);
        ASSERT_TRUE(client) << client.error().text();
        client_ = *client;
        // Made directly from the data directory and store, not requested over HTTP. One key serves
        // several enrolments, as prepare shows.
        auto key = createSetupKey(dir_ + "/data", store_);
        ASSERT_TRUE(key) << key.error().text();
        setupKey_ = *key;
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        // Call this from the test thread: it blocks, and on an io thread it would take away one of
        // the two that must finish the work.
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the operation did not end";
            // There is no T to return, and the coroutine may still be using the caller's objects,
            // so the whole test program ends.
            std::abort();
        }
        return future.get();
    }

    Answer call(std::string method, std::string path, std::string token = "", std::optional<std::string> body = {},
                net::Headers extra = {}) {
        // Created on first use and kept across restarts of the service, since the URL is read anew
        // for each request.
        if (!http_) {
            net::HttpClientOptions options;
            options.proxy = std::nullopt;
            http_ = std::make_unique<net::HttpClient>(options);
        }
        net::HttpRequest request{std::move(method), service_->url() + path, std::move(extra), std::move(body)};
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        auto response = run(http_->exchange(Context(), std::move(request), 1 << 20));
        EXPECT_TRUE(response) << response.error().text();
        // The caller gets status 0, so its own status check fails as well.
        if (!response) return {};
        return Answer{response->status, response->body};
    }

    remote::Settings enroll(std::string name) {
        remote::Settings settings;
        settings.Name = std::move(name);
        settings.Username = "user";
        settings.Port = 22;
        settings.Fingerprint = kFingerprint;
        // Later calls need the settings that come back, with the device ID and host token, not the
        // ones sent. A failure returns blank settings and lets the test go on.
        auto enrolled = run(client_->Enroll(Context(), setupKey_, settings));
        EXPECT_TRUE(enrolled) << enrolled.error().text();
        return enrolled ? *enrolled : remote::Settings{};
    }

    std::string invite(const remote::Settings& computer) {
        auto invitation = run(client_->Invite(Context(), computer));
        EXPECT_TRUE(invitation) << invitation.error().text();
        return invitation ? invitation->Invitation : "";
    }

    // Redeems an invitation the way a phone does.
    Answer redeem(const std::string& invitation, const std::string& deviceID, const std::string& phoneToken = "",
                  const std::string& name = "Pixel") {
        // The values are pasted in unescaped, so they must not contain quotes or backslashes. An
        // empty phoneToken leaves the key out altogether.
        std::string body = "{\"deviceID\":\"" + deviceID + "\",\"name\":\"" + name + "\",\"platform\":\"android\"" +
                           (phoneToken.empty() ? "" : ",\"phoneToken\":\"" + phoneToken + "\"") + "}";
        // The invitation itself serves as the bearer token.
        return call("POST", "/v1/pairings", invitation, body);
    }

    // Pass the token of an already paired phone to add another computer to that phone; leave it
    // empty for a new phone.
    Paired pair(const remote::Settings& computer, const std::string& phoneToken = "") {
        auto answer = redeem(invite(computer), computer.DeviceID, phoneToken);
        EXPECT_EQ(answer.status, 200) << answer.body;
        Paired paired;
        EXPECT_TRUE(json::decode(answer.body, paired)) << answer.body;
        if (paired.PhoneToken.empty()) paired.PhoneToken = phoneToken;
        return paired;
    }

    std::string wsUrl(const std::string& path) const { return "ws" + service_->url().substr(4) + path; }

    Result<std::unique_ptr<net::WebSocket>> dial(const std::string& path, const std::string& token,
                                                 net::Headers headers = {}) {
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        net::WebSocketOptions options;
        options.proxy = std::nullopt;
        // Well below the 60 s in run, so a stuck handshake comes back as an error instead of
        // aborting the program.
        options.handshakeTimeout = 10s;
        return run(net::WebSocket::dial(Context(), wsUrl(path), std::move(headers), options));
    }

    // The next message within a time limit.
    Result<net::WebSocketMessage> read(net::WebSocket& socket, std::chrono::milliseconds limit = 10s) {
        // Socket and limit are parameters because a coroutine copies those into its frame, while
        // captures would stay behind in the lambda object.
        return run([](net::WebSocket* s, std::chrono::milliseconds l) -> asio::awaitable<Result<net::WebSocketMessage>> {
            const Context root;
            const Context bounded = withTimeout(root, co_await asio::this_coro::executor, l);
            auto message = co_await s->readMessage(bounded);
            // Ends the time limit as soon as the read is done.
            bounded.cancel();
            co_return message;
        }(&socket, limit));
    }

    // The next read ends with the far end's close frame: `code`, and
    // `reason` when given.
    void expectClosedWith(net::WebSocket& socket, uint16_t code, std::optional<std::string> reason = std::nullopt) {
        // Takes exactly one read, so messages still waiting, such as "ready", must be read before
        // this is called.
        auto end = read(socket);
        ASSERT_FALSE(end);
        auto got = net::closeReasonOf(end.error());
        ASSERT_TRUE(got) << end.error().text();
        EXPECT_EQ(got->code, code);
        if (reason) {
            EXPECT_EQ(got->reason, *reason);
        }
    }

    Status write(net::WebSocket& socket, bool binary, std::string data) {
        // The temporary Context and data both live until run returns, by which time the write has
        // ended.
        return run(socket.write(Context(), binary, data));
    }

    std::string dir_;
    asio::io_context io_;
    // Must be declared after io_, which its initialiser uses.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::unique_ptr<Service> service_;
    std::shared_ptr<remote::Client> client_;
    std::unique_ptr<net::HttpClient> http_;
    std::string setupKey_;
    std::string store_;  // empty: SQLite
    test::PostgresServer* postgres_ = nullptr;
};

// A suite that runs on each store: TEST_P, instantiated with
// INSTANTIATE_TEST_SUITE_P(Stores, SUITE, kBothStores, storeName).
template <class Fixture>
class OnStore : public Fixture, public ::testing::WithParamInterface<StoreKind> {
protected:
    // Takes effect because useStore asks during SetUp; a call from the ServiceTest constructor
    // would still reach the SQLite default.
    StoreKind storeKind() const override { return this->GetParam(); }
};

// Two computers paired with one phone, and a copy job's ticket between them.
class TwoComputerTest : public ServiceTest {
protected:
    void prepare() {
        source_ = enroll("Source");
        destination_ = enroll("Destination");
        phone_ = pair(source_);
        // Reusing the token from the first pairing puts both computers on the same phone, which
        // then asks for a job between them.
        pair(destination_, phone_.PhoneToken);
        const std::string body =
            R"({"source":")" + source_.DeviceID + R"(","destination":")" + destination_.DeviceID + "\"}";
        auto answer = call("POST", "/v1/phone/jobs", phone_.PhoneToken, body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_TRUE(json::decode(answer.body, job_));
        ASSERT_TRUE(isToken(job_.Ticket));
    }

    remote::Settings source_, destination_;
    Paired phone_;
    JobAnswer job_;
};

// The job sockets of that copy job.
class JobTest : public TwoComputerTest {
protected:
    // One side's dialling details, as plain values that a test can alter before dialJob. computer
    // points into the fixture, and other is the opposite side's device ID.
    struct Dial {
        const remote::Settings* computer;
        std::string peer, role, ticket, other;
    };
    Dial sourceDial() const { return {&source_, job_.Source.PeerID, "source", job_.Ticket, destination_.DeviceID}; }
    Dial destinationDial() const {
        return {&destination_, job_.Destination.PeerID, "destination", job_.Ticket, source_.DeviceID};
    }

    // An empty jobID means the job from prepare. The path reads device, peer, job, role, so the
    // source's ends in "/source".
    Result<std::unique_ptr<net::WebSocket>> dialJob(const Dial& d, std::string jobID = "") {
        const std::string path = "/v1/jobs/" + d.computer->DeviceID + "/" + d.peer + "/" +
                                 (jobID.empty() ? job_.JobID : jobID) + "/" + d.role;
        return dial(path, d.computer->HostToken, {{"X-Fenn-Job-Ticket", d.ticket}, {"X-Fenn-Other-Device", d.other}});
    }

    // Both sides connected and told "ready".
    std::pair<std::unique_ptr<net::WebSocket>, std::unique_ptr<net::WebSocket>> connectPair() {
        auto source = dialJob(sourceDial());
        auto destination = dialJob(destinationDial());
        EXPECT_TRUE(source && destination);
        // The caller gets two null pointers and must check them before use.
        if (!source || !destination) return {};
        // Read only after both sides have dialled: a lone side is not told "ready" but is closed
        // once its wait runs out.
        for (auto* s : {source->get(), destination->get()}) {
            auto ready = read(*s);
            EXPECT_TRUE(ready && !ready->binary && ready->payload == "ready");
        }
        return {std::move(*source), std::move(*destination)};
    }
};

// The suites of the service's own tests, on each store.
class ServiceOnStore : public OnStore<ServiceTest> {};
// The inherited SetUp starts a service but enrolls no one, so a test calls prepare before
// dialling, and after any startService of its own.
class JobOnStore : public OnStore<JobTest> {};

}  // namespace fenn::service
