// fenn-phone: the phone's side as a command-line client. Exit status 0 on
// success, 1 on a reported error, 2 on bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/context_async.hpp"
#include "core/encoding.hpp"
#include "core/ids.hpp"
#include "core/tasks.hpp"
#include "copy.hpp"
#include "get.hpp"
#include "keyscan.hpp"
#include "ls.hpp"
#include "net/websocket.hpp"
#include "net/write_all.hpp"
#include "phone_tools.hpp"
#include "profile.hpp"
#include "remote/client.hpp"
#include "remote/hints.hpp"
#include "remote/phone_api.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace fenn::phone {
namespace {

constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr std::string_view kPairPrefix = "fenn://pair#";
// A pairing text is a few hundred characters; refuse anything far longer
// before decoding it.
constexpr size_t kMaxPairingText = 4096;
// The service gives a computer 15 seconds to attach.
constexpr auto kReadyTimeout = 25s;

constexpr const char* kUsageText =
    "usage: fenn-phone [--profile DIR] COMMAND\n"
    "       fenn-phone --help | --version\n"
    "  pair PAIRING-TEXT [--name NAME]   pair with the computer whose pairing text (fenn://pair#...) is given\n"
    "  computers                          list the paired computers\n"
    "  ssh-proxy COMPUTER                 relay standard input and output to the computer's SSH server\n"
    "                                     (for OpenSSH: -o ProxyCommand=\"fenn-phone ssh-proxy COMPUTER\")\n"
    "  known-hosts COMPUTER [--host NAME] [--out FILE]\n"
    "                                     fetch the computer's SSH host key through the service and print\n"
    "                                     (or append to FILE) a known_hosts line for NAME (default: the\n"
    "                                     computer's device ID), only if it matches the pinned fingerprint\n"
    "  copy [--user USER] [--identity FILE]... [--json] [--job-items N] [--job-bytes BYTES]\n"
    "       SOURCE:PATH... DESTINATION:DIR\n"
    "                                     plan a copy over SSH (through the service) into jobs of at most N\n"
    "                                     items (100) and BYTES (256M), check the destination's free space,\n"
    "                                     write the jobs to both computers, four at a time, and follow them\n"
    "                                     on one progress line (--json: a JSON record per update) to a\n"
    "                                     summary; folders already there are copied into, files already\n"
    "                                     there with the same content are skipped, nothing is replaced\n"
    "  copy [--user USER] [--identity FILE]... [--json] --follow|--retry|--cancel COPY-ID\n"
    "                                     follow a copy (writing its remaining jobs), try every job that\n"
    "                                     ended in \"attention\" or waits again (then follow), or cancel it\n"
    "  copy [--json] --failed COPY-ID     list a copy's failed items with their receipts' texts again\n"
    "  copy [--user USER] [--identity FILE]... --follow|--retry|--cancel JOB [SOURCE DESTINATION]\n"
    "                                     the same for one copy job\n"
    "  copies [--bytes]                   list the copies in the profile with their status\n"
    "  ls [--hidden] [--limit N] [--watch] [--bytes] [--user USER] [--identity FILE]... COMPUTER PATH\n"
    "                                     list a folder of the computer's home through its search service\n"
    "                                     (over SSH, through the service); --watch then prints each change\n"
    "                                     until Ctrl-C; sizes in KiB, MiB... (--bytes: in bytes)\n"
    "  get [--user USER] [--identity FILE]... COMPUTER URL DEST-PATH\n"
    "                                     have the computer download an HTTPS link to DEST-PATH in its home\n"
    "                                     (over SSH, through the service) and follow it until it ends\n"
    "  get [--user USER] [--identity FILE]... --follow|--retry|--cancel ID COMPUTER\n"
    "                                     follow a download, ask for a new attempt (then follow it), or\n"
    "                                     cancel it\n"
    "COMPUTER is a computer's name or device ID. The profile defaults to $XDG_DATA_HOME/fenn-phone.\n";

int usage(const std::string& text) {
    std::fprintf(stderr, "fenn-phone: %s\n%s", text.c_str(), kUsageText);
    return kUsage;
}

// Reports carry texts from outside (close reasons, names from pairing
// texts and the service): they reach the terminal escaped.
// A failed call to the service, with the next step where there is one.
int reportService(const Error& err, std::string_view prefix, std::string_view service) {
    report(std::string(prefix) + err.text());
    if (auto hint = remote::unresolvedNameHint(err, service)) report(*hint);
    return kFailed;
}

// The service has no control connection from the computer, or the
// computer's companion did not take the session up.
constexpr ErrorIdentity errComputerAway{"The computer is not connected to the service"};
constexpr ErrorIdentity errComputerSilent{"The computer did not answer"};

// A session that could not be opened, with what to look at next.
int reportSession(const Error& err, const Computer& computer) {
    report(err.text());
    std::optional<std::string> hint;
    if (is(err, errComputerAway))
        hint = "Is Fenn running on that computer and online? Start it there (the window, or fenn-companion run) "
               "and wait until it says Connected.";
    else if (is(err, errComputerSilent))
        hint = "Fenn on that computer did not take the session: if it runs there and says Connected, check its "
               "SSH server with fenn-companion check-ssh.";
    else
        hint = remote::unresolvedNameHint(err, computer.Service);
    if (hint) report(*hint);
    return kFailed;
}

// The io_context of the process: pooled HTTP connections and sockets
// belong to it. One thread runs it while commands wait on futures.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Everything runs on this one strand, so the sockets dialled from it
    // share it and a loop over one needs no hop per message.
    asio::strand<asio::any_io_executor> strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
    std::thread thread{[this] { runCatching(io, "fenn-phone"); }};
    ~Runtime() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(strand, std::move(work), asio::use_future).get();
    }
};

