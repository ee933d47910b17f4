// What a worker told its events, one short line per call, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "../support/line_log.hpp"
#include "transfers/events.hpp"

namespace fenn::transfers {

// Each override flattens its call to one piece of text and hands it to add, so the order of calls
// becomes the order of lines and a test can compare a whole run at once.
class EventRecorder final : public WorkerEvents {
public:
    void copyStarted(const Job& job) override { add("copy started " + job.Role); }
    // The outcome word is whatever the receipt carries: Status "completed" with Role "source"
    // gives the line "copy completed source".
    void copyEnded(const Job& job, const Receipt& receipt) override { add("copy " + receipt.Status + " " + job.Role); }
    void downloadStarted(const DownloadJob& request) override { add("download started " + request.ID); }
    void downloadEnded(const DownloadJob& request, const Receipt& receipt) override {
        add("download " + receipt.Status + " " + request.ID);
    }
    // Adds the receipt's Error after the ID, so a test can tell one refusal from another.
    void downloadRefused(const DownloadJob& request, const Receipt& receipt) override {
        add("download refused " + request.ID + ": " + receipt.Error);
    }
    void searchStarted(const searchRequest& request) override { add("search started " + request.Path); }

    std::vector<std::string> lines() { return log_.lines(); }

private:
    void add(std::string line) { log_.add(std::move(line)); }
    test::LineLog log_;
};

}  // namespace fenn::transfers
