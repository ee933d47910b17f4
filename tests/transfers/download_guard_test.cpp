#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "transfers/download/client.hpp"
#include "transfers/download/guard.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::transfers {
namespace {

// The validation test uses this as the configured device and in the good request, since the two
// have to agree.
constexpr const char* kDevice = "11111111-2222-4333-8444-555555555555";
constexpr const char* kPeer = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kDownload = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

TEST(DownloadGuard, LinkRules) {
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://files.example.com/a.zip", true},
        {"HTTPS://files.example.com/a.zip", true},
        {"https://files.example.com/a.zip?x=1&y=2", true},
        {"https://files.example.com:443/a.zip", true},
        {"https://files.example.com", true},
        {"https://1.2.3.4/a", true},
        {"https://[2400::1]/a", true},
        // A name that only the resolver turns into an address is judged when
        // connecting.
        {"https://2130706433/a", true},
        {"https://127.1/a", true},
        {"http://files.example.com/a.zip", false},
        {"ftp://files.example.com/a.zip", false},
        {"https://files.example.com:8443/a.zip", false},
        {"https://files.example.com:0443/a.zip", false},
        {"https://files.example.com:/a.zip", false},
        // Boost.URL reads these as port 443 (or an empty port) followed by
        // a path; no server would.
        {"https://files.example.com:443abc/f.bin", false},
        {"https://files.example.com:443x", false},
        {"https://files.example.com:abc/f.bin", false},
        {"https://[2400::1]:443abc/f.bin", false},
        {"https://files.example.com:0/a.zip", false},
        {"https://files.example.com:65536/a.zip", false},
        {"https://files.example.com:99999999999/a.zip", false},
        {"https://[2400::1]:443/a", true},
        {"https://user@files.example.com/a.zip", false},
        {"https://user:pw@files.example.com/a.zip", false},
        {"https://@files.example.com/a.zip", false},
        {"https://files.example.com/a.zip#part", false},
        {"https://files.example.com/a.zip#", false},
        {"https:///a.zip", false},
        {"https:/a.zip", false},
        {"files.example.com/a.zip", false},
        {"", false},
        {"https://[fe80::1%25eth0]/a", false},
        {"https://[v1.x]/a", false},
    };
    for (const auto& c : cases) {
        const Status st = validateDownloadURL(c.url);
        EXPECT_EQ(st.has_value(), c.ok) << c.url;
        if (!st) {
            EXPECT_TRUE(is(st.error(), errPublicLink)) << c.url;
        }
    }
}

TEST(DownloadGuard, AddressLiteralsInLinks) {
    for (const char* host : {"10.1.2.3", "172.31.0.1", "192.168.1.1", "127.0.0.1", "169.254.1.1", "100.64.0.1",
                             "0.1.2.3", "192.0.2.5", "198.18.0.1", "224.0.0.1", "255.255.255.255", "[::1]", "[fe80::1]",
                             "[fd00::1]", "[2001:db8::1]", "[64:ff9b::a00:1]", "[::ffff:10.0.0.1]", "[::]",
                             "0.0.0.0"}) {
        const std::string url = std::string("https://") + host + "/file";
        const Status st = validateDownloadURL(url);
        // Fatal, because error() on the next line may be read only when there is an error.
        ASSERT_FALSE(st) << url;
        EXPECT_TRUE(is(st.error(), errPublicLink)) << url;
    }
}

TEST(DownloadGuard, LinkLengthLimit) {
    const std::string head = "https://files.example.com/";
    // The head is 26 characters, so 8166 letters bring the link to exactly 8192. That is the
    // longest one accepted, and one more letter is refused.
    const std::string exact = head + std::string(8192 - head.size(), 'a');
    // Guards the arithmetic above, so that the two checks below really sit on either side of the
    // limit.
    ASSERT_EQ(exact.size(), 8192u);
    EXPECT_TRUE(validateDownloadURL(exact));
    const Status longer = validateDownloadURL(exact + "a");
    ASSERT_FALSE(longer);
    EXPECT_TRUE(is(longer.error(), errPublicLink));
}

