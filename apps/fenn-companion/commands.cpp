/*
 * Runs the command line's subcommands, each taking its arguments as strings and returning an exit
 * status. A command first checks its arguments with parse(), then gets the saved registration and
 * a service client from registered() where it needs them. The service calls are coroutines:
 * runSync() starts them on the shared context from io() and blocks the command's own thread until
 * they end. Results go to standard output through say(), errors and hints to standard error
 * through report(). The long-running commands, run and worker, also hold a StopOnSignal, which
 * turns a signal into cancellation of the Context their coroutines were given.
 */
#include "commands.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "app/event_log.hpp"
#include "app/pairing.hpp"
#include "app/phones.hpp"
#include "core/encoding.hpp"
#include "core/tasks.hpp"
#include "core/clock.hpp"
#include "console.hpp"
#include "host/identity.hpp"
#include "host/registration.hpp"
#include "host/ssh_probe.hpp"
#include "host/startup.hpp"
#include "remote/client.hpp"
#include "remote/hints.hpp"
#include "transfers/worker.hpp"

namespace asio = boost::asio;

namespace fenn::cli {
namespace {

// Shown by checkSsh and setup when readPort refuses a value. They report it as a failure and not
// as bad usage, so main does not print the usage text after it.
constexpr std::string_view kPortText = "Enter an SSH port between 1 and 65535";
constexpr std::string_view kCouldNotSave = "Could not securely save this connection";
constexpr std::string_view kCouldNotUnlock = "Could not unlock the saved connection for this Windows account";
constexpr std::string_view kNotConnected = "This PC is not connected yet. Run \"fenn-companion setup\" first.";
constexpr std::string_view kAlreadyConnected =
    "This PC is already connected. Run \"fenn-companion remove\" before connecting it again.";
// Bounds the setup key as well as the token file of the worker command, in bytes.
constexpr size_t kMaxKeyBytes = 4096;

// Written by length, since a string_view need not end in a null byte. The flush makes each line
// reach a pipe at once, which matters to a reader that follows a command still running.
void say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns kFailed so that a command can print the error and leave in one statement. Standard
// output stays free for the command's results.
int report(const Error& err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return kFailed;
}

// The error as the window would show it, then the next step to take, on a
// line of its own.
int report(const Error& err, const std::optional<std::string>& hint) {
    report(err);
    if (hint) std::fprintf(stderr, "%s\n", hint->c_str());
    return kFailed;
}

// A failed call to the service at `service`.
int reportService(const Error& err, std::string_view service) {
    // The service address goes along so that the hint can name it; without a hint only the error
    // is printed.
    return report(err, remote::unresolvedNameHint(err, service));
}

// The kUsage status makes main print the whole usage text below this message. The precision
// argument of %.*s must be an int, hence the cast.
int usage(std::string_view text) {
    std::fprintf(stderr, "fenn-companion: %.*s\n", static_cast<int>(text.size()), text.data());
    return kUsage;
}

// Options of the form "--name value" or "--name=value", and flags.
struct Parsed {
    // Keys keep their leading dashes, as in "--port", and get() and has() must be asked with them.
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    bool has(const std::string& flag) const {
        for (const auto& f : flags) {
            if (f == flag) return true;
        }
        return false;
    }
    std::optional<std::string> get(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// Sorts the arguments into options with a value, flags and positionals. Names in `valued` and
// `flags` include their dashes. On failure it returns nothing and puts the reason in `error`; on
// success `error` is left untouched. Only a leading "--" marks an option, so "-h" or "-" counts as
// positional. A repeated option keeps its last value.
std::optional<Parsed> parse(const std::vector<std::string>& args, std::initializer_list<std::string_view> valued,
                            std::initializer_list<std::string_view> flags, size_t maxPositional, std::string& error) {
    Parsed out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) {
            out.positional.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool inlineValue = false;
        // Split at the first equals sign, so the value may contain more of them: "--name=a=b"
        // gives the name "--name" and the value "a=b".
        if (auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    error = name + " needs a value";
                    return std::nullopt;
                }
                // The next argument is taken whatever it looks like, and the index moves past it
                // so that it is not parsed again: "--name --yes" sets the name to "--yes".
                value = args[++i];
            }
            out.values[name] = value;
        } else if (!inlineValue && std::find(flags.begin(), flags.end(), name) != flags.end()) {
            // Reached only without an inline value; "--yes=1" falls through to the unknown option
            // error.
            out.flags.push_back(name);
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
    }
    // Checked after the loop, so a bad option is reported ahead of a surplus argument. The index
    // is valid because there are more than maxPositional entries, and it names the first one too
    // many.
    if (out.positional.size() > maxPositional) {
        error = "unexpected argument \"" + out.positional[maxPositional] + "\"";
        return std::nullopt;
    }
    return out;
}

// The window's rule for the port field: blanks around it are fine, then
// only digits, 1 to 65535.
std::optional<uint16_t> readPort(std::string_view text) {
    const std::string t = remote::trimSpace(text);
    // Five characters at most keep the sum below 100000, so the 32-bit value cannot overflow.
    // Leading zeros within that length pass: "00022" is 22, while "000022" is refused.
    if (t.empty() || t.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    // Five digits can still be out of range, as 70000 is; the check has to come before the
    // narrowing to 16 bits, which would turn 70000 into 4464.
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// One io_context for the whole process, run by two threads and never
// idle-stopped: pooled connections belong to the context they were opened
// on. Never destroyed, like the relay's own: a session's last steps on the
// relay thread hand back to this context and may still be doing so while
// the process exits.
asio::io_context& io() {
    struct Runner {
        asio::io_context io{2};
        // Keeps run() from returning while no work is queued, as between two runSync() calls.
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        Runner() {
            // Detached, since nothing ever joins them; they use `this`, which stays valid because
            // the Runner is never deleted.
            for (int i = 0; i < 2; ++i) std::thread([this] { runCatching(io, "fenn-companion"); }).detach();
        }
    };
    // Initialised once even when several threads make the first call, so there is a single Runner
    // and a single pair of threads.
    static Runner* const runner = new Runner;
    return runner->io;
}

// Runs one coroutine to its end and hands back its result.
template <class T>
T runSync(asio::awaitable<T> work) {
    auto result = asio::co_spawn(io(), std::move(work), asio::use_future);
    return result.get();
}

// The setup key from --key, --key-file or standard input; a terminal
// prompt does not echo it.
Result<std::string> readKey(const Parsed& p) {
    // Used both as the error the readers return and as the text to recognise it by afterwards.
    const Error tooLong("Invalid setup or connection key");
    if (auto key = p.get("--key")) return *key;
    if (auto path = p.get("--key-file"); path && *path != "-") {
        auto key = readSmallFile(*path, kMaxKeyBytes, tooLong);
        // An oversized file keeps its own message; other failures, such as a missing file, are
        // wrapped to say which step went wrong. The comparison is by text.
        if (!key && key.error().text() != tooLong.text())
            return fail(Error::wrap("Could not read the setup key file", std::move(key.error())));
        return key;
    }
    if (inputIsTerminal()) {
        // The prompt goes to standard error so that redirected output does not contain it.
        std::fputs("Setup key: ", stderr);
        std::fflush(stderr);
        std::string line = readInputLine(kMaxKeyBytes, true);
        // The newline typed after the key is not echoed either, so the line is ended here.
        std::fputc('\n', stderr);
        return line;
    }
    return readStandardInput(kMaxKeyBytes, tooLong);
}

// The saved registration and a client for its service.
struct Registered {
    remote::Settings settings;
    std::shared_ptr<remote::Client> client;
};

// Tells three outcomes of the load apart: it failed, it worked but nothing is saved, or there is a
// registration. The second is an empty optional inside a successful result, which is why both
// levels are tested.
Result<Registered> registered() {
    auto loaded = host::load();
    if (!loaded) return fail(Error::wrap(std::string(kCouldNotUnlock), std::move(loaded.error())));
    if (!*loaded) return fail(Error(std::string(kNotConnected)));
    // Made while the settings are still in `loaded`; the return below moves them out.
    auto client = remote::Client::New((*loaded)->Service);
    if (!client) return fail(std::move(client.error()));
    return Registered{std::move(**loaded), std::move(*client)};
}

// Anything but "y", "Y" or "yes" means no, including "YES", an empty line and the end of input.
// Blanks around the answer are ignored.
bool confirm(std::string_view question) {
    std::fprintf(stderr, "%.*s [y/N] ", static_cast<int>(question.size()), question.data());
    std::fflush(stderr);
    std::string line = remote::trimSpace(readInputLine(16, false));
    return line == "y" || line == "Y" || line == "yes";
}

}  // namespace

int checkSsh(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {"--port"}, {}, 0, err);
    if (!p) return usage(err);
    // Without --port the text "22" goes through the same check as a given one.
    const auto port = readPort(p->get("--port").value_or("22"));
    if (!port) return report(Error(std::string(kPortText)));
    say("Checking SSH on this PC\u2026");
    // Getting the host key fingerprint is itself the test that SSH answers; the value is not used
    // here.
    if (auto fp = host::fingerprint(*port); !fp) {
        say("SSH unavailable \u2014 open Setup help, then check again.");
        return report(fp.error());
    }
    say("SSH is available. Connect this PC, then scan the QR code.");
    return kOK;
}

// Registers this PC in an order that matters: arguments, existing registration, key, SSH,
// enrolment, saving. Each step can end the command, so the key is not asked for on a PC already
// connected, and the service gets no registration for a PC whose SSH did not answer.
int setup(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {"--service", "--key", "--key-file", "--name", "--user", "--port"}, {}, 0, err);
    if (!p) return usage(err);
    if (!p->get("--service")) return usage("setup needs --service URL");
    // readKey would silently prefer --key, so the pair is refused here.
    if (p->get("--key") && p->get("--key-file")) return usage("give --key or --key-file, not both");
    const auto port = readPort(p->get("--port").value_or("22"));
    if (!port) return report(Error(std::string(kPortText)));

