// fenn-service: the connection service, for tests, demos and self-hosting.
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "core/tasks.hpp"
#include "nodes.hpp"
#include "service.hpp"

namespace {

// Exit statuses. 0 also covers help and version output, 1 is work that was tried and did not
// succeed, and 2 is a command line that was not accepted.
constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Goes to stdout when help is asked for and to stderr below an error, in both cases without
// anything added, so the text has to bring its own final newline.
constexpr const char* kUsageText =
    "usage:\n"
    "  fenn-service [serve] [--data DIR | --store URL] [--listen ADDRESS:PORT]\n"
    "                       [--cert FILE --key FILE] [--relay-allowance BYTES]\n"
    "                       [--job-wait SECONDS] [--node NAME] [--faults]\n"
    "      run the service on a loopback address (default 127.0.0.1:8080; port 0 picks a\n"
    "      free one). --relay-allowance limits what each computer may relay through\n"
    "      copy jobs per month; --job-wait is how long one side of a copy job waits for\n"
    "      the other (default 60); --node names this node among those sharing one store\n"
    "      (default: the host name and a random suffix); --faults enables the\n"
    "      fault-injection endpoints for tests.\n"
    "  fenn-service setup-key [--data DIR | --store URL]\n"
    "      print a new setup key, with which computers register\n"
    "  fenn-service --help | --version\n"
    "The data directory defaults to $XDG_DATA_HOME/fenn-service (~/.local/share/fenn-service).\n"
    "--store postgresql://[USER@]HOST[:PORT]/DATABASE keeps the data in PostgreSQL instead,\n"
    "where several nodes can share it (a password belongs in PGPASSFILE, not the URL).\n";

// Returns the exit status, so that main can reject a command line with a single `return
// usage(...)`.
int usage(const std::string& text) {
    std::fprintf(stderr, "fenn-service: %s\n%s", text.c_str(), kUsageText);
    return kUsage;
}

// For errors the command line is not to blame for: the same prefix and stream as usage(), but
// without the usage text, which would bury the message.
int failed(const std::string& text) {
    std::fprintf(stderr, "fenn-service: %s\n", text.c_str());
    return kFailed;
}

// A variable counts only when it holds an absolute path, so an unset, empty or relative
// XDG_DATA_HOME falls through to HOME. With neither usable the result is empty, which main reports
// as a usage error unless --data or --store settles the matter.
std::string defaultDataDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/fenn-service";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/fenn-service";
    return "";
}

// Creates the directories above `path` that are missing (0700).
bool makeParents(const std::string& path) {
    // Each slash after the first character ends one directory to create: "/a/b/c" makes "/a" and
    // then "/a/b", but not "/a/b/c" itself. Starting at 1 skips the root slash, which would give
    // an empty name.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        // EEXIST is the usual answer for the upper directories, and those keep the mode they have.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Splits at the last colon, so that an IPv6 address keeps its own: "[::1]:8080" gives "::1" and
// 8080. Port 0 is accepted, an empty address is not. The address may already be overwritten when
// this returns false; the port is set only on success.
bool parseListen(const std::string& text, std::string& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5) return false;
    address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    // At most five digits get here, so the largest value is 99999: it fits easily, and the range
    // check after the loop can reject it.
    uint32_t value = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535 || address.empty()) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Reads plain decimal digits, without sign or unit. Eighteen digits stay below 10^18, which an
