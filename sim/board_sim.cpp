// Stands in for the control board's resident loader on a pseudo-terminal, so uploads can be tested without hardware.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, which the timer fd is armed on too
using Nanos = std::chrono::nanoseconds;

// 10 bits per byte on a 115200 baud 8N1 line.
constexpr Nanos BYTE_TIME{86806};
// A deadline is waited for on the timer until this long before it, then on the clock:
// waking from the timer can take longer than that on a busy machine, spinning cannot.
constexpr Nanos SPIN_LEAD{50000};
constexpr int BLOCK_BYTES = 64;

enum class Phase { NotReset, WaitH, WaitOne, Blocks };

// How the board misbehaves and how slow it is; set by options, put back by "defaults".
struct Faults {
    std::vector<unsigned char> announce{0x54, 0x31};
    long badBlock = -1;
    bool swap = false;
    long silentBlock = -1;
    long hangupBlock = -1;
    long delayMs = 0;
    long latencyMs = 0;
    bool lineRate = false;
    long resetOnOpenMs = -1; // press reset this long after the host takes the port; -1: never
};

struct Answer {
    Clock::time_point due;
    unsigned char bytes[2];
};

// What the "stats" word reports about the upload since the last reset or start command.
struct Stats {
    std::optional<Clock::time_point> start; // when the start command's first byte was seen
    Clock::time_point lastAnswer{};         // when the latest answer was handed to the pty
    long answered = 0;
    Nanos late{};                           // answers handed over after they were due, summed
    Nanos turnaround{};                     // from an answer to the next block's first byte, summed
    Nanos hops{};                           // the pty hop taken off for each answer, summed
    bool awaitingBlock = false;             // an answer went out and the next block has not begun
};

// All the simulator's mutable state. Options (command line or control lines) write the first part;
// the main loop (Step, ReadLines, ArmTimer) the files; the board (TakeByte, PressReset, HangUp,
// Defaults) its part; the line model is TakeByte's for arrivals and RunTimers' for answers, and both
// keep the stats.
struct Sim {
    // Options.
    Faults faults;
    std::string link;
    std::string controlPath;
    int record = -1;
    bool quiet = false;
    // Files and the main loop.
    int master = -1;
    int slave = -1;
    int control = -1;
    int timer = -1;
    std::optional<Clock::time_point> timerArmedFor;
    bool stdinOpen = true;
    std::string stdinPending;
    std::string controlPending;
    long controlLines = 0;
    bool running = false;
    bool quit = false;
    // The board.
    Phase phase = Phase::NotReset;
    long block = 0;
    unsigned char blockBuf[BLOCK_BYTES]{};
    int blockFill = 0;
    std::optional<Clock::time_point> startSeen; // 'H' seen, waiting for 0x01
    // The line model and the timers.
    // A byte's trip through a pty, which a real line does not have: the median of the last few trips
    // through a pair of our own (hopMaster, hopSlave), timed at start-up and on the line model after
    // every answer, since it drifts with the machine's load.
    Nanos ptyHop{};
    int hopMaster = -1;
    int hopSlave = -1;
    std::deque<Nanos> hops;
    bool answerWent = false; // RunTimers handed an answer over since the last trip was timed
    Clock::time_point lineFree{};
    std::optional<Clock::time_point> resetAt;
    std::deque<Answer> answers;
    std::vector<unsigned char> out;
    Stats stats;
};

static Sim g_sim;

// Written by the signal handler, read by the main loop.
static volatile sig_atomic_t g_sigReset = 0;
static volatile sig_atomic_t g_sigQuit = 0;

