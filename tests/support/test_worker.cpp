// The transfer worker as a program, for tests and benchmarks only: the same
// worker `fenn-companion worker` runs, except that its link downloads use the
// test client. One test name resolves to 127.0.0.1, loopback is admitted
// beside public addresses, and links without a port reach the given local
// port. Trusted roots come from SSL_CERT_FILE as for any OpenSSL program.
// It is never installed and nothing in the product starts it.
//
//   fenn-test-worker --home DIR --service URL --device ID --token-file FILE
//                    --host NAME --port PORT
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/context.hpp"
#include "transfers/download/client_testing.hpp"
#include "transfers/download/guard.hpp"
#include "transfers/worker.hpp"

namespace asio = boost::asio;
namespace tr = fenn::transfers;

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "fenn-test-worker: %s\nusage: fenn-test-worker --home DIR --service URL --device ID "
                 "--token-file FILE --host NAME --port PORT\n",
                 why);
    return 2;
}

bool loopbackOrPublic(std::string_view address) {
    return address == "127.0.0.1" || tr::publicDownloadIP(address);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* need : {"--home", "--service", "--device", "--token-file", "--host", "--port"})
        if (!args.count(need) || args[need].empty()) return usage("missing arguments");
    uint16_t port = 0;
    const std::string& portText = args["--port"];
    if (auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        ec != std::errc() || end != portText.data() + portText.size() || port == 0)
        return usage("--port takes a port number");

    std::string token(4096, '\0');
    const int fd = ::open(args["--token-file"].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return usage("cannot open the token file");
    const ssize_t n = ::read(fd, token.data(), token.size());
    ::close(fd);
    if (n <= 0) return usage("cannot read the token file");
    token.resize(static_cast<size_t>(n));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();

    const std::string host = args["--host"];
    tr::WorkerOptions options;
    options.downloadClient = [host, port] {
        tr::testing::DownloadClientHooks hooks;
        hooks.resolver = [host](std::string name) -> asio::awaitable<fenn::Result<std::vector<std::string>>> {
            if (name == host) co_return std::vector<std::string>{"127.0.0.1"};
            co_return fenn::fail(fenn::Error("no such host: " + name));
        };
        hooks.admit = loopbackOrPublic;
        hooks.dialPort = port;
        return tr::testing::downloadClientForTests(std::move(hooks));
    };

    asio::io_context io{2};
    fenn::Context ctx;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([ctx](boost::system::error_code ec, int) {
        if (!ec) ctx.cancel();
    });
    fenn::Status worked = fenn::fail(fenn::Error("the worker ended without a result"));
    asio::co_spawn(io, tr::Run(ctx, tr::Config{args["--service"], args["--device"], token, args["--home"]}, options),
                   [&](std::exception_ptr thrown, fenn::Status status) {
                       if (!thrown) worked = std::move(status);
                       boost::system::error_code ignored;
                       signals.cancel(ignored);
                   });
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    if (!worked) {
        std::fprintf(stderr, "fenn-test-worker: %s\n", worked.error().text().c_str());
        return 1;
    }
    return 0;
}
