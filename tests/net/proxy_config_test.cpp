/*
 * Checks how a ProxyConfig picks the proxy for a target and how it is filled from the environment.
 * The first test runs proxyFor over a table of no-proxy lists and targets, with a fresh config per
 * row built from the same two proxy URLs. The second sets process variables, reads them through
 * fromEnvironment and asks the result for a target. A guard object must be made before those
 * variables are set: it clears them first and puts the old values back at the end of the test. The
 * environment belongs to the whole process, so the guard must not overlap with another thread that
 * uses it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "net/http.hpp"

namespace fenn::net {
namespace {

TEST(ProxyConfig, ProxyForFollowsSchemeNoProxyAndLoopbackRules) {
    struct Case {
        const char* noProxy;
        const char* scheme;
        const char* host;
        uint16_t port;
        const char* want;  // "" for direct
    };
    // The two proxies differ in host and port, so the string a row expects also shows which
    // setting was used: the first for https and wss, the second for http and ws.
    const std::string https = "http://secure-proxy:3128";
    const std::string http = "http://plain-proxy:8080";
    const Case cases[] = {
        {"", "https", "service.test", 443, "http://secure-proxy:3128"},
        {"", "HTTPS", "service.test", 443, "http://secure-proxy:3128"},
        {"", "wss", "service.test", 443, "http://secure-proxy:3128"},
        {"", "http", "service.test", 80, "http://plain-proxy:8080"},
        {"", "ws", "service.test", 80, "http://plain-proxy:8080"},
        // Loopback targets are never proxied, whatever the settings say.
        {"", "https", "localhost", 443, ""},
        {"", "https", "LocalHost", 443, ""},
        {"", "https", "127.0.0.1", 443, ""},
        {"", "https", "127.9.8.7", 443, ""},
        {"", "https", "::1", 443, ""},
        {"", "https", "[::1]", 443, ""},
        {"", "https", "::ffff:127.0.0.1", 443, ""},
        {"", "https", "localhost.example", 443, "http://secure-proxy:3128"},
        // "*" turns the proxy off.
        {"*", "https", "service.test", 443, ""},
        {"other.test, *", "https", "service.test", 443, ""},
        // A domain, with or without a leading dot, covers itself and its
        // subdomains but not names that merely end the same way.
        {"example.com", "https", "example.com", 443, ""},
        {"example.com", "https", "api.example.com", 443, ""},
        {"example.com", "https", "notexample.com", 443, "http://secure-proxy:3128"},
        {".example.com", "https", "example.com", 443, ""},
        {".example.com", "https", "a.b.example.com", 443, ""},
        {"*.example.com", "https", "a.example.com", 443, ""},
        {" Example.COM ,x.test", "https", "API.example.com", 443, ""},
        {"example.com", "https", "example.org", 443, "http://secure-proxy:3128"},
        // A port narrows the entry to that port.
        {"example.com:8443", "https", "example.com", 8443, ""},
        {"example.com:8443", "https", "example.com", 443, "http://secure-proxy:3128"},
        // Addresses and ranges match address targets only.
        {"10.1.2.3", "https", "10.1.2.3", 443, ""},
        {"10.1.2.3", "https", "10.1.2.4", 443, "http://secure-proxy:3128"},
        {"10.0.0.0/8", "https", "10.200.0.1", 443, ""},
        {"10.0.0.0/8", "https", "11.0.0.1", 443, "http://secure-proxy:3128"},
        {"10.0.0.0/8", "https", "ten.example", 443, "http://secure-proxy:3128"},
        {"192.168.4.0/22", "https", "192.168.7.255", 443, ""},
        {"192.168.4.0/22", "https", "192.168.8.0", 443, "http://secure-proxy:3128"},
        {"2001:db8::/32", "https", "[2001:db8::5]", 443, ""},
        {"2001:db8::1", "https", "2001:db8::1", 443, ""},
        {"[2001:db8::1]:8443", "https", "2001:db8::1", 8443, ""},
        {"[2001:db8::1]:8443", "https", "2001:db8::1", 443, "http://secure-proxy:3128"},
        // Entries that make no sense match nothing.
        {"example.com:x, 10.0.0.0/99, [::1, .", "https", "example.com", 443, "http://secure-proxy:3128"},
    };
    for (const auto& c : cases) {
        ProxyConfig config{https, http, c.noProxy};
        // Rows have no names, so the message spells out the setting and the target.
        EXPECT_EQ(config.proxyFor(c.scheme, c.host, c.port), c.want)
            << "NO_PROXY=\"" << c.noProxy << "\" " << c.scheme << "://" << c.host << ":" << c.port;
    }

    // No proxy for a scheme means direct; a proxy without scheme is http.
    EXPECT_EQ((ProxyConfig{"", http, ""}).proxyFor("https", "service.test", 443), "");
    EXPECT_EQ((ProxyConfig{"user:pw@proxy.corp:3128", "", ""}).proxyFor("https", "service.test", 443),
              "http://user:pw@proxy.corp:3128");
    // Both proxies are set here, yet a scheme that belongs to neither goes direct.
    EXPECT_EQ((ProxyConfig{https, http, ""}).proxyFor("ftp", "service.test", 21), "");
}

class ScopedEnvironment {
public:
    ScopedEnvironment() {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // Unset and empty are kept apart, because restoring an unset variable as an empty
            // string would leave it set. The value is copied before unsetenv, which may invalidate
            // the pointer from getenv.
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // Entries of saved_ pair with names by index, as the constructor pushed one per name in
        // the same order.
        for (size_t i = 0; i < std::size(names); ++i) {
            if (saved_[i]) {
                setenv(names[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(names[i]);
            }
        }
    }

private:
    // Both spellings are listed, or a variable inherited from the caller's shell could take the
    // place of one the test sets.
    static constexpr const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                            "http_proxy",  "NO_PROXY",    "no_proxy"};
    std::vector<std::optional<std::string>> saved_;
};

TEST(ProxyConfig, FromEnvironmentPrefersUpperCase) {
    ScopedEnvironment scope;
    setenv("HTTPS_PROXY", "http://upper:1", 1);
    // The two spellings hold different hosts, so the result shows which one won. The plain proxy
    // and the no-proxy list exist in lower case alone and show the fallback.
    setenv("https_proxy", "http://lower:1", 1);
    setenv("http_proxy", "http://plain-lower:2", 1);
    setenv("no_proxy", ".corp", 1);
    const auto config = ProxyConfig::fromEnvironment();
    EXPECT_EQ(config.httpsProxy, "http://upper:1");
    EXPECT_EQ(config.httpProxy, "http://plain-lower:2");
    EXPECT_EQ(config.noProxy, ".corp");
    // The list read from the environment takes effect too: .corp covers git.corp, so the https
    // proxy is passed over.
    EXPECT_EQ(config.proxyFor("https", "git.corp", 443), "");
}

}  // namespace
}  // namespace fenn::net
