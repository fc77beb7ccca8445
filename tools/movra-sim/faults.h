// Faults the simulator can put on its answers, each for a chosen stretch of commands.
#ifndef MOVRA_SIM_FAULTS_H
#define MOVRA_SIM_FAULTS_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::sim {

enum class FaultKind { Hangup, Silent, LfAlone, Raw, Overlong, BareLf, Late, Slow };

struct Fault {
    FaultKind kind = FaultKind::Silent;
    long long value = 0;  // milliseconds for late and slow, the line length for overlong
    std::string text;     // the bytes raw sends
    long long skip = 0;   // commands still to be answered normally before the fault applies
    std::optional<long long> count;  // commands the fault still applies to; none: until cleared
};

// What to do with one answer.
struct Delivery {
    bool hangup = false;
    bool send = true;
    std::string bytes;
    std::chrono::milliseconds delay{0};  // before the first byte
    std::chrono::milliseconds gap{0};    // between two bytes
};

class FaultSet {
  public:
    static constexpr long long kDefaultOverlong = 70;

    // Takes "NAME [ARG] [skip=N] [count=M]" (blanks or commas between the words; for raw the
    // text is the rest of the faultText after skip/count). Replaces an active fault of the same
    // kind.
    bool add(std::string_view faultText, std::string& error);
    // Clears every fault, or the one named.
    bool clear(std::string_view name, std::string& error);
    // Decides the fate of the answer to one received command; `answer` comes without "\r\n".
    Delivery deliver(const std::string& answer);
    std::string describe() const;

  private:
    std::vector<Fault> faults_;
};

std::optional<FaultKind> faultKindNamed(std::string_view name);
const char* faultName(FaultKind kind);

}  // namespace movra::sim

#endif