static void Event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void Event(const char* fmt, ...)
{
    if (g_sim.quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
}

// Errors are always shown: a test that sent a bad command needs to see why. Before the
// loop runs they are start-up errors and go where the usage text goes.
static bool Fail(const std::string& text)
{
    if (g_sim.running)
        printf("error %s\n", text.c_str());
    else
        fprintf(stderr, "kavo-board-sim: %s\n", text.c_str());
    return false;
}

// ---- The pty and the files around it. ----

// packet: the master reads in packet mode (TIOCPKT), so that the host's emptying of its input, the
// first thing a host does when it takes the port, is seen.
static bool OpenPty(int* master, int* slave, bool packet)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const char* name = nullptr;
    int peer = -1;
    if (grantpt(fd) == 0 && unlockpt(fd) == 0 && (name = ptsname(fd)) != nullptr)
        peer = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer < 0) {
        close(fd);
        return false;
    }
    termios tio{};
    tcgetattr(peer, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
    tcsetattr(peer, TCSANOW, &tio);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    if (packet && ioctl(fd, TIOCPKT, &on) != 0) {
        close(fd);
        close(peer);
        return false;
    }
    *master = fd;
    *slave = peer;
    return true;
}

// Symlink to a temporary name and rename over the link, so a host never finds it missing. Only a link
// (or nothing) is replaced at PATH: never a file of the user's.
static bool PointLink(const std::string& link, int slave)
{
    struct stat existing {};
    if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        errno = EEXIST;
        return false;
    }
    const char* target = ttyname(slave);
    if (!target)
        return false;
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(target, tmp.c_str()) != 0)
        return false;
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The count of processed control lines, replaced whole so a reader never sees half a number.
static void WriteAck()
{
    if (g_sim.controlPath.empty())
        return;
    std::string ack = g_sim.controlPath + ".ack";
    std::string tmp = ack + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = std::to_string(g_sim.controlLines) + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    if (n == static_cast<ssize_t>(text.size()))
        rename(tmp.c_str(), ack.c_str());
}

