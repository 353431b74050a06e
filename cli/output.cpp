// The writer threads behind Print: one per stream, so that a stderr nobody reads (an unread trace)
// never holds back the JSON result on stdout. Each starts with its stream's first text: a thread
// costs a megabyte under Wine, and most runs never write to stderr. On Windows there are none.
#include "cli/output.h"

#include "cli/host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Progress and trace held for a slow reader beyond this, per stream, are dropped.
constexpr size_t MAX_QUEUED = 4u << 20;
// How long the end waits for progress and trace still queued, and again for the rest.
constexpr int FINISH_WAIT_MS = 500;
// How long the next board's prompt waits for the lines about the board before it.
constexpr int OUTPUT_ORDER_WAIT_MS = 2000;

struct Piece {
    std::string text;
    bool mayDrop;
};

struct Writer {
    FILE* stream;
    std::deque<Piece> queue; // taken from the front by the writer thread
    size_t queued = 0;
    std::thread thread;
    bool busy = false;       // in the middle of writing a piece
};

// Both writers, their queues and the flags, all under lock. Print and FinishOutput add; the threads take.
struct Output {
    std::mutex lock;
    std::condition_variable changed; // something to write, or finishing
    std::condition_variable written; // a piece has gone out
    Writer writers[2] = {{stdout, {}, 0, {}, false}, {stderr, {}, 0, {}, false}};
    unsigned long dropped = 0;
    bool finishing = false;
    bool running = false;
};

Output s_output;

void WriteOut(FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void WriterBody(Writer* writer)
{
    std::unique_lock<std::mutex> hold(s_output.lock);
    for (;;) {
        s_output.changed.wait(hold, [&] { return !writer->queue.empty() || s_output.finishing; });
        if (writer->queue.empty())
            return;
        Piece piece = std::move(writer->queue.front());
        writer->queue.pop_front();
        writer->queued -= piece.text.size();
        writer->busy = true;
        hold.unlock();
        WriteOut(writer->stream, piece.text);
        hold.lock();
        writer->busy = false;
        s_output.written.notify_all();
    }
}

// On Windows the main thread writes itself: a thread costs the uploader a megabyte under Wine, and
// there a console held by a selection or a pipe nobody reads holds up only what is shown. The
// transfer runs on regardless, and Ctrl-C stops it from the thread the system starts for the
// console handler; a time-out is said once the reader takes text again.
#ifdef _WIN32
constexpr bool WRITER_THREADS = false;
#else
constexpr bool WRITER_THREADS = true;
#endif

} // namespace

void StartOutput()
{
    if (!WRITER_THREADS)
        return;
    std::lock_guard<std::mutex> hold(s_output.lock);
    if (s_output.running)
        return;
    s_output.finishing = false;
    s_output.dropped = 0;
    s_output.running = true;
}

void Print(FILE* stream, const std::string& text, bool mayDrop)
{
    if (text.empty())
        return;
    std::unique_lock<std::mutex> hold(s_output.lock);
    if (!s_output.running) {
        hold.unlock();
        WriteOut(stream, text);
        return;
    }
    Writer& writer = s_output.writers[stream == stdout ? 0 : 1];
    if (mayDrop && writer.queued + text.size() > MAX_QUEUED) {
        s_output.dropped += 1;
        return;
    }
    writer.queued += text.size();
    writer.queue.push_back(Piece{text, mayDrop});
    // Once finishing, FinishOutput owns the threads; it writes what comes then itself.
    if (!writer.thread.joinable() && !s_output.finishing) {
        // Called from the main thread or the transfer thread: either way the writer leaves stop
        // signals to the main thread.
        bool held = HoldStopSignals(true);
        writer.thread = std::thread(WriterBody, &writer);
        HoldStopSignals(held);
    }
    s_output.changed.notify_all();
}

namespace {

bool Written(const Writer& writer)
{
    return writer.queue.empty() && !writer.busy;
}

bool NothingDroppableLeft()
{
    for (const Writer& writer : s_output.writers) {
        for (const Piece& piece : writer.queue) {
            if (piece.mayDrop)
                return false;
        }
    }
    return true;
}

// Waits up to limitMs for done() (under the lock, hold held), or for a stop asked since stops.
void WaitForWriters(std::unique_lock<std::mutex>& hold, int stops, bool (*done)(), int limitMs = FINISH_WAIT_MS)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < deadline && StopCount() == stops)
        s_output.written.wait_for(hold, std::chrono::milliseconds(50));
}

void DropDroppable()
{
    for (Writer& writer : s_output.writers) {
        for (auto piece = writer.queue.begin(); piece != writer.queue.end();) {
            if (piece->mayDrop) {
                writer.queued -= piece->text.size();
                piece = writer.queue.erase(piece);
                s_output.dropped += 1;
            } else {
                ++piece;
            }
        }
    }
}

bool AllWritten()
{
    return Written(s_output.writers[0]) && Written(s_output.writers[1]);
}

} // namespace

void AwaitOutput()
{
    std::unique_lock<std::mutex> hold(s_output.lock);
    if (s_output.running)
        WaitForWriters(hold, StopCount(), AllWritten, OUTPUT_ORDER_WAIT_MS);
}

void FinishOutput(int status)
{
    std::unique_lock<std::mutex> hold(s_output.lock);
    if (!s_output.running)
        return;
    // What may be lost is given a moment to go out, and the rest another: a reader who takes longer
    // (or a pipe nobody reads) loses it, and a stop asked meanwhile ends the wait. Nothing may keep
    // the process alive past its result.
    int stops = StopCount();
    s_output.changed.notify_all();
    WaitForWriters(hold, stops, NothingDroppableLeft);
    DropDroppable();
    WaitForWriters(hold, stops, AllWritten);
    s_output.finishing = true;
    s_output.changed.notify_all();
    bool stuck[2] = {!Written(s_output.writers[0]), !Written(s_output.writers[1])};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        Writer& writer = s_output.writers[i];
        if (stuck[i]) {
            // Its reader takes nothing: what it holds is lost, and the thread stays in its write.
            s_output.dropped += writer.queue.size() + (writer.busy ? 1 : 0);
            writer.queue.clear();
            writer.thread.detach();
        }
        threads[i] = std::move(writer.thread);
    }
    hold.unlock();
    for (std::thread& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    hold.lock();
    // Text that came after its writer had ended, or for a writer that never started.
    std::vector<std::pair<FILE*, std::string>> late;
    for (Writer& writer : s_output.writers) {
        for (Piece& piece : writer.queue)
            late.emplace_back(writer.stream, std::move(piece.text));
        writer.queue.clear();
        writer.queued = 0;
    }
    s_output.running = false;
    unsigned long dropped = s_output.dropped;
    hold.unlock();
    for (const auto& [stream, text] : late)
        WriteOut(stream, text);
    if (dropped > 0 && !stuck[1])
        WriteOut(stderr, "kavo-upload: " + std::to_string(dropped) +
                             " pieces of output left out: the output was not read in time\n");
    // A writer stuck in its write holds its stream: the ordinary exit would wait on it to flush.
    if (stuck[0] || stuck[1]) {
        if (!stuck[0])
            std::fflush(stdout);
        std::_Exit(status);
    }
}
