// The serial link on Linux and other POSIX systems: termios, raw 115200 8N1, exclusive open.
#include "serial/port_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/state.h"
#include "serial/uucp_lock.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

// A failing port fails at once every time: the pause between tries.
constexpr int FAILURE_PAUSE_MS = 10;
// Waits end on data, on AskPortStop or at this long at the latest: the flag is looked at again
// then even when nobody woke the thread.
constexpr int LONGEST_WAIT_MS = 1000;

// The open port beyond its descriptor (g_hPort): what closing must put back, and how a stop wakes
// the thread that waits on it. Written by the thread that opens and closes the port.
struct LocalPort {
    bool exclusive = false;    // this process put the port into exclusive mode, and must take it out
    int stopEvent = -1;        // written by a stop to wake a thread waiting on the port
    termios savedSettings{};   // before Configure: a terminal given as the port (--port /dev/tty)
    bool settingsSaved = false; // would otherwise be left without echo and without Ctrl-C
#ifdef __linux__
    serial_struct savedSerial{}; // the driver's settings before we asked for low latency
    bool lowLatency = false;
#endif
};

LocalPort s_local;

// Keeps the cause for kavo-upload.
void NotePortError(int code, const char* what)
{
    NoteSystemError(&g_portError, code, what);
}

bool TakeExclusive(int fd)
{
    // The lock is held by another copy of this program: for the user the port is simply busy.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        NotePortError(errno == EWOULDBLOCK ? EBUSY : errno, nullptr);
        return false;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        NotePortError(errno, errno == ENOTTY ? "not a serial port" : "cannot take the port for itself");
        return false;
    }
    s_local.exclusive = true;
    return true;
}

bool Configure(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        NotePortError(errno, "not a serial port"); // an ordinary file, a pipe
        return false;
    }
    s_local.savedSettings = tio;
    s_local.settingsSaved = true;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        NotePortError(errno, "cannot set 115200 8N1");
        return false;
    }
    return true;
}

#ifdef __linux__
// USB-serial drivers (ftdi_sio and others) hold received bytes up to their latency timer, 16 ms by
// default, before passing them on: more than a whole block's wire time for every checksum. Low
// latency shortens that to 1 ms. A pty or a driver that refuses simply keeps its setting.
void AskLowLatency(int fd)
{
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    serial_struct low = serial;
    low.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &low) == 0) {
        s_local.savedSerial = serial;
        s_local.lowLatency = true;
    }
}

void RestoreLatency(int fd)
{
    if (s_local.lowLatency)
        ioctl(fd, TIOCSSERIAL, &s_local.savedSerial);
    s_local.lowLatency = false;
}
#else
void AskLowLatency(int) {}
void RestoreLatency(int) {}
#endif