remote::ClientOptions clientOptions() { return remote::ClientOptions{}; }

// The invitation inside a pairing text, checked as the computer checked it
// when it made the text.
Result<remote::Invitation> decodePairingText(std::string_view raw) {
    const std::string text = remote::trimSpace(raw);
    const Error invalid("Invalid or expired pairing invitation");
    if (text.size() > kMaxPairingText || !text.starts_with(kPairPrefix)) return fail(invalid);
    auto bytes = base64Decode(std::string_view(text).substr(kPairPrefix.size()), Base64::UrlRaw);
    if (!bytes) return fail(invalid);
    remote::Invitation inv;
    const std::string json(bytes->begin(), bytes->end());
    if (!json::decode(json, inv) || inv.Version != 1) return fail(invalid);
    if (auto code = remote::Code(inv); !code) return fail(code.error());
    if (inv.Name.empty() || inv.Username.empty() || inv.Username.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        return fail(invalid);
    return inv;
}

int pair(Runtime& rt, const std::string& profileDir, const std::vector<std::string>& args) {
    std::string text, name = "fenn-phone";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--name") {
            if (i + 1 >= args.size()) return usage("--name needs a value");
            name = args[++i];
        } else if (args[i].starts_with("--") || !text.empty()) {
            return usage("unexpected argument \"" + args[i] + "\"");
        } else {
            text = args[i];
        }
    }
    if (text.empty()) return usage("pair needs the pairing text");
    auto inv = decodePairingText(text);
    if (!inv) return report(inv.error().text());
    auto client = remote::Client::New(inv->Service, clientOptions());
    if (!client) return report(client.error().text());
    auto profile = loadProfile(profileDir);
    if (!profile) return report(profile.error().text());

    remote::phone::PairRequest request{inv->DeviceID, profile->tokenFor((*client)->service()), name, "linux", "1.0"};
    remote::phone::PairAnswer answer;
    auto st = rt.run((*client)->Request(Context(), "POST", "/v1/pairings", inv->Invitation, json::encode(request),
                                        remote::Client::into(answer)));
    (*client)->Close();
    if (!st) return reportService(st.error(), "Pairing failed: ", inv->Service);
    if (request.PhoneToken.empty()) {
        if (!isToken(answer.PhoneToken)) return report("Pairing failed: the service sent no phone token");
        profile->setToken((*client)->service(), answer.PhoneToken);
    }
    if (!isDeviceID(answer.PairingID) || lower(answer.DeviceID) != lower(inv->DeviceID))
        return report("Pairing failed: the service answered for another computer");

    Computer paired{(*client)->service(), lower(inv->DeviceID), answer.PairingID, inv->Name, inv->Username,
                    inv->Fingerprint, nowMillis()};
    std::erase_if(profile->Computers, [&](const Computer& c) {
        return c.Service == paired.Service && c.DeviceID == paired.DeviceID;
    });
    profile->Computers.push_back(paired);
    if (auto saved = saveProfile(profileDir, *profile); !saved) return report(saved.error().text());
    std::printf("Paired with \"%s\" (SSH account %s, host key %s).\n", terminalSafe(inv->Name).c_str(),
                terminalSafe(inv->Username).c_str(), inv->Fingerprint.c_str());
    return kOK;
}

// One line of the computer list, fields separated by tabs; the names
// come from pairing texts and are escaped.
std::vector<std::string> listing(const Computer& c, const char* state) {
    return {terminalSafe(c.Name), c.DeviceID, terminalSafe(c.Username), state, terminalSafe(c.Service)};
}