static void Record(const unsigned char* data, size_t count)
{
    while (g_sim.record >= 0 && count > 0) {
        ssize_t n = write(g_sim.record, data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        count -= static_cast<size_t>(n);
    }
}

// Why a link could not be made at link, after PointLink failed.
static std::string LinkProblem(const std::string& link)
{
    if (errno == EEXIST)
        return link + " is there and is not a link: only a link is replaced";
    return "cannot make link " + link + ": " + strerror(errno);
}

// ---- The board. ----

static void ClearLine()
{
    g_sim.answers.clear();
    g_sim.out.clear();
    g_sim.blockFill = 0;
    g_sim.startSeen.reset();
    g_sim.lineFree = {};
    g_sim.stats = Stats{};
}

static void PressReset()
{
    ClearLine();
    g_sim.block = 0;
    g_sim.phase = Phase::WaitH;
    Event("reset");
    g_sim.out = g_sim.faults.announce;
}

// The old pair is closed only after the link leads to the new one, so a host that sees the
// hang-up and reopens the link reaches the fresh pty straight away.
static void HangUp()
{
    int master = -1, slave = -1;
    bool fresh = OpenPty(&master, &slave, true) && PointLink(g_sim.link, slave);
    close(g_sim.master);
    close(g_sim.slave);
    g_sim.master = master;
    g_sim.slave = slave;
    ClearLine();
    g_sim.phase = Phase::NotReset;
    Event("hangup");
    if (!fresh) {
        Fail("cannot make a fresh pty");
        g_sim.quit = true;
    }
}

static unsigned BlockSum()
{
    unsigned sum = 0;
    for (int k = 0; k < BLOCK_BYTES; k += 2)
        sum += g_sim.blockBuf[k] | (g_sim.blockBuf[k + 1] << 8);
    return sum;
}

// When the answer to a block that was seen at `seen` and whose last byte arrived at `arrived` may go.
// The line model gives the block's own arrival plus the answer's two byte times, less the pty hop
// the answer takes to the host; an adapter's latency timer holds the answer on top of that.
static Clock::time_point AnswerDue(Clock::time_point seen, Clock::time_point arrived)
{
    const Faults& f = g_sim.faults;
    Clock::time_point due = std::max(seen + std::chrono::milliseconds(f.delayMs),
                                     f.lineRate ? arrived + 2 * BYTE_TIME - g_sim.ptyHop : seen);
    return due + std::chrono::milliseconds(f.latencyMs);
}

static void BlockDone(Clock::time_point seen, Clock::time_point arrived)
{
    long n = g_sim.block++;
    if (n == g_sim.faults.silentBlock) {
        Event("block %ld silent", n);
        return;
    }
    bool bad = n == g_sim.faults.badBlock;
    unsigned sum = (BlockSum() + (bad ? 1 : 0)) & 0xFFFF;
    unsigned char lo = sum & 0xFF, hi = sum >> 8;
    Answer answer{AnswerDue(seen, arrived), {g_sim.faults.swap ? hi : lo, g_sim.faults.swap ? lo : hi}};
    g_sim.answers.push_back(answer);
    Event("block %ld %s", n, bad ? "bad" : "ok");
}

// A byte from the host occupies the line for one byte time from when it was seen or the line became
// free. Only modelled while asked for: bytes that came faster than the line would leave a backlog
// that a later timed upload would wait out.
static Clock::time_point Arrival(Clock::time_point seen)
{
    if (!g_sim.faults.lineRate)
        return seen;
    // The byte was on its way for one pty hop before we saw it.
    g_sim.lineFree = std::max(seen - g_sim.ptyHop, g_sim.lineFree) + BYTE_TIME;
    return g_sim.lineFree;
}

static void TakeStartByte(unsigned char b, Clock::time_point seen)
{
    if (g_sim.phase == Phase::WaitH) {
        if (b == 0x48) {
            g_sim.phase = Phase::WaitOne;
            g_sim.startSeen = seen;
        }
        return;
    }
    if (b != 0x01) {
        g_sim.phase = Phase::WaitH;
        return;
    }
    g_sim.phase = Phase::Blocks;
    g_sim.block = 0;
    g_sim.blockFill = 0;
    g_sim.stats = Stats{};
    g_sim.stats.start = g_sim.startSeen;
    Event("start");
}

static bool TakeBlockByte(unsigned char b, Clock::time_point seen, Clock::time_point arrived)
{
    if (g_sim.stats.awaitingBlock) {
        g_sim.stats.turnaround += seen - g_sim.stats.lastAnswer;
        g_sim.stats.awaitingBlock = false;
    }
    g_sim.blockBuf[g_sim.blockFill++] = b;
    if (g_sim.blockFill == BLOCK_BYTES / 2 && g_sim.block == g_sim.faults.hangupBlock)
        return false;
    if (g_sim.blockFill == BLOCK_BYTES) {
        g_sim.blockFill = 0;
        BlockDone(seen, arrived);
    }
    return true;
}

// Feeds one byte from the host to the loader; false when the line is to be hung up now.
static bool TakeByte(unsigned char b, Clock::time_point seen)
{
    Clock::time_point arrived = Arrival(seen);
    switch (g_sim.phase) {
    case Phase::NotReset:
        return true;
    case Phase::WaitH:
    case Phase::WaitOne:
        TakeStartByte(b, seen);
        return true;
    case Phase::Blocks:
        return TakeBlockByte(b, seen, arrived);
    }
    return true;
}

// Takes all the host has sent. The first read's bytes count as seen when the loop woke for them,
// the closest to their arrival that a pty tells; they are recorded before the host can see the
// hang-up or an answer to them, and after they were stamped, so the record costs the line nothing.
// The master reads in packet mode: each read's first byte says whether the host's bytes follow, or
// what the host did to its line (emptied its input: it has just taken the port).
static void ReadHost(Clock::time_point woke)
{
    unsigned char packet[4097];
    for (bool first = true;; first = false) {
        ssize_t n = read(g_sim.master, packet, sizeof packet);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (packet[0] != TIOCPKT_DATA) {
            if ((packet[0] & TIOCPKT_FLUSHREAD) != 0 && g_sim.faults.resetOnOpenMs >= 0)
                g_sim.resetAt = Clock::now() + std::chrono::milliseconds(g_sim.faults.resetOnOpenMs);
            continue;
        }
        unsigned char* buf = packet + 1;
        n -= 1;
        Clock::time_point seen = first ? woke : Clock::now();
        ssize_t used = 0;
        bool open = true;
        while (used < n && open)
            open = TakeByte(buf[used++], seen);
        Record(buf, static_cast<size_t>(used));
        if (!open) {
            HangUp();
            return;
        }
    }
}

static void Defaults()
{
    g_sim.faults = Faults{};
    g_sim.resetAt.reset();
    ClearLine();
    tcflush(g_sim.master, TCIOFLUSH);
    tcflush(g_sim.slave, TCIOFLUSH);
    // The flush just made is ours, not a host's: its packet goes unread.
    unsigned char packet[4097];
    while (read(g_sim.master, packet, sizeof packet) > 0) {
    }
    if (g_sim.record >= 0 && ftruncate(g_sim.record, 0) != 0)
        Fail(std::string("cannot empty the record: ") + strerror(errno));
    g_sim.phase = Phase::NotReset;
    g_sim.block = 0;
}

// Besides the upload's time, what each answer averaged behind its due time (the model's own error)
// and from its leaving to the next block's first byte (the host's turnaround, the pty's hops included).
static void PrintStats()
{
    const Stats& s = g_sim.stats;
    using Us = std::chrono::duration<double, std::micro>;
    double seconds = s.start && s.answered > 0
        ? std::chrono::duration<double>(s.lastAnswer - *s.start).count() : 0.0;
    long answers = std::max(1L, s.answered);
    auto monotonic = [&](Clock::time_point t) {
        return seconds > 0 ? std::chrono::duration<double>(t.time_since_epoch()).count() : 0.0;
    };
    printf("stats blocks %ld seconds %.6f late-us %.1f turnaround-us %.1f pty-hop-us %.1f hop-mean-us %.1f "
           "from-s %.6f to-s %.6f\n",
           s.answered, seconds, Us(s.late).count() / answers, Us(s.turnaround).count() / std::max(1L, answers - 1),
           Us(g_sim.ptyHop).count(), Us(s.hops).count() / answers, monotonic(s.start.value_or(Clock::time_point{})),
           monotonic(s.lastAnswer));
}

// ---- Options: one table for the command line and the control lines. ----

enum class Arg { None, Number, Text, Hex };
enum class When { Always, StartOnly, RunOnly };

struct Value {
    long number = 0;
    std::string text;
    std::vector<unsigned char> bytes;
};

struct Option {
    const char* name;
    Arg arg;
    When when;
    const char* help; // for an option with a value, its first word names the value
    bool (*apply)(const Value& value);
    long min = 0;     // the smallest number taken
};

static void Usage(FILE* to, bool forManPage = false);

// The line model's answers are due to the microsecond: where we may, the simulator runs before
// ordinary processes when it wakes. It only ever runs briefly, so it starves nobody.
static bool RunFirst()
{
    sched_param param{};
    param.sched_priority = 1;
    sched_setscheduler(0, SCHED_FIFO, &param);
    return true;
}

static bool SetLink(const Value& v)
{
    if (g_sim.running) {
        if (!PointLink(v.text, g_sim.slave))
            return Fail(LinkProblem(v.text));
        if (v.text != g_sim.link)
            unlink(g_sim.link.c_str());
    }
    g_sim.link = v.text;
    return true;
}

static bool SetRecord(const Value& v)
{
    int fd = open(v.text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail("cannot open record " + v.text + ": " + strerror(errno));
    if (g_sim.record >= 0)
        close(g_sim.record);
    g_sim.record = fd;
    return true;
}

static bool ShowHelp(const Value&)
{
    Usage(stdout);
    if (!g_sim.running)
        exit(0);
    return true;
}

// help2man's --help-option: the man page has its own examples, which help2man would run together.
static bool ShowManHelp(const Value&)
{
    Usage(stdout, true);
    exit(0);
}

static bool ShowVersion(const Value&)
{
    printf("kavo-board-sim %s\n", KAVO_VERSION);
    if (!g_sim.running)
        exit(0);
    return true;
}

static const Option OPTIONS[] = {
    {"link", Arg::Text, When::Always, "PATH where the symlink to the pty slave goes (replaces an old link, never a file)",
     SetLink},
    {"record", Arg::Text, When::Always, "PATH append every byte from the host to PATH (truncated at start)", SetRecord},
    {"control", Arg::Text, When::StartOnly,
     "PATH FIFO read for command lines (created if missing); each processed\n"
     "line bumps the count in PATH.ack",
     [](const Value& v) { g_sim.controlPath = v.text; return true; }},
    {"announce", Arg::Hex, When::Always, "HEX bytes sent on reset, hex pairs, spaces optional (default \"54 31\")",
     [](const Value& v) { g_sim.faults.announce = v.bytes; return true; }},
    {"no-announce", Arg::None, When::Always, "send nothing on reset",
     [](const Value&) { g_sim.faults.announce.clear(); return true; }},
    {"reset-after", Arg::Number, When::Always, "MS press reset MS milliseconds from now",
     [](const Value& v) { g_sim.resetAt = Clock::now() + std::chrono::milliseconds(v.number); return true; }},
    {"reset-on-open", Arg::Number, When::Always,
     "MS press reset MS milliseconds after each time the host takes the port\n"
     "(seen as it empties its input, as kavo-upload does before its prompt):\n"
     "a board that needs no hand, for one upload or a whole --loop station",
     [](const Value& v) { g_sim.faults.resetOnOpenMs = v.number; return true; }},
    {"bad-checksum", Arg::Number, When::Always, "N answer block N (from 0) with the checksum + 1",
     [](const Value& v) { g_sim.faults.badBlock = v.number; return true; }, -1},
    {"swap-checksum", Arg::None, When::Always, "send every checksum high byte first",
     [](const Value&) { g_sim.faults.swap = true; return true; }},
    {"silent-block", Arg::Number, When::Always, "N never answer block N",
     [](const Value& v) { g_sim.faults.silentBlock = v.number; return true; }, -1},
    {"hangup-block", Arg::Number, When::Always, "N hang up after half of block N, then offer a fresh pty at PATH",
     [](const Value& v) { g_sim.faults.hangupBlock = v.number; return true; }, -1},
    {"delay", Arg::Number, When::Always, "MS answer no sooner than MS after the block was seen",
     [](const Value& v) { g_sim.faults.delayMs = v.number; return true; }},
    {"line-rate", Arg::None, When::Always,
     "take the host's bytes no faster than a 115200 8N1 line carries them,\n"
     "and answer once the block and the answer's own two bytes would be across",
     [](const Value&) { g_sim.faults.lineRate = true; return RunFirst(); }},
    {"latency", Arg::Number, When::Always,
     "MS hold every answer MS longer, as a USB adapter's latency timer does\n"
     "(16 is the usual default, 1 the low-latency setting)",
     [](const Value& v) { g_sim.faults.latencyMs = v.number; return true; }},
    {"quiet", Arg::None, When::Always, "no event lines on stdout", [](const Value&) { g_sim.quiet = true; return true; }},
    {"help", Arg::None, When::Always, "this text", ShowHelp},
    {"version", Arg::None, When::Always, "print the version", ShowVersion},
    {"help-man", Arg::None, When::StartOnly, "", ShowManHelp},
    {"reset", Arg::None, When::RunOnly, "", [](const Value&) { PressReset(); return true; }},
    {"defaults", Arg::None, When::RunOnly, "", [](const Value&) { Defaults(); return true; }},
    {"hangup", Arg::None, When::RunOnly, "", [](const Value&) { HangUp(); return true; }},
    {"stats", Arg::None, When::RunOnly, "", [](const Value&) { PrintStats(); return true; }},
    {"quit", Arg::None, When::RunOnly, "", [](const Value&) { g_sim.quit = true; return true; }},
};

static void Usage(FILE* to, bool forManPage)
{
    fputs("Usage: kavo-board-sim --link PATH [options]\n"
          "Plays the board's resident loader on a pseudo-terminal whose slave is reached through PATH.\n\n",
          to);
    for (const Option& o : OPTIONS) {
        if (o.when == When::RunOnly || o.help[0] == '\0')
            continue;
        std::string help = o.help, head = std::string("--") + o.name;
        if (o.arg != Arg::None) {
            head += " " + help.substr(0, help.find(' '));
            help.erase(0, help.find(' ') + 1);
        }
        for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
            help.insert(nl + 1, 23, ' ');
        fprintf(to, "  %-20s %s\n", head.c_str(), help.c_str());
    }
    fputs("\n"
          "Control lines (FIFO or stdin) take the same words, \"--\" optional, plus the actions\n"
          "reset, hangup (now, then a fresh pty at PATH), defaults (faults, announcement, timers,\n"
          "queues, record and state back to the start), stats (prints \"stats blocks N seconds S\n"
          "late-us L turnaround-us T pty-hop-us P hop-mean-us M from-s F to-s E\": blocks answered\n"
          "since the start command, the time from its first byte to the last answer, how late an\n"
          "answer left on average, how long the host took from an answer to its next block, the pty\n"
          "hop the line model takes off now and on average, and the first byte and the last answer\n"
          "as CLOCK_MONOTONIC seconds) and quit.\n"
          "SIGUSR1 presses reset; SIGTERM, SIGINT, SIGHUP and quit remove the link and exit.\n"
          "\n"
          "Command lines are read from stdin only while it is not a terminal, or one this process\n"
          "has in the foreground: a background job reads nothing from its terminal.\n",
          to);
    if (forManPage)
        return;
    fputs("\n"
          "To try it, start it in the background, quiet, resetting itself when the uploader takes\n"
          "the port, and point the uploader at its link:\n"
          "\n"
          "  kavo-board-sim --quiet --line-rate --link /tmp/board --reset-on-open 500 &\n"
          "  kavo-upload --port /tmp/board firmware.bin\n"
          "\n"
          "Wine rewrites dosdevices/com1 itself, so for a Windows program under Wine map the port\n"
          "in the registry, then give the program the port COM1:\n"
          "\n"
          "  wine reg add 'HKLM\\Software\\Wine\\Ports' /v COM1 /d /tmp/board /f\n",
          to);
}

static bool ParseNumber(const std::string& word, long min, long* out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(word.c_str(), &end, 10);
    if (word.empty() || errno != 0 || *end != '\0' || v < min)
        return false;
    *out = v;
    return true;
}

static bool IsHex(const std::string& word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return isxdigit(static_cast<unsigned char>(c)) || c == ' ';
    });
}

