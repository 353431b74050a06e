// Serial numbers: each board its own, taken from a counter file that every port and session of this
// machine shares, and written into that board's copy of the image before its first block goes out.
//
// The counter's life: a text file holding the next number in decimal, beside a lock file (FILE.lock)
// that one process at a time holds while it takes a number. Taking one: hold the lock, read the
// number N, write N + 1 to a new file, sync it, rename it over the counter, sync the folder, let the
// lock go; only then is N written into the image. A crash before the rename leaves N to the next
// board; after it, N is skipped (it may never reach a board): never given twice.
#pragma once

#include <cstdint>
#include <string>

#include "cli/image_file.h"
#include "cli/options.h"

// Where and how the session's boards get their numbers.
struct SerialPlan {
    bool on = false;
    int64_t offset = 0; // where in the image the number goes
    int size = 4;
    SerialFormat format = SerialLittleEndian;
    std::string counter;
};

// Checks --serial-at and the counter against the image, and makes the counter (with --serial-start)
// when it is missing and create says so: true with the plan and the next number; false with the
// problem, the session refused before any board.
bool PlanSerialNumbers(const Options& options, const LoadedImage& image, bool create, SerialPlan* plan, uint64_t* next,
                       std::string* problem);

// Takes the next number as the comment above says; false with the problem (the counter unreadable,
// no number left that fits, a disk that takes no more).
bool TakeSerialNumber(const SerialPlan& plan, uint64_t* number, std::string* problem);

// The number at the plan's place in image (the padded image the board gets).
void WriteSerialNumber(const SerialPlan& plan, uint64_t number, unsigned char* image);

// "4 bytes, le, at 0x08003ff0": what --info says of the plan.
std::string SerialPlanText(const Options& options, const SerialPlan& plan);
