// The real kavo-upload against a board that answers wrong, short, late, noisy or not at all, in seeded
// random mixes: it must never report success for an image the board did not confirm block by block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/board_peer.h"
#include "tests/test_kit.h"

namespace {

PeerOptions g_options;

constexpr unsigned CHILD_LIMIT_MS = 60000;

// How the board answers one block.
enum Answer { Right, Wrong, BitFlipped, Swapped, Noisy, Late, Truncated, Silent, HangUp, ANSWER_KINDS };
const char* const kAnswerNames[] = {"right", "wrong", "bit-flipped", "swapped", "noisy",
                                    "late",  "truncated", "silent", "hang-up"};

struct Plan {
    std::vector<unsigned char> image;
    std::vector<unsigned char> announcement;
    std::vector<Answer> answers; // one per block
    int stopSignal = SIGINT;     // for a board that leaves the host waiting
};

Plan MakePlan(std::mt19937& rng, unsigned run)
{
    Plan plan;
    plan.image = TestImage(1 + rng() % 1300, run);
    plan.announcement = NoisyAnnouncement(rng);
    // Mostly right, so that many runs get far into the image and some get through it all.
    for (size_t block = 0; block < Padded(plan.image).size() / 64; ++block)
        plan.answers.push_back(rng() % 10 < 8 ? (rng() % 4 == 0 ? Late : Right)
                                                : static_cast<Answer>(rng() % ANSWER_KINDS));
    // Wine turns SIGINT into the console's Ctrl-C; SIGTERM there ends the process unannounced.
    plan.stopSignal = rng() % 2 == 0 || !g_options.wineScript.empty() ? SIGINT : SIGTERM;
    return plan;
}

// The bytes a board gives back for a block whose right checksum is sum.
std::vector<unsigned char> AnswerBytes(Answer answer, uint16_t sum, std::mt19937& rng)
{
    unsigned char low = static_cast<unsigned char>(sum), high = static_cast<unsigned char>(sum >> 8);
    switch (answer) {
    case Wrong: {
        uint16_t wrong = static_cast<uint16_t>(sum ^ (1 + rng() % 0xFFFF));
        return {static_cast<unsigned char>(wrong), static_cast<unsigned char>(wrong >> 8)};
    }
    case BitFlipped: {
        uint16_t flipped = static_cast<uint16_t>(sum ^ (1u << (rng() % 16)));
        return {static_cast<unsigned char>(flipped), static_cast<unsigned char>(flipped >> 8)};
    }
    case Swapped:
        return {high, low};
    case Noisy: {
        std::vector<unsigned char> bytes{low, high};
        for (unsigned extra = 1 + rng() % 3; extra > 0; --extra)
            bytes.push_back(static_cast<unsigned char>(rng()));
        return bytes;
    }
    case Truncated:
        return {low};
    case Silent:
    case HangUp:
        return {};
    default:
        return {low, high};
    }
}

// What one run left behind, and what its plan was, for the checks and for a failure message.
struct RunRecord {
    std::vector<unsigned char> received; // from the host
    std::vector<unsigned char> answers;  // to the host after the sync pair, in order
    bool stopped = false;                // the board left the host waiting and the run stopped it
    bool ended = false;
    bool released = false; // the uploader let the port go (not looked at after a hang-up)
    std::string log;
};

// Plays the board of plan until the uploader has ended.
void PlayBoard(const Plan& plan, PeerLink* link, Child* child, std::mt19937& rng, RunRecord* record)
{
    record->ended = WaitForText(child, "Reset the board...", CHILD_LIMIT_MS);
    if (!record->ended)
        return;
    SendToHost(link->master, plan.announcement);
    size_t blocksAnswered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHILD_LIMIT_MS);
    while (child->running && std::chrono::steady_clock::now() < deadline) {
        if (link->master >= 0)
            ReadFromHost(link->master, &record->received, 5);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        PumpChild(child);
        size_t complete = record->received.size() < 2 ? 0 : (record->received.size() - 2) / 64;
        if (record->stopped || blocksAnswered >= complete || blocksAnswered >= plan.answers.size())
            continue;
        size_t block = blocksAnswered++;
        Answer answer = plan.answers[block];
        record->log += std::string(" ") + kAnswerNames[answer];
        uint16_t sum = ExpectedChecksum(record->received.data() + 2 + 64 * block);
        std::vector<unsigned char> bytes = AnswerBytes(answer, sum, rng);
        // Noise before may already stand in for this block's answer, wholly or in part.
        size_t queued = record->answers.size() - std::min(record->answers.size(), 2 * block);
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(queued, bytes.size())));
        if (answer == Late) // the board's own slowness, not a wait for anything
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 150));
        record->answers.insert(record->answers.end(), bytes.begin(), bytes.end());
        SendToHost(link->master, bytes);
        if (record->answers.size() >= 2 * block + 2)
            continue;
        // The host waits for the rest of an answer that never comes: hang up, which ends it by itself,
        // or stop it as a user would.
        if (answer == HangUp) {
            close(link->master);
            link->master = -1;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30)); // how long the user waits
        SendStop(*child, plan.stopSignal);
        record->stopped = true;
    }
    record->ended = WaitForExit(child, CHILD_LIMIT_MS);
    record->released = link->master < 0 || ReadToRelease(link->master, &record->received);
}