    if (auto existing = host::load(); existing && *existing) return report(Error(std::string(kAlreadyConnected)));
    auto key = readKey(*p);
    if (!key) return report(key.error());

    remote::Settings record;
    // The defaults are this PC's own host and account names; an option given with an empty value
    // still replaces them, because value_or looks only at presence.
    record.Name = p->get("--name").value_or(host::hostName());
    record.Username = p->get("--user").value_or(host::accountName());
    record.Port = *port;
    say("Checking SSH\u2026");

    auto client = remote::Client::New(*p->get("--service"));
    if (!client) return report(client.error());
    auto fp = host::fingerprint(record.Port);
    if (!fp) {
        (*client)->Close();
        return report(fp.error());
    }
    // Must be set before Enroll, which sends the record to the service.
    record.Fingerprint = *fp;
    Context ctx;
    auto enrolled = runSync((*client)->Enroll(ctx, *key, record));
    // The key's characters are overwritten whether or not enrolment worked. This has to wait for
    // runSync to return, as the coroutine is given this very string.
    std::fill(key->begin(), key->end(), '\0');
    if (!enrolled) {
        (*client)->Close();
        // At most one hint is shown: the one about the setup key wins, and the one about an
        // unresolved service name is tried only when there is none.
        auto hint = remote::setupKeyHint(enrolled.error());
        if (!hint) hint = remote::unresolvedNameHint(enrolled.error(), (*client)->service());
        return report(enrolled.error(), hint);
    }
    // What is saved is the record Enroll returned, not the one built above. If saving fails, the
    // result of undoing the enrolment is ignored, because the command reports the failed save
    // either way.
    if (auto saved = host::save(*enrolled); !saved) {
        // Never leave a registration behind that this PC cannot use.
        (void)runSync((*client)->Remove(ctx, *enrolled));
        (*client)->Close();
        return report(Error(std::string(kCouldNotSave)));
    }
    say("Connected. This PC is registered as \"" + enrolled->Name + "\" with " + enrolled->Service + ".");
    return kOK;
}

// Prints the code as a picture and as text, then stays until it expires unless --no-wait is given.
// Expiry is a normal end with status 0; the command does not notice whether a phone has used the
// code.
int pair(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {}, {"--no-wait"}, 0, err);
    if (!p) return usage(err);
    auto reg = registered();
    if (!reg) return report(reg.error());
    Context ctx;
    auto inv = runSync(reg->client->Invite(ctx, reg->settings));
    if (!inv) return reportService(inv.error(), reg->settings.Service);
    auto code = remote::Code(*inv);
    if (!code) return report(code.error());
    // Colours and escape codes only for a terminal; the width of one that
    // does not say, or of a pipe, is taken from COLUMNS, else 80.
    const bool tty = outputIsTerminal();
    int columns = terminalColumns();
    if (columns <= 0) {
        const char* env = std::getenv("COLUMNS");
        const long value = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
        // COLUMNS is used only from 1 to 10000: "120" gives 120, while "abc" reads as 0 and
        // "20000" is too large, so both give 80.
        columns = value > 0 && value <= 10000 ? static_cast<int>(value) : 80;
    }
    auto qr = app::terminalCode(*code, columns, tty);
    if (qr && !qr->picture.empty()) std::fputs(qr->picture.c_str(), stdout);
    if (qr && !qr->note.empty()) say(qr->note);
    say(*code);
    // A failed picture does not end the command, since the text of the code is already out and is
    // enough for pairing.
    if (!qr) report(qr.error());

