// The far end of the download benchmark: an HTTPS server on 127.0.0.1 that
// answers every GET with one file (Content-Length, application/octet-stream,
// Connection: close). OpenSSL on a blocking socket, a thread per connection,
// the file read in 1 MiB pieces: the same server for curl and for the
// worker's client, so the two are compared on equal terms. Loopback only.
//
//   https_file_server CERT KEY FILE      prints the port it listens on
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr size_t kMaxRequest = 16 * 1024;

void serve(SSL_CTX* ctx, int fd, const char* path) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string request;
    char buf[4096];
    if (SSL_accept(ssl) == 1) {
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
    }
    const int file = request.find("\r\n\r\n") != std::string::npos ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st {};
    if (file >= 0 && ::fstat(file, &st) == 0) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
        bool ok = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
        std::vector<char> piece(kPiece);
        off_t at = 0;
        while (ok && at < st.st_size) {
            const ssize_t n = ::pread(file, piece.data(), piece.size(), at);
            if (n <= 0) break;
            ok = SSL_write(ssl, piece.data(), static_cast<int>(n)) == n;
            at += n;
        }
        if (ok) SSL_shutdown(ssl);
    }
    if (file >= 0) ::close(file);
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: https_file_server CERT KEY FILE\n");
        return 2;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "https_file_server: cannot load the certificate or key\n");
        return 1;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("https_file_server");
        return 1;
    }
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, ctx, fd, argv[3]).detach();
    }
}
