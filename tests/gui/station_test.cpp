// The real kavo-station.exe worked from outside against simulated boards on COM1 to COM4, as an
// operator at the line works it: rows, counts, Stop, close, a missing adapter, the wrong image.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/gui/gui_driver.h"
#include "tests/sim_client.h"
#include "ui/resources/resource.h"

namespace {

std::string g_station;

// The uploader processes the station window process started.
std::vector<DWORD> PortProcesses(DWORD station)
{
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID == station && lstrcmpiA(entry.szExeFile, "kavo-upload.exe") == 0)
            found.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

constexpr size_t IMAGE_LENGTH = 64 * 20;

class StationE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SimBoards(), 4) << "tests/with-sim.sh --boards 4 starts the boards";
        for (int board = 1; board <= 4; ++board)
            SimDefaults(board);
        folder = TempPath("station");
        CreateDirectoryA(folder.c_str(), nullptr);
        WriteWholeFile(folder + "\\image.bin", TestImage(IMAGE_LENGTH, 7));
    }

    void TearDown() override
    {
        EndLoader(&run);
        for (const char* name : {"image.bin", "station.log", "serial.txt", "serial.txt.lock", "line.kavo-station"})
            DeleteFileA((folder + "\\" + name).c_str());
        RemoveDirectoryA(folder.c_str());
    }

    // A station file for ports, with more settings lines; the window started over it.
    void StartStation(const std::vector<std::string>& ports, const std::string& more = "")
    {
        std::string text = "# the test's station\n--timeout 1\n--log station.log\n--serial-at 0x10\n"
                           "--serial-file serial.txt\n--serial-start 1000\n" + more;
        for (const std::string& port : ports)
            text += "--port " + port + "\n";
        text += "image.bin\n";
        ASSERT_TRUE(WriteWholeFile(folder + "\\line.kavo-station", std::vector<unsigned char>(text.begin(), text.end())));
        ASSERT_TRUE(StartWindowProgram(g_station, "\"" + folder + "\\line.kavo-station\"",
                                       "KAVO Station - line.kavo-station", &run));
        dlg = run.dialog;
        rows = ports.size();
    }

    std::string State(int row) { return ItemText(dlg, IDC_ROW_STATE + row); }
    std::string Counts(int row) { return ItemText(dlg, IDC_ROW_COUNTS + row); }
    bool Ready(int row) { return ItemText(dlg, IDC_ROW_CUE + row) == "Reset the board..."; }

    // Waits until the rows' ports ask for their boards (every row's by default), then resets them.
    void NextBoards(std::vector<int> which = {})
    {
        if (which.empty()) {
            for (int row = 0; row < static_cast<int>(rows); ++row)
                which.push_back(row);
        }
        for (int row : which)
            ASSERT_TRUE(WaitUntil([&] { return Ready(row); })) << "row " << row << ": " << State(row);
        for (int row : which)
            SimCommand("reset", row + 1);
    }

    void WaitForCounts(int row, const char* counts)
    {
        EXPECT_TRUE(WaitUntil([&] { return Counts(row) == counts; })) << "row " << row << ": " << Counts(row);
    }

    // One port, its first board slow enough to be caught uploading.
    void UploadingOneBoard()
    {
        StartStation({SimPort(1)});
        Click(dlg, IDC_ST_START);
        SimCommand("delay 200");
        NextBoards();
        ASSERT_TRUE(WaitUntil([&] { return State(0) == "Uploading..."; })) << State(0);
    }

    void StopAndWait()
    {
        Click(dlg, IDC_ST_STOP);
        EXPECT_TRUE(WaitUntil([&] { return ItemEnabled(dlg, IDC_ST_START); }));
    }

    std::vector<nlohmann::json> Records()
    {
        std::vector<nlohmann::json> records;
        std::string text = ReadWholeFile(folder + "\\station.log");
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return records;
    }

    LoaderRun run;
    HWND dlg = nullptr;
    std::string folder;
    size_t rows = 0;
};

