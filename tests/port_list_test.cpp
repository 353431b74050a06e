// The Linux port list read from a made-up sysfs and /dev: which ttys count as ports, and what tells them
// apart; and the hints for a port that cannot be opened, from a made-up /proc and group.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/host.h"
#include "serial/uucp_lock.h"

namespace {

namespace fs = std::filesystem;

class PortList : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("kavo-ports-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "dev" / "serial" / "by-id");
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void Write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }

    // A tty in sysfs whose device is devicePath under sys/devices (none when empty), with a node in dev
    // when withNode, and the UART type when type is not empty.
    void Tty(const std::string& name, const std::string& devicePath, bool withNode, const std::string& type = "")
    {
        fs::path dir = root / "sys" / "class" / "tty" / name;
        fs::create_directories(dir);
        if (!devicePath.empty()) {
            fs::create_directories(root / "sys" / "devices" / devicePath);
            fs::create_directory_symlink(root / "sys" / "devices" / devicePath, dir / "device");
        }
        if (!type.empty())
            Write(dir / "type", type);
        if (withNode)
            Write(root / "dev" / name, "");
    }

    std::vector<std::pair<std::string, std::string>> List()
    {
        std::vector<std::pair<std::string, std::string>> ports;
        for (const SerialPortInfo& port : ListSerialPortsIn((root / "sys").string(), (root / "dev").string()))
            ports.emplace_back(port.name, port.details);
        return ports;
    }

    fs::path root;
};

TEST_F(PortList, ListsDeviceBackedTtysInNaturalOrderWithTheirUsbIdentity)
{
    // An FTDI adapter (tty below the USB interface) with a serial number and a stable name.
    Tty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", true);
    fs::path ftdi = root / "sys" / "devices" / "usb1" / "1-1";
    Write(ftdi / "idVendor", "0403");
    Write(ftdi / "idProduct", "6001");
    Write(ftdi / "manufacturer", "FTDI");
    Write(ftdi / "product", "FT232R USB UART");
    Write(ftdi / "serial", "A50285BI");
    fs::path stable = root / "dev" / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_symlink("../../ttyUSB0", stable);
    // A CDC board (tty on the interface itself) without a serial number.
    Tty("ttyACM0", "usb1/1-2/1-2:1.0", true);
    Write(root / "sys" / "devices" / "usb1" / "1-2" / "idVendor", "2341");
    Write(root / "sys" / "devices" / "usb1" / "1-2" / "idProduct", "0043");
    Write(root / "sys" / "devices" / "usb1" / "1-2" / "manufacturer", "Arduino (www.arduino.cc)");
    // Motherboard UARTs: real ones, and a slot without a UART (type 0).
    Tty("ttyS10", "platform/serial8250/tty/ttyS10", true, "4");
    Tty("ttyS2", "platform/serial8250/tty/ttyS2", true, "4");
    Tty("ttyS1", "platform/serial8250/tty/ttyS1", true, "0");
    // A virtual console, and a device whose node is gone.
    Tty("tty0", "", true);
    Tty("ttyUSB1", "usb1/1-3/1-3:1.0/ttyUSB1", false);

    std::string dev = (root / "dev").string();
    std::vector<std::pair<std::string, std::string>> wanted = {
        {dev + "/ttyACM0", "2341:0043 Arduino (www.arduino.cc)"},
        {dev + "/ttyS2", ""},
        {dev + "/ttyS10", ""},
        {dev + "/ttyUSB0", "0403:6001 FTDI FT232R USB UART serial A50285BI  " + stable.string()},
    };
    EXPECT_EQ(List(), wanted);
}

// A busy port names what holds it, found through /proc without opening the port; descriptors of
// other devices and entries that are not processes are passed over.
TEST_F(PortList, ABusyPortNamesItsHolders)
{
    Write(root / "dev" / "ttyUSB0", "");
    Write(root / "dev" / "ttyUSB1", "");
    auto process = [&](const std::string& pid, const std::string& name, const std::string& device) {
        fs::create_directories(root / "proc" / pid / "fd");
        Write(root / "proc" / pid / "comm", name);
        fs::create_symlink(root / "dev" / device, root / "proc" / pid / "fd" / "3");
    };
    process("812", "minicom", "ttyUSB0");
    process("99", "screen", "ttyUSB1");
    process("1500", "kavo-upload", "ttyUSB0");
    fs::create_directories(root / "proc" / "self");
    Write(root / "proc" / "uptime", "1 2");

    std::string holders = HoldersOf((root / "dev" / "ttyUSB0").string(), (root / "proc").string());
    // Directory order is the system's: both, in either order, and nothing else.
    EXPECT_TRUE(holders == "812 (minicom), 1500 (kavo-upload)" || holders == "1500 (kavo-upload), 812 (minicom)")
        << holders;
    EXPECT_EQ(HoldersOf((root / "dev" / "ttyS9").string(), (root / "proc").string()), "");
}

