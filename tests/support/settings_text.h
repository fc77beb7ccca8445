// The settings file of a working set-up, as the C++ tests write it: the port
// and the values a test varies, the rest as an installation would have them.
#pragma once

#include <string>

namespace movra::test {

struct SettingsValues {
    std::string port;
    std::string homing = "if necessary";
    std::string baudRate = "115200";
    std::string device = "1";
    std::string axisX = "2";
    std::string axisY = "1";
};

inline std::string SettingsText(const SettingsValues& values) {
    return "[port]\nname=" + values.port + "\nbaudrate=" + values.baudRate +
           "\n[device]\nnumber=" + values.device + "\naxisX=" + values.axisX +
           "\naxisY=" + values.axisY + "\n[MM]\nhome on startup=" + values.homing + "\n";
}

}  // namespace movra::test
