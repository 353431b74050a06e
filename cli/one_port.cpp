// One port's upload in this process: the dialog worker's order and texts, watched from the main thread
// for Ctrl-C and time-outs, with the trace, the JSON result and the report to a parent process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "cli/host.h"
#include "cli/output.h"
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
constexpr long long REDRAW_US = 100000;
// While a trace runs, how often the main thread looks for its lines (a quiet wire's line shows after 20 ms).
constexpr int TRACE_LOOK_MS = 20;

long long NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One transfer, as the engine tells it. The main thread fills paddedLength and origin before the
// transfer thread starts, and endUs once it has ended; the transfer thread writes everything else
// through the engine's hooks, ended last of all. While it runs the main thread only reads the
// atomics; answer and outcome are its to read once the thread has been seen to end.
struct TransferRecord {
    int32_t paddedLength = 0;
    std::string origin;                      // the image's format and address range, for the result
    std::atomic<int32_t> noiseBytes{0};      // bytes that came before the board's announcement, not part of it
    std::atomic<int32_t> length{-1};         // -1 until the board has answered and the start command is out
    std::atomic<long long> startUs{0};       // when the start command went out
    std::atomic<int32_t> bytesSent{0};
    std::atomic<long long> blockStartUs{0};  // when the unanswered block began to go out; 0: none
    std::atomic<int32_t> blocksAnswered{0};
    long long endUs = 0;                     // main: when the transfer was seen to end; 0 until then
    BlockAnswer answer{};                    // the last block's answer
    UploadOutcome outcome = Completed;
    std::atomic<int> ended{0};
};

TransferRecord s_record;

// A station session, the main thread's: one board when not looping.
struct Session {
    int boards = 0; // boards whose upload has ended
    int done = 0;
    int failed = 0;
    int firstFailure = ExitSuccess;
    long long startUs = 0;
    std::string crc; // the image's CRC-32, for the records
    bool portLeft = false; // a stop left the transfer thread in its read: the port goes with the process
};

Session s_session;

// How this process speaks: every line on stderr starts with linePrefix (the port name when this is
// one port of several), and a child of a several-port run hands those lines to its parent.
struct Voice {
    std::string linePrefix;
    bool toParent = false;
};

Voice s_voice;

void Complain(const std::string& text)
{
    if (s_voice.toParent)
        Print(stdout, "err " + s_voice.linePrefix + text + "\n");
    else
        Print(stderr, s_voice.linePrefix + text + "\n");
}

// The second line of an error: what failed and the system's own reason.
void Explain(const std::string& port, const std::string& name, const std::string& reason)
{
    if (s_voice.linePrefix.empty())
        Complain("kavo-upload: " + Printable(name) + ": " + reason);
    else
        Complain(name == port ? reason : Printable(name) + ": " + reason);
}

// ---- The engine's hooks, on the transfer thread ----

void OnNoise(void* context, int32_t bytes)
{
    static_cast<TransferRecord*>(context)->noiseBytes = bytes;
}

void OnTransferStarted(void* context, int32_t paddedLength)
{
    TransferRecord* record = static_cast<TransferRecord*>(context);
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
    static_cast<TransferRecord*>(context)->blockStartUs = NowUs();
}

void OnBlockSent(void* context, int32_t offset)
{
    TraceBreak();
    static_cast<TransferRecord*>(context)->bytesSent = offset;
}

void OnBlockAnswered(void* context, const BlockAnswer& answer)
{
    TransferRecord* record = static_cast<TransferRecord*>(context);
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
    hooks.started = OnTransferStarted;
    hooks.blockStarting = OnBlockStarting;
    hooks.blockSent = OnBlockSent;
    hooks.blockAnswered = OnBlockAnswered;
    TransferRecord* record = static_cast<TransferRecord*>(context);
    record->outcome = RunTransfer(record->paddedLength, hooks, BlockWrites);
    record->ended = 1;
    WakeMain();
}

