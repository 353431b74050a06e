// A board that answers a block 5 to 40 ms late, after the upload that sent it was stopped (Ctrl-C) or
// killed, and a new upload started on the same port at once: the late answer is never taken for the
// new board's announcement, even when it is 'T' '1' itself. Nothing may go out before the board has
// announced itself, and the new upload must end "Done." with every byte right.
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
constexpr int BLOCKS = 3;

// Every block's checksum is 0x3154, which the board sends as 'T' '1'.
std::vector<unsigned char> SyncPairImage()
{
    std::vector<unsigned char> image(64 * BLOCKS, 0);
    for (int block = 0; block < BLOCKS; ++block) {
        image[64 * block] = 'T';
        image[64 * block + 1] = '1';
    }
    return image;
}

std::vector<unsigned char> Answer(const std::vector<unsigned char>& received, size_t block)
{
    uint16_t sum = ExpectedChecksum(received.data() + 2 + 64 * block);
    return {static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8)};
}

// The first upload: the board announces itself and answers block 0; block 1 is taken, and then the
// upload is stopped or killed before the board answers it. When that answer is due, from then on.
Clock::time_point StopWithAnAnswerOwed(const PeerLink& link, Child* first, int signal, std::mt19937& rng)
{
    std::vector<unsigned char> received;
    if (!WaitForText(first, "Reset the board...", CHILD_LIMIT_MS))
        return Clock::now();
    SendToHost(link.master, {'T', '1'});
    bool answered = false;
    WaitUntil([&] {
        ReadFromHost(link.master, &received, 1);
        if (!answered && received.size() >= 2 + 64) {
            SendToHost(link.master, Answer(received, 0));
            answered = true;
        }
        return received.size() >= 2 + 2 * 64;
    }, CHILD_LIMIT_MS, [] {});
    Clock::time_point owed = Clock::now() + std::chrono::milliseconds(5 + rng() % 36);
    SendStop(*first, signal);
    return owed;
}

// Plays the board for the second upload: the late answer goes out when it is due, and only once it
// has (and the host has had a moment to misread it) does the board announce itself. What the host
// sent before that goes to *early.
void PlaySecondBoard(const PeerLink& link, Child* second, const std::vector<unsigned char>& lateAnswer,
                     Clock::time_point owed, std::vector<unsigned char>* early, std::vector<unsigned char>* received)
{
    bool lateSent = false, prompted = false;
    WaitUntil([&] {
        if (!lateSent && Clock::now() >= owed) {
            SendToHost(link.master, lateAnswer);
            lateSent = true;
            owed = Clock::now();
        }
        ReadFromHost(link.master, early, 0);
        PumpChild(second);
        prompted = prompted || second->out.find("Reset the board...") != std::string::npos;
        return (lateSent && prompted && Clock::now() - owed > std::chrono::milliseconds(20)) || !second->running;
    }, CHILD_LIMIT_MS, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    ReadFromHost(link.master, early, 0);
    SendToHost(link.master, {'T', '1'});
    size_t answered = 0;
    WaitUntil([&] {
        ReadFromHost(link.master, received, 1);
        size_t complete = received->size() < 2 ? 0 : (received->size() - 2) / 64;
        for (; answered < complete; ++answered)
            SendToHost(link.master, Answer(*received, answered));
        PumpChild(second);
        return !second->running;
    }, CHILD_LIMIT_MS, [] {});
}

TEST(LateAnswer, IsNeverTakenForTheNextBoardsAnnouncement)
{
    std::mt19937 rng(g_options.seed);
    PeerLink link;
    ASSERT_TRUE(OpenPeerLink(g_options, &link)) << "no pseudo-terminal";
    unsigned survived = 0, killed = 0;
    for (unsigned run = 0; run < g_options.runs; ++run) {
        bool syncPairImage = run % 2 == 0;
        std::vector<unsigned char> image = syncPairImage ? SyncPairImage() : TestImage(64 * BLOCKS, run);
        std::string file = WritePeerImage(g_options, image, run);
        // Now and then the first upload gets no chance to take the answer itself.
        int signal = rng() % 3 == 0 ? SIGKILL : SIGINT;
        killed += signal == SIGKILL;
        std::string where = "seed " + std::to_string(g_options.seed) + " run " + std::to_string(run) +
                            (syncPairImage ? " ('T' '1' image, " : " (") + (signal == SIGKILL ? "killed): " : "stopped): ");

        Child first;
        ASSERT_TRUE(StartUploader(g_options, link, file, &first));
        Clock::time_point owed = StopWithAnAnswerOwed(link, &first, signal, rng);
        ASSERT_TRUE(WaitForExit(&first, CHILD_LIMIT_MS)) << where << Transcript(first);
        std::vector<unsigned char> dropped;
        ReadFromHost(link.master, &dropped, 0);

        Child second;
        ASSERT_TRUE(StartUploader(g_options, link, file, &second));
        std::vector<unsigned char> early, received;
        PlaySecondBoard(link, &second, Answer(WireBytes(image), 1), owed, &early, &received);
        ASSERT_TRUE(WaitForExit(&second, CHILD_LIMIT_MS)) << where << Transcript(second);
        int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        EXPECT_TRUE(early.empty()) << where << early.size() << " bytes went out before the board announced itself"
                                   << Transcript(second);
        EXPECT_EQ(second.status, 0) << where << Transcript(second);
        EXPECT_EQ(received, WireBytes(image)) << where << Transcript(second);
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failuresBefore)
            ++survived;
        EndChild(&first);
        EndChild(&second);
        std::remove(file.substr(g_options.wineScript.empty() ? 0 : 2).c_str());
    }
    ClosePeerLink(&link);
    std::printf("late answers: %u pairs tried, %u survived (seed %u; %u first uploads killed, the rest stopped)\n",
                g_options.runs, survived, g_options.seed, killed);
    EXPECT_EQ(survived, g_options.runs);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!ParsePeerOptions(argc, argv, 200, &g_options))
        return 2;
    return RUN_ALL_TESTS();
}