    const std::string line = app::expiryLine(inv->ExpiresAt - nowMillis());
    // The text is a fixed line, then a countdown line; the fixed one is printed once here and the
    // loop repeats only the second. Without a newline, split is npos: substr(0, npos) is the whole
    // text, and npos + 1 wraps to 0, which gives the whole text again.
    const auto split = line.find('\n');
    say(line.substr(0, split));
    if (p->has("--no-wait")) {
        say(line.substr(split + 1));
        return kOK;
    }
    // Count down until the code expires; a terminal line is rewritten in
    // place, anything else gets one line a minute.
    int64_t lastMinute = -1;
    for (;;) {
        // Worked out anew from the clock on each pass, so that late wake-ups do not add up.
        const int64_t left = inv->ExpiresAt - nowMillis();
        const std::string now = app::expiryLine(left);
        if (left <= 0) {
            // Return to the start of the line and erase it, so that the expiry text replaces the
            // last countdown.
            if (tty) std::fputs("\r\x1b[K", stdout);
            say(now);
            return kOK;
        }
        const std::string countdown = now.substr(now.find('\n') + 1);
        if (tty) {
            std::fputs(("\r\x1b[K" + countdown).c_str(), stdout);
            std::fflush(stdout);
        } else if (left / 60000 != lastMinute) {
            // With 150000 ms left the minute is 2 and a line is printed; the next follows once
            // less than 120000 ms remain and the minute becomes 1.
            lastMinute = left / 60000;
            say(countdown);
        }
        // Sleeps until just past the next whole second: with 61250 ms left it waits 251 ms and
        // wakes at about 60999. The added 1 also keeps the wait from being zero on an exact
        // second.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(1000, left % 1000 + 1)));
    }
}

