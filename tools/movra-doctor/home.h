// --home: the driver's own homing, run on demand, and what came of it.
#pragma once

#include <string>

#include "context.h"
#include "report.h"

namespace movra::doctor {

// Whether homing can be tried: a controller answers on the configured port.
bool CanHome(const Context& context);

// "home controller 1 on COM5 (every axis runs to its limits)", for the question.
std::string HomingQuestion(const Context& context);

// Runs the homing the driver runs at its opening, on the configured port, with
// the settings as they are; the finding says how it went and, when it did
// not, what to do.
Finding HomeNow(Context& context);

// The finding when homing cannot be tried at all.
Finding CannotHome(const Context& context);

}  // namespace movra::doctor
