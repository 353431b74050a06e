// One board: flashed by FlashBoard, which makes the board's record and hands it down by hand: to the
// engine as its hooks' context, to the watch, the display, the JSON and the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/system_error.h"
#include "engine/outcome.h"
#include "engine/protocol.h"

// How long the line must have been quiet before a board is asked for, and before a port whose board
// owed an answer is let go: an answer that comes late (after a stop, or to a stopped upload) is
// never taken for the next board's announcement. A board answers within two byte times of a block;
// one that answers up to this late is still caught.
constexpr int LINE_QUIET_MS = 50;
// A line that keeps talking is waited on this long at most: its bytes were never 'T' '1' in a row.
constexpr int LINE_QUIET_LIMIT_MS = 1000;

struct Display;
struct Options;
struct SerialPlan;
struct Session;

// One board's record. The main thread fills the image's part before the transfer thread starts;
// while it runs, that thread writes the transfer's part through the engine's hooks (ended last of
// all) and the main thread only reads its atomics; answer and outcome are the main thread's to read
// once the thread has been seen to end, and so is all that follows.
struct BoardRecord {
    std::string port;
    int32_t paddedLength = 0;
    long long portOpenedUs = 0;
    std::chrono::system_clock::time_point askedAt{}; // when the board was asked for
    // The transfer's part.
    std::atomic<int32_t> noiseBytes{0};      // bytes that came before the board's announcement, not part of it
    std::atomic<int32_t> length{-1};         // -1 until the board has answered and the start command is out
    std::atomic<long long> startUs{0};       // when the start command went out
    std::atomic<int32_t> bytesSent{0};
    std::atomic<long long> blockStartUs{0};  // when the unanswered block began to go out; 0: none
    std::atomic<int32_t> blocksAnswered{0};
    BlockAnswer answer{};                    // the last block's answer
    UploadOutcome outcome = Completed;
    std::atomic<int> ended{0};
    std::atomic<int> lineClosed{0};          // the link found the line closed, and the thread has ended
    // The board's serial number, taken when it announced itself (on the transfer thread).
    const SerialPlan* serialPlan = nullptr;  // null: no numbering
    bool numbered = false;
    uint64_t serial = 0;
    uint32_t boardCrc = 0;                   // of the padded bytes this board got, number and all
    std::string serialProblem;               // why it could not have one: nothing was sent
    // The end, the main thread's.
    long long endUs = 0;                     // when the transfer was seen to end; 0 until then
    int status = -1;                         // the board's exit status
    bool portLeft = false; // a stop left the transfer thread in its read: the port goes with the process
};

// Seconds from the start command to the end of the transfer (to now while it runs); 0 before it began.
inline double TransferSeconds(const BoardRecord& record)
{
    long long end = record.endUs > 0 ? record.endUs : NowUs();
    return record.length < 0 ? 0.0 : static_cast<double>(end - record.startUs) / 1e6;
}

// One board of the session: port, DTR, prompt, transfer, the port let go exactly as after a single
// upload, then the board counted, shown and logged (*counted), but for a station that ends before
// its board: stopped while it was awaited, or its port not taken again. The board's exit status;
// ExitLog when the log could not take its line.
int FlashBoard(Session* session, Display* display, bool* counted);

// "Can't open the serial port.", why, and what to do about it.
void ReportPortFailure(Display* display, const std::string& port, const SystemError& error);

// ---- watch.cpp ----

// Runs the transfer on a thread of its own (ReadPortByte may end that thread), and watches it from
// this one for Ctrl-C and the limits, showing its progress; the board's exit status.
int TransferAndWatch(const Options& options, Display* display, BoardRecord* record);
