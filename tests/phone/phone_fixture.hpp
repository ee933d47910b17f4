// Pieces the phone's whole-program tests share: whole-file reads and
// writes, running service-client calls to their end, polling, and a
// computer set up the way a real one is: its own sshd (whose sessions see
// `home` as $HOME), registered with the connection service, paired with
// the phone through `fenn-phone pair`, and kept online by a TestComputer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../e2e/process.hpp"
#include "host/ssh_probe.hpp"
#include "remote/client.hpp"
#include "service_process.hpp"
#include "support/sshd_runner.hpp"
#include "support/test_computer.hpp"
#include "transfers/config.hpp"

namespace fenn::test {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One io_context for the whole process: pooled connections belong to the
// context they were opened on.
inline boost::asio::io_context& processIo() {
    static boost::asio::io_context io;
    return io;
}

template <class T>
T runSync(boost::asio::awaitable<T> work) {
    boost::asio::io_context& io = processIo();
    io.restart();
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

// Polls until `done` holds or `timeout` passes.
template <class F>
bool eventually(F done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct PairedComputer {
    std::string name;
    std::filesystem::path home;
    std::unique_ptr<SshdRunner> sshd;
    remote::Settings settings;
    std::unique_ptr<TestComputer> online;
    std::string pairingID;  // the phone's pairing with it

    std::filesystem::path workerDir() const { return home / ".fenn-transfers" / "v1"; }
    transfers::Config config() const { return transfers::Config{settings.Service, settings.DeviceID, "", ""}; }
};

// Sets `computer` up as named, with `computer.name` and `computer.home`
// given: sshd, registration with `setupKey`, pairing through `pairPhone`
// (which runs "fenn-phone pair CODE"), and its relay online. Fails the test
// on the way if a step fails.
inline void pairComputer(const ServiceProcess& service, const std::string& setupKey,
                         const std::function<ProcessResult(std::vector<std::string>)>& pairPhone,
                         PairedComputer& computer) {
    std::filesystem::create_directories(computer.home);
    auto sshd = SshdRunner::start("SetEnv HOME=" + computer.home.string() + "\n");
    ASSERT_TRUE(sshd) << sshd.error().text();
    computer.sshd = std::move(*sshd);

    remote::ClientOptions options;
    options.http.proxy = std::nullopt;
    auto client = remote::Client::New(service.url(), options);
    ASSERT_TRUE(client);
    remote::Settings settings;
    settings.Name = computer.name;
    settings.Username = computer.sshd->user();
    settings.Port = computer.sshd->port();
    auto fingerprint = host::fingerprint(computer.sshd->port());
    ASSERT_TRUE(fingerprint) << fingerprint.error().text();
    settings.Fingerprint = *fingerprint;
    auto enrolled = runSync((*client)->Enroll(Context(), remote::trimSpace(setupKey), settings));
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    computer.settings = *enrolled;
    auto invitation = runSync((*client)->Invite(Context(), *enrolled));
    ASSERT_TRUE(invitation) << invitation.error().text();
    auto code = remote::Code(*invitation);
    ASSERT_TRUE(code);
    auto paired = pairPhone({"pair", *code});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    // The phone is the computer's one peer; its pairing ID is what requests
    // carry as the peer ID.
    auto peers = runSync((*client)->Peers(Context(), *enrolled));
    ASSERT_TRUE(peers && peers->size() == 1u);
    computer.pairingID = peers->front().ID;
    auto online =
        TestComputer::start(service.url(), enrolled->DeviceID, enrolled->HostToken, computer.sshd->port());
    ASSERT_TRUE(online) << online.error().text();
    computer.online = std::move(*online);
    (*client)->Close();
}

}  // namespace fenn::test
