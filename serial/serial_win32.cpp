// The serial link on Windows: the communications calls of KERNEL32, synchronous, one byte at a time.
#include "serial/serial_port.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/state.h"

namespace {

constexpr DWORD READ_SLICE_MS = 10;
// With UseUploaderWaits: how long one write call may wait for the port before the flag is looked at.
constexpr DWORD WRITE_SLICE_MS = 100;
// With UseUploaderWaits: the read slice, within which a stop is seen (the uploader waits a second for it).
constexpr DWORD UPLOADER_READ_SLICE_MS = 500;
// The longest read of the wait for the board's announcement on a quiet line. Each read of Wine's wakes
// its thread three times, and no call ends a synchronous read there early, so only long reads make
// a quiet line cheap.
constexpr DWORD QUIET_READ_MS = 600000;

// kavo-upload's wait for the board's announcement: set by UseUploaderWaits before the transfer thread
// starts, then that thread's, but for inQuietRead, which PortReadIsQuiet reads on the stopping thread.
struct AnnouncementWait {
    bool uploader = false;         // UseUploaderWaits was called since the port opened
    bool awaited = false;          // nothing written since then
    ULONGLONG endMs = 0;           // GetTickCount64 when the uploader stops waiting; 0: no limit
    bool quiet = false;            // the last read waited its whole slice for nothing
    DWORD sliceMs = READ_SLICE_MS; // the read slice the port has
    std::atomic<bool> inQuietRead{false};
};

AnnouncementWait s_wait;

// Keeps the cause for kavo-upload.
void NotePortError(DWORD code, const char* what)
{
    NoteSystemError(&g_portError, static_cast<int>(code), what);
}

bool Configure(HANDLE port)
{
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = READ_SLICE_MS;
    timeouts.WriteTotalTimeoutMultiplier = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = MAXDWORD;
    if (!SetCommTimeouts(port, &timeouts)) {
        NotePortError(GetLastError(), "not a serial port");
        return false;
    }

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        NotePortError(GetLastError(), "not a serial port");
        return false;
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Every other flag (fParity, fTXContinueOnXoff, fErrorChar, fNull, fAbortOnError) and the
    // XON/XOFF limits and characters stay as the port had them.
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(port, &dcb)) {
        NotePortError(GetLastError(), "cannot set 115200 8N1");
        return false;
    }
    return true;
}

// The uploader's read slice: while the board's announcement is awaited on a quiet line, one read
// waits up to the end of that wait; otherwise a stop is seen within UPLOADER_READ_SLICE_MS.
DWORD ReadSliceMs()
{
    if (!s_wait.uploader)
        return READ_SLICE_MS;
    if (!s_wait.awaited || !s_wait.quiet)
        return UPLOADER_READ_SLICE_MS;
    if (s_wait.endMs == 0)
        return QUIET_READ_MS;
    ULONGLONG now = GetTickCount64();
    if (now + UPLOADER_READ_SLICE_MS >= s_wait.endMs)
        return UPLOADER_READ_SLICE_MS;
    return static_cast<DWORD>(std::min<ULONGLONG>(s_wait.endMs - now, QUIET_READ_MS));
}

// Gives the port that read slice, unless it has it already or refuses it (the old one then stays).
void SetReadSlice(DWORD sliceMs)
{
    COMMTIMEOUTS timeouts;
    if (sliceMs == s_wait.sliceMs || !GetCommTimeouts(g_hPort, &timeouts))
        return;
    timeouts.ReadTotalTimeoutConstant = sliceMs;
    if (SetCommTimeouts(g_hPort, &timeouts))
        s_wait.sliceMs = sliceMs;
}

} // namespace

int OpenSerialPort(const char* name)
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        return 1;
    ClearSystemError(&g_portError);
    g_hPort = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_hPort == INVALID_HANDLE_VALUE) {
        NotePortError(GetLastError(), nullptr);
        return 0;
    }
    if (!Configure(g_hPort)) {
        CloseSerialPort();
        return 0;
    }
    s_wait.uploader = false;
    s_wait.sliceMs = READ_SLICE_MS;
    return 1;
}

void CloseSerialPort()
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->close();
    if (g_hPort == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(g_hPort);
    g_hPort = INVALID_HANDLE_VALUE;
}

