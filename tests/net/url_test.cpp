// Ports as the two link parsers read them: the request target that is
// dialled and the link that the download guard judges. Both must refuse
// what Boost.URL reads one way and a server another.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/link.hpp"
#include "net/url.hpp"

namespace fenn::net {
namespace {

TEST(UrlPorts, BothParsersTakeOnlyAWholeDecimalPort) {
    struct Case {
        std::string url;
        std::optional<uint16_t> port;  // nothing: refused
        std::string written = {};      // the port as the link writes it
    };
    const Case cases[] = {
        // Text glued to the port: Boost.URL 1.81 reads port 443 and a path
        // "abc/f.bin", or an empty port and a path "abc".
        {"https://files.example:443abc/f.bin", std::nullopt},
        {"https://files.example:443x", std::nullopt},
        {"https://files.example:abc/f.bin", std::nullopt},
        {"https://files.example:+443/f.bin", std::nullopt},
        {"https://files.example:443:443/f.bin", std::nullopt},
        {"https://[2400::1]:443abc/f.bin", std::nullopt},
        {"https://1.2.3.4:443abc/f.bin", std::nullopt},
        // Empty, zero and out of range (Boost.URL gives all of them 0).
        {"https://files.example:/f.bin", std::nullopt},
        {"https://files.example:", std::nullopt},
        {"https://[2400::1]:/f.bin", std::nullopt},
        {"https://files.example:0/f.bin", std::nullopt},
        {"https://files.example:65536/f.bin", std::nullopt},
        {"https://files.example:99999999999/f.bin", std::nullopt},
        {"https://files.example:18446744073709551617/f.bin", std::nullopt},
        // Good ports, with and without a path, query or brackets.
        {"https://files.example:443/f.bin", 443, "443"},
        {"https://files.example:443", 443, "443"},
        {"https://files.example:443?x=1", 443, "443"},
        {"https://files.example:1/f.bin", 1, "1"},
        {"https://files.example:65535/f.bin", 65535, "65535"},
        {"https://files.example:0443/f.bin", 443, "0443"},
        {"https://[2400::1]:8443/f.bin", 8443, "8443"},
        {"https://1.2.3.4:443/f.bin", 443, "443"},
        // No port: the scheme's.
        {"https://files.example/f.bin", 443},
        {"https://[2400::1]/f.bin", 443},
        {"http://files.example", 80},
    };
    for (const auto& c : cases) {
        const auto target = detail::parseTarget(c.url);
        const auto link = parseLink(c.url);
        if (!c.port) {
            EXPECT_FALSE(target) << c.url << " gave port " << target->port << " and " << target->pathAndQuery;
            EXPECT_FALSE(link) << c.url << " gave port \"" << link->port << "\"";
            continue;
        }
        ASSERT_TRUE(target) << c.url << ": " << target.error().text();
        EXPECT_EQ(target->port, *c.port) << c.url;
        EXPECT_TRUE(target->pathAndQuery.starts_with("/")) << c.url;
        ASSERT_TRUE(link) << c.url;
        EXPECT_EQ(link->hasPort, !c.written.empty()) << c.url;
        EXPECT_EQ(link->port, c.written) << c.url;
    }
}

}  // namespace
}  // namespace fenn::net
