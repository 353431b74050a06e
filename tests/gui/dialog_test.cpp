// The loader's dialog template as compiled into kavo-loader.exe, and the dialog procedure run in-process.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/state.h"
#include "tests/test_kit.h"
#include "ui/loader_dialog.h"
#include "ui/resources/resource.h"

namespace {

// Set once by main from its single non-gtest argument, before any test runs; a path starting with
// '/' is given a "Z:" prefix there.
std::string g_loaderPath;

// ---- Reading a classic dialog template ----

struct TemplateText {
    bool isOrdinal = false;
    WORD ordinal = 0;
    std::string text;
};

// One control of a classic template, in the order its fields appear in the bytes, ending with the
// count of creation data that follows the title.
struct TemplateItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    WORD id = 0;
    TemplateText windowClass;
    TemplateText title;
    WORD extraBytes = 0;
};

// bytesRead is the offset just past the last item, or 0 when any read ran past the end. The test
// compares it with the resource size, so both trailing bytes and a short template fail.
struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    TemplateText menu;
    TemplateText windowClass;
    std::string title;
    WORD pointSize = 0;
    std::string fontName;
    std::vector<TemplateItem> items;
    size_t bytesRead = 0;
};

// Little-endian reads over a bounded buffer. A read past the end sets failed and returns 0 without
// moving at, so later reads keep failing.
struct Reader {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
    bool failed = false;

    WORD Word()
    {
        if (at + 2 > size) {
            failed = true;
            return 0;
        }
        // Low byte first: the bytes 0x34, 0x12 give 0x1234.
        WORD value = static_cast<WORD>(data[at] | data[at + 1] << 8);
        at += 2;
        return value;
    }
    DWORD Dword()
    {
        // The low word is read in its own statement. Two Word() calls in one expression would run
        // in an unspecified order and could swap the halves.
        DWORD low = Word();
        return low | static_cast<DWORD>(Word()) << 16;
    }
    short Short() { return static_cast<short>(Word()); }
    // UTF-16 up to its NUL; the texts here are all ASCII.
    std::string String()
    {
        std::string text;
        // Stops at the NUL word or when the data runs out, whichever comes first.
        for (WORD c = Word(); c != 0 && !failed; c = Word())
            text += c < 0x80 ? static_cast<char>(c) : '?';
        return text;
    }
    TemplateText StringOrOrdinal()
    {
        TemplateText result;
        // Peeks at the bytes instead of calling Word, so a plain string's first character is not
        // consumed. An empty string, as for no menu, is a single 0 word and gives empty text.
        if (at + 2 <= size && data[at] == 0xFF && data[at + 1] == 0xFF) {
            Word();
            result.isOrdinal = true;
            result.ordinal = Word();
        } else {
            result.text = String();
        }
        return result;
    }
    // Rounds up to a multiple of 4 from the start of data: 5 becomes 8, while 8 stays 8.
    void AlignToDword() { at = (at + 3) & ~static_cast<size_t>(3); }
};

// Walks the header, then menu, class and title, then the font when present, then count items. Each
// item starts on a DWORD boundary.
DialogTemplate ReadTemplate(const void* data, size_t size)
{
    Reader r{static_cast<const unsigned char*>(data), size};
    DialogTemplate t;
    t.style = r.Dword();
    t.exStyle = r.Dword();
    // The item count sits between the styles and the position, so it must be read here to keep the
    // later fields in place.
    WORD count = r.Word();
    t.x = r.Short();
    t.y = r.Short();
    t.cx = r.Short();
    t.cy = r.Short();
    t.menu = r.StringOrOrdinal();
    t.windowClass = r.StringOrOrdinal();
    t.title = r.String();
    // The point size and face name are present only when the style carries DS_SETFONT; reading
    // them otherwise would shift every item.
    if (t.style & DS_SETFONT) {
        t.pointSize = r.Word();
        t.fontName = r.String();
    }
    for (WORD i = 0; i < count && !r.failed; ++i) {
        r.AlignToDword();
        TemplateItem item;
        item.style = r.Dword();
        item.exStyle = r.Dword();
        item.x = r.Short();
        item.y = r.Short();
        item.cx = r.Short();
        item.cy = r.Short();
        item.id = r.Word();
        item.windowClass = r.StringOrOrdinal();
        item.title = r.StringOrOrdinal();
        item.extraBytes = r.Word();
        // Skips any creation data so the next item's alignment is computed from the right offset.
        r.at += item.extraBytes;
        t.items.push_back(item);
    }
    t.bytesRead = r.failed ? 0 : r.at;
    return t;
}

