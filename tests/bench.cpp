// Prints one table of what an upload costs against what a 115200 8N1 line allows, every product side by side.
//   kavo-bench --sim SIM --upload KAVO-UPLOAD [--wine WINE.SH --upload-exe EXE --loader LOADER --driver DRIVER
//              [--station STATION --station-driver DRIVER]] [--only instant,line,adapter,waiting,server,batch,station,formats]
// Each upload is timed by the simulated board itself ("stats": from the start command to the last
// answer), so process start-up and Wine's are left out and the products are measured alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double BYTE_SECONDS = 10.0 / 115200;
constexpr double BLOCK_SECONDS = 66 * BYTE_SECONDS; // 64 bytes out, 2 back
constexpr int REPEATS = 3;
constexpr double LIMIT_SECONDS = 300;
constexpr int LINE_KIB = 128; // 11.7 s a run on the line: the whole bench stays within minutes

enum Product { Native, Exe, Dialog, Reference };
const char* const PRODUCT_NAMES[] = {"kavo-upload (native)", "kavo-upload.exe (Wine)", "kavo-loader.exe (Wine)",
                                     "reference host"};
// What the product's process is called in /proc, for its CPU and memory.
const char* const PROCESS_NAMES[] = {"kavo-upload", "kavo-upload.exe", "kavo-loader.exe", ""};

// Set once from the command line.
struct Setup {
    std::string sim, upload, wine, uploadExe, loader, driver;
    std::string station, stationDriver; // kavo-station.exe and the program that works it
    std::string scratch;    // our temporary folder
    std::string com1;       // where the Wine prefix's COM1 leads
    std::string winePrefix; // for finding its wineserver
    std::vector<Product> products;
    std::string only; // --only: the parts to run, comma-separated; all when empty
} g_setup;

bool Wanted(const char* part)
{
    return g_setup.only.empty() || ("," + g_setup.only + ",").find(std::string(",") + part + ",") != std::string::npos;
}

