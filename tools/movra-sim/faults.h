// Faults the simulator can put on its answers, each for a chosen stretch of commands. Every
// kind of fault is one row of a table (FaultTypes()): its name, its argument, its help and the
// function that shapes an answer's delivery.
#ifndef MOVRA_SIM_FAULTS_H
#define MOVRA_SIM_FAULTS_H

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movra::sim {

// What to do with one answer.
struct Delivery {
    bool hangUp = false;  // close the terminal instead
    bool send = true;
    std::string text;  // what is sent before the line end: the answer, or what replaces it
    std::string lineEnd = "\r\n";
    std::string trail;                   // sent after the line end
    std::chrono::milliseconds delay{0};  // before the first byte
    std::chrono::milliseconds gap{0};    // between two bytes

    std::string Bytes() const { return text + lineEnd + trail; }
};

// The argument a fault takes after its name.
enum class FaultArgument {
    None,
    Milliseconds,    // required, 0 to kMaxFaultMilliseconds
    OptionalLength,  // a line length, 1 to kMaxFaultLength; kDefaultFaultLength when left out
    Text,            // the rest of the fault words, with escapes
    Number,          // required, 0 to kMaxFaultNumber
};

inline constexpr long long kMaxFaultMilliseconds = 3'600'000;
inline constexpr long long kMaxFaultLength = 1'000'000;
inline constexpr long long kDefaultFaultLength = 70;
inline constexpr long long kMaxFaultNumber = 999'999'999;

struct Fault;

struct FaultType {
    std::string_view name;
    FaultArgument argument;
    std::string_view argumentForm;  // as the help writes it, e.g. "MS"
    std::string_view help;
    // Changes the delivery of an answer the fault applies to.
    void (*shape)(const Fault& fault, Delivery& delivery);
};

// Every kind of fault, in the order they shape an answer: each works on what the rows above it
// made, so where two change the same thing the lower row wins.
std::span<const FaultType> FaultTypes();
const FaultType* FindFaultType(std::string_view name);

struct Fault {
    const FaultType* type = nullptr;
    long long value = 0;  // the argument of a Milliseconds, OptionalLength or Number fault
    std::string text;     // the argument of a Text fault, unescaped
    long long skip = 0;   // commands still to be answered normally before the fault applies
    std::optional<long long> count;  // commands the fault still applies to; none: until cleared
    // Only commands with this text after the device and axis fields (a final '*' takes every
    // text it begins), and only commands to this axis; skip and count count only those.
    std::optional<std::string> command;
    std::optional<long long> axis;
};

class FaultSet {
  public:
    // Takes "NAME [ARG] [skip=N] [count=M] [command=TEXT] [axis=N]" (blanks or commas between
    // the words; TEXT with the escapes of raw text, \x20 for a blank; a Text argument is the
    // rest of faultText after the options). Replaces an active fault of the same kind.
    bool Add(std::string_view faultText, std::string& error);
    // Clears every fault, or the one named.
    bool Clear(std::string_view name, std::string& error);
    // Decides the fate of the answer to one received command line (without its line feed);
    // `answer` comes without "\r\n".
    Delivery Deliver(const std::string& answer, std::string_view commandLine = {});
    // "none", or the active faults as NAME[:ARG][:skip=N][:count=M][:command=TEXT][:axis=N]
    // separated by commas.
    std::string Describe() const;

  private:
    std::vector<Fault> faults_;
};

}  // namespace movra::sim

#endif
