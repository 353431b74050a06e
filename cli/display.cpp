// The display kinds of one port's process, each fact shown in one place: which kind shows what is
// decided here and nowhere else.
#include "cli/display.h"

#include <cstdio>

#include "cli/board.h"
#include "cli/host.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/report.h"
#include "cli/texts.h"
#include "common/clock.h"
#include "engine/outcome.h"

namespace {

// The bar is redrawn at most once per 100000 µs, so ten times a second, except for the final draw.
constexpr long long REDRAW_US = 100000;

// Wraps the facts in a PortReport and prints its ReportLine on stdout for the parent. mayDrop goes
// to Print unchanged: only the running byte count sets it, while start, error, prompt and end
// lines keep the default.
void Report(ReportKind kind, int32_t number, double seconds, const std::string& text, bool mayDrop = false)
{
    PortReport event;
    event.kind = kind;
    event.number = number;
    event.seconds = seconds;
    event.text = text;
    Print(stdout, ReportLine(event), mayDrop);
}

// lastSent of -1 marks a board that has not started, so the first look sends ReportStart with the
// length before any count. After that, a count goes out only when it differs from the last one, so
// a look with no new bytes adds no line.
void ReportProgress(Display* display, int32_t length, int32_t sent, double seconds)
{
    if (display->lastSent < 0)
        Report(ReportStart, length, 0, "");
    if (sent != display->lastSent)
        Report(ReportSent, sent, seconds, "", true);
    display->lastSent = sent;
}

// Plain lines for logs: the start and each tenth reached.
void ShowProgressLines(Display* display, int32_t length, int32_t sent, double seconds)
{
    // The first look prints the sending line once and sets lastTenth to 0, so that
    // ReachesNextTenth counts the tenths from there.
    if (display->lastTenth < 0) {
        Print(stdout, SendingText(length) + "\n");
        display->lastTenth = 0;
    }
    if (ReachesNextTenth(sent, length, &display->lastTenth))
        Print(stdout, ProgressLogText(sent, length, seconds) + "\n", true);
}

void ShowBar(Display* display, int32_t length, int32_t sent, double seconds, bool final)
{
    long long now = NowUs();
    // A non-final draw is skipped when no new byte was sent or when less than REDRAW_US has passed
    // since the last draw. The final draw always happens, so the bar ends on the true count.
    if (!final && (sent == display->lastSent || now - display->lastDrawUs < REDRAW_US))
        return;
    display->lastSent = sent;
    display->lastDrawUs = now;
    std::string line = ProgressBarText(sent, length, seconds);
    size_t width = line.size();
    // The line is redrawn after '\r', so a shorter bar would leave the tail of the longer one on
    // screen. For example, a 40-character bar followed by a 37-character one gets three spaces.
    // lineWidth keeps the unpadded width.
    if (width < display->lineWidth)
        line.append(display->lineWidth - width, ' ');
    Print(stdout, "\r" + line, !final);
    display->lineWidth = width;
    display->lineOpen = true;
}

void ExplainChecksum(Display* display, const BlockAnswer& answer)
{
    // The text is cut off by snprintf if it would not fit in 96 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "block %d: expected 0x%04x, received 0x%04x", static_cast<int>(answer.block),
                  answer.expected, answer.received);
    ExplainLine(display, text);
}

} // namespace

// A parent report wins over --json, and --json wins over --quiet. The terminal test chooses
// between bar and lines only when none of the three is set.
Display MakeDisplay(bool reportToParent, bool json, bool quiet, const std::string& prefix)
{
    Display display;
    display.prefix = prefix;
    if (reportToParent)
        display.kind = DisplayReport;
    else if (json)
        display.kind = DisplayJson;
    else if (quiet)
        display.kind = DisplayQuiet;
    else
        display.kind = StdoutIsTerminal() ? DisplayBar : DisplayLines;
    return display;
}

void Complain(Display* display, const std::string& text)
{
    // For a child of a several-port run, error lines go to the parent as ReportError lines.
    // Otherwise they go to stderr, each with a newline, and the prefix goes in front either way.
    if (display->kind == DisplayReport)
        Report(ReportError, 0, 0, display->prefix + text);
    else
        Print(stderr, display->prefix + text + "\n");
}

