// Shared by the protocol and link tests of both builds.
#include "tests/transfer_support.h"

#include <cstdlib>
#include <cstring>

#include "common/state.h"
#include "engine/image.h"
#include "engine/protocol.h"
#include "serial/serial_port.h"

std::vector<int32_t> g_blockOffsets;
// A value of -1 means the started hook has not run since the last StartTransfer.
std::atomic<int32_t> g_startedWith{-1};
std::atomic<int32_t> g_noiseSeen{0};

namespace {

void OnStarted(void*, int32_t paddedLength)
{
    g_startedWith = paddedLength;
}

void OnNoise(void*, int32_t bytes)
{
    g_noiseSeen = bytes;
}

void OnBlockSent(void*, int32_t offset)
{
    // This is a plain vector that is appended to on the transfer thread.
    g_blockOffsets.push_back(offset);
}

void TransferBody(void* arg)
{
    TransferRun* run = static_cast<TransferRun*>(arg);
    TransferHooks hooks;
    hooks.noise = OnNoise;
    hooks.started = OnStarted;
    hooks.blockSent = OnBlockSent;
    run->outcome = RunTransfer(run->paddedLength, hooks);
    // This atomic store comes after outcome is written, so a thread that reads returned as true
    // also sees that outcome.
    run->returned = true;
}

} // namespace

int32_t SetImage(const std::vector<unsigned char>& bytes)
{
    std::vector<unsigned char> padded = Padded(bytes);
    ReleaseFirmwareImage();
    // The extra byte keeps the request nonzero for an empty image, where malloc(0) may return
    // null. For example, 100 bytes give a padded length of 128.
    g_pImage = static_cast<unsigned char*>(std::malloc(padded.size() + 1));
    if (!padded.empty())
        std::memcpy(g_pImage, padded.data(), padded.size());
    return static_cast<int32_t>(padded.size());
}

void StartTransfer(TransferRun* run)
{
    // The hook records are cleared before the thread exists, so nothing from an earlier run
    // remains.
    g_blockOffsets.clear();
    g_startedWith = -1;
    g_noiseSeen = 0;
    run->running = StartThread(TransferBody, run, &run->thread);
}

bool FinishTransfer(TransferRun* run, unsigned timeoutMs)
{
    if (!run->running || !WaitThread(run->thread, timeoutMs))
        return false;
    run->running = false;
    return true;
}

bool StopTransfer(TransferRun* run, unsigned timeoutMs)
{
    if (!run->running)
        return true;
    AskPortStop();
    bool ended = WaitThread(run->thread, timeoutMs);
    if (ended)
        run->running = false;
    // The abort flag is cleared even when the wait timed out, so the next transfer does not begin
    // already aborted.
    g_bAbort = 0;
    return ended;
}
