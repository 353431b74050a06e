// Linux side of the port names in cli/host.h: serial ports found through sysfs without opening them,
// and what to tell the user about a port that could not be opened.
#include "cli/host.h"
#include "serial/uucp_lock.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

bool PathExists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// A serial-core port (ttyS*, ttyAMA*, ...) publishes its UART type; 0 is PORT_UNKNOWN, a slot
// with no UART behind it. Drivers outside the serial core (ttyUSB*, ttyACM*) publish none.
bool HasUnknownUartType(const std::string& sysDir)
{
    FILE* file = std::fopen((sysDir + "/type").c_str(), "r");
    if (file == nullptr)
        return false;
    int type = -1;
    bool unknown = std::fscanf(file, "%d", &type) == 1 && type == 0;
    std::fclose(file);
    return unknown;
}

// The first line of a sysfs attribute, or empty.
std::string ReadAttribute(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return "";
    char line[256] = "";
    if (std::fgets(line, sizeof line, file) == nullptr)
        line[0] = '\0';
    std::fclose(file);
    std::string text = line;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// USB vendor:product, maker, product and serial number of the USB device above a tty, if any.
// The tty hangs off an interface (ttyACM) or a port below one (ttyUSB): the device is a few levels up.
std::string UsbDetails(const std::string& sysDir)
{
    std::string dir = RealPath(sysDir + "/device");
    for (int level = 0; level < 4 && !dir.empty(); ++level) {
        std::string vendor = ReadAttribute(dir + "/idVendor");
        if (!vendor.empty()) {
            std::string text = vendor + ":" + ReadAttribute(dir + "/idProduct");
            for (const char* name : {"manufacturer", "product"}) {
                std::string value = ReadAttribute(dir + "/" + name);
                if (!value.empty())
                    text += " " + value;
            }
            std::string serial = ReadAttribute(dir + "/serial");
            if (!serial.empty())
                text += " serial " + serial;
            return text;
        }
        dir.resize(dir.rfind('/'));
    }
    return "";
}

// The stable /dev/serial/by-id/ names of each device node, which survive replugging in another socket.
std::vector<std::pair<std::string, std::string>> StableNames(const std::string& devRoot)
{
    std::vector<std::pair<std::string, std::string>> names;
    const std::string byId = devRoot + "/serial/by-id";
    DIR* dir = opendir(byId.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string link = byId + "/" + entry->d_name;
        std::string device = RealPath(link);
        if (!device.empty())
            names.emplace_back(device, link);
    }
    closedir(dir);
    return names;
}

// ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t stemA = a.find_last_not_of("0123456789") + 1;
    size_t stemB = b.find_last_not_of("0123456789") + 1;
    int order = a.compare(0, stemA, b, 0, stemB);
    if (order != 0)
        return order < 0;
    return std::atol(a.c_str() + stemA) < std::atol(b.c_str() + stemB);
}
} // namespace

std::string HoldersOf(const std::string& device, const std::string& procRoot)
{
    std::string holders;
    std::string target = RealPath(device);
    DIR* proc = target.empty() ? nullptr : opendir(procRoot.c_str());
    if (proc == nullptr)
        return holders;
    while (dirent* entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string fds = procRoot + "/" + pid + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr)
            continue; // another user's process: not ours to see
        bool holds = false;
        while (dirent* fd = readdir(dir)) {
            if (fd->d_name[0] != '.' && RealPath(fds + "/" + fd->d_name) == target)
                holds = true;
        }
        closedir(dir);
        if (holds)
            holders += (holders.empty() ? "" : ", ") + pid + " (" + ReadAttribute(procRoot + "/" + pid + "/comm") + ")";
    }
    closedir(proc);
    return holders;
}

std::string PermissionHint(const DeviceAccess& access)
{
    // Joining a group helps only when the group may read and write, and root's is not one to join.
    bool groupMayUse = (access.mode & 060) == 060 && access.group != "root";
    if (!groupMayUse) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", access.mode & 07777);
        return "kavo-upload: hint: the port's permissions (" + std::string(mode) + ", owner " + access.owner +
               ", group " + access.group + ") do not let this user open it";
    }
    if (access.inGroupNow)
        return "";
    if (access.listedInGroup)
        return "kavo-upload: hint: you were added to the group '" + access.group + "' of this port, but this login "
               "does not have it yet: log in again";
    return "kavo-upload: hint: the port belongs to the group '" + access.group + "': sudo usermod -aG " + access.group +
           " $USER, then log in again";
}

