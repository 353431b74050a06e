// Hundreds of uploads, some of them stopped, in one session of the real kavo-loader.exe: its handle
// count and private memory must be the same at the end as after the first few.
#include <windows.h>

#include <gtest/gtest.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gui/gui_driver.h"
#include "tests/sim_client.h"
#include "tests/test_kit.h"
#include "ui/resources/resource.h"

namespace {

unsigned g_uploads = 300;
constexpr unsigned kWarmUp = 20;
// Private memory may move by a page or two between any two looks; a leak of even a few hundred
// bytes per upload goes well past this over hundreds of them.
constexpr SIZE_T kMemorySlack = 256 * 1024;

// What NtQuerySystemInformation(SystemHandleInformation) lists: every handle of every process.
// GetProcessHandleCount answers 0 under Wine; this list is right there too.
struct HandleEntry {
    USHORT process;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleList {
    ULONG count;
    HandleEntry entries[1];
};
typedef LONG(WINAPI* QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);

long HandleCount(DWORD pid)
{
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return -1;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0)
            break;
        if (status != static_cast<LONG>(0xC0000004) || buffer.size() > (64u << 20)) // length mismatch
            return -1;
        buffer.resize(buffer.size() * 2);
    }
    const HandleList* list = reinterpret_cast<const HandleList*>(buffer.data());
    long count = 0;
    for (ULONG i = 0; i < list->count; ++i)
        count += list->entries[i].process == static_cast<USHORT>(pid);
    return count;
}

SIZE_T PrivateBytes(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        return 0;
    // The commit charge: what Windows calls private bytes (PrivateUsage itself reads 0 under Wine).
    return counters.PagefileUsage;
}

class DialogSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartLoader(&run));
        dlg = run.dialog;
        SetItemText(dlg, IDC_PORT, SimPort());
    }

    void TearDown() override
    {
        EndLoader(&run);
        for (const std::string& path : files)
            DeleteFileA(path.c_str());
    }

    bool StatusShows(const char* text) { return ItemShown(dlg, IDC_STATUS) && ItemText(dlg, IDC_STATUS) == text; }

    // One upload to its end, or (stopped) to "Aborted!" while it waits for the board.
    void Upload(const std::string& file, size_t wireLength, bool stop)
    {
        SimDefaults();
        SetItemText(dlg, IDC_FILENAME, file.c_str());
        Click(dlg, IDC_UPLOAD);
        ASSERT_TRUE(WaitUntil([&] { return StatusShows("Reset the board..."); }))
            << "status: \"" << ItemText(dlg, IDC_STATUS) << "\"";
        if (stop) {
            Click(dlg, IDC_UPLOAD);
            ASSERT_TRUE(StatusShows("Aborted!")) << "status: \"" << ItemText(dlg, IDC_STATUS) << "\"";
            return;
        }
        SimCommand("reset");
        ASSERT_TRUE(WaitUntil([&] { return StatusShows("Done.") && ItemText(dlg, IDC_UPLOAD) == "Upload"; }))
            << "status: \"" << ItemText(dlg, IDC_STATUS) << "\"";
        ASSERT_TRUE(SimWaitReceived(wireLength, WAIT_LIMIT_MS));
    }

    LoaderRun run;
    HWND dlg = nullptr;
    std::vector<std::string> files;
};

TEST_F(DialogSoak, HandlesAndMemoryStayFlat)
{
    std::vector<std::vector<unsigned char>> images = {TestImage(0), TestImage(700, 2), TestImage(5000, 3)};
    for (size_t i = 0; i < images.size(); ++i)
        files.push_back(WriteTempFile(("soak" + std::to_string(i) + ".bin").c_str(), images[i]));

    long handlesWarm = -1;
    SIZE_T memoryWarm = 0;
    unsigned done = 0;
    for (unsigned upload = 0; upload < g_uploads; ++upload) {
        size_t which = upload % images.size();
        ASSERT_NO_FATAL_FAILURE(Upload(files[which], WireBytes(images[which]).size(), upload % 5 == 4))
            << "upload " << upload;
        ++done;
        if (upload + 1 == kWarmUp) {
            handlesWarm = HandleCount(run.process.dwProcessId);
            memoryWarm = PrivateBytes(run.process.hProcess);
        }
    }
    long handlesEnd = HandleCount(run.process.dwProcessId);
    SIZE_T memoryEnd = PrivateBytes(run.process.hProcess);
    std::printf("soak: %u uploads tried, %u survived; handles %ld -> %ld, private memory %lu -> %lu KiB"
                " (after %u uploads -> at the end)\n",
                g_uploads, done, handlesWarm, handlesEnd, static_cast<unsigned long>(memoryWarm / 1024),
                static_cast<unsigned long>(memoryEnd / 1024), kWarmUp);
    ASSERT_GT(handlesWarm, 0) << "the handle count cannot be taken here";
    EXPECT_EQ(handlesEnd, handlesWarm);
    ASSERT_GT(memoryWarm, 0u);
    EXPECT_LE(memoryEnd, memoryWarm + kMemorySlack);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int index = 1;
    if (index + 1 < argc && std::string(argv[index]) == "--uploads") {
        g_uploads = static_cast<unsigned>(std::strtoul(argv[index + 1], nullptr, 10));
        index += 2;
    }
    if (index + 1 != argc || g_uploads <= kWarmUp) {
        std::fprintf(stderr, "usage: kavo-gui-soak [gtest options] [--uploads N (more than %u)] KAVO-LOADER.EXE\n",
                     kWarmUp);
        return 2;
    }
    SetLoaderPath(argv[index]);
    return RUN_ALL_TESTS();
}
