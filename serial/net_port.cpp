// Ports on a serial server: a raw TCP stream, or Telnet with com port control (RFC 2217), whose data
// stream is the line. The board gets the bytes a local port would give it; the Telnet framing stays here.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/state.h"
#include "serial/port_ops.h"
#include "serial/serial_port.h"
#include "serial/socket.h"

namespace {

// Telnet's commands and the options we take part in.
constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char OPTION_BINARY = 0, OPTION_SGA = 3, OPTION_COM_PORT = 44;
constexpr unsigned char CR = 13;

// Com port commands; the server answers each with its code + SERVER_ANSWER and the value it applied.
constexpr unsigned char SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                        PURGE_DATA = 12, SERVER_ANSWER = 100, COMMANDS = 13;
constexpr unsigned char PARITY_NO = 1, STOPSIZE_ONE = 1;
constexpr unsigned char CONTROL_NO_FLOW_OUT = 1, CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9, CONTROL_RTS_OFF = 12,
                        CONTROL_NO_FLOW_IN = 14, PURGE_BOTH = 3;
constexpr uint32_t LINE_BAUD = 115200;
constexpr unsigned char LINE_DATA_BITS = 8;

// How long a command sent from the main thread may wait for a server that takes nothing, and how
// long closing waits for the server to close its side (so that the last commands reach it).
constexpr int COMMAND_WAIT_MS = 1000;
constexpr int CLOSE_LINGER_MS = 1000;
// The longest subnegotiation kept; a longer one (a server's long signature) is cut, not grown.
constexpr size_t LONGEST_SUBNEGOTIATION = 64;

enum Receiving { InData, AfterCr, AfterIac, AfterVerb, InSub, InSubAfterIac };

// The open network port. The main thread opens, sets DTR, purges and closes it; the transfer thread
// reads and writes it in between; the two never use it at once.
struct NetPort {
    SocketHandle socket = NO_SOCKET;
    bool telnet = false;  // the stream is Telnet: IAC is doubled, commands are taken out
    bool comPort = false; // the server sets the line and DTR for us
    int answerMs = 0;     // how long an answer the server owes may take
    // Telnet options by number: agreed on our side (WILL) and theirs (DO), and asked and not yet answered.
    bool ours[256] = {};
    bool theirs[256] = {};
    bool oursAsked[256] = {};
    bool theirsAsked[256] = {};
    bool comPortRefused = false;
    bool sawTelnet = false;
    // The server's last answer to each com port command, while answered says one came.
    uint32_t answer[COMMANDS] = {};
    bool answered[COMMANDS] = {};
    // Received bytes not yet decoded, and where decoding stands.
    unsigned char received[4096] = {};
    int receivedCount = 0;
    int receivedAt = 0;
    Receiving receiving = InData;
    unsigned char verb = 0;
    std::vector<unsigned char> sub;
    // A block write cut by a stop between the two bytes of an escaped 0xFF: the next send completes it.
    bool owesIac = false;
    // The server closed the connection or it failed: final.
    bool dead = false;
    // The line's bytes that set-up, purging and draining threw away, the last few: a server that
    // cannot open its device often says so in words, then closes.
    std::string thrownAway;
    std::vector<unsigned char> frame; // a block as it goes on the wire
};

NetPort s_remote;

// ---- The port's name ----

struct NetAddress {
    bool telnet = false;
    bool fallback = false; // ?fallback=socket
    std::string host;
    std::string service;
};

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ParseName(const char* name, NetAddress* address)
{
    std::string rest;
    if (StartsWith(name, "rfc2217://")) {
        address->telnet = true;
        rest = name + std::strlen("rfc2217://");
    } else if (StartsWith(name, "socket://")) {
        rest = name + std::strlen("socket://");
    } else {
        return false;
    }
    size_t query = rest.find('?');
    if (query != std::string::npos) {
        if (!address->telnet || rest.substr(query) != "?fallback=socket")
            return false;
        address->fallback = true;
        rest.resize(query);
    }
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon + 1 == rest.size())
        return false;
    address->service = rest.substr(colon + 1);
    if (address->service.find_first_not_of("0123456789") != std::string::npos)
        return false;
    address->host = rest.substr(0, colon);
    if (address->host.size() >= 2 && address->host.front() == '[' && address->host.back() == ']')
        address->host = address->host.substr(1, address->host.size() - 2);
    return !address->host.empty() && address->host.find_first_of("[]/") == std::string::npos;
}