static bool ParseHex(const std::string& text, std::vector<unsigned char>* out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t')
            continue;
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits += c;
    }
    if (digits.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

static const Option* FindOption(std::string word)
{
    if (word.rfind("--", 0) == 0)
        word.erase(0, 2);
    for (const Option& o : OPTIONS) {
        if (word == o.name && (o.when != When::RunOnly || g_sim.running))
            return &o;
    }
    return nullptr;
}

// Takes the value of option o from words[*i + 1] on; false when it is missing or bad (reported).
static bool TakeValue(const Option& o, const std::vector<std::string>& words, size_t* i, Value* value)
{
    if (o.arg == Arg::None)
        return true;
    if (*i + 1 >= words.size())
        return Fail(std::string("missing value for ") + o.name);
    std::string text = words[++*i];
    switch (o.arg) {
    case Arg::Number:
        return ParseNumber(text, o.min, &value->number) || Fail(std::string("bad number for ") + o.name + ": " + text);
    case Arg::Hex:
        // On a control line the pairs arrive as separate words.
        while (*i + 1 < words.size() && IsHex(words[*i + 1]))
            text += words[++*i];
        return ParseHex(text, &value->bytes) || Fail("bad announcement: " + text);
    default:
        value->text = text;
        return true;
    }
}

// Applies option and action words in order; the first bad word is reported and ends the line.
static bool ApplyWords(const std::vector<std::string>& words)
{
    for (size_t i = 0; i < words.size(); ++i) {
        const Option* o = FindOption(words[i]);
        if (!o)
            return Fail("unknown command: " + words[i]);
        if (o->when == When::StartOnly && g_sim.running)
            return Fail(std::string("--") + o->name + " is fixed while running");
        Value value;
        if (!TakeValue(*o, words, &i, &value) || !o->apply(value))
            return false;
    }
    return true;
}

static void RunLine(const std::string& line)
{
    std::vector<std::string> words;
    size_t end = 0;
    for (size_t at; (at = line.find_first_not_of(" \t\r", end)) != std::string::npos;) {
        end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
    }
    ApplyWords(words);
}

// Reads what is there and runs every complete line; false at end of file.
static bool ReadLines(int fd, std::string* pending, bool acked)
{
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    pending->append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending->find('\n')) != std::string::npos;) {
        std::string line = pending->substr(0, nl);
        pending->erase(0, nl + 1);
        RunLine(line);
        if (acked) {
            ++g_sim.controlLines;
            WriteAck();
        }
    }
    return true;
}

