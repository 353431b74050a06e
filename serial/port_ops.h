// How each kind of port is worked. The local link of each platform (serial_posix.cpp,
// serial_win32.cpp) and the network link (net_port.cpp) fill one table each; port.cpp chooses one
// when a port is opened and sends the operations of serial_port.h to it, so that no link has to ask
// which kind of port is open.
#pragma once

#include <cstdint>

struct PortOps {
    void (*close)();
    void (*setDtr)(bool on);
    unsigned char (*readByte)();
    bool (*writeByte)(unsigned char value);
    bool (*writeBytes)(const unsigned char* bytes, int32_t count);
    void (*purge)();
    // g_bAbort is set: a thread in readByte or writeBytes is to see it now, not at its next look.
    void (*wake)();
    // DrainPort, on a thread that is not in readByte.
    int (*drain)(int quietMs, int limitMs);
    // The rest may be null where a link has no such wait (its waits end on wake anyway).
    bool (*readIsQuiet)();
    void (*useUploaderWaits)(int announcementMs);
    void (*announcementTaken)();
};

// OpenSerialPort for the platform's own ports: the link's table, or null with the cause in g_portError.
const PortOps* OpenLocalPort(const char* name);

// A link's reads and writes call this when they find the line closed, with the cause in g_portError:
// true when the uploader asked to be told (it has been), and the calling thread is to end as for a
// stop; false where nobody asked (the dialog's waits), and the link goes on trying as before.
bool ReportLineClosed();

// Sends every operation to ops from now on, the port it works having just been opened: 1; or 0 for
// an open that failed (null), leaving the choice as it was.
int UsePortOps(const PortOps* ops);
