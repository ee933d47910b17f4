// The headless run's event lines, as a terminal or a journal gets them.
#include <gtest/gtest.h>

#include "app/event_log.hpp"
#include "net/http.hpp"

namespace fenn::app {
namespace {

using namespace std::chrono_literals;

// The IDs differ from their first character. The letters in kPhoneB give the upper-case test below
// something to change: digits and hyphens have no case, so an ID of digits alone would prove
// nothing.
const std::string kPhoneA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kPhoneB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kSession = "5e551017-0000-4000-8000-000000000003";

// The write callback collects the finished lines in lines_ and the clock is fixed, so the tests
// can compare whole lines, time included.
class EventLogTest : public ::testing::Test {
protected:
    // The callback keeps a pointer to the fixture, so a log made here must not outlive the test.
    // The tests hold it in a local variable.
    EventLog make(bool quiet = false) {
        EventLog::Options o;
        o.quiet = quiet;
        o.sshPort = 2222;
        o.service = "https://connect.example";
        o.write = [this](const std::string& line) { lines_.push_back(line); };
        o.clock = [] { return std::string("12:00:00"); };
        return EventLog(std::move(o));
    }
    static remote::Peer peer(const std::string& id, const std::string& name) {
        remote::Peer p;
        p.ID = id;
        p.Name = name;
        return p;
    }
    std::vector<std::string> lines_;
};

TEST_F(EventLogTest, PhoneListsTellWhatChangedAndSessionsNameThePhone) {
    EventLog log = make();
    log.phones({});
    log.phones({peer(kPhoneA, "Ana's phone")});
    log.phones({peer(kPhoneA, "Ana's phone")});  // a reconnect: nothing new
    // This list drops one phone and adds another in a single call. The pairing is written before
    // the removal, and the raw escape byte in the name comes out as the text \x1B.
    log.phones({peer(kPhoneB, "Bo\x1b[2J")});
    // The service's IDs are lower case; a request may carry upper case.
    std::string upper = kPhoneB;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    log.sessionOpened({kSession, upper});
    // 125 s reads as 2 min 5 s. 4300 bytes are 4300 / 1024 = 4.2 KiB to the phone, while 512 stays
    // below 1024 and is written in bytes.
    log.sessionClosed({kSession, upper}, {125s, 4300, 512});
    // With an empty peer ID there is no name to look up, so the line says "a phone".
    log.sessionOpened({kSession, ""});
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "12:00:00 No paired phones",
                          "12:00:00 Phone paired: \"Ana's phone\"",
                          "12:00:00 Phone paired: \"Bo\\x1B[2J\"",
                          "12:00:00 Phone removed: \"Ana's phone\"",
                          "12:00:00 Session opened: \"Bo\\x1B[2J\" (session " + kSession + ")",
                          "12:00:00 Session closed: \"Bo\\x1B[2J\" (session " + kSession +
                              ") after 2 min 5 s, 4.2 KiB to the phone, 512 B from it",
                          "12:00:00 Session opened: a phone (session " + kSession + ")",
                      }));
}