// ---- Timers and the main loop. ----

static void OnSignal(int sig)
{
    if (sig == SIGUSR1)
        g_sigReset = 1;
    else if (sig != SIGCONT) // brought back to the foreground: only the loop's wait ends, to look again
        g_sigQuit = 1;
}

// Command lines are read from stdin unless it is a terminal this process does not own: a background
// job that reads its terminal is stopped by the shell, and a stopped board answers no one.
static bool MayReadStdin()
{
    return g_sim.stdinOpen && (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp());
}

// Moves answers that are due into the output; returns the next deadline, if any.
static std::optional<Clock::time_point> RunTimers(Clock::time_point now)
{
    if (g_sim.resetAt && *g_sim.resetAt <= now) {
        g_sim.resetAt.reset();
        PressReset();
    }
    while (!g_sim.answers.empty() && g_sim.answers.front().due <= now) {
        Answer a = g_sim.answers.front();
        g_sim.answers.pop_front();
        g_sim.out.insert(g_sim.out.end(), a.bytes, a.bytes + 2);
        g_sim.stats.late += now - a.due;
        g_sim.stats.lastAnswer = now;
        g_sim.stats.awaitingBlock = true;
        ++g_sim.stats.answered;
        g_sim.stats.hops += g_sim.ptyHop;
        g_sim.answerWent = true;
    }
    std::optional<Clock::time_point> next = g_sim.resetAt;
    if (!g_sim.answers.empty() && (!next || g_sim.answers.front().due < *next))
        next = g_sim.answers.front().due;
    return next;
}

