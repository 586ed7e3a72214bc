#include "monserver/http/acceptor.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace monserver {

Acceptor::~Acceptor() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Acceptor::start(int listenFd) {
    listenFd_ = listenFd;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return false;
    thread_ = std::thread([this] {
        pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                // Never give up accepting: a failed poll (out of memory) is
                // tried again a little later.
                if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (watched[1].revents != 0) return;
            // Out of descriptors: wait a little for some to close rather
            // than spin on a queue that stays readable.
            if (watched[0].revents != 0 && takeWaitingConnections())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    return true;
}

void Acceptor::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
}

bool Acceptor::takeWaitingConnections() {
    for (;;) {
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&addr), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        }
        handOver_(fd, reinterpret_cast<const sockaddr *>(&addr), size);
    }
}

}  // namespace monserver