int computers(Runtime& rt, const std::string& profileDir, const std::vector<std::string>& args) {
    if (!args.empty()) return usage("computers takes no arguments");
    auto profile = loadProfile(profileDir);
    if (!profile) return report(profile.error().text());
    int rc = kOK;
    bool changed = false;
    std::vector<std::vector<std::string>> lines;
    for (const auto& token : profile->Tokens) {
        auto client = remote::Client::New(token.Service, clientOptions());
        remote::phone::ComputerList list;
        Status st = client ? rt.run((*client)->Request(Context(), "GET", "/v1/phone/computers", token.PhoneToken,
                                                       std::nullopt, remote::Client::into(list)))
                           : Status(fail(client.error()));
        if (client) (*client)->Close();
        if (!st) {
            rc = reportService(st.error(), token.Service + ": ", token.Service);
            for (const auto& c : profile->Computers) {
                if (c.Service == token.Service) lines.push_back(listing(c, "unknown"));
            }
            continue;
        }
        // The service's list is the truth: a revoked pairing is gone here
        // too.
        const size_t before = profile->Computers.size();
        std::erase_if(profile->Computers, [&](const Computer& c) {
            if (c.Service != token.Service) return false;
            return std::none_of(list.Computers.begin(), list.Computers.end(), [&](const remote::phone::ListedComputer& l) {
                return lower(l.DeviceID) == c.DeviceID && lower(l.PairingID) == lower(c.PairingID);
            });
        });
        changed = changed || profile->Computers.size() != before;
        for (const auto& c : profile->Computers) {
            if (c.Service != token.Service) continue;
            bool online = false;
            for (const auto& l : list.Computers) {
                if (lower(l.DeviceID) == c.DeviceID) online = l.Online;
            }
            lines.push_back(listing(c, online ? "online" : "offline"));
        }
    }
    if (changed) {
        if (auto saved = saveProfile(profileDir, *profile); !saved) rc = report(saved.error().text());
    }
    if (lines.empty() && rc == kOK) std::printf("No paired computers.\n");
    if (!lines.empty())
        std::fputs(formatTable({"NAME", "DEVICE ID", "ACCOUNT", "STATUS", "SERVICE"}, lines).c_str(), stdout);
    return rc;
}