Clock::time_point Deadline(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The kit's wait, in seconds, looking every 2 ms.
bool WaitFor(const std::function<bool()>& condition, double seconds)
{
    return WaitUntil(condition, static_cast<unsigned>(seconds * 1000),
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
}

// ---- Simulated boards. ----

struct Board {
    pid_t pid = -1;
    std::string link, control, events;
    long sent = 0;
};

bool StartBoard(Board* board, const std::string& link, const std::string& options)
{
    static int count = 0;
    std::string base = g_setup.scratch + "/board" + std::to_string(++count);
    *board = Board{-1, link, base + ".control", base + ".events", 0};
    std::string command = "exec '" + g_setup.sim + "' --quiet --link '" + link + "' --control '" + board->control
        + "' " + options + " >'" + board->events + "' 2>&1 </dev/null";
    board->pid = fork();
    if (board->pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    // Quiet, it says nothing: its link is there once it is ready.
    return WaitFor([&] { struct stat made {}; return lstat(link.c_str(), &made) == 0; }, 20);
}

// One control line, waited for until the board has taken it.
bool Tell(Board* board, const std::string& line)
{
    int fd = open(board->control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text = line + "\n";
    bool sent = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    long want = ++board->sent;
    return sent && WaitFor([&] { return std::atol(ReadWholeFile(board->control + ".ack").c_str()) >= want; }, 20);
}

struct Stats {
    long blocks = 0;
    double seconds = 0;
    double fromS = 0, toS = 0; // the start command and the last answer on the monotonic clock
    double lateUs = 0;       // how late the board's answers left, on average: the model's own error
    double turnaroundUs = 0; // from an answer leaving to the next block's first byte, on average
    double hopUs = 0;        // the pty hop the line model took off each way, on average
};

Stats BoardStats(Board* board)
{
    Stats stats;
    if (!Tell(board, "stats"))
        return stats;
    std::string events = ReadWholeFile(board->events);
    size_t at = events.rfind("stats ");
    if (at != std::string::npos)
        std::sscanf(events.c_str() + at,
                    "stats blocks %ld seconds %lf late-us %lf turnaround-us %lf pty-hop-us %*f hop-mean-us %lf "
                    "from-s %lf to-s %lf",
                    &stats.blocks, &stats.seconds, &stats.lateUs, &stats.turnaroundUs, &stats.hopUs, &stats.fromS,
                    &stats.toS);
    return stats;
}

void StopBoard(Board* board)
{
    if (board->pid > 0) {
        kill(board->pid, SIGTERM);
        waitpid(board->pid, nullptr, 0);
    }
    board->pid = -1;
}

// ---- Processes and what they use. ----

struct Child {
    pid_t pid = -1;
    int out = -1, in = -1;
    std::string text;
};

bool Spawn(const std::vector<std::string>& args, Child* child)
{
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return false;
    child->pid = fork();
    if (child->pid == 0) {
        setpgid(0, 0); // its own group, so that Wine's processes can be found and ended with it
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(child->pid, child->pid);
    close(out[1]);
    close(in[0]);
    child->out = out[0];
    child->in = in[1];
    fcntl(child->out, F_SETFL, O_NONBLOCK);
    return child->pid > 0;
}

void Drain(Child* child)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(child->out, buf, sizeof buf)) > 0)
        child->text.append(buf, static_cast<size_t>(n));
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Milliseconds left until deadline, for poll().
int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
}

// Sleeps in poll() until the child says it, rather than looking every few ms: the bench's own
// wake-ups would be charged to what it measures.
bool WaitForText(Child* child, const std::string& text, size_t times, double seconds)
{
    Clock::time_point deadline = Deadline(seconds);
    for (;;) {
        Drain(child);
        if (Count(child->text, text) >= times)
            return true;
        pollfd p{child->out, POLLIN, 0};
        if (MsLeft(deadline) == 0 || poll(&p, 1, MsLeft(deadline)) == 0 || (p.revents & POLLIN) == 0)
            return false;
    }
}

// Fields of /proc/PID/stat after the command name: state is [0], the process group [2], utime [11], stime [12].
std::vector<std::string> ProcStat(const std::string& pid, std::string* name)
{
    std::string stat = ReadWholeFile("/proc/" + pid + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    std::vector<std::string> fields;
    if (open == std::string::npos || close == std::string::npos)
        return fields;
    *name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

// The wineserver of our prefix: it works in a folder named after the prefix's device and inode.
bool IsOurWineServer(const std::string& pid)
{
    struct stat st {};
    if (g_setup.winePrefix.empty() || stat(g_setup.winePrefix.c_str(), &st) != 0)
        return false;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    char cwd[512] = "";
    ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    std::string dir(cwd, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.size() >= std::strlen(suffix) && dir.compare(dir.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
}

// Calls f(pid) for the product's processes in the child's group, and for our wineserver when asked.
void ForProcesses(const Child& child, Product product, bool wineServer, const std::function<void(const std::string&)>& f)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    while (dirent* entry = readdir(proc)) {
        std::string pid = entry->d_name, name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<std::string> fields = ProcStat(pid, &name);
        if (fields.size() < 13)
            continue;
        bool ours = std::atol(fields[2].c_str()) == child.pid && name == PROCESS_NAMES[product];
        if (ours || (wineServer && name == "wineserver" && IsOurWineServer(pid)))
            f(pid);
    }
    closedir(proc);
}

// Calls f("/proc/PID/task/TID") for every thread of the product's processes (and our wineserver's
// under Wine, whose work is the product's).
void ForThreads(const Child& child, Product product, const std::function<void(const std::string&)>& f)
{
    ForProcesses(child, product, product != Native, [&](const std::string& pid) {
        std::string tasks = "/proc/" + pid + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir)
            return;
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                f(tasks + "/" + entry->d_name);
        closedir(dir);
    });
}

// CPU time the product's threads have run, from the scheduler's nanoseconds: clock ticks are too
// coarse for a program that waits well.
double CpuSeconds(const Child& child, Product product)
{
    double ns = 0;
    ForThreads(child, product, [&](const std::string& task) { ns += std::atof(ReadWholeFile(task + "/schedstat").c_str()); });
    return ns / 1e9;
}

// Times the product's threads were put to sleep or taken off a core: every one means a wake-up after.
double ContextSwitches(const Child& child, Product product)
{
    double count = 0;
    ForThreads(child, product, [&](const std::string& task) {
        std::string status = ReadWholeFile(task + "/status");
        for (const char* field : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            size_t at = status.find(field);
            if (at != std::string::npos)
                count += std::atof(status.c_str() + at + std::strlen(field));
        }
    });
    return count;
}

// The highest peak resident size (VmHWM) among the product's processes, in KiB.
long PeakKiB(const Child& child, Product product)
{
    long peak = 0;
    ForProcesses(child, product, false, [&](const std::string& pid) {
        std::string status = ReadWholeFile("/proc/" + pid + "/status");
        size_t at = status.find("VmHWM:");
        if (at != std::string::npos)
            peak = std::max(peak, std::atol(status.c_str() + at + 6));
    });
    return peak;
}

// Waits for the child to end (ending its group after `seconds`); its exit status, or -1. `meanwhile`
// runs about every 100 ms; the child's peak memory goes to *peakKiB when asked.
int Finish(Child* child, double seconds, const std::function<void()>& meanwhile = nullptr, long* peakKiB = nullptr)
{
    Clock::time_point deadline = Deadline(seconds);
    int exited = static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0));
    int status = -1;
    rusage usage{};
    bool ended = false;
    while (!ended) {
        if (meanwhile)
            meanwhile();
        pollfd fds[2] = {{child->out, POLLIN, 0}, {exited, POLLIN, 0}};
        int wait = meanwhile ? std::min(100, MsLeft(deadline)) : MsLeft(deadline);
        if (poll(fds, 2, wait) < 0 && errno != EINTR)
            break;
        Drain(child);
        ended = wait4(child->pid, &status, WNOHANG, &usage) == child->pid;
        if (!ended && MsLeft(deadline) == 0)
            break;
    }
    if (!ended) {
        kill(-child->pid, SIGKILL);
        wait4(child->pid, &status, 0, &usage);
    }
    kill(-child->pid, SIGKILL); // Wine's helpers of this run, if any are left
    if (peakKiB)
        *peakKiB = std::max(*peakKiB, usage.ru_maxrss);
    close(exited);
    close(child->out);
    close(child->in);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- One upload by each product. ----

std::string WindowsPath(const std::string& path)
{
    return "Z:" + path;
}

std::vector<std::string> Command(Product product, const std::vector<std::string>& ports, const std::string& image)
{
    std::vector<std::string> args;
    switch (product) {
    case Native:
        args = {g_setup.upload};
        for (const std::string& port : ports)
            args.insert(args.end(), {"--port", port});
        args.push_back(image);
        break;
    case Exe:
        args = {g_setup.wine, g_setup.uploadExe, "--port", "COM1", WindowsPath(image)};
        break;
    default:
        args = {g_setup.wine, g_setup.driver, g_setup.loader, WindowsPath(image)};
        break;
    }
    return args;
}

// The reference host: writes a block in one call and reads its answer, nothing else.
bool ReferenceUpload(Board* board, const std::string& image)
{
    std::string bytes = ReadWholeFile(image);
    int fd = open(board->link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    auto readExactly = [fd](unsigned char* buf, size_t n) {
        for (size_t got = 0; got < n;) {
            ssize_t r = read(fd, buf + got, n - got);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char reply[2];
    bool ok = Tell(board, "reset") && readExactly(reply, 2) && reply[0] == 'T' && reply[1] == '1'
        && write(fd, "H\x01", 2) == 2;
    bytes.resize((bytes.size() + 63) / 64 * 64, '\0');
    for (size_t at = 0; ok && at < bytes.size(); at += 64)
        ok = write(fd, bytes.data() + at, 64) == 64 && readExactly(reply, 2);
    close(fd);
    return ok;
}

// One upload to the board, through port when one is given; with `peak`, the product's peak memory is
// sampled meanwhile.
bool Upload(Product product, Board* board, const std::string& image, long* peak = nullptr,
            const std::string& port = "")
{
    if (product == Reference)
        return ReferenceUpload(board, image);
    Child child;
    if (!Spawn(Command(product, {port.empty() ? board->link : port}, image), &child))
        return false;
    bool ok = WaitForText(&child, "Reset the board...", 1, 60) && Tell(board, "reset");
    if (ok && product == Dialog)
        ok = write(child.in, "\n", 1) == 1;
    // Under Wine the product is not our child: its peak is read from /proc while it runs.
    std::function<void()> sample;
    if (peak && product != Native)
        sample = [&] { *peak = std::max(*peak, PeakKiB(child, product)); };
    if (ok && product == Dialog)
        ok = WaitForText(&child, "Done.", 1, LIMIT_SECONDS);
    if (sample)
        sample();
    int status = Finish(&child, ok ? LIMIT_SECONDS : 0, sample, product == Native ? peak : nullptr);
    if (status != 0)
        std::fprintf(stderr, "%s: upload failed (status %d):\n%s\n", PRODUCT_NAMES[product], status,
                     child.text.substr(child.text.size() > 2000 ? child.text.size() - 2000 : 0).c_str());
    return ok && status == 0;
}

std::string MakeImage(size_t length)
{
    std::string path = g_setup.scratch + "/image-" + std::to_string(length) + ".bin";
    WriteWholeFile(path, TestImage(length));
    return path;
}

std::string PortFor(Product product)
{
    return product == Native || product == Reference ? g_setup.scratch + "/port" : g_setup.com1;
}

// Seconds per block of one timed upload on a board with these options; negative when it failed.
double BlockSeconds(Product product, const std::string& options, const std::string& image, long* peak = nullptr,
                    Stats* stats = nullptr)
{
    Board board;
    Stats got;
    if (StartBoard(&board, PortFor(product), options) && Upload(product, &board, image, peak))
        got = BoardStats(&board);
    StopBoard(&board);
    if (stats)
        *stats = got;
    return got.blocks > 0 ? got.seconds / static_cast<double>(got.blocks) : -1;
}

// As BlockSeconds for the native uploader through ser2net on loopback in front of the board's link:
// way is "rfc2217" or "socket", with ser2net's chardelay off, or "rfc2217 (chardelay)" with it on.
double ServerBlockSeconds(const std::string& way, const std::string& options, const std::string& image)
{
    std::string scheme = way.substr(0, way.find(' '));
    bool charDelay = way.find("chardelay") != std::string::npos;
    Board board;
    Child server;
    Stats got;
    std::string config = g_setup.scratch + "/ser2net.yaml";
    std::string text = Ser2netConfig(scheme == "rfc2217" ? "telnet(rfc2217),tcp" : "tcp", PortFor(Native), charDelay);
    int port = 0;
    bool ok = StartBoard(&board, PortFor(Native), options)
        && WriteWholeFile(config, std::vector<unsigned char>(text.begin(), text.end()))
        && Spawn({SER2NET, "-n", "-u", "-c", config}, &server)
        && WaitFor([&] { return (port = ListeningPort(server.pid)) != 0; }, 20);
    std::string address = scheme + "://127.0.0.1:" + std::to_string(port);
    if (ok && Upload(Native, &board, image, nullptr, address))
        got = BoardStats(&board);
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        Finish(&server, 10);
    }
    StopBoard(&board);
    return got.blocks > 0 ? got.seconds / static_cast<double>(got.blocks) : -1;
}

// What the product uses while it waits for a board that never answers, holding the image.
struct Waiting {
    double cpuShare = -1;   // of one core
    double wakeUps = -1;    // a second
    double peakKiB = -1;    // by then
};

Waiting MeasureWaiting(Product product, const std::string& image, double seconds)
{
    Board board;
    Child child;
    Waiting waiting;
    if (StartBoard(&board, PortFor(product), "") && Spawn(Command(product, {board.link}, image), &child)) {
        if (WaitForText(&child, "Reset the board...", 1, 60)) {
            double cpu = CpuSeconds(child, product), switches = ContextSwitches(child, product);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); // the measurement itself
            waiting.cpuShare = (CpuSeconds(child, product) - cpu) / seconds;
            waiting.wakeUps = (ContextSwitches(child, product) - switches) / seconds;
            waiting.peakKiB = static_cast<double>(PeakKiB(child, product));
        }
        Finish(&child, 0);
    }
    StopBoard(&board);
    return waiting;
}

// ---- The table. ----

struct Figures {
    std::map<std::string, std::vector<double>> runs; // column -> one figure per run
};

// The median of a figure's runs, or -1 when a run failed (-1) or there were none.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() || values.front() < 0 ? -1 : values[values.size() / 2];
}

std::string MinMedian(std::vector<double> values, double scale, const char* format)
{
    if (values.empty())
        return "-"; // not measured in this run (--only)
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty())
        return "failed";
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, format, values.front() * scale, values[values.size() / 2] * scale);
    return text;
}

struct Column {
    const char* key;
    const char* title;
};

// The product's own cost of a block on an instant board: its cycle less the reference host's in the
// same round, so that a busy moment, the board and the pty are taken off alike.
// A product's block cycle less the reference host's in the same round, per round, negative where the
// product was the quicker that round; NaN for a round where either failed.
std::vector<double> OwnCost(const std::map<Product, Figures>& table, Product p)
{
    std::vector<double> own;
    if (!table.count(Reference) || !table.at(Reference).runs.count("instant") || !table.at(p).runs.count("instant"))
        return own;
    const std::vector<double>& cycle = table.at(p).runs.at("instant");
    const std::vector<double>& floor = table.at(Reference).runs.at("instant");
    for (size_t r = 0; r < cycle.size() && r < floor.size(); ++r)
        own.push_back(cycle[r] < 0 || floor[r] < 0 ? std::nan("") : cycle[r] - floor[r]);
    return own;
}

// "min/median/max" of signed figures, scaled; "failed" when a round failed.
std::string MinMedianMax(std::vector<double> values, double scale)
{
    if (values.empty())
        return "-";
    if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
        return "failed";
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.0f/%.0f/%.0f", values.front() * scale, values[values.size() / 2] * scale,
                  values.back() * scale);
    return text;
}

