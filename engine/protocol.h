// The board loader's conversation: sync on 'T' '1', start command, 64-byte blocks each confirmed by a checksum.
#pragma once

#include <cstdint>

#include "engine/outcome.h"

constexpr int32_t BLOCK_SIZE = 64;

// What the board said of one block.
struct BlockAnswer {
    int32_t block;     // 0 for the first block
    uint16_t expected; // our sum of the block
    uint16_t received; // the board's, low byte first on the wire
};

// How the transfer tells its caller what happens, on the transfer's thread. Every hook may be null;
// each gets context back.
struct TransferHooks {
    void* context = nullptr;
    // While the board is awaited: the count so far of bytes that were not its announcement.
    void (*noise)(void* context, int32_t bytes) = nullptr;
    // Once the board has announced itself, before anything is sent: false ends the transfer there,
    // with nothing sent (the outcome Stopped), for a board that must not be given the image.
    bool (*announced)(void* context) = nullptr;
    // Once after the start command, with the padded length.
    void (*started)(void* context, int32_t paddedLength) = nullptr;
    // Before the start command (block 0) and before each later block's first byte: from here the
    // board owes the block's answer.
    void (*blockStarting)(void* context, int32_t block) = nullptr;
    // After each block's bytes are written and before its checksum is read, with the bytes sent so far.
    void (*blockSent)(void* context, int32_t offset) = nullptr;
    // After each block's two answer bytes, matching or not.
    void (*blockAnswered)(void* context, const BlockAnswer& answer) = nullptr;
};

// How the bytes go to the port: one write call each (the dialog's way), or the start command and
// each block in one call. The bytes on the wire and their order are the same.
enum WriteCalls { ByteWrites, BlockWrites };

// Sum of the block's 32 little-endian 16-bit words, modulo 65536.
uint16_t BlockChecksum(const unsigned char* block);

// Sends g_pImage (paddedLength bytes, a multiple of BLOCK_SIZE) over the open port.
// Returns Completed or ChecksumMismatch (or Stopped when the announced hook says so); waits for the
// board without limit and, when the upload is stopped, does not return (common/state.h: the stop
// handshake).
UploadOutcome RunTransfer(int32_t paddedLength, const TransferHooks& hooks, WriteCalls writes = ByteWrites);
