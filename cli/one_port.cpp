// One port's upload in this process: the dialog worker's order and texts, watched from the main thread
// for Ctrl-C and time-outs, with the trace, the JSON result and the report to a parent process.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cli/host.h"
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
// Bytes on one trace line: a block, or a run of noise before the board got in step.
constexpr int TRACE_LINE_BYTES = BLOCK_SIZE;

// ---- The transfer thread and the main thread that watches it ----
// The transfer thread runs RunTransfer; it reaches this file only through the engine's two hooks
// (after the start command, after each block's bytes) and the link's tap (each byte). It writes
// g_nTransferLength, g_nBytesSent, g_nBlockStartUs and g_nBlocksAnswered as it goes, owns s_trace
// and s_nLastReply, and sets g_nOutcome then g_bTransferEnded last of all. The main thread sets
// everything up before the thread starts, then only reads the atomics, stops the thread through
// g_bAbort when the user or a limit says so, and touches s_trace and s_nLastReply only once the
// thread has ended. A stop that the thread does not obey in time ends the whole process.
std::atomic<int32_t> g_nTransferLength{-1}; // -1 until the board has answered and the start command is out
std::atomic<int32_t> g_nBytesSent{0};
std::atomic<long long> g_nBlockStartUs{0}; // when the unanswered block's first byte went out; 0: none
std::atomic<int32_t> g_nBlocksAnswered{0};
std::atomic<long long> g_nStartUs{0};
std::atomic<int> g_nOutcome{Completed};
std::atomic<int> g_bTransferEnded{0};
int32_t g_nPaddedLength = 0;
long long g_nPortOpenedUs = 0;
bool g_bTrace = false;
unsigned s_nLastReply = 0;
int s_nReplyFill = 0;

struct TraceLine {
    bool written = false;
    long long startUs = 0;
    int count = 0;
    char hex[3 * TRACE_LINE_BYTES + 1] = "";
};
TraceLine s_trace;

// Put before every line this process writes on stderr, and before the trace: empty, or the
// port name when this is one port of several.
std::string g_linePrefix;

long long NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A child of a several-port run: its texts for stderr go to the parent, which shows them clear of its display.
bool g_bReportToParent = false;

void Complain(const std::string& text)
{
    if (g_bReportToParent) {
        std::printf("err %s%s\n", g_linePrefix.c_str(), text.c_str());
        std::fflush(stdout);
        return;
    }
    std::fprintf(stderr, "%s%s\n", g_linePrefix.c_str(), text.c_str());
    std::fflush(stderr);
}

// The second line of an error: what failed and the system's own reason.
void Explain(const std::string& port, const std::string& name, const std::string& reason)
{
    if (g_linePrefix.empty())
        Complain("kavo-upload: " + name + ": " + reason);
    else
        Complain(name == port ? reason : name + ": " + reason);
}

void FlushTrace()
{
    if (s_trace.count == 0)
        return;
    double ms = static_cast<double>(s_trace.startUs - g_nPortOpenedUs) / 1000.0;
    std::fprintf(stderr, "%s%10.3f ms %c%s\n", g_linePrefix.c_str(), ms, s_trace.written ? '>' : '<', s_trace.hex);
    std::fflush(stderr);
    s_trace.count = 0;
}

void TraceByte(bool written, unsigned char value, long long now)
{
    if (s_trace.count > 0 && (s_trace.written != written || s_trace.count == TRACE_LINE_BYTES))
        FlushTrace();
    if (s_trace.count == 0) {
        s_trace.written = written;
        s_trace.startUs = now;
    }
    std::snprintf(s_trace.hex + 3 * s_trace.count, 4, " %02x", value);
    s_trace.count += 1;
}

// The link's tap, on the transfer thread.
void OnPortByte(bool written, unsigned char value)
{
    long long now = NowUs();
    if (g_bTrace)
        TraceByte(written, value, now);
    if (g_nTransferLength < 0)
        return; // still getting in step with the board
    if (written) {
        if (g_nBlockStartUs == 0)
            g_nBlockStartUs = now;
        return;
    }
    if (s_nReplyFill == 0) {
        s_nLastReply = value;
        s_nReplyFill = 1;
        return;
    }
    s_nLastReply |= static_cast<unsigned>(value) << 8;
    s_nReplyFill = 0;
    g_nBlocksAnswered += 1;
    g_nBlockStartUs = 0;
    if (g_bTrace)
        FlushTrace();
}

