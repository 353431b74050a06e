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

// The trace being taken: the transfer thread fills it, the main thread takes its lines.
struct Trace {
    std::mutex lock;         // over all of it
    bool on = false;         // from BeginTrace to EndTrace
    std::string prefix;
    long long originUs = 0;
    bool written = false;    // direction of the line being filled
    long long startUs = 0;   // its first byte
    long long lastUs = 0;    // its last byte
    int count = 0;           // its bytes
    char hex[3 * LINE_BYTES + 1] = "";
    std::string pending;     // finished lines
};

Trace s_trace;

void FinishLine()
{
    if (s_trace.count == 0)
        return;
    char head[48];
    std::snprintf(head, sizeof head, "%10.3f ms %c", static_cast<double>(s_trace.startUs - s_trace.originUs) / 1000.0,
                  s_trace.written ? '>' : '<');
    s_trace.pending += s_trace.prefix + head + s_trace.hex + "\n";
    s_trace.count = 0;
}

} // namespace

void BeginTrace(const std::string& prefix, long long originUs)
{
    std::lock_guard<std::mutex> hold(s_trace.lock);
    s_trace.on = true;
    s_trace.prefix = prefix;
    s_trace.originUs = originUs;
    s_trace.count = 0;
    s_trace.pending.clear();
}

void TraceTap(bool written, unsigned char value)
{
    long long now = NowUs();
    std::lock_guard<std::mutex> hold(s_trace.lock);
    if (s_trace.count > 0 && (s_trace.written != written || s_trace.count == LINE_BYTES))
        FinishLine();
    if (s_trace.count == 0) {
        s_trace.written = written;
        s_trace.startUs = now;
    }
    std::snprintf(s_trace.hex + 3 * s_trace.count, 4, " %02x", value);
    s_trace.count += 1;
    s_trace.lastUs = now;
}

void TraceBreak()
{
    std::lock_guard<std::mutex> hold(s_trace.lock);
    if (s_trace.on)
        FinishLine();
}

void TakeTraceLines(long long nowUs, std::string* text)
{
    std::lock_guard<std::mutex> hold(s_trace.lock);
    if (s_trace.count > 0 && nowUs - s_trace.lastUs >= IDLE_US)
        FinishLine();
    text->append(s_trace.pending);
    s_trace.pending.clear();
}

void EndTrace(std::string* text)
{
    std::lock_guard<std::mutex> hold(s_trace.lock);
    FinishLine();
    text->append(s_trace.pending);
    s_trace.pending.clear();
    s_trace.on = false;
}
