// Ctrl-C and SIGTERM at random moments of real kavo-upload runs on one port: every stop ends in
// "Aborted!" (or "Done." when the upload finished first), never a hang, and the next upload works.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/board_peer.h"
#include "tests/test_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

PeerOptions g_options;

constexpr unsigned CHILD_LIMIT_MS = 60000;

struct Storm {
    std::vector<unsigned char> image;
    int stopSignal = 0;                  // 0: no stop, the upload must complete
    std::chrono::milliseconds announceAfter{0};
    std::chrono::milliseconds stopAfter{0};
    std::chrono::microseconds answerDelay{0}; // per block, so that the transfer takes a while
    bool atTheEnd = false; // the stop is sent just after the last block's answer, stopAfter later
    std::chrono::microseconds afterTheEnd{0};
};

// A good board, slow enough that the stop can land before the sync, mid-transfer or near the end.
void PlayGoodBoard(const Storm& storm, const PeerLink& link, Child* child, std::vector<unsigned char>* received)
{
    if (!WaitForText(child, "Reset the board...", CHILD_LIMIT_MS))
        return;
    Clock::time_point prompted = Clock::now();
    bool announced = false, stopped = storm.stopSignal == 0;
    size_t answered = 0;
    std::mt19937 noise(static_cast<unsigned>(storm.image.size()));
    while (child->running && Clock::now() - prompted < std::chrono::milliseconds(CHILD_LIMIT_MS)) {
        Clock::duration since = Clock::now() - prompted;
        if (!announced && since >= storm.announceAfter) {
            SendToHost(link.master, NoisyAnnouncement(noise));
            announced = true;
        }
        if (!stopped && !storm.atTheEnd && since >= storm.stopAfter) {
            SendStop(*child, storm.stopSignal);
            stopped = true;
        }
        ReadFromHost(link.master, received, 1);
        size_t complete = received->size() < 2 ? 0 : (received->size() - 2) / 64;
        if (answered < complete) {
            std::this_thread::sleep_for(storm.answerDelay);
            uint16_t sum = ExpectedChecksum(received->data() + 2 + 64 * answered++);
            SendToHost(link.master, {static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8)});
            // Aimed at the uploader's last moments: its "Done.", its clean-up, its exit.
            if (!stopped && storm.atTheEnd && answered * 64 >= storm.image.size()) {
                std::this_thread::sleep_for(storm.afterTheEnd);
                SendStop(*child, storm.stopSignal);
                stopped = true;
            }
        }
        PumpChild(child);
    }
    WaitForExit(child, CHILD_LIMIT_MS);
}

// Wine's loader itself may die of SIGSEGV when the SIGINT that stands for Ctrl-C lands while it
// tears a process down (seen with the uploader of an earlier release too). Such an end is counted
// and shown, not failed, only where the uploader had reported its end in full before it: the
// upload done, or stopped with "Stopping..." and "Aborted!" (whose bytes are then checked as any
// stopped upload's).
unsigned g_wineTeardownCrashes = 0;

bool WineTeardownCrash(const Child& child, const std::vector<unsigned char>& received,
                       const std::vector<unsigned char>& whole)
{
    if (g_options.wineScript.empty() || child.status != 128 + SIGSEGV)
        return false;
    bool done = received == whole && child.out.find("Done.") != std::string::npos && child.err.empty();
    bool aborted = Lines(child.err) == std::vector<std::string>{"Stopping...", "Aborted!"} &&
                   child.out.find("Done.") == std::string::npos;
    return done || aborted;
}

void CheckEnd(const Storm& storm, const Child& child, const std::vector<unsigned char>& received,
              const std::string& where)
{
    ASSERT_FALSE(child.running) << where << "the uploader did not end" << Transcript(child);
    EXPECT_EQ(child.err.find("did not stop within a second"), std::string::npos) << where << Transcript(child);
    std::vector<unsigned char> whole = WireBytes(storm.image);
    bool wineCrash = WineTeardownCrash(child, received, whole);
    g_wineTeardownCrashes += wineCrash ? 1 : 0;
    if (wineCrash && child.err.empty())
        return;
    if (child.status == 0) {
        EXPECT_NE(child.out.find("Done."), std::string::npos) << where << Transcript(child);
        EXPECT_EQ(received, whole) << where << Transcript(child);
        return;
    }
    EXPECT_NE(storm.stopSignal, 0) << where << "an upload without a stop failed" << Transcript(child);
    if (!wineCrash) {
        EXPECT_EQ(child.status, 130) << where << Transcript(child);
    }
    EXPECT_EQ(Lines(child.err), (std::vector<std::string>{"Stopping...", "Aborted!"})) << where << Transcript(child);
    EXPECT_EQ(child.out.find("Done."), std::string::npos) << where << Transcript(child);
    // Nothing or the start command and whole blocks: a stop finishes the block being written.
    if (!received.empty()) {
        EXPECT_EQ((received.size() - 2) % 64, 0u) << where << Transcript(child);
        EXPECT_EQ(received, WireBytes(storm.image, received.size() - 2)) << where << Transcript(child);
    }
}