int phones(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {}, {}, 0, err);
    if (!p) return usage(err);
    auto reg = registered();
    if (!reg) return report(reg.error());
    Context ctx;
    auto peers = runSync(reg->client->Peers(ctx, reg->settings));
    if (!peers) return reportService(peers.error(), reg->settings.Service);
    if (peers->empty()) say("No paired phones.");
    for (size_t i = 0; i < peers->size(); ++i) {
        if (i) say("");
        // What the phone told the service reaches the terminal escaped: a
        // name must not be able to erase or forge the lines around it.
        remote::Peer peer = (*peers)[i];
        // Works on the copy, so the list itself keeps the raw text.
        for (std::string* text : {&peer.ID, &peer.Name, &peer.Platform, &peer.AppVersion}) *text = terminalSafe(*text);
        say(app::phoneDetails(peer, true));
    }
    return kOK;
}

int revoke(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {}, {}, 1, err);
    if (!p) return usage(err);
    // parse() has already refused a second argument; this catches a missing one.
    if (p->positional.size() != 1) return usage("revoke needs the phone's pairing ID (see \"phones\")");
    auto reg = registered();
    if (!reg) return report(reg.error());
    Context ctx;
    if (auto st = runSync(reg->client->Revoke(ctx, p->positional[0], reg->settings)); !st)
        return reportService(st.error(), reg->settings.Service);
    say("Phone removed.");
    return kOK;
}