// Both sides of every boundary: the last address before a refused block,
// its first and last, and the first after it.
TEST(DownloadGuard, PublicAddressTable) {
    struct Case {
        const char* address;
        bool isPublic;
    };
    const Case cases[] = {
        {"1.2.3.4", true},
        {"8.8.8.8", true},
        {"0.0.0.0", false},
        {"0.255.255.255", false},
        {"1.0.0.0", true},
        {"9.255.255.255", true},
        {"10.0.0.0", false},
        {"10.255.255.255", false},
        {"11.0.0.0", true},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"126.255.255.255", true},
        {"127.0.0.0", false},
        {"127.255.255.255", false},
        {"128.0.0.0", true},
        {"169.253.255.255", true},
        {"169.254.0.0", false},
        {"169.254.255.255", false},
        {"169.255.0.0", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"191.255.255.255", true},
        {"192.0.0.0", false},
        {"192.0.0.255", false},
        {"192.0.1.0", true},
        {"192.0.2.0", false},
        {"192.0.2.255", false},
        {"192.0.3.0", true},
        {"192.167.255.255", true},
        {"192.168.0.0", false},
        {"192.168.255.255", false},
        {"192.169.0.0", true},
        {"198.17.255.255", true},
        {"198.18.0.0", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"198.51.99.255", true},
        {"198.51.100.0", false},
        {"198.51.100.255", false},
        {"198.51.101.0", true},
        {"203.0.112.255", true},
        {"203.0.113.0", false},
        {"203.0.113.255", false},
        {"203.0.114.0", true},
        {"223.255.255.255", true},
        {"224.0.0.0", false},
        {"239.255.255.255", false},
        {"240.0.0.0", false},
        {"255.255.255.254", false},
        {"255.255.255.255", false},
        // IPv6.
        {"::", false},
        {"::1", false},
        {"::2", false},
        {"::ffff:1.2.3.4", true},
        {"::ffff:10.0.0.1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:0.0.0.0", false},
        {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2000::", true},
        {"2000::1", true},
        {"2001::", false},
        {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2001:200::", true},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::", false},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2001:db9::", true},
        {"2001:4860:4860::8888", true},
        {"2001:db8::1", false},
        {"2001:1::1", false},
        {"2002::", false},
        {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2003::", true},
        {"2400::1", true},
        {"2400::1%1", false},
        {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"4000::", false},
        {"64:ff9b::a00:1", false},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::1", false},
        {"fc00::", false},
        {"fd00::1", false},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fe00::", false},
        {"fe80::1", false},
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"not an address", false},
        {"", false},
    };
    // For IPv6, only 2000:: to 3fff:… is public, less 2001::/23, 2001:db8::/32 and 2002::/16. A
    // mapped ::ffff: address is judged by the IPv4 address inside it, but 64:ff9b::808:808 is
    // refused although it embeds 8.8.8.8. A zone suffix makes an otherwise public address fail,
    // and text that is not an address gives false, so unreadable input never counts as public.
    for (const auto& c : cases) EXPECT_EQ(publicDownloadIP(std::string_view(c.address)), c.isPublic) << c.address;
}

// The valid starting point for the validation table, which spoils one field at a time.
DownloadJob goodRequest() {
    DownloadJob job;
    job.Version = 1;
    job.ID = kDownload;
    job.DeviceID = kDevice;
    job.PeerID = kPeer;
    job.URL = "https://files.example.com/a.zip";
    job.Destination = "Downloads/a.zip";
    return job;
}

TEST(DownloadGuard, RequestValidation) {
    Config config;
    config.DeviceID = kDevice;
    // Checked before the table, because the refusals below prove something only if the unchanged
    // request passes.
    EXPECT_TRUE(goodRequest().validate(config));

    struct Case {
        const char* what;
        std::function<void(DownloadJob&)> change;
        const ErrorIdentity* expected;
    };
    // The two destinations fail for different reasons: "../a.zip" climbs out of the home, and the
    // other would land among the worker's own files. The last two rows must keep the link error
    // and not fall back to the general one that the other fields give.
    const Case cases[] = {
        {"version", [](DownloadJob& j) { j.Version = 2; }, &errNeedsReview},
        {"id", [](DownloadJob& j) { j.ID = "not-an-id"; }, &errNeedsReview},
        {"device", [](DownloadJob& j) { j.DeviceID = "11111111-2222-4333-8444-555555555556"; }, &errNeedsReview},
        {"device case", [](DownloadJob& j) { j.DeviceID = "11111111-2222-4333-8444-55555555555A"; }, &errNeedsReview},
        {"peer", [](DownloadJob& j) { j.PeerID = ""; }, &errNeedsReview},
        {"destination", [](DownloadJob& j) { j.Destination = "../a.zip"; }, &errNeedsReview},
        {"worker directory", [](DownloadJob& j) { j.Destination = ".fenn-transfers/v1/x"; }, &errNeedsReview},
        {"link", [](DownloadJob& j) { j.URL = "https://10.0.0.1/a.zip"; }, &errPublicLink},
        {"login", [](DownloadJob& j) { j.URL = "https://me@files.example.com/a.zip"; }, &errPublicLink},
    };
    for (const auto& c : cases) {
        // A fresh request for each row, so one change does not carry over into the next.
        DownloadJob job = goodRequest();
        c.change(job);
        const Status st = job.validate(config);
        ASSERT_FALSE(st) << c.what;
        EXPECT_TRUE(is(st.error(), *c.expected)) << c.what;
    }
}