void PrintTable(const std::map<Product, Figures>& table)
{
    const char* row = "%-24s %-14s %-13s %-13s %-13s %-13s %-9s %-11s %-11s %-11s\n";
    std::printf("\n");
    std::printf(row, "", "own cost", "block cycle", "line model", "adapter 1 ms", "adapter 16 ms", "CPU", "wake-ups",
                "memory", "memory");
    std::printf(row, "", "instant, us", "instant, us", "x bound", "x bound", "x bound", "waiting", "waiting",
                "64 KiB", "1 MiB held");
    std::printf(row, "", "min/med/max", "", "", "", "", "% core", "a second", "", "");
    for (Product p : g_setup.products) {
        if (!table.count(p))
            continue;
        const auto& runs = table.at(p).runs;
        auto get = [&](const char* key) { return runs.count(key) ? runs.at(key) : std::vector<double>(); };
        bool tool = p != Reference;
        std::printf(row, PRODUCT_NAMES[p], tool ? MinMedianMax(OwnCost(table, p), 1e6).c_str() : "(floor)",
                    MinMedian(get("instant"), 1e6, "%.0f/%.0f").c_str(), MinMedian(get("line"), 1, "%.3f/%.3f").c_str(),
                    MinMedian(get("adapter1"), 1, "%.3f/%.3f").c_str(),
                    MinMedian(get("adapter16"), 1, "%.3f/%.3f").c_str(),
                    tool ? MinMedian(get("cpu"), 100, "%.3f/%.3f").c_str() : "-",
                    tool ? MinMedian(get("wakeups"), 1, "%.1f/%.1f").c_str() : "-",
                    tool ? MinMedian(get("mem64"), 1.0 / 1024, "%.1f/%.1f").c_str() : "-",
                    tool ? MinMedian(get("mem1M"), 1.0 / 1024, "%.1f/%.1f").c_str() : "-");
    }
    std::printf("own cost: the block cycle less the reference host's in the same round, per round (negative: the\n"
                "  product was the quicker that round). CPU and wake-ups under Wine count the prefix's wineserver\n"
                "  too, whose work is the program's. Memory in MiB: the program's own process (not the wineserver),\n"
                "  its peak resident size (VmHWM) read while it runs.\n");
}

