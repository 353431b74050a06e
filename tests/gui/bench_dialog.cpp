// Runs one upload in the real loader dialog for `make bench`, which resets the board when told to.
//   kavo-bench-dialog LOADER IMAGE
// Prints "Reset the board..." once the dialog asks for it, then waits for a line on standard input
// (the bench has reset the board), then prints "Done." once the dialog shows it. Exit status 0 on "Done.".
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/gui/gui_driver.h"
#include "ui/resources/resource.h"

namespace {

// The upload is timed by the board, so the dialog is looked at only now and then: every look is a
// message its thread has to handle, which would otherwise be charged to the upload.
constexpr DWORD kLookEveryMs = 100;
constexpr DWORD kUploadLimitMs = 600000;

bool StatusShows(HWND dialog, const char* text)
{
    return ItemShown(dialog, IDC_STATUS) && ItemText(dialog, IDC_STATUS) == text;
}

bool WaitForStatus(HWND dialog, const char* text, DWORD limitMs, DWORD everyMs)
{
    return WaitUntil([&] { return StatusShows(dialog, text); }, limitMs, [&] { Sleep(everyMs); });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kavo-bench-dialog LOADER IMAGE\n");
        return 2;
    }
    SetLoaderPath(argv[1]);
    LoaderRun run;
    if (!StartLoader(&run))
        return 1;
    SetItemText(run.dialog, IDC_FILENAME, argv[2]);
    SetItemText(run.dialog, IDC_PORT, "COM1");
    Click(run.dialog, IDC_UPLOAD);
    bool done = false;
    if (WaitForStatus(run.dialog, "Reset the board...", kWaitLimitMs, 5)) {
        std::printf("Reset the board...\n");
        std::fflush(stdout);
        char line[16];
        done = std::fgets(line, sizeof line, stdin) != nullptr
            && WaitForStatus(run.dialog, "Done.", kUploadLimitMs, kLookEveryMs);
    }
    std::printf("%s\n", done ? "Done." : ("status: " + ItemText(run.dialog, IDC_STATUS)).c_str());
    std::fflush(stdout);
    EndLoader(&run);
    return done ? 0 : 1;
}