void RaiseDtr()
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->setDtr(true);
    if (g_hPort != INVALID_HANDLE_VALUE)
        EscapeCommFunction(g_hPort, SETDTR);
}

void DropDtr()
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->setDtr(false);
    if (g_hPort != INVALID_HANDLE_VALUE)
        EscapeCommFunction(g_hPort, CLRDTR);
}

unsigned char ReadPortByte()
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->readByte();
    for (;;) {
        // Set before the flag is looked at, so that a stop either finds the thread in its quiet
        // read or is seen here.
        SetReadSlice(ReadSliceMs());
        s_wait.inQuietRead = s_wait.sliceMs > UPLOADER_READ_SLICE_MS;
        if (g_bAbort.load() != 0)
            ExitThread(0);
        unsigned char byte = 0;
        DWORD count = 0;
        BOOL ok = ReadFile(g_hPort, &byte, 1, &count, nullptr);
        s_wait.inQuietRead = false;
        s_wait.quiet = ok && count == 0;
        // A byte that comes after a stop is no longer the upload's.
        if (g_bAbort.load() != 0)
            ExitThread(0);
        if (ok && count == 1) {
            if (g_pPortTap != nullptr)
                g_pPortTap(false, byte);
            return byte;
        }
        // A failing port (a removed adapter) fails at once every time: without the pause the loop
        // would spin a core until the user stops it. An empty read has already waited its slice.
        if (!ok) {
            NotePortError(GetLastError(), "cannot read");
            Sleep(READ_SLICE_MS);
        }
    }
}

bool WritePortByte(unsigned char value)
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->writeBytes(&value, 1);
    s_wait.awaited = false;
    DWORD written = 0;
    bool ok = WriteFile(g_hPort, &value, 1, &written, nullptr) != 0;
    if (g_pPortTap != nullptr)
        g_pPortTap(true, value);
    return ok;
}

bool WritePortBytes(const unsigned char* bytes, int32_t count)
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->writeBytes(bytes, count);
    s_wait.awaited = false;
    int32_t done = 0;
    while (done < count) {
        DWORD written = 0;
        BOOL ok = WriteFile(g_hPort, bytes + done, static_cast<DWORD>(count - done), &written, nullptr);
        for (DWORD i = 0; i < written; ++i) {
            if (g_pPortTap != nullptr)
                g_pPortTap(true, bytes[done + static_cast<int32_t>(i)]);
        }
        done += static_cast<int32_t>(written);
        if (!ok) {
            NotePortError(GetLastError(), "cannot write");
            return false;
        }
        // A bounded write that ran out of time: the port takes nothing for now.
        if (done < count && g_bAbort.load() != 0)
            ExitThread(0);
    }
    return true;
}

void PurgePort()
{
    if (g_pNetworkLink != nullptr)
        return g_pNetworkLink->purge();
    if (g_hPort != INVALID_HANDLE_VALUE)
        PurgeComm(g_hPort, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

void AskPortStop()
{
    // Reads look at the flag after every slice; so do bounded writes.
    g_bAbort = 1;
    if (g_pNetworkLink != nullptr)
        g_pNetworkLink->wake();
}

bool PortReadIsQuiet()
{
    // No call ends a synchronous read early under Wine: CancelSynchronousIo finds nothing to cancel.
    return s_wait.inQuietRead.load();
}

void UseUploaderWaits(int announcementMs)
{
    // A network port's waits already end on a stop.
    COMMTIMEOUTS timeouts;
    if (g_hPort == INVALID_HANDLE_VALUE || !GetCommTimeouts(g_hPort, &timeouts))
        return;
    // A read still returns at once with a byte that is there, else as soon as one comes.
    timeouts.ReadTotalTimeoutConstant = UPLOADER_READ_SLICE_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = WRITE_SLICE_MS;
    if (!SetCommTimeouts(g_hPort, &timeouts))
        return;
    s_wait.uploader = true;
    s_wait.sliceMs = UPLOADER_READ_SLICE_MS;
    s_wait.awaited = true;
    s_wait.quiet = false;
    s_wait.endMs = announcementMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(announcementMs);
}
