// A session's records: each board counted, and its result given to stdout, the parent and the log.
#include "cli/session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/board.h"
#include "cli/display.h"
#include "cli/result_json.h"

namespace {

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

// What the session knows of the board, for its JSON object.
BoardResult ResultOf(const Session& session, const BoardRecord& record, bool counted)
{
    BoardResult result;
    bool station = IsStation(session.options);
    if (station) {
        result.time = UtcNowText();
        result.board = counted ? session.boards : -1;
        result.crc32 = session.crc;
    }
    result.port = session.port;
    result.file = session.options.file;
    result.bytes = record.paddedLength;
    result.seconds = TransferSeconds(record);
    result.status = record.status;
    result.image = session.origin;
    if (record.status == ExitChecksum || record.status == ExitNoAnswer)
        result.block = record.status == ExitChecksum ? record.answer.block : record.blocksAnswered.load();
    result.checksum = record.status == ExitChecksum;
    result.expected = record.answer.expected;
    result.received = record.answer.received;
    return result;
}

} // namespace

bool IsStation(const Options& options)
{
    return options.loop || options.log != nullptr;
}

bool RecordBoard(Session* session, Display* display, const BoardRecord& record)
{
    session->boards += 1;
    (record.status == ExitSuccess ? session->done : session->failed) += 1;
    if (record.status != ExitSuccess && session->firstFailure == ExitSuccess)
        session->firstFailure = record.status;
    std::string json = BoardJson(*session, record, true);
    SystemError error;
    bool renewed = false;
    bool logged = session->options.log == nullptr || AppendLogLine(&session->log, json + "\n", &renewed, &error);
    // Log rotation renames the log and expects a new one at its path; a removed log is begun anew too.
    if (renewed && logged)
        Explain(display, session->port, session->options.log, "the log was moved or removed; a new one is begun");
    ShowResult(display, json);
    ShowBoardCounted(display, record);
    if (!logged) {
        Complain(display, "Can't write the log; the station stops.");
        Explain(display, session->port, session->options.log, error.text);
    }
    return logged;
}

std::string BoardJson(const Session& session, const BoardRecord& record, bool counted)
{
    return ResultJson(ResultOf(session, record, counted));
}
