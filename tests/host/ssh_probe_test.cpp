/*
 * Checks how the fingerprint of the local SSH server's Ed25519 key is found. fingerprintFromScan
 * picks the key out of key-scan output, and fingerprint runs the tool and reads what it prints,
 * with a tool path given or with ssh-keyscan looked up on PATH. The parser is tested on fixed
 * text, the running of the tool on small shell scripts, and the whole against a real sshd and
 * ssh-keygen. Two errors are kept apart: the set-up advice when the tool cannot be run, fails or
 * hangs, and "No Ed25519 SSH host key found" when it succeeds without a usable line.
 */
#include "host/ssh_probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/sshd_runner.hpp"
#include "temp_env.hpp"

namespace fenn::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Two Ed25519 public key blobs with the fingerprints ssh-keygen -lf prints
// for them.
constexpr std::string_view kBlobA = "AAAAC3NzaC1lZDI1NTE5AAAAICt5E7txdbRi0TU9YdiNbTe+zTwe3OM89+lSSj/CxORD";
constexpr std::string_view kPrintA = "SHA256:trJ4amXiqVWrXVev0LPozGF2gDa3fhHveg8vutNVjyc";
constexpr std::string_view kBlobB = "AAAAC3NzaC1lZDI1NTE5AAAAIM+oORVw0oNyzV7q8xnrZneOY4lXHiXuMPBFPhHfjYbn";
constexpr std::string_view kPrintB = "SHA256:vaEAveeEsC5uLcCoOSuNcX5WBsqyHKYIlw1SHw8oqpU";

// What a Linux user is told when the tool is missing, fails or times out,
// word for word as the probe returns it.
const std::string kSetUp =
    "Install and start the OpenSSH server with your distribution's tools (on Debian: sudo apt install "
    "openssh-server and sudo systemctl enable --now ssh), then retry";

// Gives one line as the scan tool prints it: host, key type and blob, parted by single blanks.
std::string line(std::string_view host, std::string_view type, std::string_view blob) {
    return std::string(host) + " " + std::string(type) + " " + std::string(blob) + "\n";
}

TEST(ScanOutput, FirstUsableEd25519LineGivesOpenSSHsFingerprint) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    std::string urlSafe(kBlobB);
    // The same key in the URL-safe base64 alphabet, where `AAAAIM+o` becomes `AAAAIM-o`. The
    // parser must take only the standard alphabet.
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The expected value is "SHA256:" and the unpadded base64 of the SHA-256 of the decoded blob.
    // "YWI=" decodes to the two bytes "ab", so the blob need not be a real key. In the last case
    // each line before kBlobB has one flaw, such as a trailing word, another type, wrong padding
    // or no host; kBlobB then wins over the later kBlobA because it comes first.
    const Case cases[] = {
        {"default port", line("127.0.0.1", "ssh-ed25519", kBlobA), std::string(kPrintA)},
        {"other port in brackets, CRLF", "[127.0.0.1]:2222 ssh-ed25519 " + std::string(kBlobA) + "\r\n",
         std::string(kPrintA)},
        {"runs of blanks and tabs, no final newline", " \t127.0.0.1 \t ssh-ed25519\t\t" + std::string(kBlobB) + "  ",
         std::string(kPrintB)},
        {"padded blob", line("127.0.0.1", "ssh-ed25519", "YWI="),
         "SHA256:+44g/C5MPySMYMOb1lLzwTRymLuXe4tNWQO4UFViBgM"},
        {"unusable lines are skipped",
         "# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2p1\n"
             "\n" +
             line("127.0.0.1", "ssh-ed25519", std::string(kBlobA) + " comment") +
             line("127.0.0.1", "ssh-rsa", kBlobA) + line("127.0.0.1", "SSH-ED25519", kBlobA) +
             line("127.0.0.1", "ssh-ed25519", "not*base64") + line("127.0.0.1", "ssh-ed25519", urlSafe) +
             line("127.0.0.1", "ssh-ed25519", std::string(kBlobA) + "=") + line("127.0.0.1", "ssh-ed25519", "YWI") +
             "ssh-ed25519 " + std::string(kBlobA) + "\n" + line("127.0.0.1", "ssh-ed25519", kBlobB) +
             line("127.0.0.1", "ssh-ed25519", kBlobA),
         std::string(kPrintB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port is not matched against the host column: the "default port" line is accepted
        // although 2222 is passed.
        auto got = fingerprintFromScan(c.output, 2222);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.expected);
    }
    // No output, blank lines and a key of another type all count as no key, and the message names
    // the port that was asked for.
    for (const std::string& nothing : {std::string(), std::string("\n\n"), line("127.0.0.1", "ssh-rsa", kBlobA)}) {
        auto got = fingerprintFromScan(nothing, 2222);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "No Ed25519 SSH host key found on port 2222");
    }
}

