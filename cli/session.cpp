// A session's records: each board counted, and its result given to stdout, the parent and the log.
#include "cli/session.h"

#include <chrono>

#include "cli/board.h"
#include "cli/display.h"
#include "cli/result_json.h"
#include "cli/texts.h"

#ifndef KAVO_VERSION
#define KAVO_VERSION "unknown"
#endif

namespace {

// What the session knows of the board, for its JSON object.
BoardResult ResultOf(const Session& session, const BoardRecord& record, bool counted)
{
    BoardResult result;
    bool station = IsStation(session.options);
    if (station) {
        result.time = UtcText(std::chrono::system_clock::now());
        if (record.askedAt != std::chrono::system_clock::time_point{})
            result.started = UtcText(record.askedAt);
        result.session = session.id;
        result.station = session.station;
        result.version = KAVO_VERSION;
        result.board = counted ? session.boards : -1;
        result.crc32 = session.crc;
    }
    if (record.numbered) {
        result.serial = std::to_string(record.serial);
        result.boardCrc32 = CrcText(record.boardCrc);
    }
    result.port = session.port;
    result.file = session.options.file;
    result.bytes = record.paddedLength;
    result.seconds = TransferSeconds(record);
    result.status = record.status;
    result.image = session.origin;
    // The block a failure or a stop came at: the one that disagreed, or the first not answered.
    bool midTransfer = record.status == ExitNoAnswer || (record.status == ExitInterrupted && record.length >= 0);
    if (record.status == ExitChecksum || midTransfer)
        result.block = record.status == ExitChecksum ? record.answer.block : record.blocksAnswered.load();
    result.checksum = record.status == ExitChecksum;
    result.expected = record.answer.expected;
    result.received = record.answer.received;
    return result;
}

} // namespace

std::string NewSessionId()
{
    std::string now = UtcText(std::chrono::system_clock::now());
    std::string compact;
    for (char c : now.substr(0, 19)) {
        if (c != '-' && c != ':')
            compact += c;
    }
    return compact + "Z-" + std::to_string(ProcessId());
}

bool IsStation(const Options& options)
{
    return options.loop || !options.log.empty();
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
    bool logged = session->options.log.empty() || AppendLogLine(&session->log, json + "\n", &renewed, &error);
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