TEST(DownloadGuard, RequestJSON) {
    DownloadJob job;
    // Decoding checks the shape and not the values: "d" and "p" are no valid IDs and still decode,
    // since validate() is a separate step. The unknown member "extra" is ignored.
    ASSERT_TRUE(json::decode(R"({"version":1,"id":"0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d","deviceID":"d",)"
                             R"("peerID":"p","url":"https://x.example/a","destination":"a","extra":1})",
                             job));
    EXPECT_EQ(job.Version, 1);
    EXPECT_EQ(job.URL, "https://x.example/a");
    EXPECT_EQ(job.Destination, "a");
    EXPECT_EQ(downloadFile(".json"), ".download.json");
    // The name is put together from the inside out: the cancel kind for attempt 3, then the
    // ".download" part, then the worker folder and the ID in front.
    EXPECT_EQ(workerFile(kDownload, downloadFile(downloadCancelKind(3))),
              std::string(".fenn-transfers/v1/") + kDownload + ".download.cancel.3");
}

TEST(DownloadGuard, CancelMarkerOfOneAttempt) {
    char tmpl[] = "/tmp/fenn-dlguard-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path base = tmpl;
    fs::create_directories(base / ".fenn-transfers/v1");
    auto root = Root::open(base.string());
    ASSERT_TRUE(root);
    EXPECT_FALSE(downloadCancelled(*root, kDownload, 3));
    // The attempt number is part of the name, so a marker left over from attempt 2 must not stop
    // attempt 3.
    std::ofstream(base / ".fenn-transfers/v1" / (std::string(kDownload) + ".download.cancel.2")) << "x";
    EXPECT_FALSE(downloadCancelled(*root, kDownload, 3));
    // A dangling link counts: only the name's existence matters.
    fs::create_symlink(base / "nowhere", base / ".fenn-transfers/v1" / (std::string(kDownload) + ".download.cancel.3"));
    EXPECT_TRUE(downloadCancelled(*root, kDownload, 3));
    // Removes the dangling link itself; remove_all does not follow symbolic links.
    fs::remove_all(base);
}

// The program's own client refuses loopback whichever way a link names
// it: as a literal, through the hosts file, or as a number the resolver
// reads as an address. No name here reaches a DNS server.
TEST(DownloadGuard, ProductionClientRefusesLoopback) {
    asio::io_context io;
    // Built without the test hooks, so neither the loopback exception nor the fixed resolver
    // applies.
    auto client = downloadClient();
    for (const char* url : {"https://127.0.0.1/a", "https://localhost/a", "https://2130706433/a", "https://127.1/a",
                            "https://[::1]/a", "https://[::ffff:127.0.0.1]/a"}) {
        net::HttpStreamHandler handler;
        // Accepts any answer, so a refusal cannot come from the handler.
        handler.onHead = [](const net::HttpResponse&, std::optional<uint64_t>) -> Result<net::BodyAction> {
            return net::BodyAction::Read;
        };
        handler.onBody = [](std::string_view) -> asio::awaitable<Status> { co_return Status{}; };
        auto future = asio::co_spawn(io, client->get(Context(), url, {}, handler), asio::use_future);
        // The context counts as stopped once it has run out of work. Without the restart,
        // run_for() would return at once for the second link.
        io.restart();
        // Returns as soon as the attempt is finished; the 15 seconds are only the upper bound.
        io.run_for(15s);
        // Nothing but run_for() drives this context, so calling get() on an unfinished attempt
        // would block for good.
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << url;
        auto result = future.get();
        ASSERT_FALSE(result) << url;
        EXPECT_TRUE(is(result.error(), errPublicLink)) << url << ": " << result.error().text();
        EXPECT_EQ(result.error().text(),
                  std::string("Get \"") + url + "\": " + std::string(errPublicLink.text));
    }
    // One client serves all six links, so this single count covers every one of them.
    EXPECT_EQ(client->connectionsOpened(), 0u);
}

}  // namespace
}  // namespace fenn::transfers
