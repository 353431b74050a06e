// The texts both displays of kavo-upload show (one port's, and the several-port parent's): progress,
// prompts, the closing line, names made safe for a line of text or a JSON string, status words.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The first line when the --log file cannot be opened, before any board.
constexpr const char* LOG_NOT_OPENED = "Can't open the log.";

// The word --json and the summary use for an exit status: done, checksum, timeout, ...
const char* StatusName(int status);

// Whole percent of length sent; 100 for an empty image.
int PercentSent(int32_t sent, int32_t length);

// Whether sent reaches a tenth of length past *lastTenth (-1 before the first), which it then becomes:
// plain progress lines are printed at each tenth.
bool ReachesNextTenth(int32_t sent, int32_t length, int* lastTenth);

// A file or port name as a JSON string value, quotes included: always valid UTF-8 (on Windows
// converted from the ANSI code page; elsewhere a byte that is not UTF-8 becomes U+FFFD).
std::string JsonString(const std::string& name);

// A name for a line of text: control characters as \xNN, so that a name cannot split or overwrite a line.
std::string Printable(const std::string& name);

// "[####------] 1280/2048 bytes  62%  10.9 KiB/s  0:01 left" for the bar on a terminal.
std::string ProgressBarText(int32_t sent, int32_t length, double seconds);
// " 60%  1280/2048 bytes  10.9 KiB/s": one line of a log, printed at each tenth.
std::string ProgressLogText(int32_t sent, int32_t length, double seconds);
// "Sending 2048 bytes (32 blocks)" / "Done. 2048 bytes in 0.19 s, 10.5 KiB/s".
// "1 block", "5 blocks".
std::string BlocksText(int32_t count);

std::string SendingText(int32_t length);
std::string DoneText(int32_t length, double seconds);
// "Reset the board..." for the first board, "Reset the next board..." after it, with the counts
// so far when withCounts.
std::string PromptText(int done, int failed, bool withCounts);
// "0x1a2b3c4d".
std::string CrcText(uint32_t crc);
// "0x0800ff00": an address in the image, eight hex digits at least.
std::string AddressText(uint64_t address);

// "2026-12-13T06:10:00.123Z": a moment in UTC, for a station's records.
std::string UtcText(std::chrono::system_clock::time_point moment);

// "3 done, 1 failed" and, at a station session's end, "3 done, 1 failed in 0:04:10, 43 boards/hour"
// (boards done per hour of the session).
std::string CountsText(int done, int failed);
std::string SessionText(int done, int failed, double seconds);