// Problems carry their next step on the line below; --quiet keeps only
// them. A name that does not resolve is hinted once per run of failures.
TEST_F(EventLogTest, ProblemsHaveTheirNextStepAndQuietKeepsOnlyThem) {
    EventLog log = make(true);
    log.status("Connecting\u2026");
    log.connected();
    log.sessionOpened({kSession, ""});
    // The tag, not the wording of the error, stands for the kind of failure. The hint takes its
    // port, 2222, from the options.
    log.sessionFailed({kSession, ""}, Error("connecting to the SSH server: Connection refused")
                                          .tagged(remote::errSSHUnreachable));
    // The wrapped text is joined as outer message, colon, cause. The tag sits on the inner error,
    // and the hint still has to be found through the wrapping.
    const Error unresolved = Error::wrap("Could not connect to the service",
                                         Error("resolve connect.example: Name or service not known")
                                             .tagged(net::errNameNotResolved));
    log.disconnected(unresolved, false, 2s);
    // The second failure in a row gets its own line with the new delay, 4 s, but no second hint.
    log.disconnected(unresolved, false, 4s);
    log.connected();
    // Here the second argument is true, after a connected(), and the line opens with "Connection
    // lost" instead of "Could not connect".
    log.disconnected(Error("The service counts this computer as offline"), true, 2s);
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "12:00:00 Session for a phone (session " + kSession +
                              ") failed: connecting to the SSH server: Connection refused",
                          "12:00:00 This PC's SSH server did not answer on port 2222: check it with "
                          "fenn-companion check-ssh --port 2222",
                          "12:00:00 Could not connect: Could not connect to the service: resolve connect.example: "
                          "Name or service not known; next try in 2 s",
                          "12:00:00 The name \"connect.example\" does not resolve: check the address, and this "
                          "computer's network and DNS settings.",
                          "12:00:00 Could not connect: Could not connect to the service: resolve connect.example: "
                          "Name or service not known; next try in 4 s",
                          "12:00:00 Connection lost: The service counts this computer as offline; next try in 2 s",
                      }));
}

// A link may carry a secret in its query or its user part: neither is
// ever written, whether the link is the request's or inside a receipt's
// text.
TEST_F(EventLogTest, LinksAreShownWithoutTheirSecrets) {
    EventLog log = make();
    transfers::DownloadJob request;
    request.ID = "d0d0d0d0-0000-4000-8000-000000000004";
    request.PeerID = kPhoneA;
    request.URL = "https://user:pw@files.example/a.iso?token=SECRET#x";
    request.Destination = "Downloads/a.iso";
    log.downloadStarted(request);
    transfers::Receipt refused;
    refused.Status = "attention";
    // The link stands in quotes inside a sentence: the cut must end at the closing quote, so that
    // the advice after it survives.
    refused.Error = "Get \"https://u:pw@10.0.0.1/a.iso?sig=SECRET\": Use a public HTTPS file link.";
    log.downloadRefused(request, refused);
    for (const auto& line : lines_) {
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw"), std::string::npos) << line;
    }
    // The indexing below needs both lines, so a wrong count has to end the test here.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "12:00:00 Download started: " + request.ID +
                             " from files.example to \"Downloads/a.iso\" for a phone");
    EXPECT_EQ(lines_[1], "12:00:00 Download refused: " + request.ID +
                             " to \"Downloads/a.iso\" for a phone: Get \"https://10.0.0.1/a.iso?\u2026\": Use a "
                             "public HTTPS file link.");
    // The user part is dropped and the query becomes a question mark and an ellipsis. The cut ends
    // at the space, and a link with neither part stays unchanged.
    EXPECT_EQ(withoutLinkSecrets("see http://h/p and ftp://a@b/c?d e"), "see http://h/p and ftp://b/c?\u2026 e");
    EXPECT_EQ(withoutLinkSecrets("no link: just :// here"), "no link: just :// here");
}

// Units change at exactly 1024. Durations round to the nearest second before they are split: 59600
// ms becomes 60 s, so 1 min 0 s. From an hour up the seconds are dropped: 3725 s is 1 h 2 min 5 s,
// shown as 1 h 2 min.
TEST(EventLogUnits, BytesAndDurations) {
    EXPECT_EQ(byteCount(0), "0 B");
    EXPECT_EQ(byteCount(1023), "1023 B");
    EXPECT_EQ(byteCount(1024), "1.0 KiB");
    EXPECT_EQ(byteCount(3u << 20), "3.0 MiB");
    EXPECT_EQ(duration(400ms), "0 s");
    EXPECT_EQ(duration(59600ms), "1 min 0 s");
    EXPECT_EQ(duration(3725s), "1 h 2 min");
}

}  // namespace
}  // namespace fenn::app
