// The accepting thread: takes each connection from the listening socket
// and hands it over (to the library's event loops, which never read the
// listening socket), until told to stop. The library's own way to stop
// accepting (MHD_quiesce_daemon) races with its event loops and can abort
// the process; this one ends when it is told to.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <thread>

namespace monserver {

class Acceptor {
public:
    // Takes a connection accepted; the descriptor is then the callee's.
    using HandOver = std::function<void(int fd, const sockaddr *address, socklen_t size)>;

    explicit Acceptor(HandOver handOver) : handOver_(std::move(handOver)) {}
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Starts accepting from `listenFd`, which stays the caller's; false
    // with errno set when the thread cannot be told to stop.
    bool start(int listenFd);
    // Ends the thread; what waits in the listen queue stays there.
    void stop();
    // Hands over what waits in the listen queue now (after stop()).
    void takeWaiting() { takeWaitingConnections(); }

private:
    // False when the queue is empty, true when accepting failed for want
    // of descriptors or memory.
    bool takeWaitingConnections();

    HandOver handOver_;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // an eventfd that tells the thread to stop
    std::thread thread_;
};

}  // namespace monserver