// Styles read best in hex when they differ.
std::string Hex(DWORD value)
{
    char text[16];
    // Eight hex digits with leading zeros, so two styles differing in one bit line up in a failure
    // message.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// ---- The template as the program is known by ----

constexpr WORD kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082, kNoClass = 0;

// A predefined class is given by its ordinal with className empty. kNoClass means the template
// names the class by string.
struct ExpectedItem {
    WORD id;
    WORD classOrdinal; // kNoClass: named by className
    const char* className;
    const char* text;
    short x, y, cx, cy;
    DWORD style;
};

// Order matters: entry i is checked against the template's item i. An id of 0xFFFF marks a label
// that the code never addresses.
const ExpectedItem kExpectedItems[] = {
    {IDC_FILENAME, kEdit, "", "", 40, 10, 160, 14, 0x50810080},
    {IDC_BROWSE, kButton, "", "Browse...", 205, 10, 50, 14, 0x50010000},
    {IDC_UPLOAD, kButton, "", "Upload", 270, 10, 50, 14, 0x50010001},
    {0xFFFF, kStatic, "", "Filename:", 5, 10, 31, 13, 0x50020200},
    {IDC_STATUS, kStatic, "", "", 5, 55, 315, 15, 0x40020200},
    {IDC_PROGRESS, kNoClass, "msctls_progress32", "Progress1", 5, 56, 315, 14, 0x40800000},
    {0xFFFF, kStatic, "", "Serial port:", 5, 35, 34, 10, 0x50020200},
    {IDC_PORT, kEdit, "", "", 40, 33, 40, 14, 0x50810080},
};

// The type arrives as a pointer-sized value. For integer resource types that value is the number
// itself, e.g. 5 for RT_DIALOG.
BOOL CALLBACK CollectType(HMODULE, LPSTR type, LONG_PTR list)
{
    reinterpret_cast<std::vector<ULONG_PTR>*>(list)->push_back(reinterpret_cast<ULONG_PTR>(type));
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR list)
{
    auto* names = reinterpret_cast<std::vector<std::string>*>(list);
    // Integer names become "#N"; string names are copied as they are.
    names->push_back(IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name)) : name);
    return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list)
{
    reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
    return TRUE;
}

// Loads the program as a data file, so its resources can be enumerated without running any of its
// code. A missing or unloadable file fails SetUp with its Windows error.
class LoaderResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        program = LoadLibraryExA(g_loaderPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(program, nullptr) << "cannot load " << g_loaderPath << " (error " << GetLastError() << ")";
    }
    void TearDown() override
    {
        if (program != nullptr)
            FreeLibrary(program);
    }
    HMODULE program = nullptr;
};

TEST_F(LoaderResources, TheDialogTemplateIsTheOnlyResource)
{
    std::vector<ULONG_PTR> types;
    EnumResourceTypesA(program, CollectType, reinterpret_cast<LONG_PTR>(&types));
    // Any other resource type, such as an icon or version block, makes this list longer and fails.
    EXPECT_EQ(types, std::vector<ULONG_PTR>{5}) << "resource types other than RT_DIALOG";
    std::vector<std::string> names;
    EnumResourceNamesA(program, RT_DIALOG, CollectName, reinterpret_cast<LONG_PTR>(&names));
    EXPECT_EQ(names, std::vector<std::string>{"MAIN"});
    std::vector<WORD> languages;
    EnumResourceLanguagesA(program, RT_DIALOG, "MAIN", CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    EXPECT_EQ(languages, std::vector<WORD>{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)});
}

