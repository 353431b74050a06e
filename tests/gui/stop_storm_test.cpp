// Stop pressed at random moments of uploads in the real kavo-loader.exe: the status always ends in
// "Aborted!" (or "Done." when the upload finished first), the fatal box never shows, the next upload works.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/gui/gui_driver.h"
#include "tests/sim_client.h"
#include "tests/test_kit.h"
#include "ui/resources/resource.h"

namespace {

// Rounds in the test; --stops replaces it.
unsigned g_stops = 30;
// Seeds the generator, so a failing round can be replayed with the same sizes, delays and moments
// through --seed.
unsigned g_seed = 1;

// Caption of the loader's fatal box; seeing it after a stop fails the test at once.
const char kOops[] = "KAVO Uploader - Oops";

// MOMENTS is the count, used as a modulus so each of the three moments can be drawn.
enum Moment { WhileWaitingForTheBoard, RightAfterTheReset, AtAProgressPoint, MOMENTS };

class DialogStopStorm : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimDefaults();
        ASSERT_TRUE(StartLoader(&run));
        dlg = run.dialog;
        SetItemText(dlg, IDC_PORT, SimPort());
    }

    void TearDown() override
    {
        EndLoader(&run);
        DeleteFileA(file.c_str());
    }

    // The status must be visible as well as equal, since hidden text would still compare equal.
    bool StatusShows(const char* text) { return ItemShown(dlg, IDC_STATUS) && ItemText(dlg, IDC_STATUS) == text; }

    void Start(const std::vector<unsigned char>& image)
    {
        // The same name every round, so the file is overwritten and TearDown deletes it once.
        file = WriteTempFile("storm.bin", image);
        SetItemText(dlg, IDC_FILENAME, file.c_str());
        Click(dlg, IDC_UPLOAD);
        ASSERT_TRUE(WaitUntil([&] { return StatusShows("Reset the board..."); }))
            << "status: \"" << ItemText(dlg, IDC_STATUS) << "\"";
    }

    // Stop pressed; a press that came just after the end starts a new upload, which is stopped in turn.
    void PressStop()
    {
        Click(dlg, IDC_UPLOAD);
        // The caption "Stop" after a click means the upload had already ended and this click
        // started a new one, which is then stopped.
        if (ItemText(dlg, IDC_UPLOAD) == "Stop") {
            ASSERT_TRUE(WaitUntil([&] { return StatusShows("Reset the board..."); }));
            Click(dlg, IDC_UPLOAD);
        }
    }

    LoaderRun run;
    HWND dlg = nullptr;
    std::string file;
};

TEST_F(DialogStopStorm, EveryStopEndsInAbortedOrDoneAndTheNextUploadWorks)
{
    std::mt19937 rng(g_seed);
    unsigned survived = 0;
    for (unsigned stop = 0; stop < g_stops; ++stop) {
        std::string where = "seed " + std::to_string(g_seed) + " stop " + std::to_string(stop) + ": ";
        // Failure count before the round; the round survives only if it adds none.
        int partsBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        // Lengths 0 to 5999, with content varying by round.
        std::vector<unsigned char> image = TestImage(rng() % 6000, stop);
        int padded = static_cast<int>(Padded(image).size());
        SimDefaults();
        // Half the rounds run at line rate, the rest with a delay of 0 to 3.
        SimCommand(rng() % 2 == 0 ? "line-rate" : ("delay " + std::to_string(rng() % 4)).c_str());
        ASSERT_NO_FATAL_FAILURE(Start(image)) << where;

        Moment moment = static_cast<Moment>(rng() % MOMENTS);
        // Except when stopping while waiting, the board is reset so the upload starts sending.
        if (moment != WhileWaitingForTheBoard)
            SimCommand("reset");
        if (moment == AtAProgressPoint) {
            // Up to the very end, where the stop and the upload's own end meet.
            int point = static_cast<int>(rng() % static_cast<unsigned>(padded + 1));
            // Its result is ignored: if the point is never reached, Stop is pressed anyway.
            WaitUntil([&] { return ProgressPosition(dlg) >= point || ItemText(dlg, IDC_UPLOAD) == "Upload"; });
        }
        PressStop();

        EXPECT_TRUE(StatusShows("Aborted!") || StatusShows("Done."))
            << where << "status: \"" << ItemText(dlg, IDC_STATUS) << "\"";
        EXPECT_EQ(ItemText(dlg, IDC_UPLOAD), "Upload") << where;
        EXPECT_TRUE(ItemEnabled(dlg, IDC_UPLOAD)) << where;
        EXPECT_FALSE(ItemShown(dlg, IDC_PROGRESS)) << where;
        ASSERT_EQ(FindBox(run, kOops), nullptr) << where << "the stop gave up on the worker";
        // Whole blocks only: the worker finishes the block it is writing.
        std::vector<unsigned char> got;
        EXPECT_TRUE(WaitUntil([&] {
            got = SimReceived();
            // Accepted sizes are zero, or 2 plus whole 64-byte blocks, e.g. 130 = 2 + 2×64.
            return got.empty() || (got.size() >= 2 && (got.size() - 2) % 64 == 0);
        })) << where << got.size() << " bytes received";
        if (!got.empty()) {
            // What arrived must equal the start of the expected wire bytes for exactly that many
            // blocks.
            EXPECT_EQ(got, WireBytes(image, got.size() - 2)) << where;
        }

        // The next upload goes through.
        std::vector<unsigned char> next = TestImage(200, stop + 1000);
        SimDefaults();
        ASSERT_NO_FATAL_FAILURE(Start(next)) << where;
        SimCommand("reset");
        EXPECT_TRUE(WaitUntil([&] { return StatusShows("Done.") && ItemText(dlg, IDC_UPLOAD) == "Upload"; }))
            << where << "status after the next upload: \"" << ItemText(dlg, IDC_STATUS) << "\"";
        EXPECT_TRUE(SimWaitReceived(WireBytes(next).size(), WAIT_LIMIT_MS)) << where;
        EXPECT_EQ(SimReceived(), WireBytes(next)) << where;
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == partsBefore)
            ++survived;
    }
    std::printf("dialog stop storm: %u stops tried, %u survived (seed %u)\n", g_stops, survived, g_seed);
    EXPECT_EQ(survived, g_stops);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int index = 1;
    // Options come in pairs before the path; an unknown one ends the loop and normally leads to
    // the usage message.
    for (; index + 1 < argc && argv[index][0] == '-'; index += 2) {
        if (std::string(argv[index]) == "--stops")
            g_stops = static_cast<unsigned>(std::strtoul(argv[index + 1], nullptr, 10));
        else if (std::string(argv[index]) == "--seed")
            g_seed = static_cast<unsigned>(std::strtoul(argv[index + 1], nullptr, 10));
        else
            break;
    }
    // Exactly one argument, the loader path, must remain after the options.
    if (index + 1 != argc) {
        std::fprintf(stderr, "usage: kavo-gui-stop-storm [gtest options] [--stops N] [--seed S] KAVO-LOADER.EXE\n");
        return 2;
    }
    SetLoaderPath(argv[index]);
    return RUN_ALL_TESTS();
}