double TransferSeconds(const TransferRecord& record)
{
    long long end = record.endUs > 0 ? record.endUs : NowUs();
    return record.length < 0 ? 0.0 : static_cast<double>(end - record.startUs) / 1e6;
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
        Print(stdout, "\n");
        display->lineOpen = false;
    }
}

void ShowReport(Display* display, int32_t length, int32_t sent, double seconds)
{
    if (display->lastSent < 0)
        Print(stdout, "start " + std::to_string(length) + "\n");
    if (sent != display->lastSent) {
        char line[64];
        std::snprintf(line, sizeof line, "sent %d %.6f\n", static_cast<int>(sent), seconds);
        Print(stdout, line, true);
    }
    display->lastSent = sent;
}

// Plain lines for logs: the start and each tenth reached.
void ShowLogLines(Display* display, int32_t length, int32_t sent, double seconds)
{
    int tenth = PercentSent(sent, length) / 10;
    if (display->lastTenth < 0) {
        Print(stdout, SendingText(length) + "\n");
        display->lastTenth = 0;
    }
    if (tenth > display->lastTenth) {
        Print(stdout, ProgressLogText(sent, length, seconds) + "\n", true);
        display->lastTenth = tenth;
    }
}

void ShowBar(Display* display, int32_t length, int32_t sent, double seconds, bool final)
{
    long long now = NowUs();
    if (!final && (sent == display->lastSent || now - display->lastDrawUs < REDRAW_US))
        return;
    display->lastSent = sent;
    display->lastDrawUs = now;
    std::string line = ProgressBarText(sent, length, seconds);
    size_t width = line.size();
    if (width < display->lineWidth)
        line.append(display->lineWidth - width, ' ');
    Print(stdout, "\r" + line, !final);
    display->lineWidth = width;
    display->lineOpen = true;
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
    std::string prompt = "Reset the board...";
    if (s_session.boards > 0)
        prompt = "Reset the next board... (" + CountsText(s_session.done, s_session.failed) + ")";
    if (kind == DisplayReport)
        Print(stdout, "prompt\n");
    else if (options.json)
        Complain(prompt); // stdout carries JSON only; a person still needs the prompt
    else if (kind != DisplayNone)
        Print(stdout, prompt + "\n");
}

// ---- Watching the transfer ----

// Asks the transfer thread to end as the dialog's Stop does; reads and writes alike let it go at
// once, but for a read that nothing can end early: when the stop ends the process anyway, that one
// is not waited for (false), and the port stays the thread's until the process ends. Should the
// thread not end in time otherwise, nothing may be released under it: the process ends and the
// system takes the port.
bool StopTransfer(ThreadRef thread, int status)
{
    AskPortStop();
    if (status == ExitInterrupted && PortReadIsQuiet())
        return false;
    if (WaitThread(thread, STOP_WAIT_MS))
        return true;
    FinishOutput();
    std::fprintf(stderr, "%sThe upload did not stop within a second; quitting without releasing the port.\n",
                 s_voice.linePrefix.c_str());
    std::fflush(stderr);
    std::_Exit(status);
}

long long LimitUs(double seconds)
{
    return static_cast<long long>(std::ceil(seconds * 1e6));
}

// The link's limit for the board's announcement, counted from before the prompt: never later than the
// main thread's, which starts with the transfer thread.
int AnnouncementWaitMs(double syncTimeout)
{
    constexpr double LONGEST_MS = std::numeric_limits<int>::max();
    return syncTimeout > 0 ? static_cast<int>(std::min(std::floor(syncTimeout * 1000), LONGEST_MS)) : -1;
}

// The limits of one transfer, and when its wait for the board began.
struct Limits {
    long long waitStartUs;
    long long syncUs;   // 0: none
    long long answerUs; // 0: none
};

// When the board's announcement is due, or -1 when it is not awaited or waited for without limit.
long long SyncDeadlineUs(const Limits& limits, const TransferRecord& record)
{
    return limits.syncUs > 0 && record.length < 0 ? limits.waitStartUs + limits.syncUs : -1;
}

