// The serial link on Windows: the communications calls of KERNEL32, synchronous, with read slices
// whose length tells how soon a stop is seen.
#include "serial/port_ops.h"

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
// a quiet line cheap; but Wine reads a hung-up line as a quiet one, and its end is seen only after
// the read, so not much longer.
constexpr DWORD QUIET_READ_MS = 5000;

// Whose reads these are, as the uploader says it: the dialog's 10 ms slices; the uploader's wait for
// the board's announcement, where a quiet line is waited on in one long read; or the uploader's
// 500 ms slices once the board has answered.
enum ReadMode { DialogReads, AnnouncementReads, TransferReads };

// The reads of the open port. Set by the thread that opens the port and by UseUploaderWaits before
// the transfer thread starts, then that thread's; but for inQuietRead, which PortReadIsQuiet reads on
// the stopping thread.
struct PortReads {
    ReadMode mode = DialogReads;
    ULONGLONG endMs = 0;           // AnnouncementReads: GetTickCount64 when the uploader stops waiting; 0: no limit
    bool quiet = false;            // the last read waited its whole slice for nothing
    DWORD sliceMs = READ_SLICE_MS; // the read slice the port has
    std::atomic<bool> inQuietRead{false};
};

PortReads s_reads;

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

// The read slice for the mode: while the board's announcement is awaited on a quiet line, one read
// waits up to the end of that wait; otherwise the mode's slice, within which a stop is seen.
DWORD ReadSliceMs()
{
    if (s_reads.mode == DialogReads)
        return READ_SLICE_MS;
    if (s_reads.mode == TransferReads || !s_reads.quiet)
        return UPLOADER_READ_SLICE_MS;
    if (s_reads.endMs == 0)
        return QUIET_READ_MS;
    ULONGLONG now = GetTickCount64();
    if (now + UPLOADER_READ_SLICE_MS >= s_reads.endMs)
        return UPLOADER_READ_SLICE_MS;
    return static_cast<DWORD>(std::min<ULONGLONG>(s_reads.endMs - now, QUIET_READ_MS));
}

// Gives the port that read slice, unless it has it already or refuses it (the old one then stays).
void SetReadSlice(DWORD sliceMs)
{
    COMMTIMEOUTS timeouts;
    if (sliceMs == s_reads.sliceMs || !GetCommTimeouts(g_hPort, &timeouts))
        return;
    timeouts.ReadTotalTimeoutConstant = sliceMs;
    if (SetCommTimeouts(g_hPort, &timeouts))
        s_reads.sliceMs = sliceMs;
}

// After an empty read of the uploader's: whether the line has gone (a removed adapter; under Wine a
// hung-up pty, which reads as a quiet line but refuses every other call), the cause noted.
bool LineGone()
{
    DWORD errors = 0;
    COMSTAT status;
    if (ClearCommError(g_hPort, &errors, &status))
        return false;
    NotePortError(GetLastError(), "the line hung up");
    return true;
}

void ClosePort()
{
    if (g_hPort == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(g_hPort);
    g_hPort = INVALID_HANDLE_VALUE;
}

void SetDtr(bool on)
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        EscapeCommFunction(g_hPort, on ? SETDTR : CLRDTR);
}

unsigned char ReadByte()
{
    for (;;) {
        // Set before the flag is looked at, so that a stop either finds the thread in its quiet
        // read or is seen here.
        SetReadSlice(ReadSliceMs());
        s_reads.inQuietRead = s_reads.sliceMs > UPLOADER_READ_SLICE_MS;
        if (g_bAbort.load() != 0)
            ExitThread(0);
        unsigned char byte = 0;
        DWORD count = 0;
        BOOL ok = ReadFile(g_hPort, &byte, 1, &count, nullptr);
        s_reads.inQuietRead = false;
        s_reads.quiet = ok && count == 0;
        // A byte that comes after a stop is no longer the upload's.
        if (g_bAbort.load() != 0)
            ExitThread(0);
        if (ok && count == 1) {
            if (g_pPortTap != nullptr)
                g_pPortTap(false, byte);
            return byte;
        }
        if (!ok)
            NotePortError(GetLastError(), "cannot read");
        if ((!ok || (s_reads.mode != DialogReads && LineGone())) && ReportLineClosed())
            ExitThread(0);
        // A failing port (a removed adapter) fails at once every time: without the pause the loop
        // would spin a core until the user stops it. An empty read has already waited its slice.
        if (!ok)
            Sleep(READ_SLICE_MS);
    }
}

