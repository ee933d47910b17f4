// The TLS engine on its own: a client and a server engine pumped into each
// other through byte buffers, no sockets.
#include "net/tls_engine.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace fenn::net {
namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using Context = std::unique_ptr<SSL_CTX, Free>;

// A throwaway self-signed Ed25519 certificate.
struct Identity {
    Key key;
    Certificate cert;
};

Identity makeIdentity(const char* name) {
    Identity id;
    id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    X509_set_version(c, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(c, subject);
    X509_set_pubkey(c, id.key.get());
    X509_sign(c, id.key.get(), nullptr);
    return id;
}

Context serverContext(const Identity& id) {
    Context ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
    return ctx;
}

// Trusts exactly `trusted`.
Context clientContext(const Identity& trusted) {
    Context ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trusted.cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Bytes that arrived for one engine; `visible` of them have been handed
// over so far, which lets a test deliver a record a prefix at a time.
struct Inbox final : TlsInput {
    std::string bytes;
    size_t taken = 0;
    size_t visible = std::string::npos;

    std::string_view unread() const override {
        const size_t end = std::min(visible, bytes.size());
        return std::string_view(bytes).substr(taken, end > taken ? end - taken : 0);
    }
    void consume(size_t n) override { taken += n; }
    // Forgets what has been taken.
    void drop() {
        bytes.erase(0, taken);
        taken = 0;
    }
};

struct Peer {
    Inbox inbox;
    TlsEngine engine;

    Peer(SSL_CTX* ctx, TlsEngine::Role role) {
        EXPECT_EQ(engine.start(ctx, inbox), TlsStep::done);
        engine.setRole(role);
    }

    // What this side has sealed, handed to `to`.
    void sendTo(Peer& to) {
        to.inbox.bytes += engine.output();
        engine.output().clear();
    }

    // Reads until `n` bytes of plaintext came or the input ran out.
    std::string read(size_t n, TlsStep expected = TlsStep::done) {
        std::string out(n, '\0');
        size_t got = 0;
        EXPECT_EQ(engine.read(out, got), expected);
        out.resize(got);
        return out;
    }
};

// Handshake steps in turn until both are done; false when one fails.
bool handshake(Peer& client, Peer& server) {
    for (int round = 0; round < 10; ++round) {
        const TlsStep c = client.engine.handshake();
        client.sendTo(server);
        const TlsStep s = server.engine.handshake();
        server.sendTo(client);
        if (c == TlsStep::failed || s == TlsStep::failed) return false;
        if (c == TlsStep::done && s == TlsStep::done) return true;
    }
    return false;
}

std::string pattern(size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return out;
}

// The lengths of the TLS records in `wire`.
std::vector<size_t> recordLengths(std::string_view wire) {
    std::vector<size_t> out;
    while (wire.size() >= 5) {
        const size_t length = (static_cast<uint8_t>(wire[3]) << 8) | static_cast<uint8_t>(wire[4]);
        out.push_back(length);
        wire.remove_prefix(std::min(wire.size(), 5 + length));
    }
    return out;
}

class TlsEngineTest : public ::testing::Test {
protected:
    Identity id = makeIdentity("engine test");
    Context serverCtx = serverContext(id);
    Context clientCtx = clientContext(id);
    Peer client{clientCtx.get(), TlsEngine::Role::client};
    Peer server{serverCtx.get(), TlsEngine::Role::server};

    void SetUp() override { ASSERT_TRUE(handshake(client, server)); }
};

TEST_F(TlsEngineTest, CarriesDataBothWaysAndGathersSmallPiecesIntoFullRecords) {
    // A frame header and a 32 KiB chunk: one buffer, whose first record is
    // full rather than a record of its own for the header.
    const std::string header = "{\"kind\":\"chunk\",\"size\":32768}\n";
    const std::string chunk = pattern(32768, 1);
    const std::string_view pieces[] = {header, chunk};
    ASSERT_EQ(client.engine.seal(pieces), TlsStep::done);
    const auto records = recordLengths(client.engine.output());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], records[1]);
    EXPECT_GT(records[0], 16384u);
    client.sendTo(server);
    EXPECT_EQ(server.read(header.size()), header);
    // A read that stops inside a record leaves the rest for the next one.
    EXPECT_EQ(server.read(10), chunk.substr(0, 10));
    EXPECT_TRUE(server.engine.plaintextBuffered());
    EXPECT_EQ(server.read(chunk.size() + 1, TlsStep::wantInput), chunk.substr(10));
    EXPECT_TRUE(server.inbox.unread().empty());

    const std::string answer = pattern(100000, 2);
    ASSERT_EQ(server.engine.seal(answer), TlsStep::done);
    server.sendTo(client);
    EXPECT_EQ(client.read(answer.size()), answer);
    EXPECT_EQ(client.read(1, TlsStep::wantInput), "");
}

