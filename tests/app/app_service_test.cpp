// The desktop application against the real fenn-service with the real
// service client: set up through its own fields, a phone paired with the
// code it shows, and the phone list fetched whenever the control channel
// connects and whenever the service says the list changed. Only the screen
// (the recording view) and the saved registration (kept in memory) are
// the test's.
#include <cctype>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_fixture.hpp"
#include "e2e/process.hpp"
#include "host/ssh_probe.hpp"
#include "phone/service_process.hpp"
#include "support/sshd_runner.hpp"

namespace fs = std::filesystem;

namespace fenn::app::test {
namespace {

class AppWithService : public AppTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-app-service-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        auto service = fenn::test::ServiceProcess::start(FENN_SERVICE, {"--data", (base_ / "service").string()});
        ASSERT_TRUE(service) << service.error().text();
        serviceProcess_ = std::move(*service);
        auto key = fenn::test::runProcess({FENN_SERVICE, "setup-key", "--data", (base_ / "service").string()}, "", {});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        setupKey_ = key.out;
        auto sshd = fenn::test::SshdRunner::start();
        ASSERT_TRUE(sshd) << sshd.error().text();
        sshd_ = std::move(*sshd);

        const Backend real = systemBackend();
        backend_.newClient = real.newClient;
        backend_.fingerprint = [](uint16_t port) { return host::fingerprint(port); };
        backend_.nowMillis = real.nowMillis;
    }

    void TearDown() override {
        if (app_) app_->close();
        app_.reset();
        sshd_.reset();
        serviceProcess_.reset();
        fs::remove_all(base_);
    }

    fenn::test::ProcessResult phone(std::vector<std::string> args) {
        args.insert(args.begin(), {FENN_PHONE, "--profile", (base_ / "phone").string()});
        return fenn::test::runProcess(args, "", {{"HOME", base_.string()}, {"NO_PROXY", "*"}}, 60);
    }

    fs::path base_;
    std::unique_ptr<fenn::test::ServiceProcess> serviceProcess_;
    std::unique_ptr<fenn::test::SshdRunner> sshd_;
    std::string setupKey_;
};

TEST_F(AppWithService, SetUpPairAndThePhoneListFollowsConnectsAndChanges) {
    open();
    ctl("service").text = serviceProcess_->url();
    ctl("key").text = setupKey_;
    ctl("name").text = "Den PC";
    ctl("port").text = std::to_string(sshd_->port());
    click(cmd::connect);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(view_.boxes.empty()) << view_.boxTexts()[0];
    ASSERT_TRUE(saved_);
    EXPECT_EQ(ctl("key").text, "");
    ASSERT_TRUE(pump([&] { return ctl("status").text == "Connected"; }, 10s)) << ctl("status").text;

    click(cmd::pair);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(view_.boxes.empty()) << view_.boxTexts()[0];
    ASSERT_FALSE(app_->code().empty());
    auto paired = phone({"pair", app_->code(), "--name", "Pixel"});
    ASSERT_EQ(paired.exitCode, 0) << paired.err;
    // The service tells the computer its phones changed; the application
    // fetches the list, which also takes the used code off the screen.
    ASSERT_TRUE(pump([&] { return app_->peers().size() == 1; }, 10s));
    EXPECT_EQ(app_->code(), "");
    const std::string id = app_->peers()[0].ID;
    std::string head = id.substr(0, 8);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(ctl("phones").lines.size(), 1u);
    EXPECT_EQ(ctl("phones").lines[0].rfind("Pixel \u00b7 " + head + " \u00b7 Paired ", 0), 0u) << ctl("phones").lines[0];

    // While paused nothing arrives; on the next connect the list is
    // fetched again and shows the phone gone.
    click(cmd::pause);
    remote::ClientOptions options;
    options.http.proxy = std::nullopt;
    auto client = remote::Client::New(serviceProcess_->url(), options);
    ASSERT_TRUE(client);
    boost::asio::io_context io;
    auto revoked = boost::asio::co_spawn(io, (*client)->Revoke(Context(), id, *saved_), boost::asio::use_future);
    io.run();
    ASSERT_TRUE(revoked.get());
    (*client)->Close();
    settle(200ms);
    EXPECT_EQ(app_->peers().size(), 1u);
    click(cmd::pause);  // resume
    ASSERT_TRUE(pump([&] { return app_->peers().empty(); }, 10s));
    EXPECT_TRUE(ctl("phones").lines.empty());
}

}  // namespace
}  // namespace fenn::app::test