// ---- Sending ----

// Sends frame whole. Only the transfer thread's sends are stoppable: a stop there ends the thread.
// Others wait for a server that takes nothing COMMAND_WAIT_MS at most. sent counts what went.
bool SendFrame(const unsigned char* frame, int count, bool stoppable, int* sent)
{
    *sent = 0;
    long long deadlineMs = NowMs() + COMMAND_WAIT_MS;
    while (*sent < count && !s_remote.dead) {
        int went = SendSome(s_remote.socket, frame + *sent, count - *sent);
        if (went > 0) {
            *sent += went;
            continue;
        }
        if (went < 0) {
            s_remote.dead = true;
            break;
        }
        int waitMs = stoppable ? -1 : static_cast<int>(deadlineMs - NowMs());
        if (!stoppable && waitMs <= 0)
            break;
        SocketWait wait = WaitSocket(s_remote.socket, true, waitMs, stoppable);
        if (wait == SocketStopped)
            break;
        if (wait == SocketFailed)
            s_remote.dead = true;
    }
    return *sent == count;
}

// A Telnet command or subnegotiation, whole or not at all as far as the server can tell.
void SendCommand(std::vector<unsigned char> bytes)
{
    if (s_remote.owesIac) {
        bytes.insert(bytes.begin(), IAC);
        s_remote.owesIac = false;
    }
    int sent = 0;
    SendFrame(bytes.data(), static_cast<int>(bytes.size()), false, &sent);
}

void SendOption(unsigned char verb, unsigned char option)
{
    SendCommand({IAC, verb, option});
}

// IAC SB COM-PORT-OPTION command value IAC SE, with a 0xFF in the value doubled.
void SendComPort(unsigned char command, const unsigned char* value, int length)
{
    std::vector<unsigned char> bytes{IAC, SB, OPTION_COM_PORT, command};
    for (int i = 0; i < length; ++i) {
        bytes.push_back(value[i]);
        if (value[i] == IAC)
            bytes.push_back(IAC);
    }
    bytes.push_back(IAC);
    bytes.push_back(SE);
    if (command < COMMANDS)
        s_remote.answered[command] = false;
    SendCommand(bytes);
}

void SendComPortByte(unsigned char command, unsigned char value)
{
    SendComPort(command, &value, 1);
}

// ---- Receiving ----

bool WeOffer(unsigned char option)
{
    return option == OPTION_BINARY || option == OPTION_SGA || option == OPTION_COM_PORT;
}

bool WeAccept(unsigned char option)
{
    return option == OPTION_BINARY || option == OPTION_SGA;
}

// Answers WILL, WONT, DO and DONT as RFC 1143 asks: agree to what we take part in, refuse the
// rest, and never answer a request that changes nothing (so that two sides cannot loop).
void Negotiate(unsigned char verb, unsigned char option)
{
    bool* agreed = verb == DO || verb == DONT ? s_remote.ours : s_remote.theirs;
    bool* asked = verb == DO || verb == DONT ? s_remote.oursAsked : s_remote.theirsAsked;
    bool wanted = verb == DO ? WeOffer(option) : verb == WILL ? WeAccept(option) : false;
    bool enable = verb == DO || verb == WILL;
    unsigned char yes = verb == DO || verb == DONT ? WILL : DO;
    unsigned char no = verb == DO || verb == DONT ? WONT : DONT;
    if (enable && !wanted) {
        SendOption(no, option);
    } else if (enable && !agreed[option]) {
        agreed[option] = true;
        if (!asked[option])
            SendOption(yes, option);
    } else if (!enable && (agreed[option] || asked[option])) {
        agreed[option] = false;
        if (!asked[option])
            SendOption(no, option);
    }
    asked[option] = false;
    if (verb == DONT && option == OPTION_COM_PORT)
        s_remote.comPortRefused = true;
}