// When the answer of the block going out is due, or -1 when none is owed or there is no limit.
long long AnswerDeadlineUs(const Limits& limits, const TransferRecord& record)
{
    long long blockStart = record.blockStartUs;
    return limits.answerUs > 0 && blockStart > 0 ? blockStart + limits.answerUs : -1;
}

// Which limit, if any, the transfer has run into: an exit status, or -1.
int LimitReached(const Limits& limits, const TransferRecord& record, long long now)
{
    if (StopRequested())
        return ExitInterrupted;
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
void ExplainSyncTimeout(double seconds, int32_t noiseBytes)
{
    char text[160];
    if (noiseBytes == 0) {
        std::snprintf(text, sizeof text, "The board did not answer within %g s.", seconds);
        Complain(text);
        return;
    }
    std::snprintf(text, sizeof text, "The board did not answer within %g s: %d bytes came, but not its loader's 'T' '1'.",
                  seconds, static_cast<int>(noiseBytes));
    Complain(text);
    Complain("kavo-upload: hint: the board may run at another baud rate than 115200, or run its firmware "
             "instead of the loader (reset it into the loader)");
}

// How long the main thread may sleep: until the nearest limit, the next redraw or a look at the trace.
int NextWakeMs(const Options& options, const Limits& limits, const TransferRecord& record, const Display& display,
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
    if (record.length >= 0 && display.kind != DisplayNone)
        nearer(REDRAW_US);
    if (options.trace)
        nearer(TRACE_LOOK_MS * 1000LL);
    if (wakeUs < 0)
        return -1;
    return wakeUs <= 0 ? 0 : static_cast<int>((wakeUs + 999) / 1000);
}

// Stops the transfer for the limit it ran into and says so.
void StopForLimit(const Options& options, const std::string& port, ThreadRef thread, int status, Display* display)
{
    CloseProgressLine(display);
    if (status == ExitInterrupted)
        Complain("Stopping...");
    s_session.portLeft = !StopTransfer(thread, status);
    if (status == ExitSyncTimeout) {
        ExplainSyncTimeout(options.syncTimeout, s_record.noiseBytes);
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
    s_record.noiseBytes = 0;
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
            // What the stopped thread left unsent goes nowhere: closing must not wait for a port
            // that takes no data.
            if (!s_session.portLeft)
                PurgePort();
            break;
        }
        if (options.trace) {
            std::string lines;
            TakeTraceLines(now, &lines);
            Print(stderr, lines, true);
        }
        ShowProgress(display, s_record, false);
        WaitForWake(NextWakeMs(options, limits, s_record, *display, now));
    }
    if (status < 0) {
        // The thread has nothing left to do but return.
        WaitThread(thread, STOP_WAIT_MS);
        status = s_record.outcome == ChecksumMismatch ? ExitChecksum : ExitSuccess;
    }
    s_record.endUs = NowUs();
    // The thread has ended: nothing writes the trace any more.
    g_pPortTap = nullptr;
    if (options.trace) {
        std::string lines;
        EndTrace(&lines);
        Print(stderr, lines, true);
    }
    return status;
}

// A network port's connection and set-up are bounded by --timeout, and never wait without limit.
bool OpenPort(const Options& options, const std::string& port)
{
    if (!IsNetworkPortName(port.c_str()))
        return OpenSerialPort(PortDeviceName(port).c_str()) != 0;
    constexpr double UNLIMITED_CONNECT_S = 5;
    double seconds = options.timeout > 0 ? std::min(options.timeout, 86400.0) : UNLIMITED_CONNECT_S;
    return OpenNetworkPort(port.c_str(), static_cast<int>(std::lround(seconds * 1000)), StopRequested) != 0;
}

void ExplainPortFailure(const std::string& port)
{
    Explain(port, port, g_portError.text[0] != '\0' ? g_portError.text : "cannot open it");
    if (IsNetworkPortName(port.c_str()))
        return;
    std::string hint = PortFailureHint(PortDeviceName(port), g_portError.code);
    if (!hint.empty())
        Complain(hint);
}

// "2026-12-13T06:10:00.123Z": now in UTC, for a station's records.
std::string UtcNowText()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
    std::snprintf(text + std::strlen(text), 8, ".%03dZ", static_cast<int>(ms));
    return text;
}

