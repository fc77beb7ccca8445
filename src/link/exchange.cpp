/*
 * Builds a command line, sends it, reads one line back and decodes it into a StageReply.
 * QueryCommand drives the whole path: CommandLine assembles the text, SendCommand writes it,
 * ReceiveLine collects bytes up to a line feed, DecodeReply picks a decoder by the first
 * character, and the caller's rule judges whether the line answers the command. The decoders share
 * FieldReader, which moves forward only, so their calls to Next must follow the order of the
 * fields in the line.
 */
#include "link/exchange.h"

#include <cstring>

#include "notices/notices.h"
#include "text/decimal.h"

namespace movra {

namespace {

// Appends to the fixed command buffer; remembers when something did not fit.
struct CommandLine {
    char text[kLineBytes];
    int length = 0;
    bool overflow = false;

    void Put(char c) {
        // One byte is held back, so at most 63 of the 64 are filled and QueryCommand can write its
        // terminator at text[length] without a check.
        if (length + 1 < kLineBytes) {
            text[length++] = c;
        } else {
            overflow = true;
        }
    }
    void Put(const char* s) {
        for (; *s != '\0'; ++s) {
            Put(*s);
        }
    }
    void PutDecimal(std::int32_t value) {
        movra::PutDecimal<char>(value, [this](char c) { Put(c); });
    }
};

// Walks the fields of one received line; the position never passes the end.
class FieldReader {
  public:
    explicit FieldReader(const char* line) : at_(line) {}

    // Reads the next field; false when the line ended inside it, that is,
    // when no separator follows.
    bool Next() {
        // The step counts the separator too, so step - 1 is the index of the character that
        // stopped the copy. At "OK IDLE" the step is 3, at_[2] is the blank, and reading resumes
        // at "IDLE". At the end of the line the position rests on the terminator, and a further
        // call gives an empty field and false.
        const int step = CopyReplyField(field_, at_);
        const int copied = step - 1;
        if (at_[copied] == '\0') {
            at_ += copied;
            return false;
        }
        at_ += step;
        return true;
    }

    const char* Field() const { return field_; }
    std::size_t FieldLength() const { return std::strlen(field_); }
    const char* Rest() const { return at_; }