// The server's answer to one of our com port commands; its notifications and signature are not needed.
void TakeSubnegotiation()
{
    const std::vector<unsigned char>& sub = s_remote.sub;
    if (sub.size() < 2 || sub[0] != OPTION_COM_PORT || sub[1] < SERVER_ANSWER || sub[1] >= SERVER_ANSWER + COMMANDS)
        return;
    uint32_t value = 0;
    for (size_t i = 2; i < sub.size() && i < 6; ++i)
        value = value << 8 | sub[i];
    s_remote.answer[sub[1] - SERVER_ANSWER] = value;
    s_remote.answered[sub[1] - SERVER_ANSWER] = true;
}

// Takes one received byte; the line's byte it stands for, or -1 when it was Telnet's own.
int Decode(unsigned char byte)
{
    switch (s_remote.receiving) {
    case AfterCr:
        // Without binary mode the server sends a lone CR as CR NUL.
        s_remote.receiving = InData;
        if (byte == 0)
            return -1;
        return Decode(byte);
    case InData:
        if (s_remote.telnet && byte == IAC) {
            s_remote.receiving = AfterIac;
            s_remote.sawTelnet = true;
            return -1;
        }
        if (s_remote.telnet && byte == CR && !s_remote.theirs[OPTION_BINARY])
            s_remote.receiving = AfterCr;
        return byte;
    case AfterIac:
        s_remote.receiving = byte == WILL || byte == WONT || byte == DO || byte == DONT ? AfterVerb
                          : byte == SB                                              ? InSub
                                                                                    : InData;
        s_remote.verb = byte;
        s_remote.sub.clear();
        return byte == IAC ? IAC : -1; // other commands (NOP, GA, ...) mean nothing on this line
    case AfterVerb:
        s_remote.receiving = InData;
        Negotiate(s_remote.verb, byte);
        return -1;
    case InSub:
        if (byte == IAC)
            s_remote.receiving = InSubAfterIac;
        else if (s_remote.sub.size() < LONGEST_SUBNEGOTIATION)
            s_remote.sub.push_back(byte);
        return -1;
    case InSubAfterIac:
        s_remote.receiving = byte == IAC ? InSub : InData;
        if (byte == IAC && s_remote.sub.size() < LONGEST_SUBNEGOTIATION)
            s_remote.sub.push_back(IAC);
        if (byte == SE)
            TakeSubnegotiation();
        return -1;
    }
    return -1;
}

// The cause of a closed connection, with the server's last words where it sent some.
void NoteServerClosed()
{
    std::string words;
    for (char c : s_remote.thrownAway)
        words += static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : ' ';
    size_t first = words.find_first_not_of(' ');
    size_t last = words.find_last_not_of(' ');
    if (first == std::string::npos)
        return;
    words = words.substr(first, last - first + 1);
    std::string text = std::string(g_portError.text) + ": \"" + words + "\"";
    std::snprintf(g_portError.text, sizeof g_portError.text, "%s", text.c_str());
}

// Reads what the socket has into the buffer; false when the connection has ended.
bool Receive()
{
    int got = ReceiveSome(s_remote.socket, s_remote.received, sizeof s_remote.received);
    if (got < 0) {
        s_remote.dead = true;
        NoteServerClosed();
        return false;
    }
    s_remote.receivedCount = got;
    s_remote.receivedAt = 0;
    return true;
}

