// The transfer itself: byte for byte what the board's resident loader expects, in the order it expects it;
// the caller chooses one write call per byte or one per block.
#include "engine/protocol.h"

#include "common/state.h"
#include "serial/serial_port.h"

namespace {

// 'T' then '1'. A failed second byte is not itself taken as a new 'T', so 'T' 'T' '1' does not sync.
void WaitForSyncPair(const TransferHooks& hooks)
{
    int32_t noise = 0;
    for (;;) {
        int32_t read = 1;
        if (ReadPortByte() == 'T') {
            if (ReadPortByte() == '1')
                return;
            read = 2;
        }
        noise += read;
        if (hooks.noise != nullptr)
            hooks.noise(hooks.context, noise);
    }
}

// Write results are not examined: a port that fails shows as a board that stops answering.
void WriteAll(const unsigned char* bytes, int32_t count, WriteCalls writes)
{
    if (writes == BlockWrites) {
        WritePortBytes(bytes, count);
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        WritePortByte(bytes[i]);
}

} // namespace

uint16_t BlockChecksum(const unsigned char* block)
{
    uint16_t sum = 0;
    for (int32_t i = 0; i < BLOCK_SIZE; i += 2)
        sum = static_cast<uint16_t>(sum + block[i] + 256 * block[i + 1]);
    return sum;
}

UploadOutcome RunTransfer(int32_t paddedLength, const TransferHooks& hooks, WriteCalls writes)
{
    WaitForSyncPair(hooks);
    if (hooks.announced != nullptr && !hooks.announced(hooks.context))
        return Stopped;

    if (hooks.blockStarting != nullptr && paddedLength > 0)
        hooks.blockStarting(hooks.context, 0);
    const unsigned char start[] = {0x48, 0x01};
    WriteAll(start, 2, writes);
    if (hooks.started != nullptr)
        hooks.started(hooks.context, paddedLength);

    int32_t offset = 0;
    while (offset < paddedLength) {
        const unsigned char* block = g_pImage + offset;
        BlockAnswer answer{offset / BLOCK_SIZE, BlockChecksum(block), 0};
        if (hooks.blockStarting != nullptr && answer.block > 0)
            hooks.blockStarting(hooks.context, answer.block);
        WriteAll(block, BLOCK_SIZE, writes);
        offset += BLOCK_SIZE;
        if (hooks.blockSent != nullptr)
            hooks.blockSent(hooks.context, offset);

        unsigned low = ReadPortByte();
        answer.received = static_cast<uint16_t>(low | static_cast<unsigned>(ReadPortByte()) << 8);
        if (hooks.blockAnswered != nullptr)
            hooks.blockAnswered(hooks.context, answer);
        if (answer.received != answer.expected)
            return ChecksumMismatch;
    }
    return Completed;
}