  private:
    const char* at_;
    char field_[kFieldBytes]{};
};

template <std::size_t N>
bool CopyBounded(char (&destination)[N], const char* source) {
    // A text that is too long is refused whole, not cut, and the destination stays as it was:
    // replyFlag takes 2 characters, status 4.
    const std::size_t length = std::strlen(source);
    if (length >= N) {
        return false;
    }
    std::memcpy(destination, source, length + 1);
    return true;
}

// Fields 1 and 2 of every line kind.
bool ReadAddress(StageReply* reply, FieldReader& reader) {
    const bool more = reader.Next();
    // The first field carries the kind character, so "@01" is read from its second character and
    // gives 1. An empty field has nothing to skip, and stepping on would pass its terminator.
    reply->deviceAddress =
        ReadDecimalAfterSpace(reader.Field() + (reader.FieldLength() > 0 ? 1 : 0));
    if (!more) {
        return false;
    }
    const bool rest = reader.Next();
    reply->axisNumber = ReadDecimalAfterSpace(reader.Field());
    return rest;
}

}  // namespace

// Needs room for kFieldBytes in `field`. A blank right at `at` gives an empty field and a step of
// 1, so two blanks in a row enclose an empty field.
int CopyReplyField(char* field, const char* at) {
    int copied = 0;
    while (copied < kFieldBytes - 1 && at[copied] != '\0' && at[copied] != ' ') {
        field[copied] = at[copied];
        ++copied;
    }
    field[copied] = '\0';
    return copied + 1;
}

// Fills the record as it goes, so after Undecodable it may hold a mix of new and earlier values.
// "@01 2 OK IDLE -- 5" gives device 1, axis 2, "OK", "IDLE", "--" and the data "5".
DecodeOutcome DecodeReplyLine(StageReply* reply, const char* line) {
    if (std::strlen(line) < kShortestReplyLine) {
        return DecodeOutcome::Undecodable;
    }
    reply->kind = '@';
    FieldReader reader(line);
    if (!ReadAddress(reply, reader)) {
        return DecodeOutcome::Undecodable;
    }
    bool more = reader.Next();
    if (!CopyBounded(reply->replyFlag, reader.Field()) || !more) {
        return DecodeOutcome::Undecodable;
    }
    more = reader.Next();
    if (!CopyBounded(reply->status, reader.Field()) || !more) {
        return DecodeOutcome::Undecodable;
    }
    more = reader.Next();
    if (!CopyBounded(reply->warningFlag, reader.Field()) || !more) {
        return DecodeOutcome::Undecodable;
    }
    return CopyBounded(reply->data, reader.Rest()) ? DecodeOutcome::Decoded
                                                   : DecodeOutcome::Undecodable;
}

DecodeOutcome DecodeStatusLine(StageReply* reply, const char* line) {
    if (std::strlen(line) < kShortestStatusLine) {
        return DecodeOutcome::Undecodable;
    }
    reply->kind = '!';
    FieldReader reader(line);
    if (!ReadAddress(reply, reader)) {
        return DecodeOutcome::Undecodable;
    }
    // A record may be reused for several exchanges, as HomeStage does; clearing the flag keeps an
    // earlier "RJ" from making IsRefused true for this line.
    reply->replyFlag[0] = '\0';
    const bool more = reader.Next();
    if (!CopyBounded(reply->status, reader.Field()) || !more) {
        return DecodeOutcome::Undecodable;
    }
    // The warning flag may end the line; anything after it is not examined.
    reader.Next();
    if (!CopyBounded(reply->warningFlag, reader.Field())) {
        return DecodeOutcome::Undecodable;
    }
    reply->data[0] = '\0';
    return DecodeOutcome::Decoded;
}

DecodeOutcome DecodeTextLine(StageReply* reply, const char* line) {
    if (std::strlen(line) < kShortestTextLine) {
        return DecodeOutcome::Undecodable;
    }
    reply->kind = '#';
    FieldReader reader(line);
    if (!ReadAddress(reply, reader)) {
        return DecodeOutcome::Undecodable;
    }
    reply->replyFlag[0] = '\0';
    reply->status[0] = '\0';
    reply->warningFlag[0] = '\0';
    return CopyBounded(reply->data, reader.Rest()) ? DecodeOutcome::Decoded
                                                   : DecodeOutcome::Undecodable;
}

bool IsRefused(const StageReply& reply) {
    return std::strcmp(reply.replyFlag, "RJ") == 0;
}

// The null tests are made here alone: the decoder for each kind measures `line` at once, and sets
// `kind` without looking at the first character.
DecodeOutcome DecodeReply(StageReply* reply, const char* line) {
    if (reply == nullptr || line == nullptr) {
        return DecodeOutcome::MissingInput;
    }
    switch (line[0]) {
        case '@':
            return DecodeReplyLine(reply, line);
        case '!':
            return DecodeStatusLine(reply, line);
        case '#':
            return DecodeTextLine(reply, line);
        default:
            return DecodeOutcome::Undecodable;  // the empty line included
    }
}

// Uses up to three writes: "home" goes out as "/", "home" and a line feed, 6 bytes in all. After a
// failure `bytesWritten` stays 0 even if an earlier piece was written. The line QueryCommand
// builds already has both ends and needs one write.
SendOutcome SendCommand(platform::Handle port, const char* text, int& bytesWritten) {
    bytesWritten = 0;
    if (text == nullptr) {
        return SendOutcome::NoText;
    }
    std::uint32_t total = 0;
    std::uint32_t written = 0;
    if (text[0] != '/') {
        if (!platform::WritePort(port, "/", 1, written)) {
            return SendOutcome::WriteFailed;
        }
        total += written;
    }
    const std::size_t length = std::strlen(text);
    if (!platform::WritePort(port, text, static_cast<std::uint32_t>(length), written) ||
        written < length) {
        return SendOutcome::WriteFailed;
    }
    total += written;
    if (length == 0 || text[length - 1] != '\n') {
        if (!platform::WritePort(port, "\n", 1, written)) {
            return SendOutcome::WriteFailed;
        }
        total += written;
    }
    bytesWritten = static_cast<int>(total);
    return SendOutcome::Sent;
}

ReceiveOutcome ReceiveLine(platform::Handle port, char* line, int& length) {
    length = 0;
    int position = 0;
    for (;;) {
        unsigned char byte = 0;
        std::uint32_t count = 0;
        if (!platform::ReadPort(port, &byte, count) || count == 0) {
            return ReceiveOutcome::NoLine;
        }
        if (line != nullptr) {
            line[position] = static_cast<char>(byte);
        }
        ++position;
        // Tested after the store, so index 63 is the last one written. A line feed arriving as
        // byte 64 is still Overlong, and `line` is then left unterminated.
        if (position == kLineBytes) {
            return ReceiveOutcome::Overlong;
        }
        if (byte == '\n') {
            // The line feed and the byte before it are not content.
            const int contentLength = position - 2;
            // A lone line feed gives 1 - 2 = -1, which would index before the buffer. Two bytes
            // give 0, an empty line that counts as Received.
            if (contentLength < 0) {
                return ReceiveOutcome::NoLine;
            }
            if (line != nullptr) {
                line[contentLength] = '\0';
            }
            length = contentLength;
            return ReceiveOutcome::Received;
        }
    }
}

bool IsFirstLineAnswer(const StageReply&, std::int32_t, std::int32_t) {
    return true;
}

bool IsAddressedAnswer(const StageReply& reply, std::int32_t deviceNumber,
                       std::int32_t axisNumber) {
    return reply.deviceAddress == deviceNumber && reply.axisNumber == axisNumber;
}

// Answered means that a line was decoded and passed `rule`; a refusal is Answered too, so a caller
// that cares must ask IsRefused. A null `reply` is noticed only at decoding, after the command has
// gone out.
QueryOutcome QueryCommand(platform::Handle port, StageReply* reply, const char* command,
                          std::int32_t deviceNumber, std::int32_t axisNumber, AnswerRule rule) {
    CommandLine commandLine;
    commandLine.Put('/');
    commandLine.PutDecimal(deviceNumber);
    commandLine.Put(' ');
    commandLine.PutDecimal(axisNumber);
    commandLine.Put(' ');
    commandLine.Put(command != nullptr ? command : "");
    commandLine.Put('\n');
    commandLine.text[commandLine.length] = '\0';
    if (commandLine.overflow) {
        // Refused whole: a cut line would be a different command.
        WriteTrace(u"Movra: QueryCommand(): error sending.\n");
        return QueryOutcome::Failed;
    }

    WriteTraceBytes(commandLine.text);
    // Whatever arrived after an earlier exchange gave up belongs to that
    // exchange, not to this command.
    platform::DiscardInput(port);
    int bytesSent = 0;
    if (SendCommand(port, commandLine.text, bytesSent) != SendOutcome::Sent) {
        WriteTrace(u"Movra: QueryCommand(): error sending.\n");
        return QueryOutcome::Failed;
    }

    char line[kLineBytes];
    int lineLength = 0;
    if (ReceiveLine(port, line, lineLength) != ReceiveOutcome::Received) {
        WriteTrace(u"Movra: QueryCommand(): error receiving.\n");
        return QueryOutcome::Failed;
    }

    if (DecodeReply(reply, line) != DecodeOutcome::Decoded) {
        WriteTrace(u"Movra: QueryCommand(): error decoding.\n");
        return QueryOutcome::Failed;
    }
    if (!rule(*reply, deviceNumber, axisNumber)) {
        WriteTrace(u"Movra: QueryCommand(): the answer names another device or axis.\n");
        return QueryOutcome::Failed;
    }

    const std::size_t dataLength = std::strlen(reply->data);
    // Cuts a colon and the two characters after it from the end: "12345:8F" has length 8, data[5]
    // is the colon, and "12345" remains. The length is tested first because the unsigned
    // subtraction would wrap for shorter data.
    if (dataLength >= 3 && reply->data[dataLength - 3] == ':') {
        reply->data[dataLength - 3] = '\0';
    }
    return QueryOutcome::Answered;
}

}  // namespace movra