// Whether each board is a station's, recorded with when, which board and which image.
bool IsStation(const Options& options)
{
    return options.loop || options.log != nullptr;
}

// The upload's result as one JSON object; a station's also says when, which board and which image.
std::string ResultJson(const Options& options, const std::string& port, int status)
{
    bool station = IsStation(options);
    int32_t length = s_record.paddedLength;
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "\"bytes\":%d,\"blocks\":%d,\"seconds\":%.3f,\"outcome\":\"%s\",\"status\":%d",
                  static_cast<int>(length), static_cast<int>(length / BLOCK_SIZE), TransferSeconds(s_record),
                  StatusName(status), status);
    std::string line = "{";
    if (station)
        line += "\"time\":\"" + UtcNowText() + "\",";
    line += "\"port\":" + JsonString(port);
    if (station)
        line += ",\"board\":" + std::to_string(s_session.boards);
    line += ",\"file\":" + JsonString(options.file);
    if (station && !s_session.crc.empty())
        line += ",\"crc32\":\"" + s_session.crc + "\"";
    line += std::string(",") + numbers;
    if (!s_record.origin.empty())
        line += ",\"image\":" + JsonString(s_record.origin);
    if (status == ExitChecksum)
        line += ",\"block\":" + std::to_string(s_record.answer.block) + ",\"expected\":" +
                std::to_string(s_record.answer.expected) + ",\"received\":" + std::to_string(s_record.answer.received);
    else if (status == ExitNoAnswer)
        line += ",\"block\":" + std::to_string(s_record.blocksAnswered.load());
    return line + "}";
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
        if (display->kind == DisplayBar || display->kind == DisplayLog)
            Print(stdout, DoneText(s_record.paddedLength, TransferSeconds(s_record)) + "\n");
    } else if (status == ExitChecksum) {
        CloseProgressLine(display);
        Complain(OutcomeMessage(ChecksumMismatch));
        ExplainChecksum();
    }
}

// One board: port, DTR, prompt, transfer; then the port let go exactly as after a single upload.
int FlashBoard(const Options& options, const std::string& port, Display* display)
{
    s_record.length = -1;
    s_record.endUs = 0;
    int status = -1;
    if (!OpenPort(options, port) && !StopRequested()) {
        Complain(OutcomeMessage(PortNotOpened));
        ExplainPortFailure(port);
        status = ExitPort;
    } else if (StopRequested()) {
        Complain("Stopping...");
        status = ExitInterrupted;
    }
    if (status < 0) {
        long long portOpenedUs = NowUs();
        // A 'T' '1' left from before, or a late answer to a stopped upload, is not this board's.
        PurgePort();
        UseUploaderWaits(AnnouncementWaitMs(options.syncTimeout));
        RaiseDtr();
        SayPrompt(options, display->kind);
        status = TransferAndWatch(options, display, port, portOpenedUs);
    }
    // A thread left in its read ends as soon as that read does, on the flag, and takes nothing else.
    if (!s_session.portLeft) {
        DropDtr();
        CloseSerialPort();
        g_bAbort = 0;
    }
    ShowEnd(status, display);
    return status;
}

// The result for --json and for the parent.
void ShowResult(const Options& options, const std::string& json)
{
    if (options.json || options.reportToParent)
        Print(stdout, (options.reportToParent ? "json " : "") + json + "\n");
}

// Counts the board and gives its record to stdout, the parent and the log; false when the log
// could not take it.
bool RecordBoard(const Options& options, const std::string& port, int status)
{
    s_session.boards += 1;
    if (status == ExitSuccess)
        s_session.done += 1;
    else
        s_session.failed += 1;
    if (status != ExitSuccess && s_session.firstFailure == ExitSuccess)
        s_session.firstFailure = status;
    std::string json = ResultJson(options, port, status);
    SystemError error;
    bool logged = options.log == nullptr || AppendLogLine(json + "\n", &error);
    ShowResult(options, json);
    // The parent counts boards by this.
    if (options.reportToParent) {
        char end[64];
        std::snprintf(end, sizeof end, "end %d %.6f\n", status, TransferSeconds(s_record));
        Print(stdout, end);
    }
    if (!logged) {
        Complain("Can't write the log; the station stops.");
        Explain(port, options.log, error.text);
    }
    return logged;
}

