// Lets a test program steer the board simulator that tests/with-sim.sh started for it, on both builds.
#pragma once

#include <cstddef>
#include <vector>

// Board 1 is the one every test has; with-sim.sh --boards N starts boards 2 .. N beside it.

// How many boards tests/with-sim.sh started.
int SimBoards();

// The port name of the simulated board (KAVO_SIM_PORT, KAVO_SIM_PORT_2, ...); ends the program if it is not set.
const char* SimPort(int board = 1);

// Sends one command line to the simulator and waits (up to 20 s) until it has been processed;
// a time-out is reported as a test failure.
void SimCommand(const char* line, int board = 1);

// Faults, announcement, timers, queues, record and board state back to the start.
void SimDefaults(int board = 1);

// Every byte the simulator has received from the host so far.
std::vector<unsigned char> SimReceived(int board = 1);

// Waits until the simulator has received at least count bytes; false after timeoutMs.
bool SimWaitReceived(size_t count, unsigned timeoutMs, int board = 1);

// Every byte received, once there are at least count of them (a test failure after 20 s): the host
// may be done writing before the simulator has read it all.
std::vector<unsigned char> SimAwaitReceived(size_t count, int board = 1);
