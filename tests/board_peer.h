// A board of the tests' own making: they play it on the master side of a pseudo-terminal while the real
// kavo-upload (native, or under Wine through COM1) opens the slave. Native tree only.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/child_process.h"

// What the storm programs take after the test framework's options:
//   [--runs N] [--seed S] [--wine WINE_SH] -- UPLOADER [ARGS...]
// With --wine the uploader is a Windows program run through WINE_SH on COM1.
struct PeerOptions {
    unsigned runs = 0;
    unsigned seed = 1;
    std::string wineScript;
    std::vector<std::string> uploader;
};

// False (with a usage line printed) when the arguments do not fit.
bool ParsePeerOptions(int argc, char** argv, unsigned defaultRuns, PeerOptions* options);

// One pseudo-terminal for one or more uploads. Under Wine, COM1's link points at its slave and is
// held locked against every other user of COM1 until the link is closed.
struct PeerLink {
    int master = -1;
    std::string slave;
    std::string port; // as the uploader is given it
    std::string comLink; // under Wine: the link COM1 is mapped to
    int comLock = -1;
};

bool OpenPeerLink(const PeerOptions& options, PeerLink* link);
void ClosePeerLink(PeerLink* link);

// A file the uploader can read (a Z: path under Wine), holding image.
std::string WritePeerImage(const PeerOptions& options, const std::vector<unsigned char>& image, unsigned run);

// Starts the uploader on the link with FILE, as a user at a shell would.
bool StartUploader(const PeerOptions& options, const PeerLink& link, const std::string& file, Child* child);

// Writes all of bytes to the master side; false when the line is gone.
bool SendToHost(int master, const std::vector<unsigned char>& bytes);

// Appends what the host has written so far; waits up to waitMs for the first byte.
void ReadFromHost(int master, std::vector<unsigned char>* received, int waitMs);

// Bytes a board may send before its loader speaks, chosen so that none of them puts the host in step:
// noise, 'T' 'T' '1', stray 'T's each followed by something other than '1'; then the sync pair.
std::vector<unsigned char> NoisyAnnouncement(std::mt19937& rng);

// The 16-bit sum of a block's 32 little-endian words, worked out here apart from the product's.
uint16_t ExpectedChecksum(const unsigned char* block);

// Appends the rest of what the host wrote, once it has let the port go: false when something
// still holds the port open after the wait limit.
bool ReadToRelease(int master, std::vector<unsigned char>* received);


// A stop signal for the uploader; SIGINT or SIGTERM.
void SendStop(const Child& child, int signal);
