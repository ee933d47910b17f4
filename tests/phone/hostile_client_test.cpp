// The service program against clients that do not play fair: it must stay
// up, small and available to everyone else.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "service_process.hpp"
#include "support/raw_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace fenn::test {
namespace {

// Each test gets a service and a data directory of its own, so the memory and connections one test
// uses up do not count against the other. A test misbehaves over raw sockets and then makes an
// ordinary call, which must still be answered. TearDown adds the last check: the process has to be
// alive to end with exit code 0.
class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/fenn-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        auto service = ServiceProcess::start(FENN_SERVICE, {"serve", "--data", dir_.string()});
        ASSERT_TRUE(service) << service.error().text();
        service_ = std::move(*service);
        port_ = static_cast<uint16_t>(std::stoi(service_->url().substr(service_->url().rfind(':') + 1)));
    }
    void TearDown() override {
        // Null when SetUp failed before the service started; then there is only the directory to
        // remove.
        if (service_) {
            EXPECT_EQ(service_->stop(), 0) << "the service did not end cleanly";
        }
        fs::remove_all(dir_);
    }

    // The source address can be chosen because every 127.x.x.x address is local on Linux, which
    // lets one test look like two different clients.
    tcp::socket connect(const char* from = "127.0.0.1") { return connectFrom(io_, from, port_); }
    static std::string readAll(tcp::socket& socket) { return readToEnd(socket); }
    // The status line of the answer to a normal, unauthenticated call.
    std::string normalCall(const char* from = "127.0.0.1") {
        auto socket = connect(from);
        boost::system::error_code ec;
        // "Connection: close" makes the service end the connection after its answer, and readAll
        // depends on that to return. A failed write needs no check here: the answer then lacks the
        // status line the caller compares with.
        asio::write(socket, asio::buffer(std::string("GET /v1/phone/computers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), ec);
        const std::string answer = readAll(socket);
        return answer.substr(0, answer.find("\r\n"));
    }
    // Reads Linux's /proc. A line such as "VmRSS:     5120 kB" gives 5120, because stol skips the
    // blanks and stops at the unit. Without such a line the result is -1, which would pass an
    // upper limit, so the caller also checks for more than 0.
    long residentKiB() {
        std::ifstream status("/proc/" + std::to_string(service_->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }

    fs::path dir_;
    std::unique_ptr<ServiceProcess> service_;
    uint16_t port_ = 0;
    asio::io_context io_;
};

TEST_F(HostileClients, OversizedTrailersAndEndlessChunkLinesLeaveItUpAndSmall) {
    const std::string head = "POST /v1/pairings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    {
        auto socket = connect();
        boost::system::error_code ec;
        // A complete small body, the closing chunk of size 0, and then one trailer field of 70,000
        // characters.
        asio::write(socket, asio::buffer(head + "2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"), ec);
        EXPECT_EQ(readAll(socket).substr(0, 12), "HTTP/1.1 400");
    }
    // Three at once, each offering 300 MB of one chunk-size line.
    std::vector<std::thread> attackers;
    std::atomic<uint64_t> mostTaken{0};
    for (int i = 0; i < 3; ++i) {
        attackers.emplace_back([&, i] {
            auto socket = connect();
            // The first thread sends zeros as the chunk size itself, so the number grows longer
            // forever but never larger. The other two have given the size 2 and go on with an
            // extension that never ends.
            const std::string block(64 * 1024, i == 0 ? '0' : 'e');
            boost::system::error_code ec;
            uint64_t sent = asio::write(socket, asio::buffer(i == 0 ? head : head + "2;ext="), ec);
            while (!ec && sent < (300ull << 20)) sent += asio::write(socket, asio::buffer(block), ec);
            // Raises the shared maximum without a lock. When another thread got in first, the
            // exchange fails and loads its value into seen, and the loop goes on only while this
            // thread's count is still larger.
            uint64_t seen = mostTaken.load();
            while (sent > seen && !mostTaken.compare_exchange_weak(seen, sent)) {
            }
        });
    }
    for (auto& t : attackers) t.join();
    // Counts what the sockets accepted, so data still waiting in the kernel's buffers is included;
    // the limit of 32 MiB leaves room for that.
    EXPECT_LT(mostTaken.load(), 32ull << 20);
    EXPECT_EQ(normalCall(), "HTTP/1.1 401 Unauthorized");
    const long kib = residentKiB();
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, 64 * 1024) << "resident memory after the attacks";
}

TEST_F(HostileClients, TwoThousandIdleConnectionsLockNobodyOut) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Asked again because the result of setrlimit is not looked at; this shows the limit that
    // really applies.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 2100u) << "the test needs descriptors for 2,000 connections";
    std::vector<tcp::socket> idle;
    // Keeping the sockets in the vector keeps the connections open until the test ends.
    for (int i = 0; i < 2000; ++i) idle.push_back(connect("127.0.0.2"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(normalCall(), "HTTP/1.1 401 Unauthorized");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

}  // namespace
}  // namespace fenn::test