// A session socket to the computer, once the service said it attached.
Result<std::unique_ptr<net::WebSocket>> openSession(Runtime& rt, const Profile& profile, const Computer& computer) {
    const std::string token = profile.tokenFor(computer.Service);
    if (!isToken(token)) return fail(Error("This profile has no phone token for " + computer.Service));
    const std::string url = "ws" + computer.Service.substr(4) + "/v1/phone/sessions/" + computer.DeviceID;
    net::Headers headers{{"Authorization", "Bearer " + token}};
    auto socket = rt.run(net::WebSocket::dial(Context(), url, headers, net::WebSocketOptions{}));
    if (!socket) {
        const auto status = net::handshakeStatusOf(socket.error());
        if (status == 503) return fail(Error(errComputerAway));
        if (status == 404) return fail(Error("This phone is no longer paired with the computer"));
        return fail(Error::wrap("Could not connect to the service", socket.error()));
    }
    auto ready = rt.run([](net::WebSocket* s) -> asio::awaitable<Result<net::WebSocketMessage>> {
        const Context root;
        const Context limit = withTimeout(root, co_await asio::this_coro::executor, kReadyTimeout);
        auto message = co_await s->readMessage(limit);
        limit.cancel();
        co_return message;
    }(socket->get()));
    if (!ready) {
        if (auto reason = net::closeReasonOf(ready.error()); reason && !reason->reason.empty()) {
            Error closed(reason->reason);
            // The service's own words for the two ways a computer fails to
            // take a session.
            if (reason->reason == errComputerAway.text) closed = std::move(closed).tagged(errComputerAway);
            if (reason->reason == errComputerSilent.text) closed = std::move(closed).tagged(errComputerSilent);
            return fail(std::move(closed));
        }
        return fail(Error::wrap(std::string(errComputerSilent.text), ready.error()).tagged(errComputerSilent));
    }
    if (ready->binary || ready->payload != "ready") return fail(Error("Unexpected answer from the service"));
    return std::move(*socket);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Standard input and output are driven by the io_context when they are
// pipes or sockets (as under OpenSSH); other kinds of file cannot be waited
// for, so input falls back to a blocking thread and output to blocking
// writes.
bool pollable(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

// What a read brings leaves as binary messages of this size: bigger
// messages mean fewer of them on every hop to the computer. A message may
// hold 64 KiB; payloads stop short by the largest header a hop adds (8
// bytes here, length and mask; 4 on the service's way on), so that every
// frame fits in 64 KiB, which some writers hand a socket at most per call.
constexpr size_t kInputChunkBytes = net::kMaxMessageBytes - 8;
constexpr int kPipeBytes = 1 << 20;

// ssh writes its packets in bursts (two 32 KiB packets are 65,608 bytes):
// one read takes what a few messages hold, and the messages it makes leave
// with one write, so a burst costs one system call on every hop, not one
// per message.
constexpr size_t kInputBatch = 4;

asio::awaitable<void> pumpInput(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<asio::posix::stream_descriptor> in) {
    std::vector<char> buffer(kInputBatch * kInputChunkBytes);
    std::array<std::string_view, kInputBatch> messages;
    const Context none;
    for (;;) {
        auto [ec, n] = co_await in->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        size_t count = 0;
        for (size_t at = 0; at < n; at += kInputChunkBytes)
            messages[count++] = std::string_view(buffer.data() + at, std::min(kInputChunkBytes, n - at));
        if (count > 0) {
            const std::span<const std::string_view> batch(messages.data(), count);
            if (!co_await socket->write(none, true, batch)) break;
        }
        if (ec) break;
    }
    socket->closeAbruptly();
}


constexpr size_t kOutputBatch = 4;

asio::awaitable<int> pumpOutput(std::shared_ptr<net::WebSocket> socket,
                                std::shared_ptr<asio::posix::stream_descriptor> out) {
    const Context none;
    std::array<net::WebSocketMessage, kOutputBatch> messages;
    std::array<asio::const_buffer, kOutputBatch> pieces;
    for (;;) {
        auto read = co_await socket->readMessagesInto(none, messages);
        if (!read) {
            // The far end's ordinary close is the end of the session.
            const auto reason = net::closeReasonOf(read.error());
            if (reason && reason->code != 1000 && !reason->reason.empty()) co_return report(reason->reason);
            co_return kOK;
        }
        size_t count = 0;
        while (count < *read && messages[count].binary) {
            pieces[count] = asio::buffer(messages[count].payload);
            ++count;
        }
        if (out) {
            if (co_await net::writeAll(*out, std::span<asio::const_buffer>(pieces.data(), count))) co_return kOK;
        } else {
            for (size_t i = 0; i < count; ++i) {
                if (!writeAll(STDOUT_FILENO, messages[i].payload)) co_return kOK;
            }
        }
        if (count < *read) co_return report("Unexpected text from the service");
    }
}

int sshProxy(Runtime& rt, const std::string& profileDir, const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("ssh-proxy needs exactly one COMPUTER");
    auto profile = loadProfile(profileDir);
    if (!profile) return report(profile.error().text());
    auto computer = findComputer(*profile, args[0]);
    if (!computer) return report(computer.error().text());
    auto opened = openSession(rt, *profile, *computer);
    if (!opened) return reportSession(opened.error(), *computer);
    std::shared_ptr<net::WebSocket> socket = std::move(*opened);

    // The io_context puts the descriptors in non-blocking mode, which they
    // share with whoever else holds them; their flags are put back before
    // the process ends.
    const int inFlags = ::fcntl(STDIN_FILENO, F_GETFL);
    const int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    std::shared_ptr<asio::posix::stream_descriptor> in, out;
    // Under OpenSSH both are pipes. Their default 64 KiB makes ssh write
    // in pieces and wake this process for each; a larger pipe lets whole
    // packets through with fewer wake-ups on both sides. Best effort: the
    // system may cap the size.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    }
    if (inFlags >= 0 && pollable(STDIN_FILENO))
        in = std::make_shared<asio::posix::stream_descriptor>(rt.strand, ::dup(STDIN_FILENO));
    if (outFlags >= 0 && pollable(STDOUT_FILENO))
        out = std::make_shared<asio::posix::stream_descriptor>(rt.strand, ::dup(STDOUT_FILENO));

    if (in) {
        asio::co_spawn(rt.strand, pumpInput(socket, in), asio::detached);
    } else {
        std::thread([&rt, socket] {
            std::vector<char> buffer(kInputChunkBytes);
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
                if (!rt.run(socket->write(Context(), true, bytes))) break;
            }
            socket->closeAbruptly();
        }).detach();
    }

    const int rc = rt.run(pumpOutput(socket, out));
    socket->closeAbruptly();
    if (inFlags >= 0) (void)::fcntl(STDIN_FILENO, F_SETFL, inFlags);
    if (outFlags >= 0) (void)::fcntl(STDOUT_FILENO, F_SETFL, outFlags);
    // An input thread may still be blocked reading; end the process
    // without waiting for it.
    std::fflush(nullptr);
    std::_Exit(rc);
}

int knownHosts(Runtime& rt, const std::string& profileDir, const std::vector<std::string>& args) {
    std::string which, host, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--host" || args[i] == "--out") {
            if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
            (args[i] == "--host" ? host : out) = args[i + 1];
            ++i;
        } else if (args[i].starts_with("--") || !which.empty()) {
            return usage("unexpected argument \"" + args[i] + "\"");
        } else {
            which = args[i];
        }
    }
    if (which.empty()) return usage("known-hosts needs a COMPUTER");
    auto profile = loadProfile(profileDir);
    if (!profile) return report(profile.error().text());
    auto computer = findComputer(*profile, which);
    if (!computer) return report(computer.error().text());
    if (host.empty()) host = computer->DeviceID;
    // A host pattern with blanks, commas or line breaks would make another
    // line, or match other hosts.
    if (host.find_first_of(std::string_view(" \t\r\n,\0", 6)) != std::string::npos)
        return usage("--host takes a single host name");

    auto opened = openSession(rt, *profile, *computer);
    if (!opened) return reportSession(opened.error(), *computer);
    std::unique_ptr<net::WebSocket> socket = std::move(*opened);
    auto key = rt.run([](net::WebSocket* s) -> asio::awaitable<Result<HostKey>> {
        const Context root;
        const Context limit = withTimeout(root, co_await asio::this_coro::executor, 20s);
        auto scanned = co_await scanHostKey(limit, s);
        limit.cancel();
        co_return scanned;
    }(socket.get()));
    socket->closeAbruptly();
    if (!key) return report(key.error().text());
    if (key->fingerprint != computer->Fingerprint) {
        return report("The computer's SSH host key (" + key->fingerprint + ") does not match the pinned fingerprint (" +
                      computer->Fingerprint + "); nothing was written");
    }
    const std::string line = host + " ssh-ed25519 " + base64Encode(key->blob, Base64::Std) + "\n";
    if (out.empty()) {
        std::fputs(line.c_str(), stdout);
        return kOK;
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return report("Could not open " + out + ": " + Error::fromErrno(errno).text());
    const bool written = writeAll(fd, line) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) return report("Could not write " + out);
    std::printf("Added the host key of \"%s\" (%s) to %s.\n", terminalSafe(computer->Name).c_str(), key->fingerprint.c_str(),
                out.c_str());
    return kOK;
}

}  // namespace
}  // namespace fenn::phone

