// What the transfer worker tells the program that runs it as things
// happen, for a log of what the computer does; nothing the worker decides
// depends on it.
#pragma once

#include "transfers/download/guard.hpp"
#include "transfers/jobs.hpp"
#include "transfers/search/request.hpp"

namespace fenn::transfers {

// Called from the worker's tasks and its blocking pool, on any thread:
// implementations are thread-safe and quick. The records are the worker's
// own, lent for the call.
class WorkerEvents {
public:
    virtual ~WorkerEvents() = default;
    // The two computers agreed on the job's plan and its items start to
    // move: once per job until it ends, however many attempts that takes.
    virtual void copyStarted(const Job& job) { (void)job; }
    // An attempt left the job "completed", "attention" or "cancelled",
    // which its receipt did not read before the attempt.
    virtual void copyEnded(const Job& job, const Receipt& receipt) { (void)job, (void)receipt; }
    virtual void downloadStarted(const DownloadJob& request) { (void)request; }
    // An attempt ended; `receipt` is what the phone reads now.
    virtual void downloadEnded(const DownloadJob& request, const Receipt& receipt) { (void)request, (void)receipt; }
    // The request failed the worker's checks and was answered "attention"
    // without an attempt.
    virtual void downloadRefused(const DownloadJob& request, const Receipt& receipt) {
        (void)request, (void)receipt;
    }
    // The search service took up a new search.
    virtual void searchStarted(const searchRequest& request) { (void)request; }
};

}  // namespace fenn::transfers
