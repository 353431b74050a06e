// The serial link on Windows: the communications calls of KERNEL32, one byte read at a time;
// synchronous for the dialog, overlapped for the uploader so that it waits without waking.
#include "serial/serial_port.h"

#include <cstdio>
#include <cstring>

#include "common/state.h"

namespace {

constexpr DWORD READ_SLICE_MS = 10;

// The uploader's waits (UseUploaderWaits), chosen before the port is opened: the handle is then
// overlapped, and each read or write waits on its own completion and on s_hStop at once.
bool s_bOverlapped = false;
// Set by AskPortStop; made once and kept for the process, so that a stop never meets a closed handle.
HANDLE s_hStop = nullptr;
// Signalled when the one read or write in flight completes.
HANDLE s_hIoDone = nullptr;

// Keeps the cause for kavo-upload.
void NotePortError(DWORD code, const char* what)
{
    NoteSystemError(&g_portError, static_cast<int>(code), what);
}

bool Configure(HANDLE port)
{
    // Overlapped: no time-outs at all, a read ends with its byte and a write with its last one; the
    // waits are bounded by the stop event instead.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    if (!s_bOverlapped) {
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = READ_SLICE_MS;
        timeouts.WriteTotalTimeoutMultiplier = MAXDWORD;
        timeouts.WriteTotalTimeoutConstant = MAXDWORD;
    }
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

// Waits for the operation in flight; false when a stop was asked first, the operation then
// cancelled and done with (ov may go). *count is what it moved either way.
bool AwaitIo(OVERLAPPED* ov, DWORD* count, BOOL* ok)
{
    HANDLE events[2] = {s_hIoDone, s_hStop};
    for (;;) {
        if (g_bAbort.load() == 0) {
            DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0 + 1) {
                *ok = GetOverlappedResult(g_hPort, ov, count, TRUE);
                return true;
            }
            // Left over from a stop that has since been cleared: not this one's.
            if (g_bAbort.load() == 0) {
                ResetEvent(s_hStop);
                continue;
            }
        }
        CancelIoEx(g_hPort, ov);
        *ok = GetOverlappedResult(g_hPort, ov, count, TRUE);
        return false;
    }
}

// One read or write on the overlapped handle; ends the thread on a stop (after the tap has seen
// what was moved, so that a trace shows every byte that went out).
BOOL OverlappedIo(bool write, unsigned char* bytes, DWORD length, DWORD* count)
{
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = s_hIoDone;
    *count = 0;
    BOOL ok = write ? WriteFile(g_hPort, bytes, length, nullptr, &ov) : ReadFile(g_hPort, bytes, length, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING)
        return FALSE;
    bool finished = AwaitIo(&ov, count, &ok);
    if (g_pPortTap != nullptr) {
        for (DWORD i = 0; i < *count; ++i)
            g_pPortTap(write, bytes[i]);
    }
    if (!finished)
        ExitThread(0);
    return ok;
}

unsigned char ReadOverlappedByte()
{
    for (;;) {
        if (g_bAbort.load() != 0)
            ExitThread(0);
        unsigned char byte = 0;
        DWORD count = 0;
        if (OverlappedIo(false, &byte, 1, &count) && count == 1)
            return byte;
        // A failing port fails at once every time: without the pause the loop would spin a core.
        NotePortError(GetLastError(), "cannot read");
        Sleep(READ_SLICE_MS);
    }
}

bool WriteOverlapped(const unsigned char* bytes, int32_t count)
{
    DWORD written = 0;
    if (OverlappedIo(true, const_cast<unsigned char*>(bytes), static_cast<DWORD>(count), &written) &&
        written == static_cast<DWORD>(count))
        return true;
    NotePortError(GetLastError(), "cannot write");
    return false;
}

} // namespace

int OpenSerialPort(const char* name)
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        return 1;
    ClearSystemError(&g_portError);
    g_hPort = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          s_bOverlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_hPort == INVALID_HANDLE_VALUE) {
        NotePortError(GetLastError(), nullptr);
        return 0;
    }
    if (!Configure(g_hPort)) {
        CloseSerialPort();
        return 0;
    }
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
    if (s_bOverlapped)
        return ReadOverlappedByte();
    for (;;) {
        if (g_bAbort.load() != 0)
            ExitThread(0);
        unsigned char byte = 0;
        DWORD count = 0;
        BOOL ok = ReadFile(g_hPort, &byte, 1, &count, nullptr);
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
    if (s_bOverlapped)
        return WriteOverlapped(&value, 1);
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
    if (s_bOverlapped)
        return WriteOverlapped(bytes, count);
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
    // Synchronous reads look at the flag after every slice; overlapped waits end on the event.
    g_bAbort = 1;
    if (s_hStop != nullptr)
        SetEvent(s_hStop);
    if (g_pNetworkLink != nullptr)
        g_pNetworkLink->wake();
}

void UseUploaderWaits(bool on)
{
    if (on && s_hStop == nullptr) {
        s_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        s_hIoDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (s_hStop == nullptr || s_hIoDone == nullptr)
            return;
    }
    s_bOverlapped = on;
}