void ExplainLine(Display* display, const std::string& text)
{
    // The program's name goes in front only when there is no prefix, because one port of several
    // already has its port's name there.
    Complain(display, display->prefix.empty() ? "kavo-upload: " + text : text);
}

void Explain(Display* display, const std::string& port, const std::string& name, const std::string& reason)
{
    // The name is dropped only when a prefix is present and the name is the port itself, since the
    // prefix already says it. Otherwise the line is Printable(name), ": " and the reason.
    ExplainLine(display, !display->prefix.empty() && name == port ? reason : Printable(name) + ": " + reason);
}

void ShowImage(Display* display, const std::string& text, bool station)
{
    // Bar and Lines always show the image. A report shows it only for a station. Quiet and JSON
    // show nothing.
    if (display->kind == DisplayBar || display->kind == DisplayLines)
        Print(stdout, "Image: " + text + "\n");
    else if (display->kind == DisplayReport && station)
        Report(ReportImage, 0, 0, text);
}

void ShowPrompt(Display* display, int done, int failed)
{
    std::string prompt = PromptText(done, failed, true);
    // Each board's progress starts afresh: its start, its tenths, its bar.
    display->lastSent = -1;
    display->lastTenth = -1;
    display->lastDrawUs = 0;
    display->lineWidth = 0;
    // Two writers, one per stream: on a shared pipe the prompt would otherwise overtake the last
    // board's error lines.
    AwaitOutput();
    // The prompt reaches the user on the stream each kind leaves free: a report line for the
    // parent, stderr for JSON, stdout for bar and lines, and nothing when quiet.
    if (display->kind == DisplayReport)
        Report(ReportPrompt, 0, 0, "");
    else if (display->kind == DisplayJson)
        Complain(display, prompt); // stdout carries JSON only; a person still needs the prompt
    else if (display->kind != DisplayQuiet)
        Print(stdout, prompt + "\n");
}

void ShowProgress(Display* display, const BoardRecord& record, bool final)
{
    int32_t length = record.length;
    // Nothing is shown before length is set, that is, before the board has answered and the start
    // command has gone out. Quiet and JSON never show progress.
    if (display->kind == DisplayQuiet || display->kind == DisplayJson || length < 0)
        return;
    int32_t sent = record.bytesSent;
    double seconds = TransferSeconds(record);
    if (display->kind == DisplayReport)
        ReportProgress(display, length, sent, seconds);
    else if (display->kind == DisplayLines)
        ShowProgressLines(display, length, sent, seconds);
    else
        ShowBar(display, length, sent, seconds, final);
}

void CloseProgressLine(Display* display)
{
    if (display->lineOpen) {
        Print(stdout, "\n");
        display->lineOpen = false;
    }
}

void ShowTransferEnd(Display* display, const BoardRecord& record)
{
    // On success the final draw comes first and the bar is then closed, so "Done." starts on its
    // own line. On a checksum failure only the bar is closed before the two error lines. Other
    // statuses show nothing here.
    if (record.status == ExitSuccess) {
        ShowProgress(display, record, true);
        CloseProgressLine(display);
        if (display->kind == DisplayBar || display->kind == DisplayLines)
            Print(stdout, DoneText(record.paddedLength, TransferSeconds(record)) + "\n");
    } else if (record.status == ExitChecksum) {
        CloseProgressLine(display);
        Complain(display, OutcomeMessage(ChecksumMismatch));
        ExplainChecksum(display, record.answer);
    }
}

void ShowResult(Display* display, const std::string& json)
{
    // Only JSON and report displays show the object: on stdout for JSON, as a ReportJson line for
    // a parent.
    if (display->kind == DisplayJson)
        Print(stdout, json + "\n");
    else if (display->kind == DisplayReport)
        Report(ReportJson, 0, 0, json);
}

void ShowBoardCounted(Display* display, const BoardRecord& record)
{
    // The parent counts boards by this.
    if (display->kind == DisplayReport)
        Report(ReportEnd, record.status, TransferSeconds(record), "");
}
