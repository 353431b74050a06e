// The station window's entry: one modal dialog over the station file given as the argument (or opened
// from the window); the process ends when it is closed.
#include <windows.h>

#include <commctrl.h>

#include <cstdlib>

#include "ui/station.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    // Registers the progress bar's class before the rows need it.
    InitCommonControls();
    Station station;
    if (__argc > 1)
        station.file = __argv[1];
    return static_cast<int>(DialogBoxParamA(hInstance, "Station", nullptr, StationDlgProc,
                                            reinterpret_cast<LPARAM>(&station)));
}