TEST_F(LoaderResources, TheTemplateIsTheLoaderDialog)
{
    // Looked up as WinMain names it: resource names match without regard to case.
    HRSRC found = FindResourceA(program, "Main", RT_DIALOG);
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(program, found);
    ASSERT_NE(loaded, nullptr);
    const void* bytes = LockResource(loaded);
    size_t size = SizeofResource(program, found);
    ASSERT_GE(size, 4u);
    // A classic template, not DLGTEMPLATEEX (which starts with 1, 0xFFFF).
    ASSERT_NE(*static_cast<const DWORD*>(bytes), 0xFFFF0001u);

    DialogTemplate t = ReadTemplate(bytes, size);
    // Asserted, because the field checks below mean nothing on a misparsed template.
    ASSERT_EQ(t.bytesRead, size) << "the template does not end where its last item does";
    // Compared as hex first so a mismatch shows readable digits; the next line checks the same
    // value as named flags.
    EXPECT_EQ(Hex(t.style), "0x90CA00C0");
    EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX |
                                          DS_MODALFRAME | DS_SETFONT));
    EXPECT_EQ(t.exStyle, 0u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 327);
    EXPECT_EQ(t.cy, 76);
    EXPECT_FALSE(t.menu.isOrdinal);
    EXPECT_EQ(t.menu.text, "");
    EXPECT_FALSE(t.windowClass.isOrdinal);
    EXPECT_EQ(t.windowClass.text, "");
    EXPECT_EQ(t.title, "KAVO Control Board Loader");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.fontName, "MS Sans Serif");

    // Asserted so the loop's index into kExpectedItems stays in range.
    ASSERT_EQ(t.items.size(), std::size(kExpectedItems));
    for (size_t i = 0; i < t.items.size(); ++i) {
        const TemplateItem& got = t.items[i];
        const ExpectedItem& want = kExpectedItems[i];
        SCOPED_TRACE("control " + std::to_string(i + 1) + " \"" + want.text + "\"");
        EXPECT_EQ(got.id, want.id);
        // A named class must come with ordinal 0, and an ordinal class with empty text; the next
        // two lines check both sides.
        EXPECT_EQ(got.windowClass.isOrdinal, want.classOrdinal != kNoClass);
        EXPECT_EQ(got.windowClass.ordinal, want.classOrdinal);
        EXPECT_EQ(got.windowClass.text, want.className);
        EXPECT_FALSE(got.title.isOrdinal);
        EXPECT_EQ(got.title.text, want.text);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
        EXPECT_EQ(Hex(got.style), Hex(want.style));
        EXPECT_EQ(got.exStyle, 0u);
        EXPECT_EQ(got.extraBytes, 0);
    }
}

// ---- The dialog procedure in this process, on a dialog made from the same template ----

// Every CreateThread call of this program goes through its import slot, which is defined here
// (so the import library's own is not linked) and can be told to refuse.
typedef HANDLE(WINAPI* CreateThreadCall)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                          LPDWORD);
std::atomic<bool> g_refuseThreads{false};
std::atomic<int> g_threadsRefused{0};

// Stands in for CreateThread. While refusal is on, it counts the call and fails the way
// CreateThread does: NULL with a last error set.
HANDLE WINAPI CreateThreadOrRefuse(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                   LPVOID parameter, DWORD flags, LPDWORD id)
{
    if (g_refuseThreads) {
        ++g_threadsRefused;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    // Fetched through GetProcAddress once and kept. Calling CreateThread by name here would go
    // through the slot back into this function.
    static CreateThreadCall real = reinterpret_cast<CreateThreadCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread")));
    return real(security, stack, start, parameter, flags, id);
}

} // namespace