// Where the time over the bound goes on the line model: the board's answers leaving late (the model's
// own error), the host's turnaround from an answer to its next block (the pty's two hops included),
// and the hop the model took off each way for it.
void PrintLineDetail(const std::map<Product, Figures>& table)
{
    const char* row = "%-24s %-18s %-22s %s\n";
    std::printf("\non the line model, per block, us (min/median of the runs' averages):\n");
    std::printf(row, "", "answer late", "host turnaround", "pty hop taken off");
    for (Product p : g_setup.products) {
        if (!table.count(p) || !table.at(p).runs.count("line-late"))
            return;
        const auto& runs = table.at(p).runs;
        std::printf(row, PRODUCT_NAMES[p], MinMedian(runs.at("line-late"), 1, "%.0f/%.0f").c_str(),
                    MinMedian(runs.at("line-turnaround"), 1, "%.0f/%.0f").c_str(),
                    MinMedian(runs.at("line-hop"), 1, "%.0f/%.0f").c_str());
    }
}

// ---- Through a serial server. ----

// The native uploader through ser2net on loopback against a local port, runs interleaved.
void PrintServer(const std::string& instantImage, const std::string& lineImage)
{
    if (access(SER2NET, X_OK) != 0) {
        std::printf("\nthrough a serial server: not measured, %s is not installed\n", SER2NET);
        return;
    }
    const char* const ways[] = {"local port", "rfc2217", "socket", "rfc2217 (chardelay)"};
    std::map<std::string, std::vector<double>> instant, line;
    for (int r = 0; r < REPEATS; ++r) {
        for (const std::string way : ways) {
            auto seconds = [&](const char* options, const std::string& image) {
                return way == "local port" ? BlockSeconds(Native, options, image)
                                           : ServerBlockSeconds(way, options, image);
            };
            instant[way].push_back(seconds("", instantImage));
            double s = seconds("--line-rate", lineImage);
            line[way].push_back(s < 0 ? -1 : s / BLOCK_SECONDS);
        }
    }
    std::printf("\nkavo-upload (native) through ser2net on loopback (chardelay off unless named), min/median of %d "
                "interleaved runs:\n", REPEATS);
    std::printf("  %-20s %-24s %-18s %s\n", "port", "instant board, us/block", "line model, x bound",
                "x local port (line medians)");
    for (const std::string way : ways) {
        char ratio[32] = "failed";
        if (Median(line[way]) > 0 && Median(line["local port"]) > 0)
            std::snprintf(ratio, sizeof ratio, "%.4fx", Median(line[way]) / Median(line["local port"]));
        std::printf("  %-20s %-24s %-18s %s\n", way.c_str(), MinMedian(instant[way], 1e6, "%.0f/%.0f").c_str(),
                    MinMedian(line[way], 1, "%.3f/%.3f").c_str(), ratio);
    }
}

