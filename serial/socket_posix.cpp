// TCP for the network ports on POSIX: non-blocking sockets, poll, and an eventfd that a stop writes.
#include "serial/socket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/state.h"

namespace {

// How often a connect looks at stopAsked.
constexpr int CONNECT_SLICE_MS = 100;

// Written by WakeSocketWait; made on first use and kept for the process.
int s_wakeEvent = -1;

int WakeEvent()
{
    if (s_wakeEvent < 0)
        s_wakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s_wakeEvent;
}

// Waits for a non-blocking connect to end; 0 when connected, else the errno that ended it.
int FinishConnect(int fd, long long deadlineMs, bool (*stopAsked)())
{
    for (;;) {
        long long left = deadlineMs - NowMs();
        if (left <= 0)
            return ETIMEDOUT;
        if (stopAsked != nullptr && stopAsked())
            return EINTR;
        pollfd wait{fd, POLLOUT, 0};
        int ready = poll(&wait, 1, static_cast<int>(left < CONNECT_SLICE_MS ? left : CONNECT_SLICE_MS));
        if (ready < 0 && errno != EINTR)
            return errno;
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                return errno;
            return error;
        }
    }
}

int ConnectOne(const addrinfo* address, long long deadlineMs, bool (*stopAsked)(), int* error)
{
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    *error = connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
    if (*error == EINPROGRESS)
        *error = FinishConnect(fd, deadlineMs, stopAsked);
    if (*error != 0) {
        close(fd);
        return -1;
    }
    // A block and its answer are small and wait on each other: Nagle would hold the next one back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

SocketHandle ConnectSocket(const char* host, const char* service, int timeoutMs, bool (*stopAsked)())
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = getaddrinfo(host, service, &hints, &found);
    if (lookup != 0) {
        char text[200];
        std::snprintf(text, sizeof text, "cannot find %s (%s)", host,
                      lookup == EAI_SYSTEM ? "system error" : gai_strerror(lookup));
        NoteSystemError(&g_portError, lookup == EAI_SYSTEM ? errno : 0, text);
        return NO_SOCKET;
    }
    long long deadlineMs = NowMs() + timeoutMs;
    int error = ETIMEDOUT;
    int fd = -1;
    for (const addrinfo* address = found; address != nullptr && fd < 0 && error != EINTR; address = address->ai_next)
        fd = ConnectOne(address, deadlineMs, stopAsked, &error);
    freeaddrinfo(found);
    if (fd < 0)
        NoteSystemError(&g_portError, error, error == EINTR ? "stopped while connecting" : "cannot connect");
    return fd;
}

void CloseSocket(SocketHandle socket, int lingerMs)
{
    if (socket < 0)
        return;
    // Unread input would make close() reset the connection and lose what is still unsent; so say
    // we are done, and read until the server closes too or the linger is over.
    shutdown(socket, SHUT_WR);
    long long deadlineMs = NowMs() + lingerMs;
    for (long long left = lingerMs; left > 0; left = deadlineMs - NowMs()) {
        pollfd wait{socket, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) <= 0)
            break;
        unsigned char scrap[4096];
        if (recv(socket, scrap, sizeof scrap, 0) <= 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    close(socket);
}

SocketWait WaitSocket(SocketHandle socket, bool forWrite, int timeoutMs, bool stoppable)
{
    pollfd waits[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {WakeEvent(), POLLIN, 0}};
    pollfd* first = socket >= 0 ? &waits[0] : &waits[1];
    nfds_t count = (socket >= 0 ? 1 : 0) + (stoppable ? 1 : 0);
    int ready = poll(first, count, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? SocketQuiet : SocketFailed;
    if (stoppable && waits[1].revents != 0)
        return SocketStopped;
    return ready > 0 ? SocketReady : SocketQuiet;
}

void WakeSocketWait()
{
    uint64_t one = 1;
    ssize_t ignored = write(WakeEvent(), &one, sizeof one);
    (void)ignored;
}

void ClearSocketWake()
{
    uint64_t count = 0;
    ssize_t ignored = read(WakeEvent(), &count, sizeof count);
    (void)ignored;
}

int SendSome(SocketHandle socket, const unsigned char* bytes, int count)
{
    ssize_t sent = send(socket, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    NoteSystemError(&g_portError, errno, "cannot send");
    return -1;
}

int ReceiveSome(SocketHandle socket, unsigned char* buffer, int size)
{
    ssize_t got = recv(socket, buffer, static_cast<size_t>(size), 0);
    if (got > 0)
        return static_cast<int>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (got == 0)
        NoteSystemError(&g_portError, 0, "the server closed the connection");
    else
        NoteSystemError(&g_portError, errno, "cannot receive");
    return -1;
}

void EndThisThread()
{
    pthread_exit(nullptr);
}