void OnTransferStarted(int32_t paddedLength)
{
    if (g_bTrace)
        FlushTrace();
    g_nStartUs = NowUs();
    g_nTransferLength = paddedLength;
}

void OnBlockSent(int32_t offset)
{
    if (g_bTrace)
        FlushTrace();
    g_nBytesSent = offset;
}

void TransferBody(void*)
{
    UploadOutcome outcome = RunTransfer(g_nPaddedLength, OnTransferStarted, OnBlockSent);
    g_nOutcome = outcome;
    g_bTransferEnded = 1;
}

double TransferSeconds()
{
    return g_nTransferLength < 0 ? 0.0 : static_cast<double>(NowUs() - g_nStartUs) / 1e6;
}

void FormatRate(char* text, size_t size, double bytesPerSecond)
{
    if (bytesPerSecond >= 1024.0)
        std::snprintf(text, size, "%.1f KiB/s", bytesPerSecond / 1024.0);
    else
        std::snprintf(text, size, "%.0f B/s", bytesPerSecond);
}

int Percent(int32_t sent, int32_t length)
{
    return length > 0 ? static_cast<int>(static_cast<long long>(sent) * 100 / length) : 100;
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

void ShowProgress(Display* display, bool final)
{
    int32_t length = g_nTransferLength;
    if (display->kind == DisplayNone || length < 0)
        return;
    int32_t sent = g_nBytesSent;
    long long now = NowUs();
    if (display->kind == DisplayReport) {
        if (display->lastSent < 0)
            std::printf("start %d\n", static_cast<int>(length));
        if (sent != display->lastSent)
            std::printf("sent %d %.6f\n", static_cast<int>(sent), TransferSeconds());
        display->lastSent = sent;
        std::fflush(stdout);
        return;
    }
    if (display->kind == DisplayLog) {
        // Plain lines for logs: the start and each tenth reached.
        int tenth = Percent(sent, length) / 10;
        if (display->lastTenth < 0) {
            std::printf("%s\n", SendingText(length).c_str());
            display->lastTenth = 0;
        }
        if (tenth > display->lastTenth) {
            std::printf("%s\n", ProgressLogText(sent, length, TransferSeconds()).c_str());
            display->lastTenth = tenth;
        }
        std::fflush(stdout);
        return;
    }
    if (!final && (sent == display->lastSent || now - display->lastDrawUs < REDRAW_US))
        return;
    display->lastSent = sent;
    display->lastDrawUs = now;
    std::string line = ProgressBarText(sent, length, TransferSeconds());
    std::printf("\r%s", line.c_str());
    for (size_t i = line.size(); i < display->lineWidth; ++i)
        std::fputc(' ', stdout);
    display->lineWidth = line.size();
    display->lineOpen = true;
    std::fflush(stdout);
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

// Runs the transfer on its own thread (ReadPortByte may end that thread) and watches it from here.
int TransferAndWatch(const Options& options, Display* display, const std::string& port)
{
    g_nTransferLength = -1;
    g_nBytesSent = 0;
    g_nBlockStartUs = 0;
    g_nBlocksAnswered = 0;
    g_bTransferEnded = 0;
    g_bTrace = options.trace;
    g_pPortTap = OnPortByte;
    ThreadRef thread{};
    HoldStopSignals(true);
    bool started = StartThread(TransferBody, nullptr, &thread);
    HoldStopSignals(false);
    if (!started) {
        g_pPortTap = nullptr;
        Complain("Can't start the upload thread.");
        return ExitPort;
    }

    long long waitStartUs = NowUs();
    long long syncLimitUs = LimitUs(options.syncTimeout);
    long long answerLimitUs = LimitUs(options.timeout);
    int status = -1;
    while (!g_bTransferEnded) {
        long long now = NowUs();
        long long blockStart = g_nBlockStartUs;
        if (StopRequested()) {
            CloseProgressLine(display);
            Complain("Stopping...");
            StopTransfer(thread, ExitInterrupted);
            status = ExitInterrupted;
        } else if (syncLimitUs > 0 && g_nTransferLength < 0 && now - waitStartUs >= syncLimitUs) {
            StopTransfer(thread, ExitSyncTimeout);
            char text[96];
            std::snprintf(text, sizeof text, "The board did not answer within %g s.", options.syncTimeout);
            CloseProgressLine(display);
            Complain(text);
            status = ExitSyncTimeout;
        } else if (answerLimitUs > 0 && blockStart > 0 && now - blockStart >= answerLimitUs) {
            StopTransfer(thread, ExitNoAnswer);
            CloseProgressLine(display);
            Complain("The board stopped answering at block " + std::to_string(g_nBlocksAnswered.load()) + ".");
            // A port that failed under the transfer (an unplugged adapter) says why.
            if (g_szPortError[0] != '\0')
                Explain(port, port, g_szPortError);
            status = ExitNoAnswer;
        }
        if (status >= 0)
            break;
        ShowProgress(display, false);
        std::this_thread::sleep_for(POLL_PERIOD);
    }
    if (status < 0) {
        // The thread has nothing left to do but return.
        WaitThread(thread, STOP_WAIT_MS);
        status = g_nOutcome == ChecksumMismatch ? ExitChecksum : ExitSuccess;
    }
    // The thread has ended: what it left in the trace is ours now.
    FlushTrace();
    g_pPortTap = nullptr;
    return status;
}

// The system's reason why the image file could not be loaded.
std::string FileFailureReason(const char* path, UploadOutcome failure)
{
    if (failure == OutOfMemory)
        return "too large for the board's loader or for memory";
    struct stat info {};
    if (stat(path, &info) != 0)
        return std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return std::strerror(errno);
    std::fclose(file);
    return "cannot read it";
}

void ExplainPortFailure(const std::string& port)
{
    Explain(port, port, g_szPortError[0] != '\0' ? g_szPortError : "cannot open it");
#ifndef _WIN32
    if (g_nPortError == EACCES)
        Complain("kavo-upload: hint: serial ports belong to the 'dialout' group: "
                 "sudo usermod -aG dialout $USER, then log in again");
#endif
}


void PrintJsonResult(const Options& options, const std::string& port, int status, double seconds)
{
    int32_t length = g_nPaddedLength;
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "\"bytes\":%d,\"blocks\":%d,\"seconds\":%.3f,\"outcome\":\"%s\",\"status\":%d",
                  static_cast<int>(length), static_cast<int>(length / BLOCK_SIZE), seconds, OutcomeName(status),
                  status);
    std::string line = "{\"port\":" + JsonString(port) + ",\"file\":" + JsonString(options.file) + "," + numbers;
    if (status == ExitChecksum || status == ExitNoAnswer) {
        int32_t block = status == ExitChecksum ? g_nBlocksAnswered - 1 : g_nBlocksAnswered.load();
        line += ",\"block\":" + std::to_string(block);
        if (status == ExitChecksum)
            line += ",\"expected\":" + std::to_string(BlockChecksum(g_pImage + block * BLOCK_SIZE)) +
                    ",\"received\":" + std::to_string(s_nLastReply);
    }
    line += "}";
    std::printf("%s%s\n", options.reportToParent ? "json " : "", line.c_str());
    std::fflush(stdout);
}

void ExplainChecksum()
{
    int32_t block = g_nBlocksAnswered - 1;
    char text[96];
    std::snprintf(text, sizeof text, "block %d: expected 0x%04x, received 0x%04x", static_cast<int>(block),
                  BlockChecksum(g_pImage + block * BLOCK_SIZE), s_nLastReply);
    Complain(g_linePrefix.empty() ? std::string("kavo-upload: ") + text : text);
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
        ShowProgress(display, true);
        CloseProgressLine(display);
        if (display->kind == DisplayBar || display->kind == DisplayLog) {
            std::printf("%s\n", DoneText(g_nPaddedLength, TransferSeconds()).c_str());
            std::fflush(stdout);
        }
    } else if (status == ExitChecksum) {
        CloseProgressLine(display);
        Complain(OutcomeMessage(ChecksumMismatch));
        ExplainChecksum();
    }
}

} // namespace