// ---- A batch of boards. ----

// Whether this kavo-upload takes several --port options (one upload per port).
bool TakesSeveralPorts()
{
    Child child;
    if (!Spawn({g_setup.upload, "--help"}, &child))
        return false;
    Finish(&child, 10);
    std::string help = child.text;
    std::transform(help.begin(), help.end(), help.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* hint : {"several", "more than once", "repeat", "multiple"})
        if (help.find(hint) != std::string::npos)
            return true;
    return false;
}

// Starts one line-model board per link; false when one did not start (the ones that did are in
// *boards for StopBoard).
bool StartLineBoardsAt(const std::vector<std::string>& links, std::vector<Board>* boards)
{
    boards->resize(links.size());
    bool ok = true;
    for (size_t i = 0; i < links.size() && ok; ++i)
        ok = StartBoard(&(*boards)[i], links[i], "--line-rate");
    return ok;
}

// The same with the links at scratch/NAME0, NAME1, ... (in *ports), one per entry of *boards.
bool StartLineBoards(const std::string& name, std::vector<Board>* boards, std::vector<std::string>* ports)
{
    for (size_t i = 0; i < boards->size(); ++i)
        ports->push_back(g_setup.scratch + "/" + name + std::to_string(i));
    return StartLineBoardsAt(*ports, boards);
}

// Time of a batch of n boards on the line model, from the first start command any board saw to the
// last answer any board gave, in seconds: a board that started late counts.
double BatchSeconds(int n, bool onePerPort, const std::string& image)
{
    std::vector<Board> boards(static_cast<size_t>(n));
    std::vector<std::string> ports;
    bool ok = StartLineBoards("batch", &boards, &ports);
    std::vector<Child> children(onePerPort ? 1 : static_cast<size_t>(n));
    for (size_t i = 0; i < children.size() && ok; ++i)
        ok = Spawn(Command(Native, onePerPort ? ports : std::vector<std::string>{ports[i]}, image), &children[i]);
    for (Child& child : children)
        ok = ok && WaitForText(&child, "Reset the board...", onePerPort ? static_cast<size_t>(n) : 1, 60);
    for (Board& board : boards)
        ok = ok && Tell(&board, "reset");
    for (Child& child : children)
        ok = Finish(&child, ok ? LIMIT_SECONDS : 0) == 0 && ok;
    double first = 1e300, last = 0;
    for (Board& board : boards) {
        Stats stats = ok ? BoardStats(&board) : Stats{};
        ok = ok && stats.blocks > 0 && stats.toS > 0;
        first = std::min(first, stats.fromS);
        last = std::max(last, stats.toS);
        StopBoard(&board);
    }
    return ok ? last - first : -1;
}

void PrintBatch(const std::string& image, size_t blocks)
{
    bool several = TakesSeveralPorts();
    const int sizes[] = {1, 4, 8, 16};
    std::map<int, std::vector<double>> runs;
    for (int r = 0; r < REPEATS; ++r)
        for (int n : sizes)
            runs[n].push_back(BatchSeconds(n, several, image));
    std::printf("\nbatch of boards on the line model, %zu KiB each, %s: from the first start command to the last "
                "answer, min/median of %d interleaved runs\n",
                blocks * 64 / 1024, several ? "one kavo-upload with a --port per board" : "one kavo-upload per board",
                REPEATS);
    double bound = static_cast<double>(blocks) * BLOCK_SECONDS;
    for (int n : sizes) {
        if (Median(runs[n]) < 0 || Median(runs[1]) < 0) {
            std::printf("  N = %2d  failed\n", n);
            continue;
        }
        std::printf("  N = %2d  %s s  %.3fx one board  %s x the bound (medians)\n", n,
                    MinMedian(runs[n], 1, "%.2f/%.2f").c_str(), Median(runs[n]) / Median(runs[1]),
                    MinMedian(runs[n], 1 / bound, "%.3f/%.3f").c_str());
    }
}

