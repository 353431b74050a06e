// One board, in the dialog worker's order: port, DTR, prompt, transfer on a thread of its own; then
// one clean-up, and only then the result, so that a reader who is slow to take it never keeps the port.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "cli/board.h"
#include "cli/display.h"
#include "cli/host.h"
#include "cli/session.h"
#include "common/clock.h"
#include "common/state.h"
#include "serial/serial_port.h"

namespace {

// A network port's connection and set-up are bounded by --timeout, and never wait without limit.
bool OpenPort(const Options& options, const std::string& port)
{
    if (!IsNetworkPortName(port.c_str()))
        return OpenSerialPort(PortDeviceName(port).c_str()) != 0;
    constexpr double UNLIMITED_CONNECT_S = 5;
    double seconds = options.timeout > 0 ? std::min(options.timeout, 86400.0) : UNLIMITED_CONNECT_S;
    return OpenNetworkPort(port.c_str(), static_cast<int>(std::lround(seconds * 1000)), StopRequested) != 0;
}

// The link's limit for the board's announcement, counted from before the prompt: never later than the
// main thread's, which starts with the transfer thread.
int AnnouncementWaitMs(double syncTimeout)
{
    constexpr double LONGEST_MS = std::numeric_limits<int>::max();
    return syncTimeout > 0 ? static_cast<int>(std::min(std::floor(syncTimeout * 1000), LONGEST_MS)) : -1;
}

// On the transfer thread: the link found the line closed, and the thread ends.
void OnLineClosed(void* context)
{
    static_cast<BoardRecord*>(context)->lineClosed = 1;
    WakeMain();
}

// The port taken (when, in *openedUs) and quiet, or the reason it is not: -1 to go on, else the
// board's exit status.
int TakePort(Session* session, Display* display, long long* openedUs)
{
    bool opened = OpenPort(session->options, session->port);
    *openedUs = NowUs();
    if (StopRequested()) {
        Complain(display, "Stopping...");
        return ExitInterrupted;
    }
    if (opened) {
        // A 'T' '1' left from before, or a late answer to a stopped upload, is not this board's: what
        // waits now is thrown away, and so is what comes before the line has been quiet for a moment.
        PurgePort();
        if (DrainPort(LINE_QUIET_MS, LINE_QUIET_LIMIT_MS) >= 0)
            return -1;
    }
    ReportPortFailure(display, session->port, g_portError);
    if (session->options.portFromEnvironment)
        Complain(display, "kavo-upload: hint: the port is the one KAVO_PORT names in the environment; "
                          "--port NAME gives another");
    return ExitPort;
}

} // namespace

void ReportPortFailure(Display* display, const std::string& port, const SystemError& error)
{
    Complain(display, OutcomeMessage(PortNotOpened));
    Explain(display, port, port, error.text[0] != '\0' ? error.text : "cannot open it");
    if (IsNetworkPortName(port.c_str()))
        return;
    std::string hint = PortFailureHint(PortDeviceName(port), error.code);
    if (!hint.empty())
        Complain(display, hint);
}

int FlashBoard(Session* session, Display* display, bool* counted)
{
    BoardRecord record;
    record.port = session->port;
    record.paddedLength = session->image.image.paddedLength;
    record.serialPlan = session->serial.on ? &session->serial : nullptr;
    record.status = TakePort(session, display, &record.portOpenedUs);
    if (record.status < 0) {
        record.askedAt = std::chrono::system_clock::now();
        UseUploaderWaits(AnnouncementWaitMs(session->options.syncTimeout), OnLineClosed, &record);
        RaiseDtr();
        ShowPrompt(display, session->done, session->failed);
        record.status = TransferAndWatch(session->options, display, &record);
    }
    // A thread left in its read ends as soon as that read does, on the flag, and takes nothing else.
    if (!record.portLeft) {
        DropDtr();
        CloseSerialPort();
        g_bAbort = 0;
    }
    ShowTransferEnd(display, record);
    if (record.status == ExitSerial) {
        Complain(display, "Can't give the board a serial number; nothing was sent to it.");
        ExplainLine(display, record.serialProblem);
    }
    // A stop while a board was awaited, a port that cannot be taken again, or a board that cannot
    // have a number, ends a station without a board to record.
    bool noBoard = record.status == ExitPort || record.status == ExitSerial ||
                   (record.status == ExitInterrupted && record.length < 0);
    *counted = !(session->options.loop && noBoard);
    if (*counted && !RecordBoard(session, display, record))
        return ExitLog;
    // The port that could not be taken still has its result, as a single upload's has.
    if (!*counted && record.status != ExitInterrupted)
        ShowResult(display, BoardJson(*session, record, false));
    return record.status;
}
