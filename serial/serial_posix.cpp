// The serial link on Linux and other POSIX systems: termios, raw 115200 8N1, exclusive open.
#include "serial/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "common/state.h"

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace {

constexpr int READ_SLICE_MS = 10;

// Whether this process put the open port into exclusive mode (and so must take it out again).
bool s_bExclusive = false;

// Keeps the cause for kavo-upload.
void NotePortError(int code, const char* what)
{
    NoteSystemError(&g_portError, code, what);
}

// The port's settings as they were before Configure, put back at close: a terminal given as the
// port (--port /dev/tty) would otherwise be left without echo and without Ctrl-C.
termios s_savedSettings{};
bool s_bSettingsSaved = false;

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
    s_bExclusive = true;
    return true;
}

bool Configure(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        NotePortError(errno, "not a serial port"); // an ordinary file, a pipe
        return false;
    }
    s_savedSettings = tio;
    s_bSettingsSaved = true;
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
// The port's driver settings before we asked for low latency, put back at close.
serial_struct s_savedSerial{};
bool s_bLowLatency = false;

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
        s_savedSerial = serial;
        s_bLowLatency = true;
    }
}

void RestoreLatency(int fd)
{
    if (s_bLowLatency)
        ioctl(fd, TIOCSSERIAL, &s_savedSerial);
    s_bLowLatency = false;
}
#else
void AskLowLatency(int) {}
void RestoreLatency(int) {}
#endif

void PauseOneSlice()
{
    timespec pause{0, READ_SLICE_MS * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

} // namespace

int OpenSerialPort(const char* name)
{
    if (g_hPort != NO_PORT)
        return 1;
    ClearSystemError(&g_portError);
    // Non-blocking only for the open itself, so a port that waits for carrier cannot hold us.
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        NotePortError(errno, nullptr);
        return 0;
    }
    g_hPort = fd;
    // TIOCEXCL keeps other programs out, but not root; the lock also stops a second copy of us
    // running as root. Both come before any setting changes, so a refused open leaves the port alone.
    if (!TakeExclusive(fd) || !Configure(fd)) {
        CloseSerialPort();
        return 0;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        NotePortError(errno, nullptr);
        CloseSerialPort();
        return 0;
    }
    AskLowLatency(fd);
    // Opening a tty raises DTR and RTS; the board sees neither until DTR is asked for.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &bits);
    return 1;
}

void CloseSerialPort()
{
    if (g_hPort == NO_PORT)
        return;
    RestoreLatency(g_hPort);
    // TCSANOW: waiting for output to drain could hang on a port that takes no data.
    if (s_bSettingsSaved)
        tcsetattr(g_hPort, TCSANOW, &s_savedSettings);
    s_bSettingsSaved = false;
    // Exclusive mode outlives us while another process holds the tty open; give it back.
    if (s_bExclusive)
        ioctl(g_hPort, TIOCNXCL);
    s_bExclusive = false;
    close(g_hPort);
    g_hPort = NO_PORT;
}

void RaiseDtr()
{
    if (g_hPort == NO_PORT)
        return;
    int bits = TIOCM_DTR;
    ioctl(g_hPort, TIOCMBIS, &bits);
}

void DropDtr()
{
    if (g_hPort == NO_PORT)
        return;
    int bits = TIOCM_DTR;
    ioctl(g_hPort, TIOCMBIC, &bits);
}

unsigned char ReadPortByte()
{
    for (;;) {
        if (g_bAbort.load() != 0)
            pthread_exit(nullptr);
        pollfd p{g_hPort, POLLIN, 0};
        int ready = poll(&p, 1, READ_SLICE_MS);
        if (ready == 0)
            continue; // quiet line: look at the flag again
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            unsigned char byte = 0;
            ssize_t count = read(g_hPort, &byte, 1);
            if (count == 1) {
                if (g_pPortTap != nullptr)
                    g_pPortTap(false, byte);
                return byte;
            }
            if (count < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            NotePortError(count == 0 ? EIO : errno, count == 0 ? "the line hung up" : "cannot read");
        } else if (ready < 0 && errno == EINTR) {
            continue;
        } else {
            NotePortError(ready < 0 ? errno : EIO, ready < 0 ? "cannot wait for data" : "the line hung up");
        }
        // A failing port (unplugged adapter, hang-up) fails at once every time: without the pause
        // the loop would spin a core until the user stops it.
        PauseOneSlice();
    }
}

bool WritePortByte(unsigned char value)
{
    ssize_t written;
    do {
        written = write(g_hPort, &value, 1);
    } while (written < 0 && errno == EINTR);
    if (g_pPortTap != nullptr)
        g_pPortTap(true, value);
    return written == 1;
}