#if defined(__x86_64__)
// A 64-bit import slot carries no decoration; the 32-bit stdcall name has a leading underscore and
// @24 for six 4-byte arguments.
extern "C" CreateThreadCall kavoCreateThreadSlot __asm__("__imp_CreateThread");
#else
extern "C" CreateThreadCall kavoCreateThreadSlot __asm__("__imp__CreateThread@24");
#endif
// Statically initialised, so the slot points here before any test or dialog starts a thread.
CreateThreadCall kavoCreateThreadSlot = CreateThreadOrRefuse;

namespace {


// At most 255 characters. Gives an empty string when the window has no text or the call fails,
// since the buffer starts empty.
std::string Text(HWND window)
{
    char text[256] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// Filled by the dismissing thread and read only after that thread is joined.
struct SeenBox {
    std::string text;
    HWND owner = nullptr;
};

// On another thread: waits for a message box with this caption, notes it and presses its OK button.
std::thread DismissBoxLater(const char* caption, SeenBox* seen)
{
    // caption is captured as a pointer, so it must outlive the thread; the callers pass string
    // literals.
    return std::thread([caption, seen] {
        HWND box = nullptr;
        WaitUntil([&] {
            // Message boxes use the standard dialog class "#32770"; matching it as well as the
            // caption skips other windows with the same title.
            box = FindWindowA("#32770", caption);
            return box != nullptr && IsWindowVisible(box);
        });
        // If no box appeared before WaitUntil gave up, seen stays empty and the caller's
        // expectations fail instead of hanging.
        if (box == nullptr)
            return;
        seen->text = Text(GetDlgItem(box, 0xFFFF));
        seen->owner = GetWindow(box, GW_OWNER);
        // Posted rather than sent, so this thread never blocks on the thread running the box's
        // modal loop.
        PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    });
}

// Builds the dialog in this process from this program's own "Main" template. The procedure then
// runs on the test thread, where each test can call it directly.
class LoaderDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_hInst = GetModuleHandleA(nullptr);
        // Registers the progress bar class. Without it the template's msctls_progress32 item
        // cannot be created and CreateDialogParamA fails.
        InitCommonControls();
        dlg = CreateDialogParamA(g_hInst, "Main", nullptr, LoaderDlgProc, 0);
        ASSERT_NE(dlg, nullptr);
        button = GetDlgItem(dlg, IDC_UPLOAD);
    }
    void TearDown() override
    {
        // Turned off again here so a test that fails midway cannot leave later thread starts
        // refused.
        g_refuseThreads = false;
        if (dlg != nullptr)
            DestroyWindow(dlg);
    }
    HWND dlg = nullptr;
    HWND button = nullptr;
};

TEST_F(LoaderDialog, AWorkerThatCannotStartIsReportedAndNothingRuns)
{
    // The procedure records its window while the dialog is being created.
    EXPECT_EQ(g_hDlg, dlg);
    SeenBox seen;
    // Started before the click: the error box is modal inside the SendMessageA below, which
    // returns only once the box is dismissed.
    std::thread dismisser = DismissBoxLater("KAVO - Error", &seen);
    g_threadsRefused = 0;
    g_refuseThreads = true;
    SendMessageA(button, BM_CLICK, 0, 0);
    g_refuseThreads = false;
    dismisser.join();
    // Exactly one attempt: the refused start is not retried.
    EXPECT_EQ(g_threadsRefused, 1);
    EXPECT_EQ(seen.text, "Can't start the upload.");
    EXPECT_EQ(seen.owner, dlg);
    EXPECT_EQ(Text(button), "Upload");
    // The handle is back to INVALID_HANDLE_VALUE, which the second press below relies on.
    EXPECT_EQ(g_hWorker, INVALID_HANDLE_VALUE);

    // So the next press starts an upload instead of trying to stop one: here a real worker, which
    // finds no file name.
    seen = SeenBox{};
    dismisser = DismissBoxLater("KAVO - Error", &seen);
    SendMessageA(button, BM_CLICK, 0, 0);
    EXPECT_NE(g_hWorker, INVALID_HANDLE_VALUE);
    EXPECT_NE(g_hWorker, nullptr);
    EXPECT_EQ(Text(button), "Stop");
    // Messages must be pumped: the worker's error box and its updates to the dialog need this
    // thread.
    EXPECT_TRUE(PumpUntil([&] { return g_hWorker == INVALID_HANDLE_VALUE; }));
    dismisser.join();
    EXPECT_EQ(seen.text, "You must select a file to upload first.");
    EXPECT_EQ(Text(button), "Upload");
}

