// Several boards at once: one child process per port runs that port's upload, so that the engine keeps
// its one upload per process and a fault in one port's upload cannot touch another's. The children
// report on a pipe in lines ("prompt", "start LENGTH", "sent BYTES SECONDS", "err TEXT", "json {...}",
// "end STATUS SECONDS" for each board, "image TEXT" for a station); this process shows one line per
// port and their errors, passes Ctrl-C on, and sums up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/host.h"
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
    int32_t sent = 0;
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

void TakeReportLine(Screen* screen, PortRun* run, const std::string& line)
{
    if (line.rfind("err ", 0) == 0) {
        ShowAbove(screen, stderr, line.substr(4));
    } else if (line == "prompt") {
        // On a terminal the counts have a column of their own.
        bool next = run->done + run->failed > 0;
        run->state = next ? "Reset the next board..." : "Reset the board...";
        std::string prompt = run->state + (next ? " (" + CountsText(run->done, run->failed) + ")" : "");
        LogLine(*screen, *run, prompt);
        // stdout carries JSON only; a person still needs the prompt.
        if (screen->json)
            ShowAbove(screen, stderr, run->shown + ": " + prompt);
    } else if (line.rfind("start ", 0) == 0) {
        run->length = std::atoi(line.c_str() + 6);
        run->state = ProgressBarText(0, run->length, 0);
        run->lastTenth = 0;
        LogLine(*screen, *run, SendingText(run->length));
    } else if (line.rfind("sent ", 0) == 0) {
        // The child's own clock: its reports may reach us in bursts.
        char* end = nullptr;
        run->sent = static_cast<int32_t>(std::strtol(line.c_str() + 5, &end, 10));
        double seconds = std::strtod(end, nullptr);
        run->state = ProgressBarText(run->sent, run->length, seconds);
        int tenth = PercentSent(run->sent, run->length) / 10;
        if (tenth > run->lastTenth) {
            run->lastTenth = tenth;
            LogLine(*screen, *run, ProgressLogText(run->sent, run->length, seconds));
        }
    } else if (line.rfind("end ", 0) == 0) {
        char* end = nullptr;
        int status = static_cast<int>(std::strtol(line.c_str() + 4, &end, 10));
        run->seconds = std::strtod(end, nullptr);
        (status == ExitSuccess ? run->done : run->failed) += 1;
        if (screen->loop) {
            run->state = status == ExitSuccess ? "done" : StatusName(status);
            // A failure has been told on stderr already.
            if (status == ExitSuccess)
                LogLine(*screen, *run, DoneText(run->length, run->seconds));
        }
    } else if (line.rfind("image ", 0) == 0) {
        // Every port reads the file at its start: one that read something else says so.
        std::string image = line.substr(6);
        if (!screen->silent && (screen->image.empty() || image != screen->image))
            ShowAbove(screen, stdout, (screen->image.empty() ? "Image: " : run->shown + ": image ") + image);
        if (screen->image.empty())
            screen->image = image;
    } else if (line.rfind("json ", 0) == 0) {
        run->reported = true;
        if (screen->json) {
            std::printf("%s\n", line.c_str() + 5);
            std::fflush(stdout);
        }
    }
}