// Board after board while looping, else one; the session's status.
int RunSession(const Options& options, const std::string& port, DisplayKind kind)
{
    s_session.startUs = NowUs();
    for (;;) {
        Display display;
        display.kind = kind;
        int status = FlashBoard(options, port, &display);
        // A stop while a board was awaited, or a port that cannot be taken again, ends a station
        // without a board to record.
        bool noBoard = status == ExitPort || (status == ExitInterrupted && s_record.length < 0);
        if (options.loop && noBoard)
            return status == ExitPort ? ExitPort : s_session.firstFailure;
        if (!RecordBoard(options, port, status))
            return ExitLog;
        if (!options.loop || status == ExitInterrupted)
            return status;
        if (options.count > 0 && static_cast<uint64_t>(s_session.done) >= options.count)
            return s_session.firstFailure;
    }
}

// The image and the log, taken once before the first board; an exit status when either fails.
int PrepareSession(const Options& options, const std::string& port, DisplayKind kind, LoadedImage* loaded)
{
    bool imageLoaded = LoadImageFile(options, loaded);
    s_record.paddedLength = loaded->image.paddedLength;
    s_record.origin = imageLoaded ? ImageOrigin(*loaded) : "";
    if (!imageLoaded) {
        Complain(OutcomeMessage(loaded->failure));
        Explain(port, options.file, loaded->reason);
        return ExitFile;
    }
    SystemError error;
    if (options.log != nullptr && !OpenLogFile(options.log, &error)) {
        Complain(LOG_NOT_OPENED);
        Explain(port, options.log, error.text);
        return ExitLog;
    }
    bool station = IsStation(options);
    if (station)
        s_session.crc = ImageCrcText(*loaded);
    bool shown = kind == DisplayBar || kind == DisplayLog || (kind == DisplayReport && options.loop);
    if ((loaded->format == FormatBinary && !options.loop) || !shown)
        return -1;
    std::string described = std::to_string(loaded->image.fileLength) + " bytes, CRC-32 " +
                            (station ? s_session.crc : ImageCrcText(*loaded)) + " padded";
    // A station names the file too: it flashes this for the whole session.
    std::string text = options.loop ? Printable(options.file) + ": " + s_record.origin + ", " + described
                                    : s_record.origin + " (" + described + ")";
    Print(stdout, (kind == DisplayReport ? "image " : "Image: ") + text + "\n");
    return -1;
}

} // namespace

// The dialog worker's order for each board: image, port, DTR, prompt, transfer; then one clean-up,
// and only then the result, so that a reader who is slow to take it never keeps the port.
int UploadToPort(const Options& options, const std::string& port)
{
    InstallStopHandler();
    if (options.reportToParent)
        WatchParent();
    s_voice.linePrefix = options.reportToParent ? Printable(port) + ": " : "";
    s_voice.toParent = options.reportToParent;
    g_pImage = nullptr;
    s_record.paddedLength = 0;
    s_session = Session{};
    DisplayKind kind = DisplayFor(options);
    LoadedImage loaded;
    int status = PrepareSession(options, port, kind, &loaded);
    bool ran = status < 0;
    if (ran) {
        StartOutput();
        status = RunSession(options, port, kind);
    } else {
        ShowResult(options, ResultJson(options, port, status));
    }
    ReleaseFirmwareImage();
    CloseLogFile();
    if (ran && options.loop && (kind == DisplayBar || kind == DisplayLog))
        Print(stdout, "Session: " + SessionText(s_session.done, s_session.failed,
                                                static_cast<double>(NowUs() - s_session.startUs) / 1e6) + "\n");
    if (status == ExitInterrupted)
        Complain("Aborted!");
    FinishOutput();
    return status;
}
