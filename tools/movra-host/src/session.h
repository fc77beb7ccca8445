// Calls into the loaded module, one action at a time, and tells what each call did.
#ifndef MOVRA_HOST_SESSION_H
#define MOVRA_HOST_SESSION_H

#include <functional>
#include <string>
#include <vector>

#include "actions.h"
#include "movra/driver.h"
#include "platform.h"

namespace movra::host {

// The module's entry points, typed from the driver's own declarations.
struct DriverApi {
    decltype(&::OpenDriver) openDriver = nullptr;
    decltype(&::CloseDriver) closeDriver = nullptr;
    decltype(&::GetNumberOfComponents) getNumberOfComponents = nullptr;
    decltype(&::GetComponentName) getComponentName = nullptr;
    decltype(&::ContinuousGetUsage) continuousGetUsage = nullptr;
    decltype(&::ContinuousGetPosition) continuousGetPosition = nullptr;
    decltype(&::ContinuousGetRange) continuousGetRange = nullptr;
    decltype(&::ContinuousSetPosition) continuousSetPosition = nullptr;
};

// Fills `api` from the module; returns the names of the entry points it lacks.
std::vector<std::string> bindDriverApi(const ModuleLibrary& module, DriverApi& api);

class Session {
  public:
    // `afterCall` runs after every call into the module, before its result is printed.
    Session(const DriverApi& api, std::function<void()> afterCall);

    // False when the action failed: a call's result other than 1, an open without a handle,
    // or a call that misused its outputs.  A call that failed while no driver was open is
    // followed by a line on standard error that says what to do.
    bool run(const Action& action);

  private:
    // Why the handle is "no driver", for the advice after a failed call.
    enum class NoDriver { NeverOpened, OpenGaveNone, Closed, SetByHand };

    bool dispatch(const Action& action);
    void adviseOpening() const;
    bool open();
    bool close();
    bool count(int componentClass);
    bool name(int componentClass, int index, int length);
    bool usage(int index);
    bool position(int index);
    bool range(int index);
    bool move(int index, double target);
    bool list();
    bool settle(int index, int timeoutMs);
    bool setHandle(const Action& action);

    DriverApi api_;
    std::function<void()> afterCall_;
    DriverHandle handle_ = MOVRA_NO_DRIVER;
    DriverHandle lastOpened_ = MOVRA_NO_DRIVER;
    NoDriver noDriver_ = NoDriver::NeverOpened;
};

}  // namespace movra::host

#endif