// The permission hint names the port's own group and says what this user lacks; where no group can
// help (its group may not read and write, or it is root's), it says that the permissions forbid it.
TEST(PermissionHint, SaysWhatTheUserLacks)
{
    struct Case {
        DeviceAccess access;
        const char* hint;
    };
    const Case cases[] = {
        {{"root", "uucp", 020660, false, false},
         "kavo-upload: hint: the port belongs to the group 'uucp': sudo usermod -aG uucp $USER, then log in again"},
        {{"root", "dialout", 020660, false, true},
         "kavo-upload: hint: you were added to the group 'dialout' of this port, but this login does not have it yet: "
         "log in again"},
        {{"root", "dialout", 020660, true, true}, ""},
        {{"root", "root", 020600, false, false},
         "kavo-upload: hint: the port's permissions (0600, owner root, group root) do not let this user open it"},
        {{"root", "root", 020660, false, false},
         "kavo-upload: hint: the port's permissions (0660, owner root, group root) do not let this user open it"},
        {{"ops", "dialout", 020640, false, false},
         "kavo-upload: hint: the port's permissions (0640, owner ops, group dialout) do not let this user open it"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PermissionHint(c.access), c.hint) << c.access.group << " " << std::oct << c.access.mode;
}

// A lock file's PID in either form, whatever its bytes happen to look like: a binary PID whose low
// byte is an ASCII digit or a space is still binary.
TEST(LockFilePid, ReadsAsciiAndBinaryPids)
{
    struct Case {
        std::string bytes;
        long pid;
    };
    auto binary = [](int pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); };
    const Case cases[] = {
        {"      1573\n", 1573}, {"812\n", 812}, {"1573", 1573}, {binary(1573), 1573}, {binary(0x3231), 0x3231},
        {binary(812), 812},    {binary(4194303), 4194303},    {"", 0},   {"none\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LockFilePid(c.bytes.data(), c.bytes.size()), c.pid) << c.pid;
}

// A UUCP lock file names the process that holds a port: a live one, by the port's name as given or as
// its link leads, in ASCII or binary; a stale one (its process gone) or none names nobody.
TEST_F(PortList, AUucpLockNamesALiveHolderOnly)
{
    fs::path locks = root / "lock";
    fs::create_directories(locks);
    Write(root / "dev" / "ttyUSB0", "");
    fs::create_symlink(root / "dev" / "ttyUSB0", root / "by-id-link");
    long live = static_cast<long>(getppid());
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);

    EXPECT_EQ(UucpLockHolder((root / "dev" / "ttyUSB0").string(), locks.string()), 0) << "no lock";
    Write(locks / "LCK..ttyUSB0", "     " + std::to_string(gone));
    EXPECT_EQ(UucpLockHolder((root / "dev" / "ttyUSB0").string(), locks.string()), 0) << "a stale lock";
    Write(locks / "LCK..ttyUSB0", "      " + std::to_string(live));
    EXPECT_EQ(UucpLockHolder((root / "dev" / "ttyUSB0").string(), locks.string()), live);
    EXPECT_EQ(UucpLockHolder((root / "by-id-link").string(), locks.string()), live) << "by the link's end";
    int binary = static_cast<int>(live);
    std::ofstream(locks / "LCK..ttyUSB0", std::ios::binary).write(reinterpret_cast<const char*>(&binary), sizeof binary);
    EXPECT_EQ(UucpLockHolder((root / "dev" / "ttyUSB0").string(), locks.string()), live) << "a binary PID";
    Write(locks / "LCK..ttyUSB0", std::to_string(getpid()));
    EXPECT_EQ(UucpLockHolder((root / "dev" / "ttyUSB0").string(), locks.string()), 0) << "this process's own";
}

} // namespace
