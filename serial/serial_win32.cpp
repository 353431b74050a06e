// The serial link on Windows: the communications calls of KERNEL32, synchronous, one byte at a time.
#include "serial/serial_port.h"

#include <cstdio>
#include <cstring>

#include "common/state.h"

namespace {

constexpr DWORD READ_SLICE_MS = 10;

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
    return 1;
}

void CloseSerialPort()
{
    if (g_hPort == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(g_hPort);
    g_hPort = INVALID_HANDLE_VALUE;
}

void RaiseDtr()
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        EscapeCommFunction(g_hPort, SETDTR);
}

void DropDtr()
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        EscapeCommFunction(g_hPort, CLRDTR);
}

unsigned char ReadPortByte()
{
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
    DWORD written = 0;
    bool ok = WriteFile(g_hPort, &value, 1, &written, nullptr) != 0;
    if (g_pPortTap != nullptr)
        g_pPortTap(true, value);
    return ok;
}