// Decodes everything received so far, taking the server's commands and throwing the line's bytes
// away, the last few kept for NoteServerClosed.
void DecodeAllReceived()
{
    constexpr size_t KEPT = 160;
    while (s_remote.receivedAt < s_remote.receivedCount) {
        int data = Decode(s_remote.received[s_remote.receivedAt++]);
        if (data >= 0)
            s_remote.thrownAway += static_cast<char>(data);
    }
    if (s_remote.thrownAway.size() > KEPT)
        s_remote.thrownAway.erase(0, s_remote.thrownAway.size() - KEPT);
}

// Takes what the server sends, throwing the line's bytes away, until done() or answerMs have passed.
// False on a time-out, a stop or a closed connection, with the cause in g_portError.
bool AwaitServer(bool (*done)(), bool (*stopAsked)(), const char* owed)
{
    constexpr int SLICE_MS = 100;
    long long deadlineMs = NowMs() + s_remote.answerMs;
    DecodeAllReceived();
    while (!done()) {
        long long left = deadlineMs - NowMs();
        if (stopAsked != nullptr && stopAsked()) {
            NoteSystemError(&g_portError, 0, "stopped while the server was setting up");
            return false;
        }
        if (left <= 0) {
            char text[160];
            std::snprintf(text, sizeof text, "the server did not answer within %.1f s (%s)", s_remote.answerMs / 1000.0,
                          owed);
            NoteSystemError(&g_portError, 0, text);
            return false;
        }
        if (WaitSocket(s_remote.socket, false, static_cast<int>(left < SLICE_MS ? left : SLICE_MS), false) ==
                SocketReady &&
            !Receive())
            return false;
        DecodeAllReceived();
    }
    return true;
}

// ---- Setting up RFC 2217 ----

bool ComPortDecided()
{
    return s_remote.ours[OPTION_COM_PORT] || s_remote.comPortRefused;
}

bool LineSettingsAnswered()
{
    return s_remote.answered[SET_BAUDRATE] && s_remote.answered[SET_DATASIZE] && s_remote.answered[SET_PARITY] &&
           s_remote.answered[SET_STOPSIZE];
}

bool PurgeAnswered()
{
    return s_remote.answered[PURGE_DATA];
}

void Offer(unsigned char verb, unsigned char option)
{
    (verb == WILL ? s_remote.oursAsked : s_remote.theirsAsked)[option] = true;
    SendOption(verb, option);
}

// The line as the local link sets it: 115200 8N1, no flow control, DTR and RTS low.
bool SetLine(bool (*stopAsked)())
{
    const unsigned char baud[4] = {LINE_BAUD >> 24, (LINE_BAUD >> 16) & 0xFF, (LINE_BAUD >> 8) & 0xFF, LINE_BAUD & 0xFF};
    SendComPort(SET_BAUDRATE, baud, 4);
    SendComPortByte(SET_DATASIZE, LINE_DATA_BITS);
    SendComPortByte(SET_PARITY, PARITY_NO);
    SendComPortByte(SET_STOPSIZE, STOPSIZE_ONE);
    SendComPortByte(SET_CONTROL, CONTROL_NO_FLOW_OUT);
    SendComPortByte(SET_CONTROL, CONTROL_NO_FLOW_IN);
    SendComPortByte(SET_CONTROL, CONTROL_DTR_OFF);
    SendComPortByte(SET_CONTROL, CONTROL_RTS_OFF);
    if (!AwaitServer(LineSettingsAnswered, stopAsked, "line settings"))
        return false;
    // The answers to SET-CONTROL are not checked: some servers echo a fixed value.
    if (s_remote.answer[SET_BAUDRATE] != LINE_BAUD || s_remote.answer[SET_DATASIZE] != LINE_DATA_BITS ||
        s_remote.answer[SET_PARITY] != PARITY_NO || s_remote.answer[SET_STOPSIZE] != STOPSIZE_ONE) {
        char text[160];
        std::snprintf(text, sizeof text, "the server set the line to %lu baud, %lu data bits, parity %lu, stop %lu, "
                      "not 115200 8N1", static_cast<unsigned long>(s_remote.answer[SET_BAUDRATE]),
                      static_cast<unsigned long>(s_remote.answer[SET_DATASIZE]),
                      static_cast<unsigned long>(s_remote.answer[SET_PARITY]),
                      static_cast<unsigned long>(s_remote.answer[SET_STOPSIZE]));
        NoteSystemError(&g_portError, 0, text);
        return false;
    }
    s_remote.comPort = true;
    return true;
}

