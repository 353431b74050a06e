// The lines of the report from a port's process to its parent: written and read here only.
#include "cli/report.h"

#include <cstdio>
#include <cstdlib>

namespace {

// WORDS is indexed by ReportKind, so its order must follow the enum's, from ReportPrompt at 0 to
// ReportEnd at 6. A new kind needs its word at the same place in both.
const char* const WORDS[] = {"prompt", "image", "start", "sent", "err", "json", "end"};

bool HasText(ReportKind kind)
{
    return kind == ReportImage || kind == ReportError || kind == ReportJson;
}

} // namespace

std::string ReportLine(const PortReport& event)
{
    std::string line = WORDS[event.kind];
    char numbers[64];
    switch (event.kind) {
    case ReportPrompt: break;
    case ReportImage:
    case ReportError:
    case ReportJson: line += " " + event.text; break;
    case ReportStart: line += " " + std::to_string(event.number); break;
    case ReportSent:
    case ReportEnd:
        // The sent and end lines both carry the number and then the seconds to six decimals. For
        // example, 4096 bytes after 1.5 seconds gives "sent 4096 1.500000".
        std::snprintf(numbers, sizeof numbers, " %d %.6f", static_cast<int>(event.number), event.seconds);
        line += numbers;
        break;
    }
    return line + "\n";
}

bool ParseReportLine(const std::string& line, PortReport* event)
{
    for (int kind = ReportPrompt; kind <= ReportEnd; ++kind) {
        std::string word = WORDS[kind];
        // A word matches only when it is the whole line or is followed by a space, so "sentx" is
        // no event.
        if (line.compare(0, word.size(), word) != 0 || (line.size() > word.size() && line[word.size()] != ' '))
            continue;
        *event = PortReport{};
        event->kind = static_cast<ReportKind>(kind);
        // rest skips the word and its space. For a bare word it points at the string's closing
        // NUL, so text comes out empty.
        const char* rest = line.c_str() + word.size() + (line.size() > word.size() ? 1 : 0);
        if (HasText(event->kind)) {
            event->text = rest;
        } else if (event->kind != ReportPrompt) {
            char* end = nullptr;
            // end is left after the number, so strtod reads the seconds from there. A missing
            // number or missing seconds parse as 0; "start 1024" gives seconds 0.
            event->number = static_cast<int32_t>(std::strtol(rest, &end, 10));
            event->seconds = std::strtod(end, nullptr);
        }
        return true;
    }
    return false;
}

bool NextReport(std::string* pending, PortReport* event)
{
    size_t end;
    // A partial line without its newline stays in pending until more text arrives. A trailing \r
    // is dropped, so a line ended by \r\n parses like one ended by \n.
    while ((end = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pending->erase(0, end + 1);
        // A line that is no event has already been erased, and the loop goes on to the next one.
        if (ParseReportLine(line, event))
            return true;
    }
    return false;
}