// int64_t holds, so the loop cannot overflow. `out` is untouched on failure and keeps its default.
// --job-wait uses this for seconds too.
bool parseBytes(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// The one list of options followed by a value. main checks against it before it reads `args[++i]`,
// and asksForHelp() skips values by it. A new option with a value must be added here, or main
// could read past the end of the arguments.
bool takesValue(const std::string& option) {
    return option == "--data" || option == "--store" || option == "--listen" || option == "--cert" || option == "--key" ||
           option == "--relay-allowance" || option == "--job-wait" || option == "--node";
}

// True when --help or -h stands where an option could: "setup-key --help"
// must not create a key, and a value such as a directory given with --data
// is never taken for it.
bool asksForHelp(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return true;
        // Steps over the value, so "--data --help" names a directory and does not ask for help.
        if (takesValue(args[i])) ++i;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--version") {
        std::printf("fenn-service %s\n", FENN_VERSION);
        return kOK;
    }
    std::string command = "serve";
    // Without a leading command word the service is run, so "fenn-service --faults" means "serve
    // --faults". Once the word is erased, args holds nothing but options and their values.
    if (!args.empty() && !args[0].starts_with("-")) {
        command = args[0];
        args.erase(args.begin());
    }
    // Comes before the command is checked, so help is printed even beside an unknown command, and
    // before anything is created on disk.
    if (command == "help" || asksForHelp(args)) {
        std::fputs(kUsageText, stdout);
        return kOK;
    }
    if (command != "serve" && command != "setup-key") return usage("unknown command \"" + command + "\"");

    fenn::service::ServiceOptions options;
    options.dataDirectory = defaultDataDirectory();
    std::string listen = "127.0.0.1:8080";
    // A repeated option overwrites the earlier one. Options tied to "serve" do not match under
    // setup-key and end in the last branch as unexpected arguments.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (takesValue(a) && i + 1 >= args.size()) return usage(a + " needs a value");
        if (a == "--data") {
            options.dataDirectory = args[++i];
        } else if (a == "--store") {
            options.store = args[++i];
            // An empty store means "use the data directory" further down, so an empty URL has to
            // be refused here, or it would silently select the other kind of storage.
            if (options.store.empty()) return usage("--store takes a postgresql:// URL");
        } else if (command == "serve" && a == "--listen") {
            listen = args[++i];
        } else if (command == "serve" && a == "--cert") {
            options.certFile = args[++i];
        } else if (command == "serve" && a == "--key") {
            options.keyFile = args[++i];
        } else if (command == "serve" && a == "--relay-allowance") {
            if (!parseBytes(args[++i], options.relayAllowance)) return usage("--relay-allowance takes a number of bytes");
        } else if (command == "serve" && a == "--job-wait") {
            int64_t seconds = 0;
            if (!parseBytes(args[++i], seconds) || seconds < 1 || seconds > 86400)
                return usage("--job-wait takes a number of seconds from 1 to 86400");
            options.jobPartnerWait = std::chrono::seconds(seconds);
        } else if (command == "serve" && a == "--node") {
            options.node = args[++i];
            if (!fenn::service::isNodeName(options.node))
                return usage("--node takes 1 to 63 lower-case letters, digits, '-', '_' or '.'");
        } else if (command == "serve" && a == "--faults") {
            options.faults = true;
        } else {
            return usage("unexpected argument \"" + a + "\"");
        }
    }
    if (!options.store.empty()) {
        // The data then lives in the database alone; a --data beside it
        // (as the packaged unit passes) is not used.
        options.dataDirectory.clear();
    } else {
        // Reached with an empty directory when no default was found, or when --data was given an
        // empty value.
        if (options.dataDirectory.empty()) return usage("give --data DIR (no home directory to default to)");
        if (!makeParents(options.dataDirectory))
            return failed("Could not create the data directory " + options.dataDirectory);
    }

    if (command == "setup-key") {
        try {
            // The key alone goes to stdout and errors go to stderr, so redirecting the output to a
            // file, as the start-up text suggests, captures just the key.
            auto key = fenn::service::createSetupKey(options.dataDirectory, options.store);
            if (!key) return failed(key.error().text());
            std::printf("%s\n", key->c_str());
            return kOK;
        } catch (const std::exception& e) {
            return failed(e.what());
        }
    }

    if (!parseListen(listen, options.address, options.port)) return usage("--listen takes ADDRESS:PORT");
    // The two differ in emptiness exactly when one was given without the other.
    if (options.certFile.empty() != options.keyFile.empty()) return usage("give both --cert and --key, or neither");

    // One thread: a relayed byte passes from one socket to another, and
    // with a second thread each pass could wake it, which on a small
    // machine costs the relay about twice the CPU. On one thread, one
    // strand for everything costs nothing and spares each relayed message
    // the hops from one socket's strand to the other's.
#if defined(__GLIBC__)
    // Relayed messages and receive buffers of 64 KiB and more get pages of
    // their own, so that what an idle socket gives back leaves the process
    // instead of staying, scattered, in the heap (which glibc's moving
    // threshold would otherwise grow to hold them).
    (void)mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    // The 1 tells Asio to expect a single thread running this context.
    boost::asio::io_context io{1};
    // Keeps the context from running out of work and returning while nothing is pending. The
    // signal handler lets go of it.
    auto work = boost::asio::make_work_guard(io);
    const boost::asio::any_io_executor strand = boost::asio::make_strand(io.get_executor());
    auto service = fenn::service::Service::start(strand, options);
    if (!service) return failed(service.error().text());
    // Asked of the running service and not built from `listen`, whose port may be 0.
    const std::string url = (*service)->url();
    std::printf("fenn-service listening on %s\n", url.c_str());
    // Never the store's URL: it can hold a password.
    const std::string where = options.store.empty() ? "--data " + options.dataDirectory : "--store URL";
    if (options.store.empty())
        std::printf("Data directory: %s\n", options.dataDirectory.c_str());
    else
        std::printf("Data: in PostgreSQL (--store)\n");
    std::printf("Node: %s\n", (*service)->node().c_str());
    if (options.faults) std::printf("Fault injection is enabled (/v1/admin/faults).\n");
    std::printf(
        "To register a computer, create a setup key:\n"
        "  fenn-service setup-key %s > setup-key.txt\n"
        "then register with it:\n"
        "  fenn-companion setup --service %s --key-file setup-key.txt\n",
        where.c_str(), url.c_str());
    // Into a pipe or file stdout is fully buffered, and these lines would otherwise stay in the
    // buffer while the service runs.
    std::fflush(stdout);

    // Asio delivers the signal as an ordinary handler on the context, so the handler may call
    // normal functions. It captures main's locals by reference, which works because they outlive
    // the run below.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        (*service)->stop();
        work.reset();
        // Ends the run even with operations still pending; releasing the work guard alone would
        // wait for them.
        io.stop();
    });
    fenn::runCatching(io, "fenn-service");
    // Lets go of the service while the context and strand it was started on still exist.
    service->reset();
    return kOK;
}
