// Test-side half of the simulator's control channel: command lines into its FIFO, progress read back from files.
#include "tests/sim_client.h"

#include "tests/test_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Lines this program has sent to each board, counted on from the simulator's count at first use.
std::map<int, long> g_simLinesSent;

// KAVO_SIM_PORT for board 1, KAVO_SIM_PORT_2 for board 2, ...
const char* SimEnv(const char* name, int board = 1)
{
    // Board 1 uses the bare name; any other board appends an underscore and its number, so board 3
    // reads KAVO_SIM_PORT_3.
    std::string variable = board == 1 ? name : std::string(name) + "_" + std::to_string(board);
    const char* value = std::getenv(variable.c_str());
    // An empty value is treated like an unset one, and the whole program aborts instead of
    // recording a test failure.
    if (!value || !*value) {
        std::fprintf(stderr, "%s is not set: run this test through tests/with-sim.sh\n", variable.c_str());
        std::fflush(stderr);
        std::abort();
    }
    return value;
}

// The simulator's count of processed control lines; -1 while the file cannot be read.
long ReadAck(int board)
{
    // The ack file is the control path plus ".ack" and holds one decimal count.
    std::string path = std::string(SimEnv("KAVO_SIM_CONTROL", board)) + ".ack";
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    long count = -1;
    // A file that exists but holds no number yet reads as -1, the same as a missing one.
    if (std::fscanf(f, "%ld", &count) != 1)
        count = -1;
    std::fclose(f);
    return count;
}

// Size is found by seeking to the end; -1 if the file cannot be opened or the seek fails.
long FileSize(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return -1;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    std::fclose(f);
    return size;
}

} // namespace

int SimBoards()
{
    int boards = 1;
    // Counts consecutive numbered variables from _2 upward, so the first gap ends the count: _2
    // and _4 without _3 give 2 boards.
    while (std::getenv(("KAVO_SIM_PORT_" + std::to_string(boards + 1)).c_str()) != nullptr)
        ++boards;
    return boards;
}

const char* SimPort(int board)
{
    return SimEnv("KAVO_SIM_PORT", board);
}

void SimCommand(const char* line, int board)
{
    const char* control = SimEnv("KAVO_SIM_CONTROL", board);
    // The first command to a board seeds the count from the simulator's current ack, so earlier
    // lines are not awaited again; an unreadable ack counts as 0.
    if (g_simLinesSent.count(board) == 0)
        g_simLinesSent[board] = std::max(0L, ReadAck(board));
    std::string text = std::string(line) + "\n";
    FILE* f = std::fopen(control, "ab");
    if (!f) {
        ADD_FAILURE() << "cannot open the simulator's control FIFO " << control;
        return;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes the buffered line, so its result counts toward the write succeeding.
    written = std::fclose(f) == 0 && written;
    if (!written) {
        ADD_FAILURE() << "cannot write to the simulator's control FIFO " << control;
        return;
    }
    // The count rises only after a good write; with a seed of 5, the first line waits until the
    // ack reaches 6.
    long want = ++g_simLinesSent[board];
    long seen = -1;
    if (!WaitUntil([&] { return (seen = ReadAck(board)) >= want; }))
        ADD_FAILURE() << "the simulator did not process \"" << line << "\" within " << WAIT_LIMIT_MS / 1000
                      << " s (ack " << seen << ", expected " << want << ")";
}

void SimDefaults(int board)
{
    SimCommand("defaults", board);
}

std::vector<unsigned char> SimReceived(int board)
{
    std::string bytes = ReadWholeFile(SimEnv("KAVO_SIM_RECORD", board));
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

bool SimWaitReceived(size_t count, unsigned timeoutMs, int board)
{
    const char* record = SimEnv("KAVO_SIM_RECORD", board);
    return WaitUntil(
        [&] {
            long size = FileSize(record);
            // A missing record file, size -1, never satisfies the wait.
            return size >= 0 && static_cast<size_t>(size) >= count;
        },
        timeoutMs);
}

std::vector<unsigned char> SimAwaitReceived(size_t count, int board)
{
    if (!SimWaitReceived(count, WAIT_LIMIT_MS, board))
        ADD_FAILURE() << "the simulator had not received " << count << " bytes within " << WAIT_LIMIT_MS / 1000
                      << " s";
    // The record is returned even after a time-out, so the caller's comparison shows what did
    // arrive.
    return SimReceived(board);
}