// Fake key-scan tools: small scripts in a temporary directory.
class ProbeTest : public testing::TempEnvTest {
protected:
    // The name may include a subdirectory, which must exist already. The owner needs the execute
    // bit, or the script could not be started.
    std::string tool(const std::string& name, const std::string& body) {
        const auto p = base_ / name;
        write(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
};

TEST_F(ProbeTest, RunsTheToolWithFixedArgumentsAndReadsItsOutput) {
    // The script notes its arguments one per line, copies its standard input to a file and writes
    // a banner to standard error. Its first key line has a trailing word and is skipped, so the
    // second one, with kBlobB, must win.
    const std::string t = tool("scan",
                               "for a in \"$@\"; do echo \"$a\"; done > '" + (base_ / "args").string() +
                                   "'\n"
                                   "cat > '" + (base_ / "stdin").string() + "'\n"
                                   "echo '# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2p1' >&2\n"
                                   "echo '127.0.0.1 ssh-ed25519 " + std::string(kBlobA) + " trailing'\n"
                                   "echo '[127.0.0.1]:2222 ssh-ed25519 " + std::string(kBlobB) + "'\n");
    auto got = fingerprint(t, 2222);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, kPrintB);
    EXPECT_EQ(read(base_ / "args"), "-T\n3\n-t\ned25519\n-p\n2222\n127.0.0.1\n");
    // Standard input must be at its end from the start; otherwise `cat` in the script would wait
    // for more.
    EXPECT_EQ(read(base_ / "stdin"), "");
}

TEST_F(ProbeTest, ToolFailuresGiveTheSetUpMessage) {
    struct Case {
        const char* name;
        std::string toolPath;
        std::string error;
    };
    // Written directly because tool() would make it executable.
    write(base_ / "not-executable", "#!/bin/sh\nexit 0\n");
    // Output counts only together with status 0: the key printed by the "failing" script is
    // ignored. Empty output with status 0 is no tool failure and gets the other message.
    const Case cases[] = {
        {"empty output, status 0", tool("empty", "exit 0\n"), "No Ed25519 SSH host key found on port 22"},
        {"key printed, status 1", tool("failing", "echo '127.0.0.1 ssh-ed25519 " + std::string(kBlobA) + "'\nexit 1\n"),
         kSetUp},
        {"killed by a signal", tool("signalled", "kill -9 $$\n"), kSetUp},
        {"missing", (base_ / "absent").string(), kSetUp},
        {"not executable", (base_ / "not-executable").string(), kSetUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fingerprint(c.toolPath, 22);
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().text(), c.error);
    }
}

TEST_F(ProbeTest, OutputFloodIsDrainedWithoutWaitingForTheLimit) {
    // Far more than is kept: the tool must not stall on a full pipe.
    const std::string t = tool("flood", "echo '127.0.0.1 ssh-ed25519 " + std::string(kBlobA) +
                                            "'\nhead -c 4000000 /dev/zero | tr '\\0' x\n");
    const auto start = Clock::now();
    auto got = fingerprint(t, 22);
    ASSERT_TRUE(got) << got.error().text();
    // The key line comes before the flood, so it is among the output that is kept.
    EXPECT_EQ(*got, kPrintA);
    // Well below the limit of eight seconds, so the tool ended by itself and was not killed.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Tells whether a process has ended, counting a zombie as ended. Empty text means that /proc has
// no entry for it any more.
bool gone(pid_t pid) {
    // A killed orphan may linger as a zombie until its new parent reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The line reads `pid (name) state ...`, and the name may itself hold blanks and brackets, so
    // the last bracket is the one to look for. In "123 (sleep) Z 1" it is at index 10 and the
    // state at 12.
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

TEST_F(ProbeTest, HangingToolAndItsChildrenAreKilledAfterEightSeconds) {
    // The background child keeps the output pipe open after its parent is
    // gone, so only killing the whole group ends the wait.
    const std::string t = tool("hang", "sleep 60 &\necho $! > '" + (base_ / "child").string() + "'\nexec sleep 60\n");
    const auto start = Clock::now();
    auto got = fingerprint(t, 22);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kSetUp);
    // The lower bound leaves a little slack below eight seconds. The upper one is far below the 60
    // seconds the sleeps would take.
    EXPECT_GE(took, std::chrono::milliseconds(7900));
    EXPECT_LT(took, std::chrono::seconds(10));

    // The script stores this number before its own long sleep, so the file is complete by the time
    // the limit strikes.
    const pid_t child = std::stoi(read(base_ / "child"));
    bool dead = false;
    // The end of a killed process may show only a little later, so this looks up to 100 times, 10
    // milliseconds apart, for about a second.
    for (int i = 0; i < 100 && !(dead = gone(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(dead) << "background child " << child << " still runs";
}

TEST_F(ProbeTest, DefaultToolIsFoundOnAbsolutePathEntriesOnly) {
    // tool() does not create directories, so both are made first.
    fs::create_directories(base_ / "bin");
    fs::create_directories(base_ / "rel");
    const auto print = [](std::string_view blob) { return "echo '127.0.0.1 ssh-ed25519 " + std::string(blob) + "'\n"; };
    tool("bin/ssh-keyscan", print(kBlobA));
    // Reached only if relative entries were searched from the working
    // directory.
    tool("rel/ssh-keyscan", print(kBlobB));

    // The working directory belongs to the whole process. Both results are therefore stored and
    // checked only after it is restored, as a failing ASSERT in between would leave later tests in
    // the wrong place.
    const auto cwd = fs::current_path();
    fs::current_path(base_);
    // Three entries: the relative `rel`, an empty one, which by custom means the working
    // directory, and the absolute `bin`. Only the last may be searched, so kBlobA is expected.
    setEnv("PATH", "rel::" + (base_ / "bin").string());
    auto got = fingerprint(22);
    // Both entries are absolute but do not exist, so the lookup finds no tool.
    setEnv("PATH", (base_ / "rel").string() + "-missing:/nonexistent");
    auto missing = fingerprint(22);
    fs::current_path(cwd);

    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, kPrintA);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), kSetUp);
}

// Runs the command through the shell and returns its standard output. A failed popen gives an
// empty string and the exit status is dropped, so the caller has to check the text.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(ProbeAgainstOpenSSH, FingerprintMatchesSshKeygenForTheRunningServer) {
    auto sshd = test::SshdRunner::start();
    ASSERT_TRUE(sshd) << sshd.error().text();
    // "256 SHA256:… comment (ED25519)"
    const std::string listing = commandOutput("ssh-keygen -lf '" + (*sshd)->hostKeyPath() + ".pub'");
    // Takes the second word: in "256 SHA256:ab c (ED25519)" it starts at 4 and the next blank is
    // at 13, which leaves the 9 characters "SHA256:ab". Without a blank, npos + 1 wraps round to
    // 0, and the check of the prefix below catches output that is no listing.
    const size_t from = listing.find(' ') + 1;
    const std::string expected = listing.substr(from, listing.find(' ', from) - from);
    ASSERT_EQ(expected.rfind("SHA256:", 0), 0u) << listing;

    // Without a tool path this uses the real ssh-keyscan from PATH.
    auto got = fingerprint((*sshd)->port());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, expected);

    // With the server gone, nothing answers on its port.
    const uint16_t port = (*sshd)->port();
    // Destroys the runner inside the result, which is why the port was copied first.
    sshd->reset();
    auto closed = fingerprint(port);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), kSetUp);
}

}  // namespace
}  // namespace fenn::host
