// A bare byte forwarder, the anchor of the relay benchmark: three of these
// in a row give the relay's shape (a proxy command, a service, a computer)
// with nothing but the hops themselves: no framing, no user-space copy
// (splice through a pipe), a thread per direction. Loopback only.
//
// With TLS on either side it is the anchor of the TLS relay: OpenSSL with
// the socket as its transport, one thread and one poll loop per connection,
// reading what has arrived (every record of it) and writing it on. The
// least a hop that ends or starts TLS has to do.
//
//   hop_forwarder [TLS] LISTEN_PORT TARGET_PORT   each connection on to 127.0.0.1:TARGET_PORT
//   hop_forwarder [TLS] - TARGET_PORT             standard input and output to 127.0.0.1:TARGET_PORT
//   TLS: --tls-in CERT KEY   accepted connections speak TLS (server side)
//        --tls-out CA_FILE   the connection to the target speaks TLS (client side,
//                            verified against CA_FILE for 127.0.0.1)
//        --copy              no TLS, but the same poll loop (read and write through
//                            a buffer of our own instead of splice)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

constexpr size_t kPipeBytes = 1 << 20;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int dialLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("hop_forwarder: connect");
        std::exit(1);
    }
    noDelay(fd);
    return fd;
}

// Moves bytes from `in` to `out` until `in` ends, then ends `out`.
void pump(int in, int out) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    (void)::fcntl(pipeFds[0], F_SETPIPE_SZ, kPipeBytes);
    for (;;) {
        ssize_t n = ::splice(in, nullptr, pipeFds[1], nullptr, kPipeBytes, SPLICE_F_MOVE);
        if (n <= 0) break;
        while (n > 0) {
            const ssize_t moved = ::splice(pipeFds[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
            if (moved <= 0) goto done;
            n -= moved;
        }
    }
done:
    struct stat info {};
    if (::fstat(out, &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::shutdown(out, SHUT_WR);
    } else {
        ::close(out);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

void forward(int a, int b) {
    std::thread there(pump, a, b);
    pump(b, a);
    there.join();
}

// ---- TLS ----

SSL_CTX* serverContext = nullptr;  // --tls-in
SSL_CTX* clientContext = nullptr;  // --tls-out
bool copy = false;                 // --copy

// One side of a connection: descriptors to read and write (the same socket,
// or standard input and output), TLS on it or not.
struct End {
    int in = -1;
    int out = -1;
    SSL* ssl = nullptr;
    bool unflushed = false;  // records written into the buffer that have not all left
};

constexpr size_t kBufferBytes = 256 * 1024;

// Moves what has arrived at `from` into `buffer`: > 0 bytes, 0 at the end,
// -1 when nothing has arrived yet.
ssize_t take(End& from, char* buffer, size_t room) {
    if (from.ssl == nullptr) {
        const ssize_t n = ::read(from.in, buffer, room);
        if (n < 0) return (errno == EAGAIN || errno == EINTR) ? -1 : 0;
        return n;
    }
    size_t total = 0;
    while (total < room) {
        size_t got = 0;
        if (SSL_read_ex(from.ssl, buffer + total, room - total, &got) == 1) {
            total += got;
            continue;
        }
        const int error = SSL_get_error(from.ssl, 0);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        return total > 0 ? static_cast<ssize_t>(total) : 0;
    }
    return total > 0 ? static_cast<ssize_t>(total) : -1;
}

// Sends what the write buffer of `to` holds; false while some has to wait.
bool flush(End& to) {
    if (to.unflushed) to.unflushed = BIO_flush(SSL_get_wbio(to.ssl)) != 1;
    return !to.unflushed;
}

// Writes what `to` takes now: bytes taken (possibly 0), or -1 on failure.
// On TLS the records of one write gather in the write buffer and leave
// together.
ssize_t give(End& to, const char* data, size_t length) {
    if (to.ssl == nullptr) {
        const ssize_t n = ::write(to.out, data, length);
        if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
        return n;
    }
    if (!flush(to)) return 0;
    size_t total = 0;
    while (total < length) {
        size_t written = 0;
        if (SSL_write_ex(to.ssl, data + total, length - total, &written) != 1) {
            const int error = SSL_get_error(to.ssl, 0);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
            break;
        }
        total += written;
        to.unflushed = true;
    }
    (void)flush(to);
    return static_cast<ssize_t>(total);
}

void finish(End& to) {
    if (to.ssl != nullptr) {
        (void)SSL_shutdown(to.ssl);
        to.unflushed = true;
        (void)flush(to);
    }
    struct stat info {};
    if (::fstat(to.out, &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::shutdown(to.out, SHUT_WR);
    } else {
        ::close(to.out);
    }
}

struct Direction {
    End* from;
    End* to;
    std::vector<char> buffer = std::vector<char>(kBufferBytes);
    size_t begin = 0;
    size_t end = 0;
    bool ended = false;  // `from` has ended
    bool done = false;   // and everything went on
};

// Both directions of one connection on one thread.
void relayTls(End& a, End& b) {
    for (End* e : {&a, &b}) {
        for (const int fd : {e->in, e->out}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (e->ssl != nullptr) SSL_set_mode(e->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    Direction there{&a, &b}, back{&b, &a};
    while (!there.done || !back.done) {
        bool progress = false;
        for (Direction* d : {&there, &back}) {
            if (d->done) continue;
            if (d->begin == d->end && !d->ended) {
                const ssize_t n = take(*d->from, d->buffer.data(), d->buffer.size());
                if (n == 0) d->ended = true;
                if (n > 0) {
                    d->begin = 0;
                    d->end = static_cast<size_t>(n);
                }
                progress = progress || n >= 0;
            }
            while (d->begin < d->end) {
                const ssize_t n = give(*d->to, d->buffer.data() + d->begin, d->end - d->begin);
                if (n < 0) return;
                if (n == 0) break;
                d->begin += static_cast<size_t>(n);
                progress = true;
            }
            if (d->to->ssl != nullptr && d->to->unflushed && !flush(*d->to)) continue;
            if (d->ended && d->begin == d->end) {
                finish(*d->to);
                d->done = true;
                progress = true;
            }
        }
        if (progress) continue;
        pollfd fds[4];
        nfds_t count = 0;
        for (Direction* d : {&there, &back}) {
            if (d->done) continue;
            if (d->begin < d->end || d->to->unflushed) {
                fds[count++] = pollfd{d->to->out, POLLOUT, 0};
            } else {
                fds[count++] = pollfd{d->from->in, POLLIN, 0};
            }
        }
        (void)::poll(fds, count, -1);
    }
}

// TLS on a connected socket, batched as the relay batches: a read takes
// every record that has arrived (read-ahead into a large buffer), and the
// records of one write leave in one system call (a write buffer flushed
// after each write).
SSL* secure(SSL_CTX* context, int fd, bool server) {
    SSL* ssl = SSL_new(context);
    BIO* socketBio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* buffered = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffered, kBufferBytes + 64 * 1024);
    BIO_push(buffered, socketBio);
    BIO_up_ref(socketBio);
    SSL_set_bio(ssl, socketBio, buffered);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kBufferBytes);
    if (!server) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
        std::fprintf(stderr, "hop_forwarder: TLS handshake failed\n");
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// One connection with TLS on one side or both.
void serveTls(int accepted, int target) {
    const int upstream = dialLoopback(target);
    End in{accepted, accepted, nullptr}, out{upstream, upstream, nullptr};
    if (serverContext != nullptr) in.ssl = secure(serverContext, accepted, true);
    if (clientContext != nullptr) out.ssl = secure(clientContext, upstream, false);
    if ((serverContext == nullptr || in.ssl != nullptr) && (clientContext == nullptr || out.ssl != nullptr))
        relayTls(in, out);
    for (SSL* ssl : {in.ssl, out.ssl}) {
        if (ssl != nullptr) SSL_free(ssl);
    }
    ::close(accepted);
    ::close(upstream);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    while (args.size() > 2) {
        if (args[0] == "--tls-in" && args.size() >= 5) {
            serverContext = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(serverContext, args[1].c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(serverContext, args[2].c_str(), SSL_FILETYPE_PEM) != 1) {
                std::fprintf(stderr, "hop_forwarder: cannot load %s and %s\n", args[1].c_str(), args[2].c_str());
                return 1;
            }
            args.erase(args.begin(), args.begin() + 3);
        } else if (args[0] == "--tls-out" && args.size() >= 4) {
            clientContext = SSL_CTX_new(TLS_client_method());
            if (SSL_CTX_load_verify_locations(clientContext, args[1].c_str(), nullptr) != 1) {
                std::fprintf(stderr, "hop_forwarder: cannot load %s\n", args[1].c_str());
                return 1;
            }
            SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr);
            args.erase(args.begin(), args.begin() + 2);
        } else if (args[0] == "--copy") {
            copy = true;
            args.erase(args.begin());
        } else {
            break;
        }
    }
    if (args.size() != 2) {
        std::fprintf(stderr,
                     "usage: hop_forwarder [--tls-in CERT KEY] [--tls-out CA_FILE] [--copy] LISTEN_PORT|- TARGET_PORT\n");
        return 2;
    }
    const bool tls = serverContext != nullptr || clientContext != nullptr || copy;
    const int target = std::atoi(args[1].c_str());
    if (args[0] == "-") {
        if (serverContext != nullptr) {
            std::fprintf(stderr, "hop_forwarder: --tls-in needs a listening port\n");
            return 2;
        }
        const int fd = dialLoopback(target);
        if (tls) {
            End local{STDIN_FILENO, STDOUT_FILENO, nullptr}, remote{fd, fd, nullptr};
            if (clientContext != nullptr && (remote.ssl = secure(clientContext, fd, false)) == nullptr) return 1;
            relayTls(local, remote);
            return 0;
        }
        std::thread out(pump, fd, STDOUT_FILENO);
        pump(STDIN_FILENO, fd);
        out.join();
        return 0;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(std::atoi(args[0].c_str()));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("hop_forwarder: listen");
        return 1;
    }
    for (;;) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        noDelay(accepted);
        if (tls) {
            std::thread(serveTls, accepted, target).detach();
            continue;
        }
        std::thread([accepted, target] {
            const int upstream = dialLoopback(target);
            forward(accepted, upstream);
            ::close(accepted);
            ::close(upstream);
        }).detach();
    }
}