// Four ports, two boards each, one checksum failure and one silent board among them: each row as its
// boards went, the log a record per board with a number of its own, every record of one session.
TEST_F(StationE2E, FourPortsBoardAfterBoard)
{
    StartStation({SimPort(1), SimPort(2), SimPort(3), SimPort(4)});
    EXPECT_EQ(ItemText(dlg, IDC_ST_IMAGE).rfind("image.bin - bin, 1280 bytes, CRC-32 0x", 0), 0u)
        << ItemText(dlg, IDC_ST_IMAGE);
    EXPECT_NE(ItemText(dlg, IDC_ST_LOG).find("station.log"), std::string::npos);
    EXPECT_NE(ItemText(dlg, IDC_ST_SERIAL).find("next 1000"), std::string::npos) << ItemText(dlg, IDC_ST_SERIAL);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(ItemText(dlg, IDC_ROW_NAME + row), SimPort(row + 1));
    ASSERT_TRUE(ItemEnabled(dlg, IDC_ST_START));
    Click(dlg, IDC_ST_START);

    SimCommand("bad-checksum 1", 2);
    SimCommand("silent-block 1", 3);
    NextBoards();
    WaitForCounts(0, "1 done, 0 failed");
    WaitForCounts(1, "0 done, 1 failed");
    WaitForCounts(2, "0 done, 1 failed");
    WaitForCounts(3, "1 done, 0 failed");
    EXPECT_EQ(State(0).rfind("Done - serial 10", 0), 0u) << State(0);
    EXPECT_EQ(State(1), "Checksum failed - try again");
    EXPECT_EQ(State(2), "The board stopped answering at block 1.");

    // The second boards: the failed ports' faults gone, port 4's board slow enough to be seen uploading.
    SimCommand("bad-checksum -1", 2);
    SimCommand("silent-block -1", 3);
    SimCommand("delay 200", 4);
    NextBoards();
    WaitForCounts(0, "2 done, 0 failed");
    WaitForCounts(1, "1 done, 1 failed");
    WaitForCounts(2, "1 done, 1 failed");
    ASSERT_TRUE(WaitUntil([&] { return State(3) == "Uploading..."; })) << State(3);
    SimCommand("bad-checksum 2", 1);
    NextBoards({0});
    ASSERT_TRUE(WaitUntil([&] { return Counts(0) == "2 done, 1 failed"; })) << Counts(0);
    // A row of each kind: failed, waiting (done before), uploading.
    Screenshot(dlg, "station");
    SimCommand("delay 0", 4);
    WaitForCounts(3, "2 done, 0 failed");
    StopAndWait();
    EXPECT_NE(ItemText(dlg, IDC_ST_SUMMARY).find("6 done, 3 failed"), std::string::npos) << ItemText(dlg, IDC_ST_SUMMARY);

    std::vector<nlohmann::json> records = Records();
    ASSERT_EQ(records.size(), 9u);
    std::set<std::string> sessions;
    std::set<long long> serials;
    for (const nlohmann::json& record : records) {
        sessions.insert(record.value("session", ""));
        serials.insert(record.value("serial", -1LL));
    }
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(serials.size(), 9u) << "a number given twice";
    EXPECT_EQ(*serials.begin(), 1000);
}

// Stop during a board ends it as Ctrl-C does, and the session; the window can start again.
TEST_F(StationE2E, StopMidBoard)
{
    UploadingOneBoard();
    ASSERT_FALSE(HasFatalFailure());
    StopAndWait();
    EXPECT_EQ(State(0), "Stopped");
    EXPECT_LT(SimReceived().size(), 2 + IMAGE_LENGTH) << "the board was not stopped";
    EXPECT_TRUE(ItemEnabled(dlg, IDC_ST_OPEN));
}

// Closing the window during a board asks first; yes stops the board and ends the program.
TEST_F(StationE2E, ClosingMidBoardAsksThenStops)
{
    UploadingOneBoard();
    ASSERT_FALSE(HasFatalFailure());
    PostMessageA(dlg, WM_CLOSE, 0, 0);
    HWND box = WaitForBox(run, "KAVO Station");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(BoxText(box), "Boards are being uploaded. Stop them and close the window?");
    ASSERT_TRUE(DismissBox(box, IDYES));
    DWORD code = 1;
    EXPECT_TRUE(WaitForExit(&run, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_LT(SimReceived().size(), 2 + IMAGE_LENGTH);
}

// A port whose adapter is missing is red with the reason; the other port goes on.
TEST_F(StationE2E, AMissingPortIsRedAndTheOthersGoOn)
{
    StartStation({SimPort(1), "COM9"});
    Click(dlg, IDC_ST_START);
    EXPECT_TRUE(WaitUntil([&] { return State(1) == "Can't open the serial port."; })) << State(1);
    NextBoards({0});
    WaitForCounts(0, "1 done, 0 failed");
    StopAndWait();
}

// A port's process that dies is red with its status; the other port goes on.
TEST_F(StationE2E, APortProcessThatDiesIsRedAndTheOthersGoOn)
{
    StartStation({SimPort(1), SimPort(2)});
    Click(dlg, IDC_ST_START);
    ASSERT_TRUE(WaitUntil([&] { return Ready(0) && Ready(1); }));
    std::vector<DWORD> processes = PortProcesses(run.process.dwProcessId);
    ASSERT_EQ(processes.size(), 2u);
    HANDLE victim = OpenProcess(PROCESS_TERMINATE, FALSE, processes[0]);
    ASSERT_NE(victim, nullptr);
    ASSERT_TRUE(TerminateProcess(victim, 9));
    CloseHandle(victim);
    int dead = -1;
    ASSERT_TRUE(WaitUntil([&] {
        for (int row = 0; row < 2; ++row)
            dead = State(row) == "Ended (exit 9)" ? row : dead;
        return dead >= 0;
    })) << State(0) << " / " << State(1);
    int other = 1 - dead;
    NextBoards({other});
    WaitForCounts(other, "1 done, 0 failed");
    EXPECT_EQ(State(dead), "Ended (exit 9)");
    StopAndWait();
}

// An image that is not the one the station file expects: the window refuses to start, nothing is sent.
TEST_F(StationE2E, TheWrongImageRefusesToStart)
{
    StartStation({SimPort(1)}, "--expect-crc32 0x12345678\n");
    EXPECT_NE(ItemText(dlg, IDC_ST_EXPECTED).find("(differs)"), std::string::npos) << ItemText(dlg, IDC_ST_EXPECTED);
    EXPECT_FALSE(ItemEnabled(dlg, IDC_ST_START));
    Screenshot(dlg, "station-wrong-image");
    SimCommand("reset");
    EXPECT_TRUE(SimReceived().empty());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s KAVO-STATION.EXE\n", argv[0]);
        return 2;
    }
    g_station = argv[1];
    return RUN_ALL_TESTS();
}