// The service is told first. If that fails, the command returns with the local registration still
// in place, so it can be run again.
int remove(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {}, {"--yes"}, 0, err);
    if (!p) return usage(err);
    auto reg = registered();
    if (!reg) return report(reg.error());
    if (!p->has("--yes")) {
        // A script has nobody to answer the question, so it must pass --yes; otherwise the prompt
        // would consume its input.
        if (!inputIsTerminal()) return usage("remove asks for confirmation; give --yes to skip it");
        // Declining is a choice, not a failure, hence status 0.
        if (!confirm("Remove this computer and revoke every paired phone?")) return kOK;
    }
    Context ctx;
    if (auto st = runSync(reg->client->Remove(ctx, reg->settings)); !st)
        return reportService(st.error(), reg->settings.Service);
    reg->client->Close();
    // Its result is kept for later so that the sign-in entry is switched off even when the local
    // data could not be removed. Both failures are printed, and either one makes the status
    // kFailed.
    const Status local = host::removeLocal();
    say("Computer removed");
    int rc = kOK;
    if (auto st = host::setStartup(false); !st) rc = report(st.error());
    if (!local) rc = report(local.error());
    return rc;
}

// Cancels `ctx` on SIGINT or SIGTERM, while it lives.
class StopOnSignal {
public:
    explicit StopOnSignal(const Context& ctx) : signals_(io(), SIGINT, SIGTERM) {
        // The handler holds its own copy of the context and runs on an io() thread, as the
        // command's thread is blocked in runSync(). There is one wait, so only the first signal
        // cancels.
        signals_.async_wait([ctx](boost::system::error_code ec, int) {
            if (!ec) ctx.cancel();
        });
    }
    ~StopOnSignal() {
        boost::system::error_code ignored;
        // Ends the pending wait with an error code, which the handler takes as a reason not to
        // cancel the context.
        signals_.cancel(ignored);
    }

private:
    asio::signal_set signals_;
};

transfers::Config workerConfig(const remote::Settings& settings, std::string home) {
    return transfers::Config{settings.Service, settings.DeviceID, settings.HostToken, std::move(home)};
}

// The phone list of a run, fetched when the channel says it may have
// changed. One fetch at a time: a change told during a fetch fetches again
// after it, so that the list last told is never older than the last change.
class PhoneList : public std::enable_shared_from_this<PhoneList> {
public:
    PhoneList(Context ctx, std::shared_ptr<remote::Client> client, remote::Settings settings,
              std::shared_ptr<app::EventLog> log)
        : ctx_(std::move(ctx)), client_(std::move(client)), settings_(std::move(settings)), log_(std::move(log)) {}

    // May be called from several threads. Say a change starts a fetch and two more arrive while it
    // runs: both only set again_, and one further fetch covers them. The object must be owned by a
    // shared_ptr, since shared_from_this() needs one.
    void changed() {
        {
            std::lock_guard lock(mutex_);
            if (fetching_) {
                again_ = true;
                return;
            }
            fetching_ = true;
        }
        asio::co_spawn(io(), fetch(shared_from_this()), asio::detached);
    }

private:
    // Static with `self` by value, so that the coroutine's frame keeps the object alive although
    // nobody waits for the detached fetch.
    static asio::awaitable<void> fetch(std::shared_ptr<PhoneList> self) {
        for (;;) {
            auto list = co_await self->client_->Peers(self->ctx_, self->settings_);
            // A failure after cancellation is just the run ending and is not logged.
            if (list)
                self->log_->phones(*list);
            else if (!self->ctx_.cancelled())
                self->log_->phonesUnavailable(list.error());
            // Taken only after the co_await, so the mutex is never held across a suspension.
            // Testing again_ and clearing fetching_ under one lock leaves no gap in which a change
            // could be noted but not fetched.
            std::lock_guard lock(self->mutex_);
            if (!self->again_ || self->ctx_.cancelled()) {
                self->fetching_ = false;
                co_return;
            }
            self->again_ = false;
        }
    }

    Context ctx_;
    std::shared_ptr<remote::Client> client_;
    remote::Settings settings_;
    std::shared_ptr<app::EventLog> log_;
    std::mutex mutex_;
    // Both flags are guarded by mutex_; again_ is set only while fetching_ is true.
    bool fetching_ = false;
    bool again_ = false;
};

