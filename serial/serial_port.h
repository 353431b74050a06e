// The operations on the one port of this process: a local serial port (serial_win32.cpp,
// serial_posix.cpp) or a serial server's (net_port.cpp); port.cpp sends each to the one that is open.
#pragma once

#include <cstdint>

// Opens and configures the local port (115200 8N1, raw, no flow control; on Windows a 10 ms read slice).
// The name is used as given. A failure leaves its cause in g_portError (common/state.h).
// 1 on success (also when a port is already open), 0 on failure with the port left closed.
int OpenSerialPort(const char* name);

void CloseSerialPort();
void RaiseDtr();
void DropDtr();

// Returns the next byte from the line. When g_bAbort is set, ends the calling thread (exit code 0)
// instead (the stop handshake, common/state.h); so only call it on a thread started for that purpose.
unsigned char ReadPortByte();

// One byte, one write call. Returns the platform call's success; callers may ignore it.
bool WritePortByte(unsigned char value);

// Writes count bytes with as few calls as the port takes them in. Returns false when the port failed.
// A write the port does not take is where a stop finds the thread, as in ReadPortByte.
bool WritePortBytes(const unsigned char* bytes, int32_t count);

// Throws away whatever waits in the port's input and output: bytes from before an upload are not
// the board's answer to it.
void PurgePort();

// Reads and throws away what the line sends until it has been quiet for quietMs, limitMs at most, so
// that nothing sent before now is taken for an answer to what is asked next: 1 once quiet, 0 when
// the limit came first (a line that keeps talking), -1 when the line closed or failed, the cause in
// g_portError. Only while no thread reads the port.
int DrainPort(int quietMs, int limitMs);

// Step 1 of the stop handshake for a thread in ReadPortByte or WritePortBytes: sets g_bAbort and
// wakes the thread, so that it ends at once rather than at its next look at the flag.
void AskPortStop();

// Whether the thread in ReadPortByte waits in a read that nothing ends early: on Windows, the
// uploader's one read on a quiet line while the board's announcement is awaited. A stop is seen when
// that read ends: at the uploader's limit for the announcement, on a byte, or with the process. Ask
// after AskPortStop: a thread about to begin such a read then sees the flag first.
bool PortReadIsQuiet();

// The uploader's waits on the port, where the dialog keeps its 10 ms read slice and unbounded writes:
// writes give up in slices and look at g_bAbort between them, so that a stop or a time-out reaches a
// thread whose port takes no data; reads look at it twice a second. Until AnnouncementTaken, a read
// on a quiet line may wait without looking for up to announcementMs from now (-1: without limit), the
// uploader's limit for the board's announcement. (POSIX and network waits already end on AskPortStop.)
// A line that closes (hung up, unplugged, the server gone) is final: the thread that finds it calls
// lineClosed(context) once, with the cause in g_portError, and ends as for a stop. Without these
// waits (the dialog's) a failing line is tried again until the user stops.
void UseUploaderWaits(int announcementMs, void (*lineClosed)(void* context), void* context);

// The uploader has the board's announcement: from now on a read on a quiet line looks at g_bAbort
// after every slice again. Called on the transfer thread.
void AnnouncementTaken();

// ---- Ports on a serial server (kavo-upload's; the dialog opens local ports only) ----
// "rfc2217://HOST:PORT" is a Telnet server with com port control (RFC 2217), which sets the line and
// DTR as the local link does; "socket://HOST:PORT" is a raw TCP stream to the line, with neither.
// "rfc2217://HOST:PORT?fallback=socket" goes on without port control where the server has none.
// HOST is a name, an IPv4 address or an IPv6 address in brackets. Implemented in net_port.cpp.

bool IsNetworkPortName(const char* name);

// As OpenSerialPort for a network port name. connectMs bounds the connection and each answer the
// server owes while the port is set up; stopAsked (may be null) ends those waits early.
int OpenNetworkPort(const char* name, int connectMs, bool (*stopAsked)());
