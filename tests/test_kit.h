// What every test program and the bench need: waiting on a condition, test images, whole files, and the
// bytes a good upload puts on the wire. No GoogleTest here: the bench links it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Generous for a slow, loaded 2-core machine: a wait that reaches it has failed.
constexpr unsigned WAIT_LIMIT_MS = 20000;

// Checks condition until it holds (true) or timeoutMs have passed (false). Between checks runs
// idle, which must wait a little; by default it sleeps a millisecond.
bool WaitUntil(const std::function<bool()>& condition, unsigned timeoutMs = WAIT_LIMIT_MS,
               const std::function<void()>& idle = nullptr);

#ifdef _WIN32
// WaitUntil that carries out this thread's messages meanwhile: a worker's dialog operations are
// messages sent to the dialog's thread.
bool PumpUntil(const std::function<bool()>& condition, unsigned timeoutMs = WAIT_LIMIT_MS);
#endif

// length bytes: every byte value (rotated by seed), the line-control characters a cooked tty would
// eat or translate, the sync pair and the start command, then bytes from a generator seeded with
// seed, so that a shifted or repeated block never passes for the right one.
std::vector<unsigned char> TestImage(size_t length, unsigned seed = 12345);

// The image with zeros to whole 64-byte blocks.
std::vector<unsigned char> Padded(const std::vector<unsigned char>& image);

// What a good upload of image puts on the wire: 'H' 0x01, then the padded image, or only its first
// imageBytes when the upload ended early.
std::vector<unsigned char> WireBytes(const std::vector<unsigned char>& image, size_t imageBytes = SIZE_MAX);

// A file's bytes, or empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Writes bytes as the whole of path; false when it cannot.
bool WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes);

#ifndef _WIN32
// A fresh pseudo-terminal: its master side for this process, the path of its slave for a program
// under test. False when the system has none to give.
bool OpenPtyPair(int* master, std::string* slavePath);

// Debian's serial server, which the network port tests and the bench put in front of a simulator.
constexpr const char* SER2NET = "/usr/sbin/ser2net";

// A ser2net configuration serving device (a pty, or a link to one) through one accepter
// ("telnet(rfc2217),tcp" or "tcp") on a loopback port of the system's choosing; no mDNS. ser2net
// holds what the board sends for a millisecond or more unless charDelay is false.
std::string Ser2netConfig(const std::string& accepter, const std::string& device, bool charDelay = true);

// The TCP port process pid listens on, or 0 while it listens on none (how a port 0 accepter is found).
int ListeningPort(int pid);
#endif