// Runs the control channel and the transfer worker together until both have ended. A worker that
// fails early does not stop the channel, but the command then ends with kFailed.
int run(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {}, {"--quiet"}, 0, err);
    if (!p) return usage(err);
    auto reg = registered();
    if (!reg) return report(reg.error());

    app::EventLog::Options logOptions;
    logOptions.quiet = p->has("--quiet");
    logOptions.sshPort = reg->settings.Port;
    logOptions.service = reg->settings.Service;
    auto log = std::make_shared<app::EventLog>(std::move(logOptions));

    Context ctx;
    // SIGINT and SIGTERM end the run cleanly: cancelling closes every
    // session, the control connection and the worker's jobs before both
    // return.
    const StopOnSignal stop(ctx);
    // The worker runs beside the control channel on the same context; its
    // failure is told at once, and the computer stays reachable.
    auto runWorker = [](Context ctx, transfers::Config config, std::shared_ptr<app::EventLog> log) -> asio::awaitable<bool> {
        transfers::WorkerOptions options;
        options.events = log.get();
        const Status worked = co_await transfers::Run(ctx, std::move(config), std::move(options));
        if (worked) co_return true;
        log->workerStopped(worked.error());
        co_return false;
    };
    auto worker = asio::co_spawn(io(), runWorker(ctx, workerConfig(reg->settings, ""), log), asio::use_future);
    auto phones = std::make_shared<PhoneList>(ctx, reg->client, reg->settings, log);
    auto status = [log](std::string_view text) { log->status(text); };
    // Holds the PhoneList by shared_ptr, so it stays valid for as long as the client keeps the
    // callback.
    auto peers = [phones] { phones->changed(); };
    runSync(reg->client->Run(ctx, status, peers, reg->settings, log.get()));
    // Waits for the worker to finish as well, before the client is closed.
    const bool worked = worker.get();
    reg->client->Close();
    return worked ? kOK : kFailed;
}

// Takes its connection either from the three options together or from the saved registration. With
// the options given, nothing saved is loaded, so it also works on a PC that is not registered.
int worker(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {"--home", "--service", "--device", "--token-file"}, {}, 0, err);
    if (!p) return usage(err);
    const auto home = p->get("--home");
    if (!home || home->empty()) return usage("worker needs --home DIR");
    const bool explicitly = p->get("--service") || p->get("--device") || p->get("--token-file");
    transfers::Config config;
    if (explicitly) {
        if (!p->get("--service") || !p->get("--device") || !p->get("--token-file"))
            return usage("give --service, --device and --token-file together");
        auto token = readSmallFile(*p->get("--token-file"), kMaxKeyBytes, Error("Invalid setup or connection key"));
        if (!token) return report(token.error());
        // Trimmed because a token file commonly ends in a newline, which is not part of the token.
        config = transfers::Config{*p->get("--service"), *p->get("--device"), remote::trimSpace(*token), *home};
    } else {
        auto reg = registered();
        if (!reg) return report(reg.error());
        config = workerConfig(reg->settings, *home);
    }
    Context ctx;
    const StopOnSignal stop(ctx);
    const Status worked = runSync(transfers::Run(ctx, config, {}));
    if (!worked) return report(worked.error());
    return kOK;
}

int startup(const std::vector<std::string>& args) {
    std::string err;
    auto p = parse(args, {}, {}, 1, err);
    if (!p) return usage(err);
    const std::string what = p->positional.empty() ? "" : p->positional[0];
    if (what == "status") {
        say(host::startupEnabled() ? "on" : "off");
        return kOK;
    }
    if (what != "on" && what != "off") return usage("startup takes on, off or status");
    // Looked up only for "on". A program name is therefore never empty by accident for "off": the
    // second branch below, which always enables, can be reached only when switching on.
    const std::string program = what == "on" ? signInProgram() : std::string();
    if (auto st = program.empty() ? host::setStartup(what == "on") : host::setStartup(true, program); !st)
        return report(st.error());
    say(what == "on" ? "Fenn opens at sign-in." : "Fenn no longer opens at sign-in.");
    return kOK;
}

}  // namespace fenn::cli
