// Resident memory of fenn-service holding idle phone sessions after each
// has relayed a burst of full-size messages both ways. The service runs as
// its own process on loopback; this program plays the computer (control
// and attach sockets) and the phones, and reads the service's VmRSS from
// /proc before the sessions, once they are open, right after the bursts
// and after they have been idle a few seconds.
//
//   relay_memory_bench [SESSIONS] [MESSAGES-PER-DIRECTION] [SERVICE-BINARY]
//   (500, 8 and the fenn-service built beside it)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "remote/client.hpp"

// Starts the service as a child process with its standard output on a pipe, and takes the address
// to dial from the first line printed there. It then enrols a computer, pairs a phone and opens
// the sessions one by one, each as a phone socket and an attach socket joined by an ID that
// arrives on the control socket. All network work runs as coroutines on one io thread while the
// main thread waits for each result, so the steps happen strictly in order. Memory is read between
// those steps, and the differences are printed before everything is shut down.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace fenn;
using namespace std::chrono_literals;

struct Paired {
    std::string PairingID;
    std::string PhoneToken;
    static constexpr auto jsonFields() {
        return std::tuple{json::field<&Paired::PairingID>("pairingID"), json::field<&Paired::PhoneToken>("phoneToken")};
    }
};

struct SessionAsk {
    std::string SessionID;
    static constexpr auto jsonFields() { return std::tuple{json::field<&SessionAsk::SessionID>("sessionID")}; }
};

// Skips the six characters of "VmRSS:" and lets strtol pass the blanks and stop at the unit, so
// "VmRSS:  5120 kB" gives 5120. Returns -1 when the process is gone or has no such line.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// std::exit does not unwind main, so the joinable runner thread is not destroyed on the way out;
// destroying it would call std::terminate.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "relay_memory_bench: %s\n", text.c_str());
    std::exit(1);
}