// ---- A production station. ----

// A station's boards reset the moment they are asked for: how often each has been, and when the first was.
struct Presses {
    std::vector<size_t> pressed;
    Clock::time_point first{};
};

// Resets board i as often as asks[i] stands in text by now; false when a reset was not taken.
bool PressAsAsked(const std::string& text, const std::vector<std::string>& asks, std::vector<Board>* boards,
                  Presses* presses)
{
    presses->pressed.resize(boards->size(), 0);
    bool ok = true;
    for (size_t i = 0; i < boards->size(); ++i) {
        size_t asked = Count(text, asks[i]);
        if (asked > 0 && presses->first == Clock::time_point{})
            presses->first = Clock::now();
        for (; presses->pressed[i] < asked; ++presses->pressed[i])
            ok = Tell(&(*boards)[i], "reset") && ok;
    }
    return ok;
}

// Whether every board was reset boardsPerPort times.
bool EachPressed(const Presses& presses, size_t boards, int boardsPerPort)
{
    return presses.pressed.size() == boards &&
           std::all_of(presses.pressed.begin(), presses.pressed.end(),
                       [&](size_t done) { return done == static_cast<size_t>(boardsPerPort); });
}

// Boards per hour of one kavo-upload --count on n ports of the line model, each board reset as soon as
// it is asked for (an operator who takes no time): boards done over the time from the session's first
// prompt to its end; -1 when it failed. numbered: each board takes a serial number from a new counter.
double StationBoardsPerHour(int n, int boardsPerPort, const std::string& image, bool numbered)
{
    static int sessions = 0;
    std::vector<Board> boards(static_cast<size_t>(n));
    std::vector<std::string> ports;
    bool ok = StartLineBoards("station", &boards, &ports);
    std::vector<std::string> args = Command(Native, ports, image);
    args.insert(args.begin() + 1, {"--count", std::to_string(boardsPerPort)});
    if (numbered)
        args.insert(args.begin() + 1, {"--serial-at", "0", "--serial-file",
                                       g_setup.scratch + "/serial" + std::to_string(++sessions) + ".txt"});
    Child child;
    ok = ok && Spawn(args, &child);
    std::vector<std::string> asks;
    for (const std::string& port : ports)
        asks.push_back((n > 1 ? port + ": " : "") + "Reset the");
    Presses presses;
    auto press = [&] { ok = PressAsAsked(child.text, asks, &boards, &presses) && ok; };
    int status = child.pid > 0 ? Finish(&child, ok ? LIMIT_SECONDS : 0, press) : -1;
    double seconds = std::chrono::duration<double>(Clock::now() - presses.first).count();
    for (Board& board : boards)
        StopBoard(&board);
    ok = ok && EachPressed(presses, boards.size(), boardsPerPort);
    return ok && status == 0 ? n * boardsPerPort * 3600.0 / seconds : -1;
}

// The same station in the station window under Wine, on COM1 .. COMn: boards done per hour from the
// first board it asks for to its session's end, as its driver sees them; -1 when it failed.
double WindowBoardsPerHour(int n, int boardsPerPort, const std::string& image)
{
    std::string folder = g_setup.com1.substr(0, g_setup.com1.rfind('/'));
    std::vector<std::string> links, asks;
    for (int i = 1; i <= n; ++i) {
        links.push_back(folder + "/com" + std::to_string(i));
        asks.push_back("reset " + std::to_string(i) + "\n");
    }
    std::vector<Board> boards;
    bool ok = StartLineBoardsAt(links, &boards);
    std::string settings = "--count " + std::to_string(boardsPerPort) + "\n" + WindowsPath(image) + "\n";
    for (int i = 1; i <= n; ++i)
        settings += "--port COM" + std::to_string(i) + "\n";
    std::string file = g_setup.scratch + "/bench.kavo-station";
    ok = ok && WriteWholeFile(file, std::vector<unsigned char>(settings.begin(), settings.end()));
    Child child;
    ok = ok && Spawn({g_setup.wine, g_setup.stationDriver, g_setup.station, WindowsPath(file), std::to_string(n)}, &child);
    Presses presses;
    Clock::time_point last{};
    auto press = [&] {
        // A console program's lines under Wine end in CR LF.
        std::string text = child.text;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        ok = PressAsAsked(text, asks, &boards, &presses) && ok;
        if (last == Clock::time_point{} && text.find("Done.") != std::string::npos)
            last = Clock::now();
    };
    int status = child.pid > 0 ? Finish(&child, ok ? LIMIT_SECONDS : 0, press) : -1;
    for (Board& board : boards)
        StopBoard(&board);
    ok = ok && EachPressed(presses, boards.size(), boardsPerPort);
    double seconds = std::chrono::duration<double>(last - presses.first).count();
    return ok && status == 0 && seconds > 0 ? n * boardsPerPort * 3600.0 / seconds : -1;
}

