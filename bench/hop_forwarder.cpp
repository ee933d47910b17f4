// A bare byte forwarder, the anchor of the relay benchmark: three of these
// in a row give the relay's shape (a proxy command, a service, a computer)
// with nothing but the hops themselves: no framing, no user-space copy
// (splice through a pipe), a thread per direction. Loopback only.
//
//   hop_forwarder LISTEN_PORT TARGET_PORT   each connection on to 127.0.0.1:TARGET_PORT
//   hop_forwarder - TARGET_PORT             standard input and output to 127.0.0.1:TARGET_PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hop_forwarder LISTEN_PORT|- TARGET_PORT\n");
        return 2;
    }
    const int target = std::atoi(argv[2]);
    if (std::string(argv[1]) == "-") {
        const int fd = dialLoopback(target);
        std::thread out(pump, fd, STDOUT_FILENO);
        pump(STDIN_FILENO, fd);
        out.join();
        return 0;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(std::atoi(argv[1]));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("hop_forwarder: listen");
        return 1;
    }
    for (;;) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        noDelay(accepted);
        std::thread([accepted, target] {
            const int upstream = dialLoopback(target);
            forward(accepted, upstream);
            ::close(accepted);
            ::close(upstream);
        }).detach();
    }
}