// Binary both ways (a CR in NVT mode would gain a NUL), no go-aheads, and com port control.
bool SetUpTelnet(bool fallback, bool (*stopAsked)())
{
    s_remote.telnet = true;
    Offer(WILL, OPTION_BINARY);
    Offer(DO, OPTION_BINARY);
    Offer(WILL, OPTION_SGA);
    Offer(DO, OPTION_SGA);
    Offer(WILL, OPTION_COM_PORT);
    if (!AwaitServer(ComPortDecided, stopAsked, "com port control")) {
        bool stopped = stopAsked != nullptr && stopAsked();
        if (s_remote.sawTelnet || s_remote.dead || stopped)
            return false;
        // Silence from a server that is not Telnet at all: a raw TCP port, unless the user asked to take
        // it as one.
        if (!fallback) {
            std::string text = std::string(g_portError.text) +
                               "; a raw TCP port takes socket://HOST:PORT, or add ?fallback=socket";
            NoteSystemError(&g_portError, 0, text.c_str());
            return false;
        }
        s_remote.telnet = false;
        ClearSystemError(&g_portError);
        return true;
    }
    if (s_remote.comPortRefused) {
        if (fallback)
            return true;
        NoteSystemError(&g_portError, 0,
                        "the server refuses com port control (RFC 2217); add ?fallback=socket to go on without it");
        return false;
    }
    return SetLine(stopAsked);
}

// ---- The link's operations ----

void NetClose()
{
    CloseSocket(s_remote.socket, CLOSE_LINGER_MS);
    s_remote.socket = NO_SOCKET;
}

