// Faults the simulator can put on its answers, each for a chosen stretch of commands: all of
// them, every N-th, or each with a probability drawn from a seed. Every kind of fault is one row
// of a table (FaultTypes()): its name, its argument, its help and the function that shapes an
// answer's delivery; every option after the name (skip=, count=, every=, rate=, seed=, command=,
// axis=) is one row of another (FaultOptions()).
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

inline constexpr unsigned long long kDefaultFaultSeed = 1;

struct Fault {
    const FaultType* type = nullptr;
    long long value = 0;  // the argument of a Milliseconds, OptionalLength or Number fault
    std::string text;     // the argument of a Text fault, unescaped
    long long skip = 0;   // commands still to be answered normally before the fault applies
    std::optional<long long> count;          // firings still to come; none: until cleared
    long long every = 0;                     // fires on every N-th command only; 0: on each
    std::optional<double> rate;              // fires on each command with this probability
    std::string rateText;                    // rate as it was written, for the status
    std::optional<unsigned long long> seed;  // of the rate's draws; kDefaultFaultSeed when none
    unsigned long long commands = 0;         // commands seen since skip ran out
    long long fired = 0;                     // commands it has changed the answer of
    // Only commands with this text after the device and axis fields (a final '*' takes every
    // text it begins), and only commands to this axis; skip, count, every and rate count only
    // those.
    std::optional<std::string> command;
    std::optional<long long> axis;
};

// One option of a fault, "NAME=VALUE".
struct FaultOption {
    std::string_view name;  // with its "=", e.g. "every="
    std::string_view form;  // as the help writes it, e.g. "every=N"
    std::string_view help;
    bool (*parse)(std::string_view value, Fault& fault);  // false when the value is bad
    std::string_view accepted;                            // what a bad value is told, e.g. "N >= 1"
};

std::span<const FaultOption> FaultOptions();
// The options as one usage form: "[skip=N] [count=M] [every=N | rate=P [seed=S]]".
std::string FaultOptionsForm();

// Whether a draw with `seed` fires on the `command`-th command (counting from 1) at `rate`: the
// same seed, command and rate give the same answer on every run and every machine.
bool DrawFires(unsigned long long seed, unsigned long long command, double rate);

class FaultSet {
  public:
    // Takes "NAME [ARG] [OPTION...]" (blanks or commas between the words). A Text argument is
    // the rest of faultText after the options before it, less the options at its end; quoted
    // ("..."), it is just what the quotes hold. Replaces an active fault of the same kind.
    bool Add(std::string_view faultText, std::string& error);
    // Clears every fault, or the one named, and what they have fired.
    bool Clear(std::string_view name, std::string& error);
    // Decides the fate of the answer to one received command line (without its line feed);
    // `answer` comes without "\r\n".
    Delivery Deliver(const std::string& answer, std::string_view commandLine = {});
    // "none", or the active faults as NAME[:ARG][:skip=N][:every=N][:rate=P:seed=S][:count=M]
    // [:command=TEXT][:axis=N]:fired=K, separated by commas.
    std::string Describe() const;
    // "none", or NAME:K for each kind of fault that has fired since it was last cleared (one
    // that has run out of count= included), separated by commas.
    std::string DescribeFired() const;

  private:
    struct FiredTotal {
        const FaultType* type;
        long long fired;
    };

    void NoteFired(const FaultType* type);

    std::vector<Fault> faults_;
    std::vector<FiredTotal> firedTotals_;
};

}  // namespace movra::sim

#endif
