// The trace is filled on the transfer thread and taken by the main thread every few milliseconds,
// which hands it to the output writer (cli/output.h): a reader who does not keep up (a pager left
// open, a paused terminal) never holds up the transfer, and the writer's bounded queue drops and
// counts what cannot wait.
#include "cli/trace.h"

#include <cstdio>
#include <mutex>

#include "common/clock.h"
#include "engine/protocol.h"

namespace {

// Bytes on one line: a block, or a run of noise before the board got in step.
constexpr int LINE_BYTES = BLOCK_SIZE;
// A line not full yet is shown once the wire has been quiet this long.
constexpr long long IDLE_US = 20000;

// All of it under s_lock: the transfer thread fills, the main thread takes.
std::mutex s_lock;
bool s_on = false;        // from BeginTrace to EndTrace
std::string s_prefix;
long long s_originUs = 0;
bool s_written = false;   // direction of the line being filled
long long s_startUs = 0;  // its first byte
long long s_lastUs = 0;   // its last byte
int s_count = 0;          // its bytes
char s_hex[3 * LINE_BYTES + 1] = "";
std::string s_pending;    // finished lines

void FinishLine()
{
    if (s_count == 0)
        return;
    char head[48];
    std::snprintf(head, sizeof head, "%10.3f ms %c", static_cast<double>(s_startUs - s_originUs) / 1000.0,
                  s_written ? '>' : '<');
    s_pending += s_prefix + head + s_hex + "\n";
    s_count = 0;
}

} // namespace

void BeginTrace(const std::string& prefix, long long originUs)
{
    std::lock_guard<std::mutex> hold(s_lock);
    s_on = true;
    s_prefix = prefix;
    s_originUs = originUs;
    s_count = 0;
    s_pending.clear();
}

void TraceTap(bool written, unsigned char value)
{
    long long now = NowUs();
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_count > 0 && (s_written != written || s_count == LINE_BYTES))
        FinishLine();
    if (s_count == 0) {
        s_written = written;
        s_startUs = now;
    }
    std::snprintf(s_hex + 3 * s_count, 4, " %02x", value);
    s_count += 1;
    s_lastUs = now;
}

void TraceBreak()
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_on)
        FinishLine();
}

void TakeTraceLines(long long nowUs, std::string* text)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_count > 0 && nowUs - s_lastUs >= IDLE_US)
        FinishLine();
    text->append(s_pending);
    s_pending.clear();
}

void EndTrace(std::string* text)
{
    std::lock_guard<std::mutex> hold(s_lock);
    FinishLine();
    text->append(s_pending);
    s_pending.clear();
    s_on = false;
}
