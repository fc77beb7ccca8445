// The doctor's system facts for its table tests: the settings file comes
// from the test backend's world (held as INI text), the ports and what the
// system says about them are scripted, and jobs run one after the other.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "system.h"

namespace movra::doctor::fake_system {

struct State {
    sys::AppDataOrigin origin{"APPDATA", false};
    std::vector<sys::Port> ports;
    std::map<std::string, sys::PortFacts> facts;  // by port name; a name not here is missing
    std::map<std::string, std::vector<sys::Holder>> holders;
    std::map<std::string, sys::AdapterFacts> adapters;
    std::map<std::string, std::string>
        drivers;  // by port name  // by port name; else the name itself
    bool inputTerminal = false;
};

State& TheState();
void Reset();

}  // namespace movra::doctor::fake_system
