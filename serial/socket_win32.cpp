// TCP for the network ports on Windows: Winsock, non-blocking sockets whose waits are events, so a
// stop event ends them as a stop ends a POSIX poll.
#include "serial/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>

#include "common/clock.h"
#include "common/dll_function.h"
#include "common/state.h"

namespace {

constexpr int CONNECT_SLICE_MS = 100;

// Set by WakeSocketWait; the socket's own event is made per wait. Both made on first use.
HANDLE s_wakeEvent = nullptr;

HANDLE WakeEvent()
{
    if (s_wakeEvent == nullptr)
        s_wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return s_wakeEvent;
}

// Winsock, loaded when a network port is first opened rather than at every start: most runs use a
// COM port, and the DLL with what it pulls in costs most of a megabyte under Wine.
struct Winsock {
    decltype(&::WSAStartup) startup;
    decltype(&::WSAGetLastError) lastError;
    decltype(&::WSASocketW) socket;
    decltype(&::WSACreateEvent) createEvent;
    decltype(&::WSAEventSelect) eventSelect;
    decltype(&::WSACloseEvent) closeEvent;
    decltype(&::select) select;
    decltype(&::getsockopt) getsockopt;
    decltype(&::setsockopt) setsockopt;
    decltype(&::ioctlsocket) ioctlsocket;
    decltype(&::connect) connect;
    decltype(&::shutdown) shutdown;
    decltype(&::closesocket) closesocket;
    decltype(&::getaddrinfo) getaddrinfo;
    decltype(&::freeaddrinfo) freeaddrinfo;
    decltype(&::send) send;
    decltype(&::recv) recv;
};
Winsock s_ws;

bool LoadWinsock(HMODULE dll)
{
    return FindFunction(dll, &s_ws.startup, "WSAStartup") && FindFunction(dll, &s_ws.lastError, "WSAGetLastError") &&
           FindFunction(dll, &s_ws.socket, "WSASocketW") && FindFunction(dll, &s_ws.createEvent, "WSACreateEvent") &&
           FindFunction(dll, &s_ws.eventSelect, "WSAEventSelect") &&
           FindFunction(dll, &s_ws.closeEvent, "WSACloseEvent") && FindFunction(dll, &s_ws.select, "select") &&
           FindFunction(dll, &s_ws.getsockopt, "getsockopt") && FindFunction(dll, &s_ws.setsockopt, "setsockopt") &&
           FindFunction(dll, &s_ws.ioctlsocket, "ioctlsocket") && FindFunction(dll, &s_ws.connect, "connect") &&
           FindFunction(dll, &s_ws.shutdown, "shutdown") && FindFunction(dll, &s_ws.closesocket, "closesocket") &&
           FindFunction(dll, &s_ws.getaddrinfo, "getaddrinfo") &&
           FindFunction(dll, &s_ws.freeaddrinfo, "freeaddrinfo") && FindFunction(dll, &s_ws.send, "send") &&
           FindFunction(dll, &s_ws.recv, "recv");
}

bool StartWinsock()
{
    static bool started = false;
    if (started)
        return true;
    HMODULE dll = LoadLibraryA("ws2_32.dll");
    WSADATA data;
    started = dll != nullptr && LoadWinsock(dll) && s_ws.startup(MAKEWORD(2, 2), &data) == 0;
    return started;
}

// FD_ISSET without Winsock's own helper, which would bring the DLL in at start-up.
bool InSet(const fd_set& set, SOCKET socket)
{
    for (u_int i = 0; i < set.fd_count; ++i) {
        if (set.fd_array[i] == socket)
            return true;
    }
    return false;
}

// Whether the socket is ready now, without waiting (select is level-triggered; the events are not).
bool ReadyNow(SOCKET socket, bool forWrite)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(socket, &ready);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(socket, &failed);
    timeval none{0, 0};
    int count = s_ws.select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &none);
    return count != 0;
}

int FinishConnect(SOCKET socket, long long deadlineMs, bool (*stopAsked)())
{
    for (;;) {
        long long left = deadlineMs - NowMs();
        if (left <= 0)
            return WSAETIMEDOUT;
        if (stopAsked != nullptr && stopAsked())
            return WSAEINTR;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(socket, &writable);
        FD_ZERO(&failed);
        FD_SET(socket, &failed);
        long slice = static_cast<long>(left < CONNECT_SLICE_MS ? left : CONNECT_SLICE_MS);
        timeval wait{0, slice * 1000};
        int count = s_ws.select(0, nullptr, &writable, &failed, &wait);
        if (count == SOCKET_ERROR)
            return s_ws.lastError();
        if (count > 0) {
            int error = 0;
            int length = sizeof error;
            s_ws.getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            return InSet(failed, socket) && error == 0 ? WSAECONNREFUSED : error;
        }
    }
}

