// One port's upload in this process: the dialog worker's order and texts, watched from the main thread
// for Ctrl-C and time-outs, with the trace, the JSON result and the report to a parent process.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli/host.h"
#include "cli/trace.h"
#include "cli/upload.h"
#include "common/state.h"
#include "common/thread.h"
#include "engine/image.h"
#include "engine/outcome.h"
#include "engine/protocol.h"
#include "serial/serial_port.h"

namespace {

// How long a stop waits for the transfer thread, as the dialog's Stop does.
constexpr unsigned STOP_WAIT_MS = 1000;
// The main thread's polling period: well under the time a user notices after Ctrl-C.
constexpr auto POLL_PERIOD = std::chrono::milliseconds(10);
constexpr long long REDRAW_US = 100000;

long long NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One transfer, as the engine tells it. The main thread fills paddedLength before the transfer
// thread starts; the transfer thread writes everything else through the engine's hooks, ended last
// of all. While it runs the main thread only reads the atomics; answer and outcome are its to read
// once ended is set or the thread has been seen to end.
struct TransferRecord {
    int32_t paddedLength = 0;
    std::atomic<int32_t> length{-1};         // -1 until the board has answered and the start command is out
    std::atomic<long long> startUs{0};       // when the start command went out
    std::atomic<int32_t> bytesSent{0};
    std::atomic<long long> blockStartUs{0};  // when the unanswered block began to go out; 0: none
    std::atomic<int32_t> blocksAnswered{0};
    BlockAnswer answer{};                    // the last block's answer
    UploadOutcome outcome = Completed;
    std::atomic<int> ended{0};
};

TransferRecord s_record;

// How this process speaks: every line on stderr starts with linePrefix (the port name when this is
// one port of several), and a child of a several-port run hands those lines to its parent.
struct Voice {
    std::string linePrefix;
    bool toParent = false;
    bool trace = false;
};

Voice s_voice;

void Complain(const std::string& text)
{
    if (s_voice.toParent) {
        std::printf("err %s%s\n", s_voice.linePrefix.c_str(), text.c_str());
        std::fflush(stdout);
        return;
    }
    std::fprintf(stderr, "%s%s\n", s_voice.linePrefix.c_str(), text.c_str());
    std::fflush(stderr);
}

// The second line of an error: what failed and the system's own reason.
void Explain(const std::string& port, const std::string& name, const std::string& reason)
{
    if (s_voice.linePrefix.empty())
        Complain("kavo-upload: " + name + ": " + reason);
    else
        Complain(name == port ? reason : name + ": " + reason);
}

void WriteTrace(const std::string& text)
{
    if (!text.empty()) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
}

// ---- The engine's hooks, on the transfer thread ----

void OnTransferStarted(void* context, int32_t paddedLength)
{
    TransferRecord* record = static_cast<TransferRecord*>(context);
    if (s_voice.trace)
        TraceBreak();
    record->startUs = NowUs();
    record->length = paddedLength;
}

void OnBlockStarting(void* context, int32_t)
{
    static_cast<TransferRecord*>(context)->blockStartUs = NowUs();
}

void OnBlockSent(void* context, int32_t offset)
{
    if (s_voice.trace)
        TraceBreak();
    static_cast<TransferRecord*>(context)->bytesSent = offset;
}

void OnBlockAnswered(void* context, const BlockAnswer& answer)
{
    TransferRecord* record = static_cast<TransferRecord*>(context);
    if (s_voice.trace)
        TraceBreak();
    record->answer = answer;
    record->blocksAnswered += 1;
    record->blockStartUs = 0;
}

void TransferBody(void* context)
{
    TransferHooks hooks;
    hooks.context = context;
    hooks.started = OnTransferStarted;
    hooks.blockStarting = OnBlockStarting;
    hooks.blockSent = OnBlockSent;
    hooks.blockAnswered = OnBlockAnswered;
    TransferRecord* record = static_cast<TransferRecord*>(context);
    record->outcome = RunTransfer(record->paddedLength, hooks);
    record->ended = 1;
}

double TransferSeconds(const TransferRecord& record)
{
    return record.length < 0 ? 0.0 : static_cast<double>(NowUs() - record.startUs) / 1e6;
}

// ---- What the user sees of one upload ----

enum DisplayKind { DisplayBar, DisplayLog, DisplayNone, DisplayReport };

struct Display {
    DisplayKind kind = DisplayNone;
    bool lineOpen = false; // a bar is on screen without its newline
    size_t lineWidth = 0;  // for blanking a longer previous bar
    long long lastDrawUs = -REDRAW_US;
    int lastTenth = -1;
    int32_t lastSent = -1;
};

// Ends a bar that is on screen, so that the next text starts on a line of its own.
void CloseProgressLine(Display* display)
{
    if (display->lineOpen) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
        display->lineOpen = false;
    }
}

void ShowReport(Display* display, int32_t length, int32_t sent, double seconds)
{
    if (display->lastSent < 0)
        std::printf("start %d\n", static_cast<int>(length));
    if (sent != display->lastSent)
        std::printf("sent %d %.6f\n", static_cast<int>(sent), seconds);
    display->lastSent = sent;
    std::fflush(stdout);
}