bool WriteByte(unsigned char value)
{
    DWORD written = 0;
    bool ok = WriteFile(g_hPort, &value, 1, &written, nullptr) != 0;
    if (g_pPortTap != nullptr)
        g_pPortTap(true, value);
    return ok;
}

bool WriteBytes(const unsigned char* bytes, int32_t count)
{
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

void Purge()
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        PurgeComm(g_hPort, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

int Drain(int quietMs, int limitMs)
{
    ULONGLONG endMs = GetTickCount64() + static_cast<ULONGLONG>(limitMs);
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= endMs)
            return 0;
        DWORD waitMs = static_cast<DWORD>(std::min<ULONGLONG>(endMs - now, static_cast<ULONGLONG>(quietMs)));
        SetReadSlice(waitMs);
        // Returns at once with what is there, else with the first byte to come, else empty at the slice's end.
        unsigned char scrap[256];
        DWORD count = 0;
        if (!ReadFile(g_hPort, scrap, sizeof scrap, &count, nullptr)) {
            NotePortError(GetLastError(), "cannot read");
            return -1;
        }
        if (count == 0 && LineGone())
            return -1;
        if (count == 0)
            return waitMs == static_cast<DWORD>(quietMs) ? 1 : 0;
    }
}

void Wake()
{
    // Reads look at the flag after every slice; so do bounded writes.
}

bool ReadIsQuiet()
{
    // No call ends a synchronous read early under Wine: CancelSynchronousIo finds nothing to cancel.
    return s_reads.inQuietRead.load();
}

void UseUploaderWaits(int announcementMs)
{
    COMMTIMEOUTS timeouts;
    if (g_hPort == INVALID_HANDLE_VALUE || !GetCommTimeouts(g_hPort, &timeouts))
        return;
    // A read still returns at once with a byte that is there, else as soon as one comes.
    timeouts.ReadTotalTimeoutConstant = UPLOADER_READ_SLICE_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = WRITE_SLICE_MS;
    if (!SetCommTimeouts(g_hPort, &timeouts))
        return;
    s_reads.mode = AnnouncementReads;
    s_reads.sliceMs = UPLOADER_READ_SLICE_MS;
    s_reads.quiet = false;
    s_reads.endMs = announcementMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(announcementMs);
}

void AnnouncementTaken()
{
    if (s_reads.mode == AnnouncementReads)
        s_reads.mode = TransferReads;
}

const PortOps LOCAL_PORT_OPS = {ClosePort, SetDtr, ReadByte,    WriteByte,        WriteBytes,       Purge,
                                Wake,      Drain,  ReadIsQuiet, UseUploaderWaits, AnnouncementTaken};

} // namespace

const PortOps* OpenLocalPort(const char* name)
{
    if (g_hPort != INVALID_HANDLE_VALUE)
        return &LOCAL_PORT_OPS;
    ClearSystemError(&g_portError);
    g_hPort = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_hPort == INVALID_HANDLE_VALUE) {
        NotePortError(GetLastError(), nullptr);
        return nullptr;
    }
    if (!Configure(g_hPort)) {
        ClosePort();
        return nullptr;
    }
    s_reads.mode = DialogReads;
    s_reads.sliceMs = READ_SLICE_MS;
    return &LOCAL_PORT_OPS;
}
