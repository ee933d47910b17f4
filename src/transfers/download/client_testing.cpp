#include "transfers/download/client_testing.hpp"

#include "transfers/download/client_settings.hpp"
#include "transfers/download/guard.hpp"

namespace fenn::transfers {

namespace testing {

std::shared_ptr<DownloadClient> downloadClientForTests(DownloadClientHooks hooks) {
    DownloadClient::Settings settings;
    settings.resolver = std::move(hooks.resolver);
    settings.admit = hooks.admit ? std::move(hooks.admit)
                                 : [](std::string_view address) { return publicDownloadIP(address); };
    settings.dialPort = hooks.dialPort;
    settings.proxy = std::move(hooks.proxy);
    if (hooks.readSilence) settings.readSilence = *hooks.readSilence;
    return std::make_shared<DownloadClient>(settings);
}

}  // namespace testing

}  // namespace fenn::transfers