void PauseAfterFailure()
{
    timespec pause{0, FAILURE_PAUSE_MS * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void EndThreadIfAsked()
{
    if (g_bAbort.load() != 0)
        pthread_exit(nullptr);
}

// Waits until the port is ready for events (POLLIN or POLLOUT), a stop is asked for, or the
// longest wait has passed. The port's revents, 0 when it was not the port that woke us, -1 on failure.
int WaitForPort(short events)
{
    pollfd waits[2] = {{g_hPort, events, 0}, {s_local.stopEvent, POLLIN, 0}};
    int ready = poll(waits, s_local.stopEvent >= 0 ? 2 : 1, LONGEST_WAIT_MS);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return waits[0].revents;
}

void ClosePort()
{
    if (g_hPort == NO_PORT)
        return;
    RestoreLatency(g_hPort);
    // TCSANOW: waiting for output to drain could hang on a port that takes no data.
    if (s_local.settingsSaved)
        tcsetattr(g_hPort, TCSANOW, &s_local.savedSettings);
    // Exclusive mode outlives us while another process holds the tty open; give it back.
    if (s_local.exclusive)
        ioctl(g_hPort, TIOCNXCL);
    close(g_hPort);
    g_hPort = NO_PORT;
    if (s_local.stopEvent >= 0)
        close(s_local.stopEvent);
    s_local = LocalPort{};
}

void SetDtr(bool on)
{
    if (g_hPort == NO_PORT)
        return;
    int bits = TIOCM_DTR;
    ioctl(g_hPort, on ? TIOCMBIS : TIOCMBIC, &bits);
}

// Reads what the port has into buffer after a wait that found it ready (revents): the count; 0 when
// it had nothing after all; -1 when the line closed or failed, the cause noted.
ssize_t ReadReady(int revents, unsigned char* buffer, size_t size)
{
    if (revents < 0) {
        NotePortError(errno, "cannot wait for data");
        return -1;
    }
    if ((revents & POLLIN) == 0) {
        NotePortError(EIO, "the line hung up");
        return -1;
    }
    ssize_t count = read(g_hPort, buffer, size);
    if (count > 0 || (count < 0 && (errno == EAGAIN || errno == EINTR)))
        return count > 0 ? count : 0;
    NotePortError(count == 0 ? EIO : errno, count == 0 ? "the line hung up" : "cannot read");
    return -1;
}

unsigned char ReadByte()
{
    for (;;) {
        EndThreadIfAsked();
        int ready = WaitForPort(POLLIN);
        if (ready == 0)
            continue; // woken, or the longest wait is over: look at the flag again
        unsigned char byte = 0;
        ssize_t count = ReadReady(ready, &byte, 1);
        if (count == 1) {
            if (g_pPortTap != nullptr)
                g_pPortTap(false, byte);
            return byte;
        }
        if (count == 0)
            continue;
        if (ReportLineClosed())
            pthread_exit(nullptr);
        // A failing port (unplugged adapter, hang-up) fails at once every time: without the pause
        // the loop would spin a core until the user stops it.
        PauseAfterFailure();
    }
}

int Drain(int quietMs, int limitMs)
{
    long long endMs = NowMs() + limitMs;
    for (;;) {
        long long leftMs = endMs - NowMs();
        if (leftMs <= 0)
            return 0;
        int waitMs = static_cast<int>(leftMs < quietMs ? leftMs : quietMs);
        pollfd wait{g_hPort, POLLIN, 0};
        int ready = poll(&wait, 1, waitMs);
        if (ready == 0)
            return waitMs == quietMs ? 1 : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        unsigned char scrap[256];
        if (ReadReady(ready < 0 ? -1 : wait.revents, scrap, sizeof scrap) < 0)
            return -1;
    }
}

bool WriteBytes(const unsigned char* bytes, int32_t count)
{
    int32_t done = 0;
    while (done < count) {
        ssize_t written = write(g_hPort, bytes + done, static_cast<size_t>(count - done));
        if (written > 0) {
            for (ssize_t i = 0; i < written; ++i) {
                if (g_pPortTap != nullptr)
                    g_pPortTap(true, bytes[done + i]);
            }
            done += static_cast<int32_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            NotePortError(errno, "cannot write");
            return false;
        }
        // The port takes no more for now: wait for room, where a stop can reach us.
        EndThreadIfAsked();
        if (WaitForPort(POLLOUT) < 0) {
            NotePortError(errno, "cannot wait to write");
            return false;
        }
    }
    return true;
}

bool WriteByte(unsigned char value)
{
    return WriteBytes(&value, 1);
}

void Purge()
{
    if (g_hPort != NO_PORT)
        tcflush(g_hPort, TCIOFLUSH);
}

void Wake()
{
    if (s_local.stopEvent >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(s_local.stopEvent, &one, sizeof one);
        (void)ignored;
    }
}

// Every wait here is a poll that a stop wakes: no read outlasts a stop, and no uploader's wait differs.
const PortOps LOCAL_PORT_OPS = {ClosePort, SetDtr, ReadByte, WriteByte, WriteBytes, Purge, Wake, Drain,
                                nullptr,   nullptr, nullptr};

} // namespace

const PortOps* OpenLocalPort(const char* name)
{
    if (g_hPort != NO_PORT)
        return &LOCAL_PORT_OPS;
    ClearSystemError(&g_portError);
    // A terminal program's lock file says the port is in use: reading into its line would garble both.
    if (UucpLockHolder(name) != 0) {
        NotePortError(EBUSY, nullptr);
        return nullptr;
    }
    // Non-blocking only for the open itself, so a port that waits for carrier cannot hold us.
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        NotePortError(errno, nullptr);
        return nullptr;
    }
    g_hPort = fd;
    // TIOCEXCL keeps other programs out, but not root; the lock also stops a second copy of us
    // running as root. Both come before any setting changes, so a refused open leaves the port alone.
    if (!TakeExclusive(fd) || !Configure(fd)) {
        ClosePort();
        return nullptr;
    }
    // The port stays non-blocking: every wait is a poll that a stop can end.
    s_local.stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    AskLowLatency(fd);
    // Opening a tty raises DTR and RTS; the board sees neither until DTR is asked for.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &bits);
    return &LOCAL_PORT_OPS;
}