void NetSetDtr(bool on)
{
    if (s_remote.comPort)
        SendComPortByte(SET_CONTROL, on ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
}

void EndThreadIfAsked()
{
    if (g_bAbort.load() != 0)
        EndThisThread();
}

unsigned char NetReadByte()
{
    for (;;) {
        EndThreadIfAsked();
        while (s_remote.receivedAt < s_remote.receivedCount) {
            int data = Decode(s_remote.received[s_remote.receivedAt++]);
            if (data >= 0) {
                if (g_pPortTap != nullptr)
                    g_pPortTap(false, static_cast<unsigned char>(data));
                return static_cast<unsigned char>(data);
            }
        }
        // A closed connection is final for the uploader; else it is readable for ever: wait for the
        // stop alone.
        if (s_remote.dead && ReportLineClosed())
            EndThisThread();
        SocketWait wait = WaitSocket(s_remote.dead ? NO_SOCKET : s_remote.socket, false, -1, true);
        if (wait == SocketFailed) {
            NoteSystemError(&g_portError, 0, "the connection failed");
            s_remote.dead = true;
        } else if (wait == SocketReady) {
            Receive();
        }
    }
}

// Shows the line's bytes of frame[from, to) to the tap: an escaped 0xFF once.
void TapSent(const unsigned char* frame, int from, int to, bool* inPair)
{
    for (int i = from; i < to; ++i) {
        if (*inPair) {
            *inPair = false;
            continue;
        }
        *inPair = s_remote.telnet && frame[i] == IAC;
        if (g_pPortTap != nullptr)
            g_pPortTap(true, frame[i]);
    }
}

bool NetWriteBytes(const unsigned char* bytes, int32_t count)
{
    std::vector<unsigned char>& frame = s_remote.frame;
    frame.clear();
    if (s_remote.owesIac)
        frame.push_back(IAC);
    s_remote.owesIac = false;
    int owed = static_cast<int>(frame.size());
    for (int32_t i = 0; i < count; ++i) {
        frame.push_back(bytes[i]);
        if (s_remote.telnet && bytes[i] == IAC)
            frame.push_back(IAC);
    }
    int sent = 0;
    bool whole = SendFrame(frame.data(), static_cast<int>(frame.size()), true, &sent);
    bool inPair = false;
    TapSent(frame.data(), owed < sent ? owed : sent, sent, &inPair);
    if (!whole && g_bAbort.load() != 0) {
        s_remote.owesIac = inPair;
        EndThisThread();
    }
    return whole;
}

int NetDrain(int quietMs, int limitMs)
{
    long long endMs = NowMs() + limitMs;
    DecodeAllReceived();
    for (;;) {
        if (s_remote.dead)
            return -1;
        long long leftMs = endMs - NowMs();
        if (leftMs <= 0)
            return 0;
        int waitMs = static_cast<int>(leftMs < quietMs ? leftMs : quietMs);
        SocketWait wait = WaitSocket(s_remote.socket, false, waitMs, false);
        if (wait == SocketQuiet)
            return waitMs == quietMs ? 1 : 0;
        if (wait == SocketFailed) {
            NoteSystemError(&g_portError, 0, "the connection failed");
            s_remote.dead = true;
            return -1;
        }
        if (!Receive())
            return -1;
        DecodeAllReceived();
    }
}

bool NetWriteByte(unsigned char value)
{
    return NetWriteBytes(&value, 1);
}

void NetPurge()
{
    // The server throws away what it holds, and every line byte that comes before its answer was
    // read before that: so none of it is taken for the board's. A raw stream can only drop what is here.
    DecodeAllReceived();
    if (s_remote.comPort) {
        SendComPortByte(PURGE_DATA, PURGE_BOTH);
        AwaitServer(PurgeAnswered, nullptr, "purge");
    }
    while (!s_remote.dead && WaitSocket(s_remote.socket, false, 0, false) == SocketReady && Receive() &&
           s_remote.receivedCount > 0)
        DecodeAllReceived();
    DecodeAllReceived();
}

// Its waits all end on a stop: none of the uploader's read modes is needed.
const PortOps NETWORK_PORT_OPS = {NetClose, NetSetDtr,      NetReadByte, NetWriteByte, NetWriteBytes,
                                  NetPurge, WakeSocketWait, NetDrain,    nullptr,      nullptr,
                                  nullptr};

const PortOps* OpenNetPort(const char* name, int connectMs, bool (*stopAsked)())
{
    if (s_remote.socket != NO_SOCKET)
        return &NETWORK_PORT_OPS;
    ClearSystemError(&g_portError);
    NetAddress address;
    if (!ParseName(name, &address)) {
        NoteSystemError(&g_portError, 0, "not a port name of the form rfc2217://HOST:PORT or socket://HOST:PORT");
        return nullptr;
    }
    s_remote = NetPort{};
    s_remote.answerMs = connectMs;
    ClearSocketWake();
    s_remote.socket = ConnectSocket(address.host.c_str(), address.service.c_str(), connectMs, stopAsked);
    if (s_remote.socket == NO_SOCKET)
        return nullptr;
    if (address.telnet && !SetUpTelnet(address.fallback, stopAsked)) {
        CloseSocket(s_remote.socket, 0);
        s_remote.socket = NO_SOCKET;
        return nullptr;
    }
    return &NETWORK_PORT_OPS;
}

} // namespace

bool IsNetworkPortName(const char* name)
{
    return StartsWith(name, "rfc2217://") || StartsWith(name, "socket://");
}

int OpenNetworkPort(const char* name, int connectMs, bool (*stopAsked)())
{
    return UsePortOps(OpenNetPort(name, connectMs, stopAsked));
}
