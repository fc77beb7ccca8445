// Calls into the loaded module, one action at a time, and tells what each call did.
#ifndef MOVRA_HOST_SESSION_H
#define MOVRA_HOST_SESSION_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions.h"
#include "movra/driver.h"
#include "platform.h"
#include "text.h"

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
std::vector<std::string> BindDriverApi(const ModuleLibrary& module, DriverApi& api);

class Session {
  public:
    // `afterCall` runs after every call into the module, before its result is printed, and gives
    // the texts of the notices the call showed.
    Session(const DriverApi& api, std::function<std::vector<std::string>()> afterCall);

    // False when the action failed: a call's result other than 1, an open without a handle,
    // or a call that misused its outputs.  A call that failed while no driver was open is
    // followed by a line on standard error that says what to do.
    bool Run(const Action& action);

    // True once the quit action ran.
    bool QuitRequested() const { return quitRequested_; }

    // The actions' handlers, named in the action table.
    bool Open(const ActionArguments& arguments);
    bool Close(const ActionArguments& arguments);
    bool Count(const ActionArguments& arguments);
    bool Name(const ActionArguments& arguments);
    bool Usage(const ActionArguments& arguments);
    bool Position(const ActionArguments& arguments);
    bool Range(const ActionArguments& arguments);
    bool Move(const ActionArguments& arguments);
    bool Settle(const ActionArguments& arguments);
    bool List(const ActionArguments& arguments);
    bool Sleep(const ActionArguments& arguments);
    bool SetHandle(const ActionArguments& arguments);
    bool Help(const ActionArguments& arguments);
    bool Quit(const ActionArguments& arguments);

  private:
    // Why the handle is "no driver", for the advice after a failed call.
    enum class NoDriver { NeverOpened, OpenGaveNone, Closed, SetByHand };

    // The handle for a call that takes it; noted, so that a failure without a driver is advised.
    DriverHandle PassedHandle();
    void AfterCall(std::string_view function);
    void ExplainRepeatedNotices();
    void AdviseOpening() const;
    bool ReadName(int componentClass, int index, int length);
    bool ReadUsage(int index);
    bool ReadPosition(const std::string& prefix, int index, double& value, ProgressLine& line);
    void SayClamp(const ActionArguments& arguments) const;

    DriverApi api_;
    std::function<std::vector<std::string>()> afterCall_;
    DriverHandle handle_ = MOVRA_NO_DRIVER;
    DriverHandle lastOpened_ = MOVRA_NO_DRIVER;
    NoDriver noDriver_ = NoDriver::NeverOpened;
    bool passedHandle_ = false;
    bool quitRequested_ = false;
    std::string word_;  // the action being run, as it was written
    // The range each axis index last read gave, minimum and maximum.
    std::map<int, std::pair<double, double>> ranges_;

    // The call that first showed a notice text: its entry point and its number in this run.
    struct FirstShown {
        std::string function;
        int call;
    };
    // A notice text shown again, and where.
    struct Repeat {
        std::string text;
        FirstShown first;
        FirstShown again;
    };
    int calls_ = 0;
    std::map<std::string, FirstShown> shownBy_;
    std::set<std::string> explained_;
    std::vector<Repeat> repeats_;
};

}  // namespace movra::host

#endif
