// The headless run's account of what happens on this computer: one line
// per event, each starting with the local time, for a terminal or a
// journal. Texts from others (phone names, paths, reasons) are escaped,
// links are shown without their query, and no credential is ever written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/client.hpp"
#include "remote/records.hpp"
#include "transfers/events.hpp"

namespace fenn::app {

class EventLog final : public remote::ControlEvents, public transfers::WorkerEvents {
public:
    struct Options {
        bool quiet = false;     // only the lines that report a problem (and their hints)
        uint16_t sshPort = 22;  // the registered SSH port, for the hint when it does not answer
        std::string service;    // the service's address, for the hint when its name does not resolve
        // Where each whole line goes, without its line break; the default
        // writes it to standard output at once.
        std::function<void(const std::string&)> write;
        // The time at the start of each line; the default is local
        // "HH:MM:SS".
        std::function<std::string()> clock;
    };

    explicit EventLog(Options options);

    // A status text of the control channel: the first "Connecting…" and
    // "Invalid saved connection" are told; the others come as events.
    void status(std::string_view text);
    // The phone list as fetched on connecting and after each change: the
    // first is listed, every later one tells the phones paired and
    // removed since the one before.
    void phones(const std::vector<remote::Peer>& peers);
    void phonesUnavailable(const Error& err);
    // The transfer worker ended before the run did.
    void workerStopped(const Error& err);

    void connected() override;
    void disconnected(const Error& reason, bool wasConnected, std::chrono::milliseconds retryIn) override;
    void sessionOpened(const remote::SessionEvent& session) override;
    void sessionFailed(const remote::SessionEvent& session, const Error& reason) override;
    void sessionClosed(const remote::SessionEvent& session, const remote::SessionTotals& totals) override;

    void copyStarted(const transfers::Job& job) override;
    void copyEnded(const transfers::Job& job, const transfers::Receipt& receipt) override;
    void downloadStarted(const transfers::DownloadJob& request) override;
    void downloadEnded(const transfers::DownloadJob& request, const transfers::Receipt& receipt) override;
    void downloadRefused(const transfers::DownloadJob& request, const transfers::Receipt& receipt) override;
    void searchStarted(const transfers::searchRequest& request) override;

private:
    // Writes the line (escaped) and its hint, if any; `problem` lines are
    // the only ones --quiet keeps.
    void line(bool problem, const std::string& text, const std::optional<std::string>& hint = std::nullopt);
    // "\"Name\"" for a pairing in the last phone list, else "a phone".
    std::string phone(std::string_view pairingID);

    Options options_;
    std::mutex mutex_;
    std::optional<std::vector<remote::Peer>> peers_;  // the last list, once one came
    std::string lastPeerError_;
    bool toldConnecting_ = false;
    bool toldUnresolved_ = false;  // the hint once per run of failures
};

// Human units: "512 B", "4.1 KiB", "3.0 MiB".
std::string byteCount(uint64_t bytes);
// "45 s", "2 min 5 s", "1 h 3 min".
std::string duration(std::chrono::milliseconds d);
// `url` without user information, query or fragment ("?…" marks a cut
// query), and the same for every link inside `text`.
std::string withoutLinkSecrets(std::string_view text);

}  // namespace fenn::app
