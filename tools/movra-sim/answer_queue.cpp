/*
 * Holds answers in the order they were pushed and writes them to the pseudo-terminal as they fall
 * due. Only the front answer is ever worked on, so a later one waits behind it even if its own
 * time has come. When the terminal is full, flushing stops until BecameWritable is called or the
 * queue is cleared.
 */
#include "answer_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "line_speed.h"

namespace movra::sim {

void AnswerQueue::Push(std::string bytes, Clock::time_point readyAt,
                       std::chrono::milliseconds gap) {
    answers_.push_back(Answer{std::move(bytes), 0, readyAt, gap});
}

void AnswerQueue::Clear() {
    answers_.clear();
    waitingWritable_ = false;
}

void AnswerQueue::PutOnTheLine(Answer& answer, long long controllerSpeed, long long clientSpeed) {
    if (answer.gap.count() > 0) {
        // Sent a byte at a time, each byte is a frame of its own on the line.
        std::string retimed;
        for (const char byte : answer.bytes) {
            retimed += Retime(std::string_view(&byte, 1), controllerSpeed, clientSpeed);
        }
        answer.bytes = std::move(retimed);
    } else {
        answer.bytes = Retime(answer.bytes, controllerSpeed, clientSpeed);
    }
    // Keeps an answer that leaves in several writes from being retimed again.
    answer.onTheLine = true;
}

void AnswerQueue::Flush(PtyLink& pty, long long controllerSpeed) {
    while (!answers_.empty() && pty.IsOpen() && !waitingWritable_) {
        Answer& answer = answers_.front();
        if (Clock::now() < answer.readyAt) {
            return;
        }
        if (!answer.onTheLine) {
            // If the client's speed is not known, the controller's serves for both sides.
            const long long clientSpeed =
                pty.ClientSpeed(PtyLink::Direction::ToClient).value_or(controllerSpeed);
            PutOnTheLine(answer, controllerSpeed, clientSpeed);
            if (answer.bytes.empty()) {
                answers_.pop_front();
                continue;
            }
        }
        if (!WriteFront(pty)) {
            return;
        }
    }
}

bool AnswerQueue::WriteFront(const PtyLink& pty) {
    Answer& answer = answers_.front();
    const std::size_t chunk = answer.gap.count() > 0 ? 1 : answer.bytes.size() - answer.sent;
    const ssize_t written = pty.Write(answer.bytes.data() + answer.sent, chunk);
    if (written < 0) {
        if (errno == EAGAIN) {
            waitingWritable_ = true;
            return false;
        }
        // An interrupted write keeps the answer in place, and returning true lets Flush try the
        // same bytes again.
        if (errno != EINTR) {
            std::fprintf(stderr,
                         "movra-sim: writing an answer to the pseudo-terminal failed (%s); the "
                         "answer is dropped\n",
                         std::strerror(errno));
            answers_.pop_front();
        }
        return true;
    }
    answer.sent += static_cast<std::size_t>(written);
    // After the pop the reference to the answer is dead, so nothing below may use it.
    if (answer.sent == answer.bytes.size()) {
        answers_.pop_front();
    } else if (answer.gap.count() > 0) {
        // Flush checks this time on its next pass and returns until the gap is over.
        answer.readyAt = Clock::now() + answer.gap;
    }
    return true;
}

int AnswerQueue::PollTimeout(bool ptyOpen) const {
    if (answers_.empty() || !ptyOpen || waitingWritable_) {
        return -1;
    }
    const auto wait = answers_.front().readyAt - Clock::now();
    // An overdue answer gives 0, since a negative timeout would make poll wait without limit; 0.3
    // ms left gives 1.
    return static_cast<int>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
}

}  // namespace movra::sim