// The run's end agrees with the board: success only when every block was confirmed, a failure at
// the first block whose answer was wrong and nothing sent after it, the end of the answers where the
// board hung up, a stop where it went quiet.
void CheckRun(const Plan& plan, const RunRecord& record, const Child& child, const std::string& where)
{
    ASSERT_TRUE(record.ended) << where << "the uploader did not end" << Transcript(child);
    const std::vector<unsigned char>& got = record.received;
    ASSERT_GE(got.size(), 2u) << where << "no start command" << Transcript(child);
    ASSERT_EQ((got.size() - 2) % 64, 0u) << where << "a block sent in part" << Transcript(child);
    size_t blocks = (got.size() - 2) / 64;
    ASSERT_EQ(got, WireBytes(plan.image, 64 * blocks)) << where << "not the start command and the image's first "
                                                       << blocks << " blocks" << Transcript(child);

    int wanted = 0;
    size_t lastBlock = plan.answers.size();
    for (size_t block = 0; block < plan.answers.size(); ++block) {
        if (record.answers.size() < 2 * block + 2) {
            wanted = plan.answers[block] == HangUp ? 6 : 130;
            lastBlock = block + 1;
            break;
        }
        unsigned answer = record.answers[2 * block] | (record.answers[2 * block + 1] << 8);
        if (answer != ExpectedChecksum(got.data() + 2 + 64 * block)) {
            wanted = 4;
            lastBlock = block + 1;
            break;
        }
    }
    EXPECT_EQ(child.status, wanted) << where << Transcript(child);
    EXPECT_EQ(blocks, lastBlock) << where << "blocks sent" << Transcript(child);
    if (wanted == 0) {
        EXPECT_NE(child.out.find("Done."), std::string::npos) << where << Transcript(child);
    } else {
        EXPECT_EQ(child.out.find("Done."), std::string::npos) << where << Transcript(child);
        const std::string said = wanted == 4 ? "Checksum failed - try again"
                               : wanted == 6 ? "The board stopped answering at block " + std::to_string(lastBlock - 1) + "."
                                             : "Aborted!";
        EXPECT_TRUE(HasLine(child.err, said)) << where << Transcript(child);
    }
    EXPECT_EQ(wanted == 130, record.stopped) << where << "a stop the board did not call for" << Transcript(child);
}

// The port is let go, and (natively) left with the settings it had.
void CheckPortGiven(PeerLink* link, const RunRecord& record, const termios& before, const std::string& where)
{
    EXPECT_TRUE(record.released) << where << "the port is still held";
    if (link->master < 0)
        return; // hung up: there is no line left to look at
    if (!g_options.wineScript.empty())
        return; // Wine's serial driver keeps settings its own way
    int fd = open(link->slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << where << "the port does not open again";
    termios after{};
    tcgetattr(fd, &after);
    close(fd);
    EXPECT_TRUE(after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag
                && after.c_oflag == before.c_oflag && after.c_cflag == before.c_cflag)
        << where << "the port's settings were not put back";
}

TEST(HostileBoard, NeverReportsSuccessTheBoardDidNotConfirm)
{
    std::mt19937 rng(g_options.seed);
    unsigned survived = 0;
    unsigned done = 0, mismatched = 0, hungUp = 0, stopped = 0; // how the runs ended
    for (unsigned run = 0; run < g_options.runs; ++run) {
        Plan plan = MakePlan(rng, run);
        PeerLink link;
        ASSERT_TRUE(OpenPeerLink(g_options, &link)) << "no pseudo-terminal";
        termios before{};
        int fd = open(link.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        tcgetattr(fd, &before);
        close(fd);

        std::string file = WritePeerImage(g_options, plan.image, run);
        Child child;
        ASSERT_TRUE(StartUploader(g_options, link, file, &child));
        RunRecord record;
        PlayBoard(plan, &link, &child, rng, &record);
        std::string where = "seed " + std::to_string(g_options.seed) + " run " + std::to_string(run) + " ("
            + std::to_string(plan.image.size()) + " bytes;" + record.log + "): ";
        int partsBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        CheckRun(plan, record, child, where);
        CheckPortGiven(&link, record, before, where);
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == partsBefore)
            ++survived;
        done += child.status == 0;
        mismatched += child.status == 4;
        hungUp += child.status == 6;
        stopped += child.status == 130;
        EndChild(&child);
        ClosePeerLink(&link);
        std::remove(file.substr(g_options.wineScript.empty() ? 0 : 2).c_str());
    }
    std::printf("hostile board: %u runs tried, %u survived (seed %u; %u done, %u checksum failures, %u hung up, "
                "%u stopped)\n", g_options.runs, survived, g_options.seed, done, mismatched, hungUp, stopped);
    EXPECT_EQ(survived, g_options.runs);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!ParsePeerOptions(argc, argv, 300, &g_options))
        return 2;
    return RUN_ALL_TESTS();
}