void PrintStation(const std::string& image, size_t blocks)
{
    constexpr int BOARDS_PER_PORT = 4;
    const int sizes[] = {1, 8};
    bool window = !g_setup.station.empty() && !g_setup.stationDriver.empty();
    std::map<std::pair<int, bool>, std::vector<double>> runs;
    std::map<int, std::vector<double>> windowRuns;
    for (int r = 0; r < REPEATS; ++r)
        for (int n : sizes) {
            for (bool numbered : {false, true})
                runs[{n, numbered}].push_back(StationBoardsPerHour(n, BOARDS_PER_PORT, image, numbered));
            if (window)
                windowRuns[n].push_back(WindowBoardsPerHour(n, BOARDS_PER_PORT, image));
        }
    std::printf("\nstation on the line model (kavo-upload --count %d, a --port per board), %zu KiB images, each board "
                "reset as soon as it is asked for: boards/hour from the first prompt to the end, min/median of %d "
                "interleaved runs; numbered: a serial number per board from one counter file\n",
                BOARDS_PER_PORT, blocks * 64 / 1024, REPEATS);
    // The line's own limit: the announcement, the start command and every block with its answer.
    double boardSeconds = static_cast<double>(blocks) * BLOCK_SECONDS + 4 * BYTE_SECONDS;
    for (int n : sizes) {
        double limit = n * 3600.0 / boardSeconds;
        for (bool numbered : {false, true}) {
            const std::vector<double>& row = runs[{n, numbered}];
            std::printf("  %d port%s %-9s %s boards/hour  %s x the line's limit of %.0f\n", n, n > 1 ? "s" : " ",
                        numbered ? "numbered" : "", MinMedian(row, 1, "%5.0f/%5.0f").c_str(),
                        MinMedian(row, 1 / limit, "%.3f/%.3f").c_str(), limit);
        }
        if (window && Median(windowRuns[n]) > 0 && Median(runs[{n, false}]) > 0)
            std::printf("  %d port%s %-9s %s boards/hour  %s x the line's limit; %.3f x the command line's (medians)\n",
                        n, n > 1 ? "s" : " ", "window", MinMedian(windowRuns[n], 1, "%5.0f/%5.0f").c_str(),
                        MinMedian(windowRuns[n], 1 / limit, "%.3f/%.3f").c_str(),
                        Median(windowRuns[n]) / Median(runs[{n, false}]));
        else if (window)
            std::printf("  %d port%s window    failed\n", n, n > 1 ? "s" : " ");
    }
}

// ---- Putting it together. ----

void Usage()
{
    std::fprintf(stderr, "usage: kavo-bench --sim SIM --upload KAVO-UPLOAD [--wine WINE.SH --upload-exe EXE "
                         "--loader LOADER --driver DRIVER [--station STATION --station-driver DRIVER]] "
                         "[--only instant,line,adapter,waiting,server,batch,station,formats]\n");
    std::exit(2);
}

void ParseArgs(int argc, char** argv)
{
    std::map<std::string, std::string*> options = {{"--sim", &g_setup.sim},       {"--upload", &g_setup.upload},
                                                   {"--wine", &g_setup.wine},     {"--upload-exe", &g_setup.uploadExe},
                                                   {"--loader", &g_setup.loader}, {"--driver", &g_setup.driver},
                                                   {"--station", &g_setup.station},
                                                   {"--station-driver", &g_setup.stationDriver},
                                                   {"--only", &g_setup.only}};
    for (int i = 1; i < argc; i += 2) {
        if (!options.count(argv[i]) || i + 1 >= argc)
            Usage();
        *options[argv[i]] = argv[i + 1];
    }
    if (g_setup.sim.empty() || g_setup.upload.empty())
        Usage();
    g_setup.products = {Native};
    if (!g_setup.wine.empty()) {
        g_setup.products.push_back(Exe);
        g_setup.products.push_back(Dialog);
    }
    g_setup.products.push_back(Reference);
}

// COM1 of the Wine prefix, held for the whole run as the tests hold it.
bool TakeCom1()
{
    Child child;
    if (!Spawn({g_setup.wine, "--com1"}, &child) || Finish(&child, 20) != 0)
        return false;
    g_setup.com1 = child.text.substr(0, child.text.find('\n'));
    std::string prefix = std::getenv("KAVO_WINEPREFIX") ? std::getenv("KAVO_WINEPREFIX") : "";
    g_setup.winePrefix = prefix;
    int lock = open((g_setup.com1 + ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return lock >= 0 && flock(lock, LOCK_EX) == 0;
}

// ---- Reading firmware files. ----

// The same 1 MiB image as raw bytes and in each format objcopy writes, read by kavo-upload --info: the
// whole process, timed from outside, min/median of REPEATS interleaved runs per format.
void PrintFormats()
{
    const std::string raw = MakeImage(1 << 20);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"bin", raw},
        {"ihex", raw + ".hex"},
        {"srec", raw + ".srec"},
        {"elf", raw + ".elf"}};
    std::string make = "objcopy -I binary -O ihex '" + raw + "' '" + raw + ".hex' && objcopy -I binary -O srec '" + raw +
                       "' '" + raw + ".srec' && objcopy -I binary -O elf32-little '" + raw + "' '" + raw + ".elf'";
    if (std::system(make.c_str()) != 0) {
        std::printf("\nreading a 1 MiB image: objcopy could not make the files\n");
        return;
    }
    std::map<std::string, std::vector<double>> seconds;
    for (int r = 0; r < REPEATS; ++r) {
        for (const auto& [format, file] : files) {
            Child child;
            Clock::time_point start = Clock::now();
            bool ok = Spawn({g_setup.upload, "--info", file}, &child) && Finish(&child, 60) == 0;
            seconds[format].push_back(ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1);
        }
    }
    std::printf("\nreading a 1 MiB image with kavo-upload --info (whole process, min/median of %d interleaved runs)\n",
                REPEATS);
    double rawMedian = 0;
    for (const auto& [format, file] : files) {
        double median = Median(seconds[format]);
        if (format == "bin")
            rawMedian = median;
        std::printf("  %-5s %s  %.1fx raw (medians)\n", format.c_str(),
                    MinMedian(seconds[format], 1e3, "%7.1f/%7.1f ms").c_str(),
                    rawMedian > 0 && median > 0 ? median / rawMedian : 0.0);
    }
}

