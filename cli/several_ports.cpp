// Several boards at once: one child process per port runs that port's upload, so that the engine keeps
// its one upload per process and a fault in one port's upload cannot touch another's. The children
// report on a pipe (cli/report.h); this process shows one line per port and their errors, passes
// Ctrl-C on, and sums up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/host.h"
#include "cli/port_child.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/result_json.h"
#include "cli/session.h"
#include "cli/texts.h"
#include "cli/upload.h"

namespace {

constexpr auto POLL_PERIOD = std::chrono::milliseconds(10);
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(100);
// A child that has not obeyed a stop by then (its own stop takes a second at most) is ended by force.
constexpr auto FORCE_STOP_AFTER = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

struct PortRun {
    std::string port;
    std::string shown; // the port's name for a line of text
    PortChild child;
    std::string pending; // report text not yet a whole line
    std::string state;   // what its display line says
    int32_t length = -1;
    double seconds = -1; // the child's own measure of its last transfer
    bool reported = false; // a result has come
    int done = 0;        // boards, as the child's results tell
    int failed = 0;
    int lastTenth = -1;
    bool ended = false;
    int status = -1;
};

// This process's display: one line per port, redrawn on a terminal.
struct Screen {
    bool terminal = false; // lines redrawn in place; otherwise plain lines as things happen
    bool silent = false;   // --quiet or --json: nothing of the display
    bool json = false;
    bool loop = false;
    size_t drawn = 0; // lines of the display now on screen
    std::string shown; // their text, so that an unchanged display is not drawn again
    std::string image; // the station's image as the first port read it
    Clock::time_point lastDraw{};
};

void LogLine(const Screen& screen, const PortRun& run, const std::string& text)
{
    if (screen.silent || screen.terminal)
        return;
    std::printf("%s: %s\n", run.shown.c_str(), text.c_str());
    std::fflush(stdout);
}

// Shows a line of text on stream (stderr for a child's error or a prompt beside JSON); on a terminal
// the display is cleared first and drawn again below it.
void ShowAbove(Screen* screen, FILE* stream, const std::string& text)
{
    if (screen->drawn > 0) {
        std::printf("\x1b[%zuA\r\x1b[J", screen->drawn);
        std::fflush(stdout);
        screen->drawn = 0;
        screen->shown.clear();
    }
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

void TakePrompt(Screen* screen, PortRun* run)
{
    // On a terminal the counts have a column of their own.
    run->state = PromptText(run->done, run->failed, false);
    std::string prompt = PromptText(run->done, run->failed, true);
    LogLine(*screen, *run, prompt);
    // stdout carries JSON only; a person still needs the prompt.
    if (screen->json)
        ShowAbove(screen, stderr, run->shown + ": " + prompt);
}

void TakeProgress(Screen* screen, PortRun* run, const PortReport& event)
{
    if (event.kind == ReportStart) {
        run->length = event.number;
        run->state = ProgressBarText(0, run->length, 0);
        run->lastTenth = 0;
        LogLine(*screen, *run, SendingText(run->length));
        return;
    }
    // The child's own clock: its reports may reach us in bursts.
    run->state = ProgressBarText(event.number, run->length, event.seconds);
    if (ReachesNextTenth(event.number, run->length, &run->lastTenth))
        LogLine(*screen, *run, ProgressLogText(event.number, run->length, event.seconds));
}

void TakeBoardEnd(Screen* screen, PortRun* run, const PortReport& event)
{
    run->seconds = event.seconds;
    (event.number == ExitSuccess ? run->done : run->failed) += 1;
    if (screen->loop) {
        run->state = event.number == ExitSuccess ? "done" : StatusName(event.number);
        // A failure has been told on stderr already.
        if (event.number == ExitSuccess)
            LogLine(*screen, *run, DoneText(run->length, run->seconds));
    }
}

void TakeImage(Screen* screen, PortRun* run, const std::string& image)
{
    // Every port reads the file at its start: one that read something else says so.
    if (!screen->silent && (screen->image.empty() || image != screen->image))
        ShowAbove(screen, stdout, (screen->image.empty() ? "Image: " : run->shown + ": image ") + image);
    if (screen->image.empty())
        screen->image = image;
}

void TakeReport(Screen* screen, PortRun* run, const PortReport& event)
{
    switch (event.kind) {
    case ReportError: ShowAbove(screen, stderr, event.text); break;
    case ReportPrompt: TakePrompt(screen, run); break;
    case ReportStart:
    case ReportSent: TakeProgress(screen, run, event); break;
    case ReportEnd: TakeBoardEnd(screen, run, event); break;
    case ReportImage: TakeImage(screen, run, event.text); break;
    case ReportJson:
        run->reported = true;
        if (screen->json) {
            std::printf("%s\n", event.text.c_str());
            std::fflush(stdout);
        }
        break;
    }
}

void TakeReports(Screen* screen, PortRun* run)
{
    ReadPortChild(&run->child, &run->pending);
    PortReport event;
    while (NextReport(&run->pending, &event))
        TakeReport(screen, run, event);
}

std::string EndText(const PortRun& run)
{
    if (run.status == ExitSuccess)
        return DoneText(run.length, run.seconds >= 0 ? run.seconds : 0);
    return std::string(StatusName(run.status)) + " (exit " + std::to_string(run.status) + ")";
}

void Draw(Screen* screen, const std::vector<PortRun>& runs, bool final)
{
    if (screen->silent || !screen->terminal)
        return;
    if (!final && Clock::now() - screen->lastDraw < REDRAW_PERIOD)
        return;
    screen->lastDraw = Clock::now();
    size_t width = 0;
    for (const PortRun& run : runs)
        width = run.shown.size() > width ? run.shown.size() : width;
    std::string text;
    for (const PortRun& run : runs) {
        std::string counts = screen->loop ? CountsText(run.done, run.failed) + "  " : "";
        text += "\r\x1b[K" + run.shown + std::string(width - run.shown.size() + 2, ' ') + counts + run.state + "\n";
    }
    if (text == screen->shown)
        return;
    // Back to the first line of the display, then every line anew.
    if (screen->drawn > 0)
        std::printf("\x1b[%zuA", screen->drawn);
    std::fputs(text.c_str(), stdout);
    screen->drawn = runs.size();
    screen->shown = text;
    std::fflush(stdout);
}

// Each port's process started, all in one session; one that cannot be has ended already.
std::vector<PortRun> StartRuns(const Options& options, const char* argv0)
{
    std::string session = NewSessionId();
    std::vector<PortRun> runs(options.ports.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        PortRun& run = runs[i];
        run.port = options.ports[i];
        run.shown = Printable(run.port);
        run.state = "starting";
        if (!StartPortChild(ChildArguments(options, argv0, run.port, session), RunUploader, &run.child)) {
            std::fprintf(stderr, "%s: Can't start the upload process.\n", run.shown.c_str());
            run.ended = true;
            run.status = ExitPort;
            run.state = EndText(run);
        }
    }
    return runs;
}

// The end of a port's process: its status, and the result it could not give itself.
void EndRun(const Options& options, Screen* screen, PortRun* run)
{
    run->ended = true;
    run->status = run->child.status;
    // A child that could not say how it ended (it crashed, or was ended by force) still has a
    // result; a station's ends between boards without one.
    bool killed = run->status > 128 && run->status != ExitInterrupted;
    if (screen->json && (options.loop ? killed : !run->reported)) {
        BoardResult result;
        result.port = run->port;
        result.file = options.file;
        result.status = run->status;
        std::printf("%s\n", ResultJson(result).c_str());
    }
    run->state = EndText(*run);
    // A failure has been told on stderr, and the summary gives its outcome.
    if (run->status == ExitSuccess && !options.loop)
        LogLine(*screen, *run, run->state);
    ReleasePortChild(&run->child);
}

// Takes what each running port has said and notices the ones that ended; true once all have.
bool TakeEveryPort(const Options& options, Screen* screen, std::vector<PortRun>* runs, bool force)
{
    bool allEnded = true;
    for (PortRun& run : *runs) {
        if (run.ended)
            continue;
        if (force)
            StopPortChild(&run.child, true);
        PollPortChild(&run.child);
        // Read after the check for the end, so that all an ended child wrote is taken.
        TakeReports(screen, &run);
        if (run.child.running)
            allEnded = false;
        else
            EndRun(options, screen, &run);
    }
    return allEnded;
}

// Each port's summary; the status of the first port on the command line that failed.
int Summarize(const Options& options, const Screen& screen, const std::vector<PortRun>& runs, double seconds)
{
    int status = ExitSuccess;
    for (const PortRun& run : runs) {
        std::string summary = run.status == ExitSuccess ? "done" : EndText(run);
        if (options.loop)
            summary = SessionText(run.done, run.failed, seconds) + (run.status == ExitSuccess ? "" : ", " + EndText(run));
        if (!screen.silent)
            std::printf("%s: %s\n", run.shown.c_str(), summary.c_str());
        if (status == ExitSuccess && run.status != ExitSuccess)
            status = run.status;
    }
    std::fflush(stdout);
    return status;
}

} // namespace

int UploadToSeveralPorts(const Options& options, const char* argv0)
{
    InstallStopHandler();
    Screen screen;
    screen.json = options.json;
    screen.loop = options.loop;
    screen.silent = options.quiet || options.json;
    screen.terminal = !screen.silent && StdoutIsTerminal();

    // Each port's process appends to the log itself; one that cannot be opened stops all before any board.
    LogFile log;
    SystemError error;
    if (!options.log.empty()) {
        if (!OpenLogFile(options.log, &log, &error)) {
            std::fprintf(stderr, "%s\nkavo-upload: %s: %s\n", LOG_NOT_OPENED, Printable(options.log).c_str(), error.text);
            return ExitLog;
        }
        CloseLogFile(&log);
    }
    Clock::time_point startedAt = Clock::now();
    std::vector<PortRun> runs = StartRuns(options, argv0);
    Clock::time_point stopAt{};
    for (bool stopping = false;;) {
        if (StopRequested() && !stopping) {
            stopping = true;
            stopAt = Clock::now();
            for (PortRun& run : runs)
                StopPortChild(&run.child, false);
        }
        bool allEnded = TakeEveryPort(options, &screen, &runs, stopping && Clock::now() - stopAt > FORCE_STOP_AFTER);
        Draw(&screen, runs, allEnded);
        if (allEnded)
            break;
        std::this_thread::sleep_for(POLL_PERIOD);
    }
    return Summarize(options, screen, runs, std::chrono::duration<double>(Clock::now() - startedAt).count());
}
