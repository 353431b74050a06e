// A session of one port's process: the image read and the log opened once, then one board, or board
// after board for a station, each counted and recorded. Owned by UploadToPort (station.cpp), passed
// down by hand; its records are kept in session.cpp.
#pragma once

#include <string>

#include "cli/host.h"
#include "cli/image_file.h"
#include "cli/options.h"
#include "cli/serial_number.h"

struct BoardRecord;
struct Display;

struct Session {
    const Options& options;
    std::string port;
    LoadedImage image{};
    std::string origin{}; // the image's format and address range, for its records
    std::string crc{};    // the image's CRC-32, for a station's records
    LogFile log{};        // --log's file, open for the session
    SerialPlan serial{};  // where each board's serial number goes, when numbering
    std::string id{};     // the session's, in every record: unique per session, however many ports
    std::string station{}; // --station-name, or this machine's name
    int boards = 0;       // boards whose upload has ended
    int done = 0;
    int failed = 0;
    int firstFailure = 0; // the exit status of the first board that failed
    long long startUs = 0;
};

// Whether each board is a station's, recorded with when, which board and which image.
bool IsStation(const Options& options);

// Counts the board and gives its record to stdout, the parent and the log; false when the log
// could not take it (said already).
bool RecordBoard(Session* session, Display* display, const BoardRecord& record);

// "20261213T210500Z-4711": when the session began and the process that began it.
std::string NewSessionId();

// The board's result as its JSON object; a station's also says when, which board (when it was
// counted as one) and which image.
std::string BoardJson(const Session& session, const BoardRecord& record, bool counted);