// One message sent straight to the procedure, with its expected return value and whether the
// dialog is still visible afterwards.
struct Handling {
    const char* what;
    UINT message;
    WPARAM wParam;
    INT_PTR result;
    bool stillShown;
};

TEST_F(LoaderDialog, AnswersWhatItHandles)
{
    const Handling cases[] = {
        {"Esc", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), TRUE, true},
        {"Enter without a default", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), TRUE, true},
        {"a field's notification", WM_COMMAND, MAKEWPARAM(IDC_PORT, EN_CHANGE), TRUE, true},
        {"a message of no interest", WM_USER + 7, 0, FALSE, true},
        {"close", WM_CLOSE, 0, TRUE, false},
    };
    for (const Handling& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoaderDlgProc(dlg, c.message, c.wParam, 0), c.result);
        EXPECT_EQ(IsWindowVisible(dlg) != FALSE, c.stillShown);
        EXPECT_EQ(Text(button), "Upload");
        EXPECT_EQ(g_hWorker, INVALID_HANDLE_VALUE);
    }
}

// The worker moves the bar once a block. The move takes effect before the worker's send returns; the
// paint it needs waits for the dialog thread to be idle instead of holding the worker, and a move
// within the same pixel needs none.
TEST_F(LoaderDialog, TheBarMovesAtOnceAndIsPaintedWhenTheDialogIsIdle)
{
    HWND bar = GetDlgItem(dlg, IDC_PROGRESS);
    ShowWindow(dlg, SW_SHOW);
    ShowWindow(bar, SW_SHOW);
    SendMessageA(bar, PBM_SETRANGE32, 0, 1000);
    // Waits until any paint is done, so the checks below see only what the moves leave pending.
    ASSERT_TRUE(PumpUntil([&] { return !GetUpdateRect(bar, nullptr, FALSE); }));

    // Moves the bar from another thread while this one handles only sent messages, as a dialog
    // thread busy elsewhere would; the position the worker then reads back.
    auto moveFromWorker = [&](int position) {
        std::atomic<LRESULT> seenByWorker{-1};
        std::thread worker([&] {
            SendMessageA(bar, PBM_SETPOS, position, 0);
            seenByWorker = SendMessageA(bar, PBM_GETPOS, 0, 0);
        });
        WaitUntil([&] {
            MSG msg;
            // PM_QS_SENDMESSAGE serves only sent messages, so the worker's sends to the bar are
            // answered while paints stay queued.
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            return seenByWorker != -1;
        });
        worker.join();
        return seenByWorker.load();
    };
    EXPECT_EQ(moveFromWorker(500), 500);
    // A pending update region after the move shows the paint was left for later, not done inside
    // the send.
    EXPECT_TRUE(GetUpdateRect(bar, nullptr, FALSE)) << "painted inside the worker's send";
    EXPECT_TRUE(PumpUntil([&] { return !GetUpdateRect(bar, nullptr, FALSE); })) << "never painted";
    EXPECT_EQ(moveFromWorker(501), 501);
    // With a range of 0 to 1000 on a bar this wide, 500 and 501 fall on the same pixel, so nothing
    // is invalidated.
    EXPECT_FALSE(GetUpdateRect(bar, nullptr, FALSE)) << "a move within the same pixel waits to be painted";
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags, so only the loader path should remain.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kavo-gui-dialog-test [gtest options] KAVO-LOADER.EXE\n");
        return 2;
    }
    g_loaderPath = argv[1];
    // An empty argument reads the string's terminating NUL here, so the check is in range.
    if (g_loaderPath[0] == '/')
        g_loaderPath = "Z:" + g_loaderPath;
    return RUN_ALL_TESTS();
}
