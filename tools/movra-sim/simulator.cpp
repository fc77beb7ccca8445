#include "simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "line_speed.h"
#include "signals.h"

namespace movra::sim {

Simulator::Simulator() : log_(Clock::now()) {}

Simulator::~Simulator() {
    CloseTerminal();
}

std::string Simulator::Command(std::string_view line) {
    return RunControlCommand(context_, line);
}

bool Simulator::Start(const SimulatorPaths& paths, std::string& error) {
    if (!paths.log.empty() && !log_.Open(paths.log, error)) {
        return false;
    }
    if (!pty_.Open(error)) {
        return false;
    }
    if (!paths.link.empty() && !pty_.AddLink(paths.link, error)) {
        return false;
    }
    if (!paths.control.empty() && !control_.Listen(paths.control, error)) {
        return false;
    }
    PrintPtyPath();
    return true;
}

void Simulator::PrintPtyPath() const {
    std::printf("%s\n", pty_.Path().c_str());
    std::fflush(stdout);
}

void Simulator::CloseTerminal() {
    if (!line_.empty() || droppedBytes_ > 0) {
        log_.Record(line_, droppedBytes_, Clock::now());
        line_.clear();
        droppedBytes_ = 0;
    }
    pty_.Close();
    answers_.Clear();
}

bool Simulator::HangUp() {
    if (!pty_.IsOpen()) {
        return false;
    }
    CloseTerminal();
    return true;
}

std::optional<std::string> Simulator::Reopen(std::string& error) {
    CloseTerminal();
    if (!pty_.Open(error)) {
        return std::nullopt;
    }
    PrintPtyPath();
    return pty_.Path();
}

LineStatus Simulator::GetLineStatus() {
    return LineStatus{pty_.IsOpen() ? pty_.Path() : std::string(), linesReceived_,
                      control_.ClientCount(), answers_.Size()};
}

bool Simulator::ReadPty(Clock::time_point now) {
    char buffer[4096];
    const ssize_t got = pty_.Read(buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (got <= 0) {
        // Cannot happen while the simulator holds the slave; closing avoids a busy loop.
        std::fprintf(stderr,
                     "movra-sim: reading the pseudo-terminal failed, so it is closed; the "
                     "control command reopen makes a new one\n");
        CloseTerminal();
        return false;
    }
    // Read for every chunk, so that a client (or a virtual machine's serial device) that
    // changes its speed between lines is heard at the speed of each line.
    const long long speed =
        pty_.ClientSpeed(PtyLink::Direction::FromClient).value_or(controller_.LineSpeed());
    for (ssize_t i = 0; i < got && pty_.IsOpen(); ++i) {
        const char c = buffer[i];
        if (line_.size() < kMaxLoggedLine) {
            line_ += c;
        } else {
            ++droppedBytes_;
        }
        if (c == '\n') {
            LineReceived(now, speed);
        }
    }
    return pty_.IsOpen();
}

void Simulator::DrainPty() {
    // Bytes a client wrote before the stop request are read and logged, whatever woke the loop
    // first; a read on the master sees everything the slave side has written. Bounded, so that
    // a client that never stops writing cannot hold the exit back.
    constexpr int kMaxReads = 1024;
    for (int i = 0; i < kMaxReads && pty_.IsOpen() && ReadPty(Clock::now()); ++i) {
    }
}

void Simulator::LineReceived(Clock::time_point now, long long clientSpeed) {
    ++linesReceived_;
    log_.Record(line_, droppedBytes_, now);
    std::string_view text = line_;
    if (droppedBytes_ == 0) {
        text.remove_suffix(1);  // the line feed
    }
    // The line ends where the client's line feed ends, even when the retimed bytes hide it.
    const std::string heard = Retime(text, clientSpeed, controller_.LineSpeed());
    const auto answer = controller_.Answer(heard, now);
    line_.clear();
    droppedBytes_ = 0;
    if (!answer) {
        return;
    }
    const Delivery delivery = faults_.Deliver(*answer, heard);
    if (delivery.hangUp) {
        CloseTerminal();
        return;
    }
    std::string bytes = delivery.Bytes();
    if (delivery.send && !bytes.empty()) {
        answers_.Push(std::move(bytes), now + delivery.delay, delivery.gap);
    }
}

void Simulator::BuildPollFds(std::vector<pollfd>& fds) const {
    fds.clear();
    fds.push_back({StopSignalFd(), POLLIN, 0});
    const auto ptyEvents = static_cast<short>(POLLIN | (answers_.WaitingWritable() ? POLLOUT : 0));
    fds.push_back({pty_.MasterFd(), ptyEvents, 0});  // a negative fd is skipped by poll
    control_.AddPollFds(fds);
}

void Simulator::HandleEvents(const std::vector<pollfd>& fds) {
    const auto now = Clock::now();
    const short ptyEvents = fds[kPtyEntry].revents;
    if (pty_.IsOpen() && (ptyEvents & POLLOUT) != 0) {
        answers_.BecameWritable();
    }
    // The terminal before the control channel, so that what a client sent before a control
    // command (e.g. hangup) is in.
    if (pty_.IsOpen() && (ptyEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ReadPty(now);
    }
    control_.Serve(
        std::span<const pollfd>(fds).subspan(kControlEntries),
        [this](std::string_view line) { return Command(line); }, [this] { return quit_; });
}

int Simulator::Run() {
    std::vector<pollfd> fds;
    while (!quit_) {
        answers_.Flush(pty_, controller_.LineSpeed());
        BuildPollFds(fds);
        if (poll(fds.data(), fds.size(), answers_.PollTimeout(pty_.IsOpen())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr,
                         "movra-sim: waiting for the terminal and the control channel "
                         "failed (poll: %s); start movra-sim again\n",
                         std::strerror(errno));
            return 1;
        }
        if (fds[kStopEntry].revents != 0) {
            break;  // SIGINT or SIGTERM: DrainPty still hears (and logs) what the client sent
        }
        HandleEvents(fds);
    }
    DrainPty();
    answers_.Flush(pty_, controller_.LineSpeed());
    return 0;
}

}  // namespace movra::sim