const char* OutcomeName(int status)
{
    switch (status) {
    case ExitSuccess: return "done";
    case ExitUsage: return "usage";
    case ExitFile: return "file";
    case ExitPort: return "port";
    case ExitChecksum: return "checksum";
    case ExitSyncTimeout: return "sync-timeout";
    case ExitNoAnswer: return "timeout";
    case ExitInterrupted: return "interrupted";
    default: return "failed";
    }
}

std::string JsonString(const std::string& text)
{
    std::string json = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::string ProgressBarText(int32_t sent, int32_t length, double seconds)
{
    constexpr int BAR_WIDTH = 20;
    double rate = seconds > 0 ? sent / seconds : 0;
    char rateText[32];
    FormatRate(rateText, sizeof rateText, rate);
    char bar[BAR_WIDTH + 1];
    int filled = length > 0 ? static_cast<int>(static_cast<long long>(sent) * BAR_WIDTH / length) : BAR_WIDTH;
    for (int i = 0; i < BAR_WIDTH; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[BAR_WIDTH] = '\0';
    char left[32] = "";
    if (rate > 0 && sent < length) {
        long secondsLeft = static_cast<long>((length - sent) / rate + 0.5);
        std::snprintf(left, sizeof left, "  %ld:%02ld left", secondsLeft / 60, secondsLeft % 60);
    }
    char line[160];
    std::snprintf(line, sizeof line, "[%s] %d/%d bytes %3d%%  %s%s", bar, static_cast<int>(sent),
                  static_cast<int>(length), Percent(sent, length), rateText, left);
    return line;
}

std::string ProgressLogText(int32_t sent, int32_t length, double seconds)
{
    char rateText[32];
    FormatRate(rateText, sizeof rateText, seconds > 0 ? sent / seconds : 0);
    char line[128];
    std::snprintf(line, sizeof line, "%3d%%  %d/%d bytes  %s", Percent(sent, length), static_cast<int>(sent),
                  static_cast<int>(length), rateText);
    return line;
}

std::string SendingText(int32_t length)
{
    char line[96];
    std::snprintf(line, sizeof line, "Sending %d bytes (%d blocks)", static_cast<int>(length),
                  static_cast<int>(length / BLOCK_SIZE));
    return line;
}

std::string DoneText(int32_t length, double seconds)
{
    char rateText[32];
    FormatRate(rateText, sizeof rateText, seconds > 0 ? length / seconds : 0);
    char line[128];
    std::snprintf(line, sizeof line, "Done. %d bytes in %.2f s, %s", static_cast<int>(length), seconds, rateText);
    return line;
}

// One upload in the dialog worker's order: image, port, DTR, prompt, transfer; then one clean-up.
int UploadToPort(const Options& options, const std::string& port)
{
    InstallStopHandler();
    if (options.reportToParent)
        WatchParent();
    g_linePrefix = options.reportToParent ? port + ": " : "";
    g_bReportToParent = options.reportToParent;
    g_pImage = nullptr;
    g_nPaddedLength = 0;
    g_nTransferLength = -1;
    Display display;
    display.kind = DisplayFor(options);
    FirmwareImage image{};
    UploadOutcome failure = Completed;
    int status;
    bool loaded = LoadFirmwareImage(options.file, &image, &failure);
    if (loaded)
        g_nPaddedLength = image.paddedLength;
    if (!loaded) {
        Complain(OutcomeMessage(failure));
        Explain(port, options.file, FileFailureReason(options.file, failure));
        status = ExitFile;
    } else if (!OpenSerialPort(PortDeviceName(port).c_str())) {
        Complain(OutcomeMessage(PortNotOpened));
        ExplainPortFailure(port);
        status = ExitPort;
    } else if (StopRequested()) {
        Complain("Stopping...");
        status = ExitInterrupted;
    } else {
        g_nPortOpenedUs = NowUs();
        if (image.fileLength == 0)
            Complain(std::string("kavo-upload: warning: ") + options.file +
                     " is empty: only the start command is sent");
        RaiseDtr();
        SayPrompt(options, display.kind);
        status = TransferAndWatch(options, &display, port);
        ShowEnd(status, &display);
    }
    if (options.json || options.reportToParent)
        PrintJsonResult(options, port, status, TransferSeconds());
    DropDtr();
    CloseSerialPort();
    ReleaseFirmwareImage();
    g_bAbort = 0;
    if (status == ExitInterrupted)
        Complain("Aborted!");
    return status;
}