std::string PortFailureHint(const std::string& device, int code)
{
    if (code == ENOENT)
        return "kavo-upload: hint: kavo-upload -l lists this machine's serial ports";
    if (code == EBUSY) {
        // A terminal program's lock file says who holds it, even where /proc hides another user's processes.
        long locker = UucpLockHolder(device);
        std::string holders = locker != 0 ? std::to_string(locker) + " (" +
                                                ReadAttribute("/proc/" + std::to_string(locker) + "/comm") + ")"
                                          : HoldersOf(device, "/proc");
        return "kavo-upload: hint: " +
               (holders.empty() ? std::string("another program has it open") : "it is held by process " + holders);
    }
    struct stat info {};
    if (code != EACCES || stat(device.c_str(), &info) != 0)
        return "";
    // getgrgid and getpwuid answer in buffers of their own that the next call overwrites (getgrouplist's
    // too): the names are copied at once.
    group* owner = getgrgid(info.st_gid);
    if (owner == nullptr)
        return "";
    DeviceAccess access;
    access.group = owner->gr_name;
    passwd* user = getpwuid(info.st_uid);
    access.owner = user != nullptr ? user->pw_name : std::to_string(info.st_uid);
    access.mode = static_cast<unsigned>(info.st_mode);
    auto holds = [&](const std::vector<gid_t>& groups) {
        return std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
    };
    // This login's groups, then the ones the user is listed in (a change takes effect at the next login).
    std::vector<gid_t> now(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    now.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(now.size()), now.data()), 0)));
    now.push_back(getegid());
    std::vector<gid_t> listed(256);
    int size = static_cast<int>(listed.size());
    passwd* self = getpwuid(getuid());
    bool found = self != nullptr && getgrouplist(self->pw_name, self->pw_gid, listed.data(), &size) >= 0;
    listed.resize(found ? static_cast<size_t>(size) : 0);
    access.inGroupNow = holds(now);
    access.listedInGroup = holds(listed);
    return PermissionHint(access);
}
bool PortIsMissing(const std::string& device, SystemError* error)
{
    struct stat info {};
    if (stat(device.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return false;
    NoteSystemError(error, errno, nullptr);
    return true;
}

std::vector<SerialPortInfo> ListSerialPorts()
{
    return ListSerialPortsIn("/sys", "/dev");
}

std::vector<SerialPortInfo> ListSerialPortsIn(const std::string& sysRoot, const std::string& devRoot)
{
    // sysfs tells which ttys are backed by a device without opening them: opening a tty raises
    // DTR and RTS, which resets many boards.
    std::vector<std::string> names;
    const std::string ttys = sysRoot + "/class/tty/";
    DIR* dir = opendir(ttys.c_str());
    if (dir == nullptr)
        return {};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string sysDir = ttys + name;
        // Virtual consoles, ptys and the console alias have no device behind them.
        if (!PathExists(sysDir + "/device"))
            continue;
        if (HasUnknownUartType(sysDir))
            continue;
        if (PathExists(devRoot + "/" + name))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);

    std::vector<std::pair<std::string, std::string>> stable = StableNames(devRoot);
    std::vector<SerialPortInfo> ports;
    for (const std::string& name : names) {
        SerialPortInfo port{devRoot + "/" + name, UsbDetails(ttys + name)};
        std::string node = RealPath(port.name);
        for (const auto& [device, link] : stable) {
            if (device == node)
                port.details += (port.details.empty() ? "" : "  ") + link;
        }
        ports.push_back(port);
    }
    return ports;
}
std::string PortIdentity(const std::string& name)
{
    std::string resolved = RealPath(name);
    if (!resolved.empty())
        return resolved;
    // A name that leads nowhere (yet): the same path written two ways is still one port.
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(name, ignored);
    return absolute.empty() ? name : absolute.lexically_normal().string();
}

std::string PortDeviceName(const std::string& name)
{
    return name;
}
