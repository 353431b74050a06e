// Windows side of the port names in cli/host.h: COM ports from the DOS device names with SetupAPI's
// descriptions, the device-namespace prefix, and what to tell the user about a port that could not
// be opened.
#include "cli/host.h"
#include "common/dll_function.h"

#include <windows.h>
// The GUID of the Ports class, defined here rather than taken from a library.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

bool IsComName(const char* name)
{
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') || (name[2] != 'M' && name[2] != 'm'))
        return false;
    if (name[3] == '\0')
        return false;
    for (const char* digit = name + 3; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
    }
    return true;
}

// SetupAPI and the registry calls for its keys, loaded only when the port list is asked for: as
// start-up imports they would bring seven DLLs into every upload.
struct SetupApi {
    decltype(&SetupDiGetClassDevsA) getClassDevs;
    decltype(&SetupDiEnumDeviceInfo) enumDeviceInfo;
    decltype(&SetupDiOpenDevRegKey) openDevRegKey;
    decltype(&SetupDiGetDeviceRegistryPropertyA) getRegistryProperty;
    decltype(&SetupDiDestroyDeviceInfoList) destroyList;
    decltype(&RegQueryValueExA) queryValue;
    decltype(&RegCloseKey) closeKey;
};

bool LoadSetupApi(SetupApi* api)
{
    HMODULE setupapi = LoadLibraryA("setupapi.dll");
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    if (setupapi == nullptr || advapi == nullptr)
        return false;
    return FindFunction(setupapi, &api->getClassDevs, "SetupDiGetClassDevsA") &&
           FindFunction(setupapi, &api->enumDeviceInfo, "SetupDiEnumDeviceInfo") &&
           FindFunction(setupapi, &api->openDevRegKey, "SetupDiOpenDevRegKey") &&
           FindFunction(setupapi, &api->getRegistryProperty, "SetupDiGetDeviceRegistryPropertyA") &&
           FindFunction(setupapi, &api->destroyList, "SetupDiDestroyDeviceInfoList") &&
           FindFunction(advapi, &api->queryValue, "RegQueryValueExA") &&
           FindFunction(advapi, &api->closeKey, "RegCloseKey");
}

// "COM3" -> "USB Serial Port (COM3)" for the ports Plug and Play knows; ports mapped in other
// ways (Wine's, some virtual ones) have none.
std::map<std::string, std::string> PortDescriptions()
{
    std::map<std::string, std::string> descriptions;
    SetupApi api{};
    if (!LoadSetupApi(&api))
        return descriptions;
    HDEVINFO devices = api.getClassDevs(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return descriptions;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; api.enumDeviceInfo(devices, index, &device); ++index) {
        HKEY key = api.openDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        char portName[64] = "";
        DWORD size = sizeof portName - 1;
        DWORD type = 0;
        LONG read = api.queryValue(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName), &size);
        api.closeKey(key);
        if (read != ERROR_SUCCESS || type != REG_SZ)
            continue;
        char text[256] = "";
        if (api.getRegistryProperty(devices, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                                    sizeof text - 1, nullptr)
            || api.getRegistryProperty(devices, &device, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text),
                                       sizeof text - 1, nullptr))
            descriptions[portName] = text;
    }
    api.destroyList(devices);
    return descriptions;
}
} // namespace

std::string PortFailureHint(const std::string&, int code)
{
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return "kavo-upload: hint: kavo-upload -l lists this machine's serial ports";
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
        return "kavo-upload: hint: another program has the port open; close it (a terminal, another uploader)";
    return "";
}
bool PortIsMissing(const std::string& device, SystemError* error)
{
    std::string name = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
    char target[MAX_PATH];
    if (!IsComName(name.c_str()) || QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ||
        GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    NoteSystemError(error, ERROR_FILE_NOT_FOUND, nullptr);
    return true;
}

std::string PortIdentity(const std::string& name)
{
    std::string device = PortDeviceName(name);
    for (char& c : device)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return device;
}

std::string PortDeviceName(const std::string& name)
{
    return IsComName(name.c_str()) ? "\\\\.\\" + name : name;
}

std::vector<SerialPortInfo> ListSerialPorts()
{
    std::vector<std::string> names;
    std::vector<char> buffer(16384);
    for (;;) {
        DWORD length = QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length != 0)
            break;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 24))
            return {};
        buffer.resize(buffer.size() * 2);
    }
    // A list of NUL-terminated names ended by an empty one.
    for (const char* name = buffer.data(); *name != '\0'; name += std::strlen(name) + 1) {
        if (IsComName(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str() + 3) < std::atoi(b.c_str() + 3);
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::map<std::string, std::string> descriptions = PortDescriptions();
    std::vector<SerialPortInfo> ports;
    for (const std::string& name : names)
        ports.push_back(SerialPortInfo{name, descriptions.count(name) != 0 ? descriptions[name] : ""});
    return ports;
}
