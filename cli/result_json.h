// One board's result as one JSON object: --json's line, the station's log line, and the line a
// several-port parent stands in with for a port whose process ended without one. Written here only.
#pragma once

#include <cstdint>
#include <string>

// What is known of the board; a field left as it starts is left out of the object.
struct BoardResult {
    std::string time;       // UTC, when it ended (a station's)
    std::string started;    // UTC, when it was asked for (a station's)
    std::string session;    // the session's id, the station's name, this program's version (a station's)
    std::string station;
    std::string version;
    std::string port;
    int board = -1;         // its number in the session (a station's)
    std::string serial;     // its serial number, when numbering
    std::string file;
    std::string crc32;      // of the padded image as the file gave it (a station's)
    std::string boardCrc32; // of the padded bytes this board got, its number in them, when numbering
    int32_t bytes = -1;     // padded bytes, with blocks and seconds
    double seconds = 0;
    int status = 0;
    std::string image;      // the format and addresses it came from
    int32_t block = -1;     // the block a checksum failure or a time-out ended at
    bool checksum = false;  // with block: what the board sent and what it should have
    uint16_t expected = 0;
    uint16_t received = 0;
};

std::string ResultJson(const BoardResult& result);