namespace fenn::phone {
namespace {

// True when --help or -h stands where an option could, so that a value
// such as a name given with --name is never taken for it.
bool asksForHelp(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return true;
        if (args[i] == "--name" || args[i] == "--host" || args[i] == "--out" || args[i] == "--user" ||
            args[i] == "--identity" || args[i] == "--follow" || args[i] == "--retry" || args[i] == "--cancel" ||
            args[i] == "--failed" || args[i] == "--job-items" || args[i] == "--job-bytes")
            ++i;
    }
    return false;
}

}  // namespace
}  // namespace fenn::phone

int main(int argc, char** argv) {
    using namespace fenn::phone;
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string profileDir = defaultProfileDirectory();
    if (args.size() >= 2 && args[0] == "--profile") {
        profileDir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage("no command given");
    if (args[0] == "--version") {
        std::printf("fenn-phone %s\n", FENN_VERSION);
        return kOK;
    }
    // Help needs no profile, and asking a command for help never runs it.
    if (args[0] == "help" || asksForHelp(args)) {
        std::fputs(kUsageText, stdout);
        return kOK;
    }
    if (profileDir.empty()) return usage("give --profile DIR (no home directory to default to)");
    const std::string command = args[0];
    args.erase(args.begin());
    try {
        Runtime rt;
        if (command == "pair") return pair(rt, profileDir, args);
        if (command == "computers") return computers(rt, profileDir, args);
        if (command == "ssh-proxy") return sshProxy(rt, profileDir, args);
        if (command == "known-hosts") return knownHosts(rt, profileDir, args);
        if (command == "copy") return copy(profileDir, args);
        if (command == "copies") return copies(profileDir, args);
        if (command == "ls") return ls(profileDir, args);
        if (command == "get") return get(profileDir, args);
    } catch (const std::exception& e) {
        return report(e.what());
    }
    return usage("unknown command \"" + command + "\"");
}
