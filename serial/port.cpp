// The operations of serial_port.h, each sent to the table of the kind of port that is open.
#include "serial/serial_port.h"

#include <atomic>

#include "common/state.h"
#include "serial/port_ops.h"

namespace {

// The open port's table, or null. Written by the thread that opens and closes the port; read by
// the transfer thread, and by AskPortStop on whichever thread asks for a stop.
std::atomic<const PortOps*> s_ops{nullptr};

// Who is told of a closed line, set with the uploader's waits before the transfer thread starts and
// cleared when the port closes.
struct LineWatch {
    void (*closed)(void* context) = nullptr;
    void* context = nullptr;
};

LineWatch s_lineWatch;

} // namespace

int UsePortOps(const PortOps* ops)
{
    if (ops == nullptr)
        return 0;
    s_ops = ops;
    return 1;
}

int OpenSerialPort(const char* name)
{
    return UsePortOps(OpenLocalPort(name));
}

bool ReportLineClosed()
{
    if (s_lineWatch.closed == nullptr)
        return false;
    s_lineWatch.closed(s_lineWatch.context);
    return true;
}

void CloseSerialPort()
{
    s_lineWatch = LineWatch{};
    const PortOps* ops = s_ops.exchange(nullptr);
    if (ops != nullptr)
        ops->close();
}

void RaiseDtr()
{
    if (const PortOps* ops = s_ops.load())
        ops->setDtr(true);
}

void DropDtr()
{
    if (const PortOps* ops = s_ops.load())
        ops->setDtr(false);
}

unsigned char ReadPortByte()
{
    return s_ops.load()->readByte();
}

bool WritePortByte(unsigned char value)
{
    return s_ops.load()->writeByte(value);
}

bool WritePortBytes(const unsigned char* bytes, int32_t count)
{
    return s_ops.load()->writeBytes(bytes, count);
}

void PurgePort()
{
    if (const PortOps* ops = s_ops.load())
        ops->purge();
}

void AskPortStop()
{
    g_bAbort = 1;
    if (const PortOps* ops = s_ops.load())
        ops->wake();
}

bool PortReadIsQuiet()
{
    const PortOps* ops = s_ops.load();
    return ops != nullptr && ops->readIsQuiet != nullptr && ops->readIsQuiet();
}

int DrainPort(int quietMs, int limitMs)
{
    return s_ops.load()->drain(quietMs, limitMs);
}

void UseUploaderWaits(int announcementMs, void (*lineClosed)(void* context), void* context)
{
    s_lineWatch = LineWatch{lineClosed, context};
    const PortOps* ops = s_ops.load();
    if (ops != nullptr && ops->useUploaderWaits != nullptr)
        ops->useUploaderWaits(announcementMs);
}

void AnnouncementTaken()
{
    const PortOps* ops = s_ops.load();
    if (ops != nullptr && ops->announcementTaken != nullptr)
        ops->announcementTaken();
}
