// A minimal raw-mode serial client on the simulator's pseudo-terminal, for the tests.
#ifndef MOVRA_SIM_TESTS_PTY_CLIENT_H
#define MOVRA_SIM_TESTS_PTY_CLIENT_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace movra::sim::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class PtyClient {
  public:
    // Opens the path and puts the terminal in raw mode at `speed` bits per second (a termios
    // speed code such as B115200); throws std::runtime_error on failure.
    explicit PtyClient(const std::string& path, unsigned int speed = kDefaultSpeed);
    ~PtyClient();
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    static const unsigned int kDefaultSpeed;

    // Sets both directions of the line to a termios speed code.
    void SetSpeed(unsigned int speed);
    void Send(std::string_view bytes);
    // The time-outs are upper bounds on waits for the simulator's answers, generous for a busy
    // machine; every wait ends as soon as what it waits for has come.
    // The bytes up to and including the next line feed, or whatever came before the time-out.
    std::string ReadLine(milliseconds timeout = milliseconds(10000));
    // Reads until at least `minimum` bytes came and they end with `tail` (or the time-out), and
    // returns them all.
    std::string ReadUntil(std::string_view tail, std::size_t minimum = 0,
                          milliseconds timeout = milliseconds(10000));
    // Reads until `count` bytes came, noting the arrival time of each read.
    struct Chunk {
        std::string bytes;
        Clock::time_point at;
    };
    std::vector<Chunk> ReadChunks(std::size_t count, milliseconds timeout);
    // Sends a command line and returns the next line received.
    std::string Ask(std::string_view line);
    // True when reading fails (hang-up, EOF, I/O error) within the time-out.
    bool ReadFails(milliseconds timeout);

  private:
    int fd_ = -1;
    std::string pending_;  // received but not yet handed out
    // Appends what arrives before `deadline` to pending_; false on time-out or failure.
    bool Receive(Clock::time_point deadline);
};

}  // namespace movra::sim::test

#endif