// Plain lines for logs: the start and each tenth reached.
void ShowLogLines(Display* display, int32_t length, int32_t sent, double seconds)
{
    int tenth = PercentSent(sent, length) / 10;
    if (display->lastTenth < 0) {
        std::printf("%s\n", SendingText(length).c_str());
        display->lastTenth = 0;
    }
    if (tenth > display->lastTenth) {
        std::printf("%s\n", ProgressLogText(sent, length, seconds).c_str());
        display->lastTenth = tenth;
    }
    std::fflush(stdout);
}

void ShowBar(Display* display, int32_t length, int32_t sent, double seconds, bool final)
{
    long long now = NowUs();
    if (!final && (sent == display->lastSent || now - display->lastDrawUs < REDRAW_US))
        return;
    display->lastSent = sent;
    display->lastDrawUs = now;
    std::string line = ProgressBarText(sent, length, seconds);
    std::printf("\r%s", line.c_str());
    for (size_t i = line.size(); i < display->lineWidth; ++i)
        std::fputc(' ', stdout);
    display->lineWidth = line.size();
    display->lineOpen = true;
    std::fflush(stdout);
}

void ShowProgress(Display* display, const TransferRecord& record, bool final)
{
    int32_t length = record.length;
    if (display->kind == DisplayNone || length < 0)
        return;
    int32_t sent = record.bytesSent;
    double seconds = TransferSeconds(record);
    if (display->kind == DisplayReport)
        ShowReport(display, length, sent, seconds);
    else if (display->kind == DisplayLog)
        ShowLogLines(display, length, sent, seconds);
    else
        ShowBar(display, length, sent, seconds, final);
}

void SayPrompt(const Options& options, DisplayKind kind)
{
    if (kind == DisplayReport)
        std::printf("prompt\n");
    else if (options.json)
        Complain("Reset the board..."); // stdout carries JSON only; a person still needs the prompt
    else if (kind != DisplayNone)
        std::printf("Reset the board...\n");
    std::fflush(stdout);
}

// ---- Watching the transfer ----

// Asks the transfer thread to end as the dialog's Stop does. When it does not end in time it is
// stuck in a write: nothing may be released under it, so the process ends and the system takes the port.
void StopTransfer(ThreadRef thread, int status)
{
    g_bAbort = 1;
    if (WaitThread(thread, STOP_WAIT_MS))
        return;
    Complain("The upload did not stop within a second (the port does not take data); quitting without releasing it.");
    std::fflush(stdout);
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

// Which limit, if any, the transfer has run into: an exit status, or -1.
int LimitReached(const Limits& limits, const TransferRecord& record, long long now)
{
    if (StopRequested())
        return ExitInterrupted;
    if (limits.syncUs > 0 && record.length < 0 && now - limits.waitStartUs >= limits.syncUs)
        return ExitSyncTimeout;
    long long blockStart = record.blockStartUs;
    if (limits.answerUs > 0 && blockStart > 0 && now - blockStart >= limits.answerUs)
        return ExitNoAnswer;
    return -1;
}

// Stops the transfer for the limit it ran into and says so.
void StopForLimit(const Options& options, const std::string& port, ThreadRef thread, int status, Display* display)
{
    CloseProgressLine(display);
    if (status == ExitInterrupted)
        Complain("Stopping...");
    StopTransfer(thread, status);
    if (status == ExitSyncTimeout) {
        char text[96];
        std::snprintf(text, sizeof text, "The board did not answer within %g s.", options.syncTimeout);
        Complain(text);
    } else if (status == ExitNoAnswer) {
        Complain("The board stopped answering at block " + std::to_string(s_record.blocksAnswered.load()) + ".");
        // A port that failed under the transfer (an unplugged adapter) says why.
        if (g_portError.text[0] != '\0')
            Explain(port, port, g_portError.text);
    }
}

// Runs the transfer on its own thread (ReadPortByte may end that thread) and watches it from here.
int TransferAndWatch(const Options& options, Display* display, const std::string& port, long long portOpenedUs)
{
    s_record.length = -1;
    s_record.bytesSent = 0;
    s_record.blockStartUs = 0;
    s_record.blocksAnswered = 0;
    s_record.ended = 0;
    if (options.trace) {
        BeginTrace(s_voice.linePrefix, portOpenedUs);
        g_pPortTap = TraceTap;
    }
    ThreadRef thread{};
    HoldStopSignals(true);
    bool started = StartThread(TransferBody, &s_record, &thread);
    HoldStopSignals(false);
    if (!started) {
        g_pPortTap = nullptr;
        Complain("Can't start the upload thread.");
        return ExitPort;
    }

    Limits limits{NowUs(), LimitUs(options.syncTimeout), LimitUs(options.timeout)};
    int status = -1;
    while (!s_record.ended) {
        long long now = NowUs();
        status = LimitReached(limits, s_record, now);
        if (status >= 0) {
            StopForLimit(options, port, thread, status, display);
            break;
        }
        if (options.trace) {
            std::string lines;
            TakeTraceLines(now, &lines);
            WriteTrace(lines);
        }
        ShowProgress(display, s_record, false);
        std::this_thread::sleep_for(POLL_PERIOD);
    }
    if (status < 0) {
        // The thread has nothing left to do but return.
        WaitThread(thread, STOP_WAIT_MS);
        status = s_record.outcome == ChecksumMismatch ? ExitChecksum : ExitSuccess;
    }
    // The thread has ended: nothing writes the trace any more.
    g_pPortTap = nullptr;
    if (options.trace) {
        std::string lines;
        EndTrace(&lines);
        WriteTrace(lines);
    }
    return status;
}

void ExplainPortFailure(const std::string& port)
{
    Explain(port, port, g_portError.text[0] != '\0' ? g_portError.text : "cannot open it");
    std::string hint = PortFailureHint(g_portError.code);
    if (!hint.empty())
        Complain(hint);
}

void PrintJsonResult(const Options& options, const std::string& port, int status)
{
    int32_t length = s_record.paddedLength;
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "\"bytes\":%d,\"blocks\":%d,\"seconds\":%.3f,\"outcome\":\"%s\",\"status\":%d",
                  static_cast<int>(length), static_cast<int>(length / BLOCK_SIZE), TransferSeconds(s_record),
                  StatusName(status), status);
    std::string line = "{\"port\":" + JsonString(port) + ",\"file\":" + JsonString(options.file) + "," + numbers;
    if (status == ExitChecksum)
        line += ",\"block\":" + std::to_string(s_record.answer.block) + ",\"expected\":" +
                std::to_string(s_record.answer.expected) + ",\"received\":" + std::to_string(s_record.answer.received);
    else if (status == ExitNoAnswer)
        line += ",\"block\":" + std::to_string(s_record.blocksAnswered.load());
    line += "}";
    std::printf("%s%s\n", options.reportToParent ? "json " : "", line.c_str());
    std::fflush(stdout);
}

