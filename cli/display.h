// What the user sees of a session, chosen once: a bar redrawn on a terminal, plain lines for a log,
// nothing but errors (--quiet), JSON on stdout with the prompt on stderr (--json), or the report
// lines a several-port parent reads (cli/report.h). Every function takes the display and the facts.
#pragma once

#include <cstdint>
#include <string>

struct BoardRecord;

enum DisplayKind { DisplayBar, DisplayLines, DisplayQuiet, DisplayJson, DisplayReport };

struct Display {
    DisplayKind kind = DisplayQuiet;
    // Before every line on stderr: the port's name and ": " when this is one port of several.
    std::string prefix;
    // The board in progress: its bar on screen, or the last tenth printed, or the last bytes reported.
    bool lineOpen = false; // a bar is on screen without its newline
    size_t lineWidth = 0;  // for blanking a longer previous bar
    long long lastDrawUs = 0;
    int lastTenth = -1;
    int32_t lastSent = -1;
};

// The display for this process's options: the report when it is one port of several, else what
// --json, --quiet and stdout ask for. prefix: the port's name for one of several, else empty.
Display MakeDisplay(bool reportToParent, bool json, bool quiet, const std::string& prefix);

// A line for stderr (or the parent).
void Complain(Display* display, const std::string& text);

// The second line of an error, text after "kavo-upload: " (one port of several has its name in front).
void ExplainLine(Display* display, const std::string& text);

// The second line of an error: what failed (name) and the system's own reason; port is the
// upload's, which one of several ports does not repeat.
void Explain(Display* display, const std::string& port, const std::string& name, const std::string& reason);

// The image a station flashes (station), or a single upload's that came from a format with
// addresses: a several-port parent shows a station's once for all ports.
void ShowImage(Display* display, const std::string& text, bool station);

// Asks for the board, after done and failed ones of the session.
void ShowPrompt(Display* display, int done, int failed);

// The board's progress; final for the last look once it is done. The board's first look starts it.
void ShowProgress(Display* display, const BoardRecord& record, bool final);

// Ends a bar that is on screen, so that the next text starts on a line of its own.
void CloseProgressLine(Display* display);

// The end of a transfer that ran: "Done." with its rate, or the checksum failure's two lines.
void ShowTransferEnd(Display* display, const BoardRecord& record);

// A result's JSON object: on stdout for --json, and to a parent.
void ShowResult(Display* display, const std::string& json);

// The board has been counted in the session: a parent counts it too.
void ShowBoardCounted(Display* display, const BoardRecord& record);
