// TCP for the network ports: the few socket calls that differ between POSIX and Winsock, behind one face.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
typedef SOCKET SocketHandle;
#define NO_SOCKET INVALID_SOCKET
#else
typedef int SocketHandle;
#define NO_SOCKET (-1)
#endif

// Resolves host, connects to the first address that answers and turns Nagle off, all within
// timeoutMs; stopAsked (may be null) is looked at at least every 100 ms meanwhile. The socket is
// non-blocking. On failure NO_SOCKET, with the cause in g_portError.
SocketHandle ConnectSocket(const char* host, const char* service, int timeoutMs, bool (*stopAsked)());

// Ends the connection: what was sent still reaches the server, which is given up to lingerMs to
// close its side.
void CloseSocket(SocketHandle socket, int lingerMs);

enum SocketWait { SocketReady, SocketQuiet, SocketStopped, SocketFailed };

// Waits up to timeoutMs (-1: no limit) for room to send (forWrite) or for something to receive
// (data, the peer's close or an error), and when stoppable for WakeSocketWait too. With NO_SOCKET
// it waits for the wake alone. SocketReady may be spurious: the caller tries and waits again.
SocketWait WaitSocket(SocketHandle socket, bool forWrite, int timeoutMs, bool stoppable);

// Wakes a thread in WaitSocket, now or at its next wait; the wake stays until ClearSocketWake.
void WakeSocketWait();
void ClearSocketWake();

// > 0: bytes sent; 0: the socket takes nothing now; < 0: failed, the cause in g_portError.
int SendSome(SocketHandle socket, const unsigned char* bytes, int count);

// > 0: bytes received; 0: nothing now; -1: the peer closed the connection or it failed, the cause in
// g_portError.
int ReceiveSome(SocketHandle socket, unsigned char* buffer, int size);

// Ends the calling thread (the stop handshake, common/state.h).
[[noreturn]] void EndThisThread();
