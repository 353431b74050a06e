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
// How long the end waits for progress and trace still queued.
constexpr int FINISH_WAIT_MS = 2000;

struct Piece {
    std::string text;
    bool mayDrop;
};

struct Writer {
    FILE* stream;
    std::deque<Piece> queue; // taken from the front by the writer thread
    size_t queued = 0;
    std::thread thread;
};

// Both writers, their queues and the flags, all under lock. Print and FinishOutput add; the threads take.
struct Output {
    std::mutex lock;
    std::condition_variable changed; // something to write, or finishing
    std::condition_variable written; // a piece has gone out
    Writer writers[2] = {{stdout, {}, 0, {}}, {stderr, {}, 0, {}}};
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
        hold.unlock();
        WriteOut(writer->stream, piece.text);
        hold.lock();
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

void FinishOutput()
{
    std::unique_lock<std::mutex> hold(s_output.lock);
    if (!s_output.running)
        return;
    // What may be lost is given a moment to go out; a reader who takes longer loses it.
    auto noneDroppable = [] {
        for (const Writer& writer : s_output.writers) {
            for (const Piece& piece : writer.queue) {
                if (piece.mayDrop)
                    return false;
            }
        }
        return true;
    };
    s_output.changed.notify_all();
    s_output.written.wait_for(hold, std::chrono::milliseconds(FINISH_WAIT_MS), noneDroppable);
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
    s_output.finishing = true;
    s_output.changed.notify_all();
    std::thread threads[2] = {std::move(s_output.writers[0].thread), std::move(s_output.writers[1].thread)};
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
    if (dropped > 0)
        WriteOut(stderr, "kavo-upload: " + std::to_string(dropped) +
                             " pieces of progress or trace left out: the output was not read in time\n");
}
