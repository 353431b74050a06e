// The transfer of one board on a thread of its own, as the engine tells it through its hooks, and the
// main thread's watch over it: Ctrl-C, the limits for the announcement and for each block's answer,
// the progress and the trace, and the stop that ends the thread when one of them is reached.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/board.h"
#include "cli/display.h"
#include "cli/host.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/serial_number.h"
#include "cli/trace.h"
#include "common/clock.h"
#include "common/state.h"
#include "common/thread.h"
#include "engine/firmware_formats.h"
#include "serial/serial_port.h"

namespace {

// How long a stop waits for the transfer thread, as the dialog's Stop does.
constexpr unsigned STOP_WAIT_MS = 1000;
// While a bar is shown, how often the main thread redraws it.
constexpr long long REDRAW_US = 100000;
// While a trace runs, how often the main thread looks for its lines (a quiet wire's line shows after 20 ms).
constexpr int TRACE_LOOK_MS = 20;

// ---- The engine's hooks, on the transfer thread; their context is the board's record ----

void OnNoise(void* context, int32_t bytes)
{
    static_cast<BoardRecord*>(context)->noiseBytes = bytes;
}

// The board has announced itself: it takes its serial number now, before anything is sent to it,
// and gets nothing when it cannot have one.
bool OnAnnounced(void* context)
{
    BoardRecord* record = static_cast<BoardRecord*>(context);
    if (record->serialPlan == nullptr)
        return true;
    if (!TakeSerialNumber(*record->serialPlan, &record->serial, &record->serialProblem))
        return false;
    WriteSerialNumber(*record->serialPlan, record->serial, g_pImage);
    record->boardCrc = Crc32(g_pImage, static_cast<size_t>(record->paddedLength));
    record->numbered = true;
    return true;
}

void OnTransferStarted(void* context, int32_t paddedLength)
{
    BoardRecord* record = static_cast<BoardRecord*>(context);
    // The board has answered: reads look for a stop after every slice again.
    AnnouncementTaken();
    TraceBreak();
    record->startUs = NowUs();
    record->length = paddedLength;
    // The main thread slept without a limit while the board was awaited; now blocks have theirs.
    WakeMain();
}

void OnBlockStarting(void* context, int32_t)
{
    static_cast<BoardRecord*>(context)->blockStartUs = NowUs();
}

void OnBlockSent(void* context, int32_t offset)
{
    TraceBreak();
    static_cast<BoardRecord*>(context)->bytesSent = offset;
}

void OnBlockAnswered(void* context, const BlockAnswer& answer)
{
    BoardRecord* record = static_cast<BoardRecord*>(context);
    TraceBreak();
    record->answer = answer;
    record->blocksAnswered += 1;
    record->blockStartUs = 0;
}
void TransferBody(void* context)
{
    // Started once the port is purged and the prompt is out: tests wait for this name.
    NameThisThread("transfer");
    TransferHooks hooks;
    hooks.context = context;
    hooks.noise = OnNoise;
    hooks.announced = OnAnnounced;
    hooks.started = OnTransferStarted;
    hooks.blockStarting = OnBlockStarting;
    hooks.blockSent = OnBlockSent;
    hooks.blockAnswered = OnBlockAnswered;
    BoardRecord* record = static_cast<BoardRecord*>(context);
    record->outcome = RunTransfer(record->paddedLength, hooks, BlockWrites);
    record->ended = 1;
    WakeMain();
}

// Asks the transfer thread to end as the dialog's Stop does; reads and writes alike let it go at
// once, but for a read that nothing can end early: when the stop ends the process anyway, that one
// is not waited for (false), and the port stays the thread's until the process ends. Should the
// thread not end in time otherwise, nothing may be released under it: the process ends and the
// system takes the port.
bool StopTransfer(const Display& display, ThreadRef thread, int status)
{
    AskPortStop();
    if (status == ExitInterrupted && PortReadIsQuiet())
        return false;
    if (WaitThread(thread, STOP_WAIT_MS))
        return true;
    FinishOutput(status);
    std::fprintf(stderr, "%sThe upload did not stop within a second; quitting without releasing the port.\n",
                 display.prefix.c_str());
    std::fflush(stderr);
    std::_Exit(status);
}

long long LimitUs(double seconds)
{
    return static_cast<long long>(std::ceil(seconds * 1e6));
}

// The limits of one transfer, and when its wait for the board began.
struct Limits {
    long long waitStartUs;
    long long syncUs;   // 0: none
    long long answerUs; // 0: none
};

// When the board's announcement is due, or -1 when it is not awaited or waited for without limit.
long long SyncDeadlineUs(const Limits& limits, const BoardRecord& record)
{
    return limits.syncUs > 0 && record.length < 0 ? limits.waitStartUs + limits.syncUs : -1;
}

// When the answer of the block going out is due, or -1 when none is owed or there is no limit.
long long AnswerDeadlineUs(const Limits& limits, const BoardRecord& record)
{
    long long blockStart = record.blockStartUs;
    return limits.answerUs > 0 && blockStart > 0 ? blockStart + limits.answerUs : -1;
}

// Which limit, if any, the transfer has run into: an exit status, or -1. A closed line is final:
// before the board answered the port is gone (3), after it the board stopped answering (6).
int LimitReached(const Limits& limits, const BoardRecord& record, long long now)
{
    if (StopRequested())
        return ExitInterrupted;
    if (record.lineClosed)
        return record.length < 0 ? ExitPort : ExitNoAnswer;
    long long sync = SyncDeadlineUs(limits, record);
    if (sync >= 0 && now >= sync)
        return ExitSyncTimeout;
    long long answer = AnswerDeadlineUs(limits, record);
    if (answer >= 0 && now >= answer)
        return ExitNoAnswer;
    return -1;
}

// A board that sent nothing, or bytes that were never its loader's announcement: the second points
// at the board's side.
void ExplainSyncTimeout(Display* display, double seconds, int32_t noiseBytes)
{
    char text[160];
    if (noiseBytes == 0) {
        std::snprintf(text, sizeof text, "The board did not answer within %g s.", seconds);
        Complain(display, text);
        return;
    }
    std::snprintf(text, sizeof text, "The board did not answer within %g s: %d bytes came, but not its loader's 'T' '1'.",
                  seconds, static_cast<int>(noiseBytes));
    Complain(display, text);
    Complain(display, "kavo-upload: hint: the board may run at another baud rate than 115200, or run its firmware "
                      "instead of the loader (reset it into the loader)");
}

// How long the main thread may sleep: until the nearest limit, the next redraw or a look at the trace.
int NextWakeMs(const Options& options, const Limits& limits, const BoardRecord& record, const Display& display,
               long long now)
{
    long long wakeUs = -1;
    auto nearer = [&](long long us) { wakeUs = wakeUs < 0 || us < wakeUs ? us : wakeUs; };
    long long sync = SyncDeadlineUs(limits, record);
    if (sync >= 0)
        nearer(sync - now);
    long long answer = AnswerDeadlineUs(limits, record);
    if (answer >= 0)
        nearer(answer - now);
    else if (limits.answerUs > 0 && record.length >= 0)
        nearer(limits.answerUs); // between an answer and the next block: the next one's limit at the latest
    if (record.length >= 0 && display.kind != DisplayQuiet && display.kind != DisplayJson)
        nearer(REDRAW_US);
    if (options.trace)
        nearer(TRACE_LOOK_MS * 1000LL);
    if (wakeUs < 0)
        return -1;
    return wakeUs <= 0 ? 0 : static_cast<int>((wakeUs + 999) / 1000);
}

// Stops the transfer for the limit it ran into and says so.
void StopForLimit(const Options& options, ThreadRef thread, int status, Display* display, BoardRecord* record)
{
    CloseProgressLine(display);
    if (status == ExitInterrupted)
        Complain(display, "Stopping...");
    record->portLeft = !StopTransfer(*display, thread, status);
    if (status == ExitSyncTimeout) {
        ExplainSyncTimeout(display, options.syncTimeout, record->noiseBytes);
    } else if (status == ExitPort) {
        Complain(display, "The port closed before the board answered.");
        Explain(display, record->port, record->port, g_portError.text);
    } else if (status == ExitNoAnswer) {
        Complain(display, "The board stopped answering at block " + std::to_string(record->blocksAnswered.load()) + ".");
        // A port that failed under the transfer (an unplugged adapter) says why.
        if (g_portError.text[0] != '\0')
            Explain(display, record->port, record->port, g_portError.text);
    }
}

// After a stop: what the stopped thread left unsent goes nowhere (closing must not wait for a port
// that takes no data), and a block's answer that is still owed is waited for, a moment at most, so
// that it reaches this process and not the next one to open the port.
void LetGoOfTheLine(const BoardRecord& record)
{
    PurgePort();
    if (record.blockStartUs != 0 && !record.lineClosed)
        DrainPort(LINE_QUIET_MS, LINE_QUIET_LIMIT_MS);
}

void TakeTrace(long long now)
{
    std::string lines;
    TakeTraceLines(now, &lines);
    Print(stderr, lines, true);
}

// Watches the running transfer until it ends or runs into a limit; its status then, or -1 when it
// ended by itself.
int Watch(const Options& options, ThreadRef thread, Display* display, BoardRecord* record)
{
    Limits limits{NowUs(), LimitUs(options.syncTimeout), LimitUs(options.timeout)};
    while (!record->ended) {
        long long now = NowUs();
        int status = LimitReached(limits, *record, now);
        if (status >= 0) {
            StopForLimit(options, thread, status, display, record);
            if (!record->portLeft)
                LetGoOfTheLine(*record);
            return status;
        }
        if (options.trace)
            TakeTrace(now);
        ShowProgress(display, *record, false);
        WaitForWake(NextWakeMs(options, limits, *record, *display, now));
    }
    return -1;
}

} // namespace

int TransferAndWatch(const Options& options, Display* display, BoardRecord* record)
{
    if (options.trace) {
        BeginTrace(display->prefix, record->portOpenedUs);
        g_pPortTap = TraceTap;
    }
    ThreadRef thread{};
    HoldStopSignals(true);
    bool started = StartThread(TransferBody, record, &thread);
    HoldStopSignals(false);
    if (!started) {
        g_pPortTap = nullptr;
        Complain(display, "Can't start the upload thread.");
        return ExitPort;
    }
    int status = Watch(options, thread, display, record);
    if (status < 0) {
        // The thread has nothing left to do but return.
        WaitThread(thread, STOP_WAIT_MS);
        status = record->outcome == ChecksumMismatch ? ExitChecksum : record->outcome == Stopped ? ExitSerial : ExitSuccess;
    }
    record->endUs = NowUs();
    // The thread has ended: nothing writes the trace any more.
    g_pPortTap = nullptr;
    if (options.trace) {
        std::string lines;
        EndTrace(&lines);
        Print(stderr, lines, true);
    }
    return status;
}
