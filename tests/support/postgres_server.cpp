/*
 * Runs a private PostgreSQL server for tests and talks to it as a client. start() finds the
 * installed programs, runs initdb in a temporary directory, writes the configuration and has
 * launch() spawn postgres and wait until it answers. shared() keeps one such server for the
 * process, and createDatabase() hands out new databases on it, so tests share the server but not
 * their data. SQL goes through execute(), on a new connection per call. Under root the server runs
 * as the postgres account, which must own the directory before initdb starts. The destructor stops
 * the server, then removes its directory.
 */
#include "support/postgres_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace fenn::test {

namespace {

namespace fs = std::filesystem;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// initdb makes the data directory, postgres serves it and dump() needs pg_dump; an installation
// with only the client programs is passed over.
bool hasServer(const std::string& bin) {
    return !bin.empty() && executable(bin + "/initdb") && executable(bin + "/postgres") && executable(bin + "/pg_dump");
}

std::string findBinDirectory() {
    if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r"); p != nullptr) {
        char line[4096];
        std::string out;
        if (std::fgets(line, sizeof line, p) != nullptr) out = line;
        ::pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        if (hasServer(out)) return out;
    }
    // Debian keeps the server's programs off PATH, one directory per major
    // version; the highest version wins.
    std::vector<std::pair<int, std::string>> found;
    // With the error_code a missing directory gives an empty loop, not an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        // Only names of one to four digits, so std::stoi below cannot throw; "9.6" is skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            name.size() > 4)
            continue;
        const std::string bin = entry.path().string() + "/bin";
        if (hasServer(bin)) found.emplace_back(std::stoi(name), bin);
    }
    if (found.empty()) return "";
    // Pairs sort by number first, so 16 follows 9; sorted as text, "9" would win.
    std::sort(found.begin(), found.end());
    return found.back().second;
}