// ---- The machine. ----

// All CPU time since boot and the steal in it, in ticks (/proc/stat's first line): a virtual
// machine's host taking the CPU away shows there, not in the load average.
struct CpuTimes {
    unsigned long long total = 0, steal = 0;
};

CpuTimes ReadCpuTimes()
{
    CpuTimes times;
    std::string stat = ReadWholeFile("/proc/stat");
    unsigned long long field[8] = {};
    if (std::sscanf(stat.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1], &field[2],
                    &field[3], &field[4], &field[5], &field[6], &field[7]) == 8) {
        for (unsigned long long ticks : field)
            times.total += ticks;
        times.steal = field[7];
    }
    return times;
}

std::string LoadAverage()
{
    std::string load = ReadWholeFile("/proc/loadavg");
    size_t third = 0;
    for (int spaces = 0; spaces < 3 && third != std::string::npos; ++spaces)
        third = load.find(' ', third + (spaces > 0 ? 1 : 0));
    return load.substr(0, third);
}

// Runs fn for every product, REPEATS times in turn, so a busy moment falls on all of them alike.
void Interleaved(std::map<Product, Figures>* table, const char* key, const std::function<double(Product)>& fn)
{
    for (int r = 0; r < REPEATS; ++r)
        for (Product p : g_setup.products)
            (*table)[p].runs[key].push_back(fn(p));
}

} // namespace

int main(int argc, char** argv)
{
    ParseArgs(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    char scratch[] = "/tmp/kavo-bench.XXXXXX";
    if (!mkdtemp(scratch))
        return 2;
    g_setup.scratch = scratch;
    if (!g_setup.wine.empty() && !TakeCom1()) {
        std::fprintf(stderr, "kavo-bench: cannot find or lock the Wine prefix's COM1\n");
        return 2;
    }
    const std::string adapterImage = MakeImage(4 << 10), instantImage = MakeImage(64 << 10),
                      lineImage = MakeImage(LINE_KIB << 10);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("One block is 66 bytes on a 115200 8N1 line: %.2f ms. Every figure: min/median of %d runs, the "
                "products in turn.\n", BLOCK_SECONDS * 1e3, REPEATS);
    CpuTimes startTimes = ReadCpuTimes();
    std::printf("At the start: load average %s.\n", LoadAverage().c_str());

    std::map<Product, Figures> table;
    auto ratio = [&](const char* options, const std::string& image, const char* key) {
        return [=, &table](Product p) {
            Stats stats;
            double s = BlockSeconds(p, options, image, nullptr, &stats);
            table[p].runs[std::string(key) + "-late"].push_back(stats.blocks > 0 ? stats.lateUs : -1);
            table[p].runs[std::string(key) + "-turnaround"].push_back(stats.blocks > 0 ? stats.turnaroundUs : -1);
            table[p].runs[std::string(key) + "-hop"].push_back(stats.blocks > 0 ? stats.hopUs : -1);
            return s < 0 ? -1 : s / BLOCK_SECONDS;
        };
    };
    if (Wanted("instant"))
        Interleaved(&table, "instant", [&](Product p) {
            long peak = 0;
            double s = BlockSeconds(p, "", instantImage, &peak);
            table[p].runs["mem64"].push_back(peak > 0 ? static_cast<double>(peak) : -1);
            return s;
        });
    if (Wanted("line"))
        Interleaved(&table, "line", ratio("--line-rate", lineImage, "line"));
    if (Wanted("adapter")) {
        Interleaved(&table, "adapter1", ratio("--line-rate --latency 1", adapterImage, "adapter1"));
        Interleaved(&table, "adapter16", ratio("--line-rate --latency 16", adapterImage, "adapter16"));
    }
    if (Wanted("waiting")) {
        const std::string big = MakeImage(1 << 20);
        Interleaved(&table, "cpu", [&](Product p) {
            Waiting waiting = p == Reference ? Waiting{} : MeasureWaiting(p, big, 10);
            table[p].runs["wakeups"].push_back(waiting.wakeUps);
            table[p].runs["mem1M"].push_back(waiting.peakKiB > 0 ? waiting.peakKiB : -1);
            return waiting.cpuShare;
        });
    }
    PrintTable(table);
    PrintLineDetail(table);
    if (Wanted("server"))
        PrintServer(instantImage, lineImage);
    if (Wanted("batch"))
        PrintBatch(MakeImage(32 << 10), 512);
    if (Wanted("station"))
        PrintStation(MakeImage(32 << 10), 512);
    if (Wanted("formats"))
        PrintFormats();
    CpuTimes endTimes = ReadCpuTimes();
    unsigned long long spent = endTimes.total - startTimes.total;
    std::printf("\nAt the end: load average %s; CPU steal during the run %.2f%% of all CPU time (/proc/stat).\n",
                LoadAverage().c_str(), spent > 0 ? 100.0 * static_cast<double>(endTimes.steal - startTimes.steal) / spent : 0.0);
    std::string cleanup = "rm -rf '" + g_setup.scratch + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