// Runs the command through the shell and keeps at most 511 characters of its first line, without
// the line ending. No output gives an empty string.
std::string firstLine(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) die("cannot run " + command);
    char line[512] = {};
    if (std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    ::pclose(p);
    std::string out(line);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 500;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::string binary = argc > 3 ? argv[3] : FENN_SERVICE_PATH;
    // Each session holds two sockets in this process, 1,000 at the default 500, besides the
    // control socket. Resource limits pass to child processes, so this comes before the service is
    // spawned.
    net::raiseDescriptorLimit();

    char dirTemplate[] = "/tmp/fenn-relay-memory-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    const std::string key = firstLine(binary + " setup-key --data " + dir + "/data");

    int out[2];
    if (::pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string data = dir + "/data";
    std::vector<std::string> args = {binary, "serve", "--data", data, "--listen", "127.0.0.1:0"};
    std::vector<char*> argvService;
    // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argvService.push_back(a.data());
    argvService.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argvService.data(), environ) != 0) die("cannot start " + binary);
    ::close(out[1]);
    FILE* serviceOut = ::fdopen(out[0], "r");
    char line[512] = {};
    // The parent has closed its own write end by now, so a service that exits without printing
    // gives end of file here instead of blocking this read.
    if (std::fgets(line, sizeof line, serviceOut) == nullptr) die("the service printed nothing");
    std::string url(line);
    // The service was told to listen on port 0, so the port it really got is known only from this
    // line. Text before the address is cut off, because the WebSocket address is derived from a
    // url that starts with the scheme.
    url = url.substr(url.find("http://"));
    while (!url.empty() && (url.back() == '\n')) url.pop_back();

    asio::io_context io{1};
    // Keeps io.run() from returning whenever no coroutine is pending between two calls of on.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    // Runs one coroutine on the io thread and blocks the caller until it has a result. It must not
    // be called from the io thread, which would then wait for itself.
    auto on = [&io]<class T>(asio::awaitable<T> task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

    remote::ClientOptions clientOptions;
    clientOptions.http.proxy = std::nullopt;
    auto client = remote::Client::New(url, clientOptions);
    if (!client) die(client.error().text());
    remote::Settings computer;
    computer.Name = "Bench";
    computer.Username = "user";
    computer.Port = 22;
    computer.Fingerprint = "SHA256:" + std::string(43, 'A');
    auto enrolled = on((*client)->Enroll(Context(), key, computer));
    if (!enrolled) die(enrolled.error().text());
    computer = *enrolled;
    auto invitation = on((*client)->Invite(Context(), computer));
    if (!invitation) die(invitation.error().text());
    net::HttpClientOptions httpOptions;
    httpOptions.proxy = std::nullopt;
    net::HttpClient http(httpOptions);
    net::HttpRequest pairing{"POST", url + "/v1/pairings", {{"Authorization", "Bearer " + invitation->Invitation}},
                             "{\"deviceID\":\"" + computer.DeviceID + "\",\"name\":\"Phone\",\"platform\":\"bench\"}"};
    auto paired = on(http.exchange(Context(), pairing, 1 << 16));
    Paired phone;
    if (!paired || paired->status != 200 || !json::decode(paired->body, phone)) die("pairing failed");

    const std::string ws = "ws" + url.substr(4);
    net::WebSocketOptions wsOptions;
    wsOptions.proxy = std::nullopt;
    auto control = on(net::WebSocket::dial(Context(), ws + "/v1/control/" + computer.DeviceID,
                                           {{"Authorization", "Bearer " + computer.HostToken}}, wsOptions));
    if (!control) die(control.error().text());
    // Session requests arrive on this socket, so it has to be ready before the first phone dials.
    auto ready = on((*control)->readMessage(Context()));
    if (!ready || ready->payload != "ready") die("no ready on the control socket");

    // Taken after enrolment, pairing and the control socket, so their cost is not counted against
    // the sessions.
    const long baseline = residentKiB(pid);
    std::vector<std::unique_ptr<net::WebSocket>> phones, attaches;
    // One session is completed before the next begins, so the next control message can be matched
    // to the phone that has just dialled.
    for (int i = 0; i < sessions; ++i) {
        auto p = on(net::WebSocket::dial(Context(), ws + "/v1/phone/sessions/" + computer.DeviceID,
                                         {{"Authorization", "Bearer " + phone.PhoneToken}}, wsOptions));
        if (!p) die(p.error().text());
        auto ask = on((*control)->readMessage(Context()));
        SessionAsk session;
        if (!ask || !json::decode(ask->payload, session)) die("no session request");
        auto a = on(net::WebSocket::dial(Context(), ws + "/v1/attach/" + computer.DeviceID + "/" + session.SessionID,
                                         {{"Authorization", "Bearer " + computer.HostToken}}, wsOptions));
        if (!a) die(a.error().text());
        auto r = on((*p)->readMessage(Context()));
        if (!r || r->payload != "ready") die("no ready on a session");
        phones.push_back(std::move(*p));
        attaches.push_back(std::move(*a));
    }
    const long opened = residentKiB(pid);

    const std::string big(net::kMaxMessageBytes, 'x');
    // All views point at the one string, so the burst costs this process no copies here, and big
    // must outlive the writes.
    const std::vector<std::string_view> burst(static_cast<size_t>(messages), big);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
        for (auto [from, to] : {std::pair{phones[i].get(), attaches[i].get()}, std::pair{attaches[i].get(), phones[i].get()}}) {
            // The whole burst is written before the other end reads its first message, so unread
            // data has to wait in socket buffers or in the service.
            if (!on(from->write(Context(), true, std::span<const std::string_view>(burst)))) die("a write failed");
            for (int m = 0; m < messages; ++m) {
                auto got = on(to->readMessage(Context()));
                if (!got || got->payload.size() != big.size()) die("a relayed message went wrong");
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long afterBursts = residentKiB(pid);
    std::this_thread::sleep_for(3s);
    const long idle = residentKiB(pid);

    // Counts both directions: the defaults give 2 x 500 x 8 = 8,000 messages. This figure uses
    // units of 1,000,000 bytes, while the memory figures divide KiB by 1,024.
    const double relayedMB = 2.0 * sessions * messages * static_cast<double>(big.size()) / 1e6;
    std::printf("sessions %d, %d messages of %zu bytes each way per session (%.0f MB relayed in %.2f s)\n", sessions,
                messages, big.size(), relayedMB, seconds);
    std::printf("service resident memory: baseline %.1f MB, sessions open %.1f MB, after bursts %.1f MB, idle 3 s %.1f MB\n",
                baseline / 1024.0, opened / 1024.0, afterBursts / 1024.0, idle / 1024.0);
    std::printf("idle sessions above the baseline: %.1f MB (%.1f KiB per session)\n", (idle - baseline) / 1024.0,
                static_cast<double>(idle - baseline) / sessions);

    for (auto& s : phones) s->closeAbruptly();
    for (auto& s : attaches) s->closeAbruptly();
    (*control)->closeAbruptly();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(serviceOut);
    // The sockets are destroyed while their io_context still exists. stop() then makes run()
    // return even if work is left, and the thread must be joined before its destructor runs.
    work.reset();
    phones.clear();
    attaches.clear();
    control->reset();
    io.stop();
    runner.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