// Arms the timer fd for an absolute deadline, so a late wake-up is never added to the next wait.
static void ArmTimer(std::optional<Clock::time_point> deadline)
{
    if (deadline == g_sim.timerArmedFor)
        return;
    itimerspec spec{};
    if (deadline) {
        auto ns = std::chrono::duration_cast<Nanos>(deadline->time_since_epoch()).count();
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = std::max<long long>(1, ns % 1000000000);
    }
    timerfd_settime(g_sim.timer, TFD_TIMER_ABSTIME, &spec, nullptr);
    g_sim.timerArmedFor = deadline;
}

static void WriteHost()
{
    while (!g_sim.out.empty()) {
        ssize_t n = write(g_sim.master, g_sim.out.data(), g_sim.out.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        g_sim.out.erase(g_sim.out.begin(), g_sim.out.begin() + n);
    }
}

// SIGUSR1, SIGTERM, SIGINT, SIGHUP (its terminal closed) and SIGCONT (back in the foreground) are held
// except while the loop waits, so they cannot be lost.
static sigset_t HoldSignals()
{
    sigset_t held, waitMask;
    sigemptyset(&held);
    for (int sig : {SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGCONT})
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &waitMask);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    for (int sig : {SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGCONT}) {
        sigdelset(&waitMask, sig);
        sigaction(sig, &sa, nullptr);
    }
    return waitMask;
}