void TakeReports(Screen* screen, PortRun* run)
{
    ReadPortChild(&run->child, &run->pending);
    size_t end;
    while ((end = run->pending.find('\n')) != std::string::npos) {
        std::string line = run->pending.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        run->pending.erase(0, end + 1);
        TakeReportLine(screen, run, line);
    }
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

std::vector<std::string> ChildArguments(const Options& options, const char* argv0, const std::string& port)
{
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%.17g", options.timeout);
    std::vector<std::string> args = {argv0, REPORT_OPTION, "--port", port, "--timeout", timeout};
    if (options.syncTimeout > 0) {
        char syncTimeout[32];
        std::snprintf(syncTimeout, sizeof syncTimeout, "%.17g", options.syncTimeout);
        args.insert(args.end(), {"--sync-timeout", syncTimeout});
    }
    if (options.trace)
        args.push_back("--trace");
    if (options.loop)
        args.push_back("--loop");
    if (options.count > 0)
        args.insert(args.end(), {"--count", std::to_string(options.count)});
    if (options.log != nullptr)
        args.insert(args.end(), {"--log", options.log});
    char gapFill[8];
    std::snprintf(gapFill, sizeof gapFill, "%u", static_cast<unsigned>(options.gapFill));
    args.insert(args.end(), {"--format", FormatName(options.format), "--gap-fill", gapFill, "--max-size",
                             std::to_string(options.maxSize)});
    args.insert(args.end(), {"--", options.file});
    return args;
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
    SystemError error;
    if (options.log != nullptr) {
        if (!OpenLogFile(options.log, &error)) {
            std::fprintf(stderr, "%s\nkavo-upload: %s: %s\n", LOG_NOT_OPENED, Printable(options.log).c_str(), error.text);
            return ExitLog;
        }
        CloseLogFile();
    }
    Clock::time_point startedAt = Clock::now();

    std::vector<PortRun> runs(options.ports.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        PortRun& run = runs[i];
        run.port = options.ports[i];
        run.shown = Printable(run.port);
        run.state = "starting";
        if (!StartPortChild(ChildArguments(options, argv0, run.port), RunUploader, &run.child)) {
            std::fprintf(stderr, "%s: Can't start the upload process.\n", run.shown.c_str());
            run.ended = true;
            run.status = ExitPort;
            run.state = EndText(run);
        }
    }

    bool stopping = false;
    Clock::time_point stopAt{};
    for (;;) {
        if (StopRequested() && !stopping) {
            stopping = true;
            stopAt = Clock::now();
            for (PortRun& run : runs)
                StopPortChild(&run.child, false);
        }
        bool force = stopping && Clock::now() - stopAt > FORCE_STOP_AFTER;
        bool allEnded = true;
        for (PortRun& run : runs) {
            if (run.ended)
                continue;
            if (force)
                StopPortChild(&run.child, true);
            PollPortChild(&run.child);
            // Read after the check for the end, so that all an ended child wrote is taken.
            TakeReports(&screen, &run);
            if (run.child.running) {
                allEnded = false;
                continue;
            }
            run.ended = true;
            run.status = run.child.status;
            // A child that could not say how it ended (it crashed, or was ended by force) still has a
            // result; a station's ends between boards without one.
            bool killed = run.status > 128 && run.status != ExitInterrupted;
            if (screen.json && (options.loop ? killed : !run.reported))
                std::printf("{\"port\":%s,\"file\":%s,\"outcome\":\"%s\",\"status\":%d}\n",
                            JsonString(run.port).c_str(), JsonString(options.file).c_str(), StatusName(run.status),
                            run.status);
            run.state = EndText(run);
            // A failure has been told on stderr, and the summary gives its outcome.
            if (run.status == ExitSuccess && !options.loop)
                LogLine(screen, run, run.state);
            ReleasePortChild(&run.child);
        }
        Draw(&screen, runs, allEnded);
        if (allEnded)
            break;
        std::this_thread::sleep_for(POLL_PERIOD);
    }

    double sessionSeconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
    int status = ExitSuccess;
    for (const PortRun& run : runs) {
        std::string summary = run.status == ExitSuccess ? "done" : EndText(run);
        if (options.loop)
            summary = SessionText(run.done, run.failed, sessionSeconds) +
                      (run.status == ExitSuccess ? "" : ", " + EndText(run));
        if (!screen.silent)
            std::printf("%s: %s\n", run.shown.c_str(), summary.c_str());
        if (status == ExitSuccess && run.status != ExitSuccess)
            status = run.status;
    }
    std::fflush(stdout);
    return status;
}
