// The answers on their way to the client: each leaves when it is due, whole or a byte at a
// time, retimed to the speed the client's side of the line runs at as it starts to leave.
#ifndef MOVRA_SIM_ANSWER_QUEUE_H
#define MOVRA_SIM_ANSWER_QUEUE_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "controller.h"
#include "pty_link.h"

namespace movra::sim {

class AnswerQueue {
  public:
    // `gap` above zero sends the bytes one at a time, that far apart.
    void Push(std::string bytes, Clock::time_point readyAt, std::chrono::milliseconds gap);
    void Clear();
    std::size_t Size() const { return answers_.size(); }

    // Writes what is due to the terminal, sent at `controllerSpeed`, until the terminal takes
    // no more or the next answer is not due yet.
    void Flush(PtyLink& pty, long long controllerSpeed);
    // True after the terminal took no more; poll for it to be writable, then call
    // BecameWritable().
    bool WaitingWritable() const { return waitingWritable_; }
    void BecameWritable() { waitingWritable_ = false; }
    // How long the poll loop may sleep before the next answer is due, in milliseconds (rounded
    // up, so the loop does not wake early and spin); -1 when no answer waits for a time.
    int PollTimeout(bool ptyOpen) const;

  private:
    struct Answer {
        std::string bytes;
        std::size_t sent = 0;
        Clock::time_point readyAt;
        std::chrono::milliseconds gap{0};
        bool onTheLine = false;  // retimed to the port's speed as it started to leave
    };

    // Retimes the answer from the controller's speed to the client's.
    static void PutOnTheLine(Answer& answer, long long controllerSpeed, long long clientSpeed);
    // Writes the next bytes of the front answer; false when the terminal took none for now.
    bool WriteFront(const PtyLink& pty);

    std::deque<Answer> answers_;
    bool waitingWritable_ = false;
};

}  // namespace movra::sim

#endif