static bool OpenControl()
{
    if (g_sim.controlPath.empty())
        return true;
    const char* path = g_sim.controlPath.c_str();
    struct stat st {};
    if (stat(path, &st) != 0 && mkfifo(path, 0644) != 0)
        return Fail("cannot make FIFO " + g_sim.controlPath + ": " + strerror(errno));
    g_sim.control = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g_sim.control < 0)
        return Fail("cannot open " + g_sim.controlPath + ": " + strerror(errno));
    WriteAck();
    return true;
}

// One byte's trip from one end of our own pty to the other, while we wait in poll as the host does
// for an answer; zero when the pty fails.
static Nanos TimeOneHop()
{
    unsigned char byte = 0;
    Clock::time_point sent = Clock::now();
    pollfd p{g_sim.hopMaster, POLLIN, 0};
    if (write(g_sim.hopSlave, &byte, 1) != 1 || poll(&p, 1, 100) != 1 || read(g_sim.hopMaster, &byte, 1) != 1)
        return Nanos{};
    return std::chrono::duration_cast<Nanos>(Clock::now() - sent);
}

// How many of the latest pty trips the hop is the median of.
constexpr size_t HOPS_KEPT = 7;

// Times one more trip and takes the median of the last HOPS_KEPT as the hop: one slow trip (the
// machine busy for a moment) must not move one block's answer by its whole delay.
static void TimePtyHop()
{
    Nanos hop = TimeOneHop();
    if (hop == Nanos{})
        return;
    g_sim.hops.push_back(hop);
    if (g_sim.hops.size() > HOPS_KEPT)
        g_sim.hops.pop_front();
    std::vector<Nanos> sorted(g_sim.hops.begin(), g_sim.hops.end());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    g_sim.ptyHop = sorted[sorted.size() / 2];
}