// The account the server runs as: ours, unless we are root, whom
// PostgreSQL refuses.
struct Account {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Result<Account> serverAccount() {
    Account account;
    if (::geteuid() != 0) return account;
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return fail(Error("running as root, and there is no `postgres` account to run the server as"));
    account.drop = true;
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    return account;
}

// Starts `argv` in `directory` as `account`, standard input from /dev/null
// and both outputs appended to `output`. The child is told to quit
// (SIGQUIT: PostgreSQL's immediate shutdown) when the starting thread ends.
Result<pid_t> spawnAs(const Account& account, const std::vector<std::string>& argv, const std::string& directory,
                      const std::string& output) {
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return failErrno(errno);
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // _exit, not exit, which would run the parent's exit handlers and flush its copied
        // buffers. 126 and 127 reach the parent only as the child's exit status.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        if (account.drop) {
            // A log file created here is root's; hand it over first.
            if (::fchown(out, account.uid, account.gid) != 0) ::_exit(126);
            // Groups first: after setuid the process may no longer change them. setgroups also
            // drops root's extra groups.
            if (::setgroups(1, &account.gid) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
                ::_exit(126);
        }
        // After the change of account, which clears it.
        (void)::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid shows that.
        if (::getppid() != parent) ::_exit(126);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    return pid;
}

Status runAs(const Account& account, const std::vector<std::string>& argv, const std::string& directory,
             const std::string& output) {
    auto pid = spawnAs(account, argv, directory, output);
    if (!pid) return fail(std::move(pid.error()));
    const int status = waitForExit(*pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(Error(argv[0] + " failed: " + readText(output)));
    return {};
}

// libpq's own text, without its trailing newline.
std::string pqMessage(const PGconn* conn) {
    std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

std::string PostgresServer::binDirectory() {
    // Searched once per process; an empty result is kept as well.
    static const std::string bin = findBinDirectory();
    return bin;
}

Result<std::unique_ptr<PostgresServer>> PostgresServer::start() {
    std::unique_ptr<PostgresServer> s(new PostgresServer());
    s->bin_ = binDirectory();
    if (s->bin_.empty()) return fail(Error("PostgreSQL is not installed"));
    auto account = serverAccount();
    if (!account) return fail(std::move(account.error()));

    char tmpl[] = "/tmp/fenn-postgres-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return failErrno(errno);
    // Set at once: from here on the destructor removes the directory, whichever step fails.
    s->dir_ = tmpl;
    // mkdtemp gives the directory to root with mode 0700, so without this the postgres account
    // could not enter it.
    if (account->drop && ::chown(s->dir_.c_str(), account->uid, account->gid) != 0)
        return fail(Error::wrap("could not give " + s->dir_ + " to the postgres account", Error::fromErrno(errno)));

    const std::string data = s->dir_ + "/data";
    if (auto ok = runAs(*account,
                        {s->bin_ + "/initdb", "-D", data, "-U", s->user_, "--auth=reject", "--no-sync", "--locale=C",
                         "--encoding=UTF8", "--no-instructions"},
                        s->dir_, s->dir_ + "/initdb.log");
        !ok)
        return fail(std::move(ok.error()));
    {
        // The test role alone, from loopback or the private socket; roles
        // that tests add sign in with their passwords.
        std::ofstream hba(data + "/pg_hba.conf", std::ios::binary | std::ios::trunc);
        // The first matching line decides, so the test role's lines come before the general one
        // that asks for a password.
        hba << "local all " << s->user_ << " trust\n"
            << "host all " << s->user_ << " 127.0.0.1/32 trust\n"
            << "host all all 127.0.0.1/32 scram-sha-256\n";
        std::ofstream conf(data + "/postgresql.conf", std::ios::binary | std::ios::app);
        // Appended, because the last setting of a name wins over initdb's. The data is thrown
        // away, so durability is given up for speed.
        conf << "\nlisten_addresses = '127.0.0.1'\n"
             << "unix_socket_directories = '" << s->dir_ << "'\n"
             << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
             << "max_connections = 200\nshared_buffers = 16MB\n"
             << "logging_collector = off\nlog_min_messages = warning\n";
        if (!hba || !conf) return fail(Error("could not write the server's configuration in " + data));
    }

    // The free port can be taken by someone else before the server binds it.
    Status started = fail(Error("postgres did not start"));
    // Each launch() asks for a port anew and uses the same data directory; after three failures
    // the last error is returned.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) started = s->launch();
    if (!started) return fail(std::move(started.error()));
    return s;
}

Status PostgresServer::launch() {
    auto account = serverAccount();
    if (!account) return fail(std::move(account.error()));
    auto port = freeLoopbackPort();
    if (!port) return fail(std::move(port.error()));
    port_ = *port;
    auto pid = spawnAs(*account, {bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_)}, dir_,
                       logPath());
    if (!pid) return fail(std::move(pid.error()));
    pid_ = *pid;

    const std::string probe =
        "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=" + user_ + " connect_timeout=2";
    // Tells the two failures apart: the child has ended, or it still runs after 30 seconds.
    bool exited = false;
    if (awaitReady(pid_, [&] { return PQping(probe.c_str()) == PQPING_OK; }, std::chrono::seconds(30), exited))
        return {};
    if (exited) {
        // Keeps a later stop() from signalling a pid that may belong to another process by then.
        pid_ = -1;
        return fail(Error("postgres exited: " + readText(logPath())));
    }
    // Still running: it must be gone before the next attempt starts a server on the same data
    // directory.
    stop();
    return fail(Error("postgres did not accept connections: " + readText(logPath())));
}

void PostgresServer::stop() {
    // Makes a second call do nothing: launch() and the destructor may both come here.
    if (pid_ <= 0) return;
    // SIGINT is the fast shutdown (what `pg_ctl stop -m fast` sends): open
    // sessions are ended, nothing waits for them.
    stopChild(pid_, SIGINT, std::chrono::seconds(10));
    pid_ = -1;
}

PostgresServer::~PostgresServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

Result<PostgresServer*> PostgresServer::shared() {
    static std::mutex mutex;
    static std::unique_ptr<PostgresServer> server;
    static std::optional<Error> failed;
    std::lock_guard lock(mutex);
    if (server) return server.get();
    // A failed start is remembered, so later callers get the same error at once and do not each
    // try again.
    if (failed) return fail(*failed);
    // The first caller's thread starts the server, and spawnAs has it quit when that thread ends.
    auto started = start();
    if (!started) {
        failed = started.error();
        return fail(std::move(started.error()));
    }
    server = std::move(*started);
    return server.get();
}

std::string PostgresServer::url(const std::string& database) const {
    return "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

Result<std::string> PostgresServer::createDatabase() {
    static std::mutex mutex;
    std::string name;
    {
        // Only the counter needs the lock; databases are then created side by side under names
        // like fenn_test_3.
        std::lock_guard lock(mutex);
        name = "fenn_test_" + std::to_string(++databases_);
    }
    if (auto ok = execute("CREATE DATABASE " + name); !ok) return fail(std::move(ok.error()));
    return url(name);
}

Status PostgresServer::execute(const std::string& sql, const std::string& database) {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database +
                                 " user=" + user_ + " connect_timeout=10";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    // libpq gives null only when out of memory; a failed connection is still an object that holds
    // the message, so the text is read before PQfinish frees it.
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        Error err("could not connect to the test server: " + pqMessage(conn));
        PQfinish(conn);
        return fail(err);
    }
    // Without this, notices such as the one from DROP ROLE IF EXISTS go to standard error.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    Status out;
    // A statement that returns rows, such as a SELECT, ends in PGRES_TUPLES_OK.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) out = fail(Error(sql + ": " + pqMessage(conn)));
    PQfinish(conn);
    return out;
}

Result<std::string> PostgresServer::dump(const std::string& database) {
    const std::string file = dir_ + "/dump-" + database + ".sql";
    Account self;  // pg_dump is a client: it runs as whoever we are
    if (auto ok = runAs(self,
                        {bin_ + "/pg_dump", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", user_, "-d", database,
                         "--data-only", "-f", file},
                        dir_, dir_ + "/pg_dump.log");
        !ok)
        return fail(std::move(ok.error()));
    std::string text = readText(file);
    ::unlink(file.c_str());
    return text;
}

}  // namespace fenn::test
