#include "faults.h"

#include <algorithm>
#include <array>
#include <utility>

#include "text.h"

namespace movra::sim {

namespace {

constexpr std::string_view kSeparators = " ,";
constexpr long long kMaxMilliseconds = 3'600'000;
constexpr long long kMaxOverlong = 1'000'000;

constexpr std::array<std::pair<FaultKind, const char*>, 8> kNames{{
    {FaultKind::Hangup, "hangup"},
    {FaultKind::Silent, "silent"},
    {FaultKind::LfAlone, "lf-alone"},
    {FaultKind::Raw, "raw"},
    {FaultKind::Overlong, "overlong"},
    {FaultKind::BareLf, "bare-lf"},
    {FaultKind::Late, "late"},
    {FaultKind::Slow, "slow"},
}};

}  // namespace

std::optional<FaultKind> faultKindNamed(std::string_view name) {
    for (const auto& [kind, text] : kNames) {
        if (name == text) {
            return kind;
        }
    }
    return std::nullopt;
}

const char* faultName(FaultKind kind) {
    for (const auto& [known, text] : kNames) {
        if (known == kind) {
            return text;
        }
    }
    return "?";
}

bool FaultSet::add(std::string_view faultText, std::string& error) {
    std::size_t pos = faultText.find_first_not_of(kSeparators);
    if (pos == std::string_view::npos) {
        error = "fault needs a name";
        return false;
    }
    std::size_t end = std::min(faultText.find_first_of(kSeparators, pos), faultText.size());
    const std::string_view name = faultText.substr(pos, end - pos);
    const auto kind = faultKindNamed(name);
    if (!kind) {
        error = "unknown fault '" + std::string(name) + "'";
        return false;
    }
    Fault fault;
    fault.kind = *kind;
    const bool takesValue = *kind == FaultKind::Late || *kind == FaultKind::Slow ||
                            *kind == FaultKind::Overlong || *kind == FaultKind::Raw;
    bool haveValue = false;
    pos = end;
    while (true) {
        const std::size_t start = faultText.find_first_not_of(kSeparators, pos);
        if (start == std::string_view::npos) {
            break;
        }
        end = std::min(faultText.find_first_of(kSeparators, start), faultText.size());
        const std::string_view word = faultText.substr(start, end - start);
        pos = end;
        if (word.starts_with("skip=") || word.starts_with("count=")) {
            const bool isSkip = word.starts_with("skip=");
            const auto value = parseCount(word.substr(isSkip ? 5 : 6));
            if (!value || (!isSkip && *value == 0)) {
                error = "bad " + std::string(word) + " (skip=N with N >= 0, count=M with M >= 1)";
                return false;
            }
            (isSkip ? fault.skip : fault.count.emplace()) = *value;
            continue;
        }
        if (!takesValue || haveValue) {
            error = "unexpected '" + std::string(word) + "' in fault " + std::string(name);
            return false;
        }
        haveValue = true;
        if (*kind == FaultKind::Raw) {
            const auto bytes = unescapeText(faultText.substr(start), error);
            if (!bytes) {
                return false;
            }
            fault.text = *bytes;
            break;
        }
        const auto value = parseCount(word);
        const long long maximum = *kind == FaultKind::Overlong ? kMaxOverlong : kMaxMilliseconds;
        if (!value || *value > maximum || (*kind == FaultKind::Overlong && *value == 0)) {
            error = "bad value '" + std::string(word) + "' for fault " + std::string(name);
            return false;
        }
        fault.value = *value;
    }
    if (!haveValue) {
        if (*kind == FaultKind::Overlong) {
            fault.value = kDefaultOverlong;
        } else if (takesValue) {
            error = "fault " + std::string(name) +
                    (*kind == FaultKind::Raw ? " needs the text to send" : " needs milliseconds");
            return false;
        }
    }
    std::erase_if(faults_, [&](const Fault& f) { return f.kind == fault.kind; });
    faults_.push_back(std::move(fault));
    return true;
}

bool FaultSet::clear(std::string_view name, std::string& error) {
    if (name.empty()) {
        faults_.clear();
        return true;
    }
    const auto kind = faultKindNamed(name);
    if (!kind) {
        error = "unknown fault '" + std::string(name) + "'";
        return false;
    }
    std::erase_if(faults_, [&](const Fault& f) { return f.kind == *kind; });
    return true;
}

Delivery FaultSet::deliver(const std::string& answer) {
    std::vector<const Fault*> applied;
    for (Fault& fault : faults_) {
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        if (fault.count) {
            --*fault.count;
        }
        applied.push_back(&fault);
    }
    const auto find = [&](FaultKind kind) -> const Fault* {
        for (const Fault* fault : applied) {
            if (fault->kind == kind) {
                return fault;
            }
        }
        return nullptr;
    };

    Delivery delivery;
    if (find(FaultKind::Hangup) != nullptr) {
        delivery.hangup = true;
        delivery.send = false;
    } else if (find(FaultKind::Silent) != nullptr) {
        delivery.send = false;
    } else if (find(FaultKind::LfAlone) != nullptr) {
        delivery.bytes.assign(1, '\n');
    } else if (const Fault* raw = find(FaultKind::Raw)) {
        delivery.bytes = raw->text;
    } else {
        std::string line = answer;
        if (const Fault* overlong = find(FaultKind::Overlong)) {
            // Starts like the real answer so that only a length check can tell it apart.
            line.resize(static_cast<std::size_t>(overlong->value), '0');
        }
        if (find(FaultKind::BareLf) == nullptr) {
            line += '\r';
        }
        line += '\n';
        delivery.bytes = std::move(line);
    }
    if (const Fault* late = find(FaultKind::Late)) {
        delivery.delay = std::chrono::milliseconds(late->value);
    }
    if (const Fault* slow = find(FaultKind::Slow)) {
        delivery.gap = std::chrono::milliseconds(slow->value);
    }
    std::erase_if(faults_, [](const Fault& f) { return f.count && *f.count == 0; });
    return delivery;
}

std::string FaultSet::describe() const {
    if (faults_.empty()) {
        return "none";
    }
    std::string text;
    for (const Fault& fault : faults_) {
        if (!text.empty()) {
            text += ",";
        }
        text += faultName(fault.kind);
        if (fault.kind == FaultKind::Raw) {
            text += ':';
            text += escapeBytes(fault.text);
        } else if (fault.kind == FaultKind::Late || fault.kind == FaultKind::Slow ||
                   fault.kind == FaultKind::Overlong) {
            text += ':';
            text += std::to_string(fault.value);
        }
        if (fault.skip > 0) {
            text += ":skip=";
            text += std::to_string(fault.skip);
        }
        if (fault.count) {
            text += ":count=";
            text += std::to_string(*fault.count);
        }
    }
    return text;
}

}  // namespace movra::sim