static bool StartUp()
{
    if (OpenPty(&g_sim.hopMaster, &g_sim.hopSlave, false)) {
        for (size_t i = 0; i < HOPS_KEPT; ++i)
            TimePtyHop();
    }
    // The kernel's default 50 us slack on every timer would be the model's largest error.
    prctl(PR_SET_TIMERSLACK, 1UL);
    g_sim.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_sim.timer < 0)
        return Fail(std::string("cannot make a timer: ") + strerror(errno));
    if (!OpenControl())
        return false;
    if (!OpenPty(&g_sim.master, &g_sim.slave, true))
        return Fail(std::string("cannot open a pty: ") + strerror(errno));
    if (!PointLink(g_sim.link, g_sim.slave))
        return Fail(LinkProblem(g_sim.link));
    return true;
}

// One wait for the host, the control lines or the next deadline, then whatever woke us.
static bool Step(const sigset_t& waitMask)
{
    if (g_sigReset) {
        g_sigReset = 0;
        PressReset();
    }
    std::optional<Clock::time_point> next = RunTimers(Clock::now());
    while (next && *next - Clock::now() < SPIN_LEAD) {
        while (Clock::now() < *next) {
        }
        next = RunTimers(Clock::now());
    }
    ArmTimer(next ? std::optional<Clock::time_point>(*next - SPIN_LEAD) : std::nullopt);
    WriteHost();
    // While the answer travels to the host and its next block travels back: long before it is here.
    if (g_sim.answerWent && g_sim.faults.lineRate)
        TimePtyHop();
    g_sim.answerWent = false;
    pollfd fds[4] = {
        {g_sim.master, static_cast<short>(POLLIN | (g_sim.out.empty() ? 0 : POLLOUT)), 0},
        {g_sim.timer, POLLIN, 0},
        {MayReadStdin() ? STDIN_FILENO : -1, POLLIN, 0},
        {g_sim.control, POLLIN, 0},
    };
    // A terminal it does not own now may be its own again (fg) with nothing to tell it: it looks twice
    // a second meanwhile.
    bool backgrounded = g_sim.stdinOpen && fds[2].fd < 0;
    timespec look{0, 500000000L};
    if (ppoll(fds, 4, backgrounded ? &look : nullptr, &waitMask) < 0)
        return errno == EINTR || Fail(std::string("poll: ") + strerror(errno));
    Clock::time_point woke = Clock::now();
    if (fds[0].revents & POLLIN)
        ReadHost(woke);
    if (fds[1].revents & POLLIN) {
        uint64_t ticks;
        if (read(g_sim.timer, &ticks, sizeof ticks) > 0)
            g_sim.timerArmedFor.reset();
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
        g_sim.stdinOpen = ReadLines(STDIN_FILENO, &g_sim.stdinPending, false);
    if (fds[3].revents & POLLIN)
        ReadLines(g_sim.control, &g_sim.controlPending, true);
    return true;
}

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (!ApplyWords(std::vector<std::string>(argv + 1, argv + argc))) {
        Usage(stderr);
        return 2;
    }
    if (g_sim.link.empty()) {
        Fail("--link PATH is required");
        Usage(stderr);
        return 2;
    }
    sigset_t waitMask = HoldSignals();
    if (!StartUp())
        return 1;
    Event("ready %s", g_sim.link.c_str());
    g_sim.running = true;
    while (!g_sim.quit && !g_sigQuit && Step(waitMask)) {
    }
    unlink(g_sim.link.c_str());
    return 0;
}