void ExplainChecksum()
{
    char text[96];
    std::snprintf(text, sizeof text, "block %d: expected 0x%04x, received 0x%04x", static_cast<int>(s_record.answer.block),
                  s_record.answer.expected, s_record.answer.received);
    Complain(s_voice.linePrefix.empty() ? std::string("kavo-upload: ") + text : text);
}

DisplayKind DisplayFor(const Options& options)
{
    if (options.reportToParent)
        return DisplayReport;
    if (options.quiet || options.json)
        return DisplayNone;
    return StdoutIsTerminal() ? DisplayBar : DisplayLog;
}

// The end of a transfer that ran: its last display and texts.
void ShowEnd(int status, Display* display)
{
    if (status == ExitSuccess) {
        ShowProgress(display, s_record, true);
        CloseProgressLine(display);
        if (display->kind == DisplayBar || display->kind == DisplayLog) {
            std::printf("%s\n", DoneText(s_record.paddedLength, TransferSeconds(s_record)).c_str());
            std::fflush(stdout);
        }
    } else if (status == ExitChecksum) {
        CloseProgressLine(display);
        Complain(OutcomeMessage(ChecksumMismatch));
        ExplainChecksum();
    }
}

} // namespace

// One upload in the dialog worker's order: image, port, DTR, prompt, transfer; then one clean-up.
int UploadToPort(const Options& options, const std::string& port)
{
    InstallStopHandler();
    if (options.reportToParent)
        WatchParent();
    s_voice.linePrefix = options.reportToParent ? port + ": " : "";
    s_voice.toParent = options.reportToParent;
    s_voice.trace = options.trace;
    g_pImage = nullptr;
    s_record.paddedLength = 0;
    s_record.length = -1;
    Display display;
    display.kind = DisplayFor(options);
    FirmwareImage image{};
    UploadOutcome failure = Completed;
    int status;
    bool loaded = LoadFirmwareImage(options.file, &image, &failure);
    if (loaded)
        s_record.paddedLength = image.paddedLength;
    if (!loaded) {
        Complain(OutcomeMessage(failure));
        Explain(port, options.file, image.error.text);
        status = ExitFile;
    } else if (!OpenSerialPort(PortDeviceName(port).c_str())) {
        Complain(OutcomeMessage(PortNotOpened));
        ExplainPortFailure(port);
        status = ExitPort;
    } else if (StopRequested()) {
        Complain("Stopping...");
        status = ExitInterrupted;
    } else {
        long long portOpenedUs = NowUs();
        if (image.fileLength == 0)
            Complain(std::string("kavo-upload: warning: ") + options.file +
                     " is empty: only the start command is sent");
        RaiseDtr();
        SayPrompt(options, display.kind);
        status = TransferAndWatch(options, &display, port, portOpenedUs);
        ShowEnd(status, &display);
    }
    if (options.json || options.reportToParent)
        PrintJsonResult(options, port, status);
    DropDtr();
    CloseSerialPort();
    ReleaseFirmwareImage();
    g_bAbort = 0;
    if (status == ExitInterrupted)
        Complain("Aborted!");
    return status;
}