SOCKET ConnectOne(const addrinfo* address, long long deadlineMs, bool (*stopAsked)(), int* error)
{
    SOCKET socket = s_ws.socket(address->ai_family, address->ai_socktype, address->ai_protocol, nullptr, 0,
                               WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        *error = s_ws.lastError();
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    s_ws.ioctlsocket(socket, FIONBIO, &nonBlocking);
    bool connected = s_ws.connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0;
    *error = connected ? 0 : s_ws.lastError();
    if (*error == WSAEWOULDBLOCK)
        *error = FinishConnect(socket, deadlineMs, stopAsked);
    if (*error != 0) {
        s_ws.closesocket(socket);
        return INVALID_SOCKET;
    }
    // A block and its answer are small and wait on each other: Nagle would hold the next one back.
    BOOL one = TRUE;
    s_ws.setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return socket;
}

} // namespace

SocketHandle ConnectSocket(const char* host, const char* service, int timeoutMs, bool (*stopAsked)())
{
    if (!StartWinsock()) {
        NoteSystemError(&g_portError, WSASYSNOTREADY, "cannot start Winsock");
        return NO_SOCKET;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = s_ws.getaddrinfo(host, service, &hints, &found);
    if (lookup != 0) {
        char what[160];
        std::snprintf(what, sizeof what, "cannot find %s", host);
        NoteSystemError(&g_portError, lookup, what);
        return NO_SOCKET;
    }
    long long deadlineMs = NowMs() + timeoutMs;
    int error = WSAETIMEDOUT;
    SOCKET socket = INVALID_SOCKET;
    for (const addrinfo* address = found; address != nullptr && socket == INVALID_SOCKET && error != WSAEINTR;
         address = address->ai_next)
        socket = ConnectOne(address, deadlineMs, stopAsked, &error);
    s_ws.freeaddrinfo(found);
    if (socket == INVALID_SOCKET)
        NoteSystemError(&g_portError, error, error == WSAEINTR ? "stopped while connecting" : "cannot connect");
    return socket;
}

void CloseSocket(SocketHandle socket, int lingerMs)
{
    if (socket == INVALID_SOCKET)
        return;
    // Unread input would make closing reset the connection and lose what is still unsent; so say
    // we are done, and read until the server closes too or the linger is over.
    s_ws.shutdown(socket, SD_SEND);
    long long deadlineMs = NowMs() + lingerMs;
    while (WaitSocket(socket, false, static_cast<int>(deadlineMs - NowMs()), false) == SocketReady) {
        char scrap[4096];
        int got = s_ws.recv(socket, scrap, sizeof scrap, 0);
        if (got == 0 || (got < 0 && s_ws.lastError() != WSAEWOULDBLOCK) || NowMs() >= deadlineMs)
            break;
    }
    s_ws.closesocket(socket);
}

SocketWait WaitSocket(SocketHandle socket, bool forWrite, int timeoutMs, bool stoppable)
{
    if (timeoutMs < -1)
        timeoutMs = 0;
    DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (socket == INVALID_SOCKET)
        return WaitForSingleObject(WakeEvent(), limit) == WAIT_OBJECT_0 ? SocketStopped : SocketQuiet;
    if (stoppable && WaitForSingleObject(WakeEvent(), 0) == WAIT_OBJECT_0)
        return SocketStopped;
    if (ReadyNow(socket, forWrite))
        return SocketReady;
    WSAEVENT event = s_ws.createEvent();
    long wanted = (forWrite ? FD_WRITE : FD_READ) | FD_CLOSE;
    if (event == WSA_INVALID_EVENT || s_ws.eventSelect(socket, event, wanted) != 0) {
        if (event != WSA_INVALID_EVENT)
            s_ws.closeEvent(event);
        return SocketFailed;
    }
    // Data that came between the look above and the event's start set no event: look once more.
    SocketWait result = SocketReady;
    if (!ReadyNow(socket, forWrite)) {
        HANDLE waits[2] = {event, WakeEvent()};
        DWORD woken = WaitForMultipleObjects(stoppable ? 2 : 1, waits, FALSE, limit);
        result = woken == WAIT_OBJECT_0 ? SocketReady : woken == WAIT_OBJECT_0 + 1 ? SocketStopped : SocketQuiet;
    }
    // The socket stays non-blocking after the events are taken off it.
    s_ws.eventSelect(socket, nullptr, 0);
    s_ws.closeEvent(event);
    return result;
}

void WakeSocketWait()
{
    SetEvent(WakeEvent());
}

void ClearSocketWake()
{
    ResetEvent(WakeEvent());
}

int SendSome(SocketHandle socket, const unsigned char* bytes, int count)
{
    int sent = s_ws.send(socket, reinterpret_cast<const char*>(bytes), count, 0);
    if (sent >= 0)
        return sent;
    int error = s_ws.lastError();
    if (error == WSAEWOULDBLOCK)
        return 0;
    NoteSystemError(&g_portError, error, "cannot send");
    return -1;
}

int ReceiveSome(SocketHandle socket, unsigned char* buffer, int size)
{
    int got = s_ws.recv(socket, reinterpret_cast<char*>(buffer), size, 0);
    if (got > 0)
        return got;
    int error = got < 0 ? s_ws.lastError() : 0;
    if (error == WSAEWOULDBLOCK)
        return 0;
    if (got == 0)
        NoteSystemError(&g_portError, 0, "the server closed the connection");
    else
        NoteSystemError(&g_portError, error, "cannot receive");
    return -1;
}

void EndThisThread()
{
    ExitThread(0);
}