TEST_F(TlsEngineTest, RecordsSplitAtEveryByteLoseNothing) {
    // A full record and a short one behind it, so that splits fall in
    // headers, bodies and between the two.
    const std::string plain = pattern(16384 + 300, 3);
    ASSERT_EQ(client.engine.seal(plain), TlsStep::done);
    const size_t length = client.engine.output().size();
    ASSERT_EQ(recordLengths(client.engine.output()).size(), 2u);
    for (size_t cut = 1; cut < length; ++cut) {
        if (cut > 1) {
            ASSERT_EQ(client.engine.seal(plain), TlsStep::done);
        }
        ASSERT_EQ(client.engine.output().size(), length);
        server.inbox.drop();
        server.inbox.visible = server.inbox.bytes.size() + cut;
        client.sendTo(server);
        std::string got = server.read(plain.size(), TlsStep::wantInput);
        ASSERT_TRUE(server.inbox.unread().empty()) << "cut " << cut;
        server.inbox.visible = std::string::npos;
        got += server.read(plain.size() - got.size());
        ASSERT_EQ(got, plain) << "cut " << cut;
    }

    // And the same bytes one at a time, reading after each.
    ASSERT_EQ(client.engine.seal(plain), TlsStep::done);
    server.inbox.drop();
    const size_t start = server.inbox.bytes.size();
    const size_t end = start + client.engine.output().size();
    client.sendTo(server);
    std::string got;
    std::string part(plain.size(), '\0');
    for (size_t shown = start + 1; shown <= end; ++shown) {
        server.inbox.visible = shown;
        size_t n = 0;
        const TlsStep step = server.engine.read(std::span(part).subspan(got.size()), n);
        got.append(part.data() + got.size(), n);
        ASSERT_EQ(step, got.size() == plain.size() ? TlsStep::done : TlsStep::wantInput)
            << "byte " << shown - start << ": " << server.engine.failure().text;
    }
    EXPECT_EQ(got, plain);
}

TEST_F(TlsEngineTest, CloseNotifyEndsTheStreamAfterWhatCameBefore) {
    ASSERT_EQ(client.engine.seal(std::string_view("last words")), TlsStep::done);
    ASSERT_EQ(client.engine.shutdown(), TlsStep::done);
    client.sendTo(server);
    EXPECT_FALSE(server.engine.closeReceived());
    EXPECT_EQ(server.read(100, TlsStep::closed), "last words");
    EXPECT_TRUE(server.engine.closeReceived());

    // Nothing is sealed after this side's close_notify.
    EXPECT_EQ(client.engine.seal(std::string_view("more")), TlsStep::refused);
    EXPECT_NE(client.engine.failure().text.find("closed"), std::string::npos) << client.engine.failure().text;
    EXPECT_TRUE(client.engine.output().empty());
}

TEST_F(TlsEngineTest, CorruptedRecordIsRefusedWithTheReason) {
    ASSERT_EQ(client.engine.seal(std::string_view("secret")), TlsStep::done);
    std::string& wire = client.engine.output();
    wire[wire.size() - 3] ^= 0x01;
    client.sendTo(server);
    EXPECT_EQ(server.read(100, TlsStep::failed), "");
    EXPECT_NE(server.engine.failure().code, 0u);
    EXPECT_NE(server.engine.failure().text.find("bad record mac"), std::string::npos)
        << server.engine.failure().text;
    // The alert tells the client.
    ASSERT_FALSE(server.engine.output().empty());
    server.sendTo(client);
    EXPECT_EQ(client.read(100, TlsStep::failed), "");
    EXPECT_NE(client.engine.failure().text.find("bad record mac"), std::string::npos)
        << client.engine.failure().text;
}

TEST_F(TlsEngineTest, WriteOverTheLimitIsRefusedAndTheSessionGoesOn) {
    const std::string big(TlsEngine::kMaxSealBytes + 1, 'x');
    const std::string_view pieces[] = {std::string_view(big).substr(0, 10), std::string_view(big).substr(10)};
    EXPECT_EQ(client.engine.seal(pieces), TlsStep::refused);
    EXPECT_NE(client.engine.failure().text.find("4194305 bytes"), std::string::npos) << client.engine.failure().text;
    EXPECT_TRUE(client.engine.output().empty());

    ASSERT_EQ(client.engine.seal(std::string_view("still here")), TlsStep::done);
    client.sendTo(server);
    EXPECT_EQ(server.read(10), "still here");
}

TEST(TlsEngine, HandshakeWithAnUntrustedServerFailsWithTheVerifyError) {
    const Identity trusted = makeIdentity("trusted");
    const Identity other = makeIdentity("other");
    const Context serverCtx = serverContext(other);
    const Context clientCtx = clientContext(trusted);
    Peer client(clientCtx.get(), TlsEngine::Role::client);
    Peer server(serverCtx.get(), TlsEngine::Role::server);
    ASSERT_EQ(client.engine.handshake(), TlsStep::wantInput);
    client.sendTo(server);
    ASSERT_EQ(server.engine.handshake(), TlsStep::wantInput);
    server.sendTo(client);
    EXPECT_EQ(client.engine.handshake(), TlsStep::failed);
    EXPECT_NE(client.engine.failure().text.find("certificate verify failed"), std::string::npos)
        << client.engine.failure().text;
    // The alert that ends it goes to the server, whose handshake fails too.
    ASSERT_FALSE(client.engine.output().empty());
    client.sendTo(server);
    EXPECT_EQ(server.engine.handshake(), TlsStep::failed);
}

}  // namespace
}  // namespace fenn::net
