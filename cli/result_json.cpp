// A board's JSON object, its fields always in one order.
#include "cli/result_json.h"

#include <cstdio>

#include "cli/texts.h"
#include "engine/protocol.h"

std::string ResultJson(const BoardResult& result)
{
    // Fields go out in one fixed order. time, started and session bring their own trailing comma.
    // port is always written, so each field after it starts with its comma.
    std::string line = "{";
    if (!result.time.empty())
        line += "\"time\":\"" + result.time + "\",";
    if (!result.started.empty())
        line += "\"started\":\"" + result.started + "\",";
    // station is written only together with a non-empty session, even when station itself is
    // empty.
    if (!result.session.empty())
        line += "\"session\":" + JsonString(result.session) + ",\"station\":" + JsonString(result.station) + ",";
    line += "\"port\":" + JsonString(result.port);
    if (result.board >= 0)
        line += ",\"board\":" + std::to_string(result.board);
    if (!result.serial.empty())
        line += ",\"serial\":" + result.serial;
    line += ",\"file\":" + JsonString(result.file);
    if (!result.crc32.empty())
        line += ",\"crc32\":\"" + result.crc32 + "\"";
    if (!result.boardCrc32.empty())
        line += ",\"board_crc32\":\"" + result.boardCrc32 + "\"";
    if (result.bytes >= 0) {
        char numbers[96];
        // blocks is bytes divided by BLOCK_SIZE, rounded down, and seconds are given to three
        // decimals.
        std::snprintf(numbers, sizeof numbers, ",\"bytes\":%d,\"blocks\":%d,\"seconds\":%.3f",
                      static_cast<int>(result.bytes), static_cast<int>(result.bytes / BLOCK_SIZE), result.seconds);
        line += numbers;
    }
    line += ",\"outcome\":\"" + std::string(StatusName(result.status)) + "\",\"status\":" + std::to_string(result.status);
    if (!result.image.empty())
        line += ",\"image\":" + JsonString(result.image);
    if (result.block >= 0)
        line += ",\"block\":" + std::to_string(result.block);
    // expected and received are written only when checksum is set. They are written as plain
    // decimal numbers.
    if (result.checksum)
        line += ",\"expected\":" + std::to_string(result.expected) + ",\"received\":" + std::to_string(result.received);
    if (!result.version.empty())
        line += ",\"version\":" + JsonString(result.version);
    return line + "}";
}
