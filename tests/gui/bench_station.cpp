// Works the station window for `make bench`, which resets each port's board when told to.
//   kavo-bench-station STATION STATION-FILE PORTS
// Presses Start; prints "reset N" each time row N (from 1) asks for its next board, and "Done." once the
// station's session is over (its file's --count reached on every port). Exit status 0 when it is.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gui/gui_driver.h"
#include "ui/resources/resource.h"

namespace {

// Each look is a message the dialog's thread answers: often enough to miss no prompt by much, seldom
// enough not to be the station's load.
constexpr DWORD kLookEveryMs = 5;
constexpr unsigned kSessionLimitMs = 1800000;

// Boards a row has ended: "3 done, 1 failed" is 4.
int Ended(HWND dialog, int row)
{
    int done = 0, failed = 0;
    std::sscanf(ItemText(dialog, IDC_ROW_COUNTS + row).c_str(), "%d done, %d failed", &done, &failed);
    return done + failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kavo-bench-station STATION STATION-FILE PORTS\n");
        return 2;
    }
    std::string file = argv[2];
    std::string name = file.substr(file.find_last_of("\\/") + 1);
    int ports = std::atoi(argv[3]);
    LoaderRun run;
    if (!StartWindowProgram(argv[1], "\"" + file + "\"", ("KAVO Station - " + name).c_str(), &run))
        return 1;
    Click(run.dialog, IDC_ST_START);
    std::vector<int> asked(static_cast<size_t>(ports), 0);
    bool over = WaitUntil([&] {
        for (int row = 0; row < ports; ++row) {
            if (ItemText(run.dialog, IDC_ROW_CUE + row) == "Reset the board..." && Ended(run.dialog, row) == asked[row]) {
                std::printf("reset %d\n", row + 1);
                std::fflush(stdout);
                asked[row] += 1;
            }
        }
        return ItemEnabled(run.dialog, IDC_ST_START);
    }, kSessionLimitMs, [] { Sleep(kLookEveryMs); });
    std::printf("%s\n", over ? "Done." : "not over");
    std::fflush(stdout);
    EndLoader(&run);
    return over ? 0 : 1;
}