TEST(StopStorm, EveryStopEndsInAbortedAndTheNextUploadWorks)
{
    std::mt19937 rng(g_options.seed);
    PeerLink link;
    ASSERT_TRUE(OpenPeerLink(g_options, &link)) << "no pseudo-terminal";
    unsigned tried = 0, survived = 0;
    unsigned beforeSync = 0, midTransfer = 0, finishedFirst = 0, aimedAtTheEnd = 0; // where the stops landed
    unsigned lateBoards = 0;
    for (unsigned run = 0; run < 2 * g_options.runs; ++run) {
        // Each stopped upload is followed by one that must go through on the same port.
        Storm storm;
        storm.image = TestImage(1 + rng() % 4000, run);
        // On Windows a quiet line is awaited in one long read once half a second has passed: some
        // boards are reset later than that, and stops land in that read, on its end or after it.
        bool late = !g_options.wineScript.empty() && rng() % 4 == 0;
        if (late)
            storm.announceAfter = std::chrono::milliseconds(600 + rng() % 900);
        if (run % 2 == 0) {
            // Wine turns SIGINT into the console's Ctrl-C; SIGTERM there ends the process unannounced.
            storm.stopSignal = rng() % 2 == 0 || !g_options.wineScript.empty() ? SIGINT : SIGTERM;
            if (!late)
                storm.announceAfter = std::chrono::milliseconds(rng() % 40);
            storm.answerDelay = std::chrono::microseconds(rng() % 3000);
            auto window = static_cast<long long>(60 + storm.image.size() / 64 * 3);
            if (late)
                window += storm.announceAfter.count();
            storm.stopAfter = std::chrono::milliseconds(rng() % window);
            storm.atTheEnd = rng() % 3 == 0;
            storm.afterTheEnd = std::chrono::microseconds(rng() % 4000);
        }
        lateBoards += late ? 1 : 0;
        std::string file = WritePeerImage(g_options, storm.image, run);
        Child child;
        ASSERT_TRUE(StartUploader(g_options, link, file, &child));
        std::vector<unsigned char> received;
        PlayGoodBoard(storm, link, &child, &received);
        std::string where = "seed " + std::to_string(g_options.seed) + " run " + std::to_string(run) + ": ";
        int partsBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        EXPECT_TRUE(ReadToRelease(link.master, &received)) << where << "the port is still held";
        CheckEnd(storm, child, received, where);
        // What the board said after the uploader let go stays in the port: the next upload must not take it.
        bool clean = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == partsBefore;
        if (storm.stopSignal != 0) {
            ++tried;
            aimedAtTheEnd += storm.atTheEnd ? 1 : 0;
            ++(child.status == 0 ? finishedFirst : received.empty() ? beforeSync : midTransfer);
        } else if (clean) {
            ++survived; // a stop counts as survived once the upload after it has worked
        }
        EndChild(&child);
        std::remove(file.substr(g_options.wineScript.empty() ? 0 : 2).c_str());
    }
    ClosePeerLink(&link);
    std::printf("stop storm: %u stops tried, %u survived (seed %u; %u before the board answered, %u mid-transfer,"
                " %u after the upload had finished; %u aimed at its end; %u boards reset after 0.6 s or more)\n",
                tried, survived, g_options.seed, beforeSync, midTransfer, finishedFirst, aimedAtTheEnd, lateBoards);
    if (g_wineTeardownCrashes > 0)
        std::printf("stop storm: %u ends by Wine's loader crashing after the uploader had reported its end\n",
                    g_wineTeardownCrashes);
    EXPECT_EQ(survived, tried);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!ParsePeerOptions(argc, argv, 100, &g_options))
        return 2;
    return RUN_ALL_TESTS();
}
