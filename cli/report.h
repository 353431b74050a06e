// What a port's process in a several-port run tells its parent, a line at a time on its stdout: the
// one place that writes and reads these lines, so that the parent takes events, not text.
//   prompt                 the board is asked for (reset it)
//   image TEXT             a station's image, as the port's process read it
//   start LENGTH           the board has answered; LENGTH padded bytes go out
//   sent BYTES SECONDS     progress, by the child's own clock
//   err TEXT               a line for stderr, the port's name in front already
//   json OBJECT            the board's result as --json gives it
//   end STATUS SECONDS     the board is over, with its exit status and transfer time
#pragma once

#include <cstdint>
#include <string>

enum ReportKind { ReportPrompt, ReportImage, ReportStart, ReportSent, ReportError, ReportJson, ReportEnd };

struct PortReport {
    ReportKind kind = ReportPrompt;
    int32_t number = 0;   // start: the padded length; sent: the bytes sent; end: the exit status
    double seconds = 0;   // sent, end
    std::string text;     // image, err, json
};

// The line for an event, its newline included.
std::string ReportLine(const PortReport& event);

// The event of a line (without its newline); false for a line that is none.
bool ParseReportLine(const std::string& line, PortReport* event);

// The next event from text read so far (pending), its line taken out of it; false once no whole line
// is left. A line that is no event is passed over.
bool NextReport(std::string* pending, PortReport* event);
