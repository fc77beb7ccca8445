// The line state as the core sees it and as Windows keeps it (a DCB), field
// for field in both directions.
#pragma once

// Included after other headers too: libstdc++ defines NOMINMAX itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.h"

namespace movra::platform::win32 {

// Translates serial line settings between the Windows DCB and the core's own LineState, so callers
// can change them without touching Windows types. GetLineState in serial_port.cpp passes what
// GetCommState filled through LineStateFromDcb, and SetLineState hands the result of
// DcbFromLineState to SetCommState. Both functions are plain copies with no shared state, and they
// must mirror each other: a field carried in one direction only would be lost between a read and
// the following write.
static_assert(sizeof(DCB) == kLineStateLength, "LineState::length is the size of a DCB");

// The widths of the DCB's multi-bit fields.
inline constexpr DWORD kLineControlBits = 0x3;
// Seventeen one bits: fDummy2 fills what the eleven one-bit flags and the two 2-bit controls leave
// of a 32-bit word (11 + 4 + 17 = 32).
inline constexpr DWORD kReservedBits = 0x1FFFF;

inline LineState LineStateFromDcb(const DCB& dcb) {
    LineState state;
    state.length = dcb.DCBlength;
    state.baudRate = dcb.BaudRate;
    state.binary = dcb.fBinary != 0;
    state.parityCheck = dcb.fParity != 0;
    state.outCtsFlow = dcb.fOutxCtsFlow != 0;
    state.outDsrFlow = dcb.fOutxDsrFlow != 0;
    // The raw number, 0 to 3, is cast without a check, so LineControl has to keep the numbering of
    // the DTR_CONTROL and RTS_CONTROL constants.
    state.dtrControl = static_cast<LineControl>(dcb.fDtrControl);
    state.dsrSensitivity = dcb.fDsrSensitivity != 0;
    state.txContinueOnXoff = dcb.fTXContinueOnXoff != 0;
    state.outX = dcb.fOutX != 0;
    state.inX = dcb.fInX != 0;
    state.errorChar = dcb.fErrorChar != 0;
    state.discardNulls = dcb.fNull != 0;
    state.rtsControl = static_cast<LineControl>(dcb.fRtsControl);
    state.abortOnError = dcb.fAbortOnError != 0;
    state.reservedBits = dcb.fDummy2;
    state.reserved = dcb.wReserved;
    state.xonLimit = dcb.XonLim;
    state.xoffLimit = dcb.XoffLim;
    state.byteSize = dcb.ByteSize;
    state.parity = static_cast<Parity>(dcb.Parity);
    // Windows numbers are carried over here too: 0 is one stop bit, 1 is one and a half, 2 is two.
    state.stopBits = static_cast<StopBits>(dcb.StopBits);
    state.xonChar = dcb.XonChar;
    state.xoffChar = dcb.XoffChar;
    state.errorCharValue = dcb.ErrorChar;
    state.eofChar = dcb.EofChar;
    state.eventChar = dcb.EvtChar;
    state.reserved1 = dcb.wReserved1;
    return state;
}

// Every field comes from `state`, so what the core did not change goes back
// as it was read.
inline DCB DcbFromLineState(const LineState& state) {
    DCB dcb = {};
    // Taken from the state, not from sizeof(DCB), so a LineState that was not read from a port
    // must have its length set first.
    dcb.DCBlength = state.length;
    dcb.BaudRate = state.baudRate;
    dcb.fBinary = state.binary;
    dcb.fParity = state.parityCheck;
    dcb.fOutxCtsFlow = state.outCtsFlow;
    dcb.fOutxDsrFlow = state.outDsrFlow;
    // Keeps the low two bits, all the bit-field can hold: 2 stays 2, while 5 would become 1.
    dcb.fDtrControl = static_cast<DWORD>(state.dtrControl) & kLineControlBits;
    dcb.fDsrSensitivity = state.dsrSensitivity;
    dcb.fTXContinueOnXoff = state.txContinueOnXoff;
    dcb.fOutX = state.outX;
    dcb.fInX = state.inX;
    dcb.fErrorChar = state.errorChar;
    dcb.fNull = state.discardNulls;
    dcb.fRtsControl = static_cast<DWORD>(state.rtsControl) & kLineControlBits;
    dcb.fAbortOnError = state.abortOnError;
    dcb.fDummy2 = state.reservedBits & kReservedBits;
    dcb.wReserved = state.reserved;
    dcb.XonLim = state.xonLimit;
    dcb.XoffLim = state.xoffLimit;
    dcb.ByteSize = state.byteSize;
    dcb.Parity = static_cast<BYTE>(state.parity);
    dcb.StopBits = static_cast<BYTE>(state.stopBits);
    dcb.XonChar = state.xonChar;
    dcb.XoffChar = state.xoffChar;
    dcb.ErrorChar = state.errorCharValue;
    dcb.EofChar = state.eofChar;
    dcb.EvtChar = state.eventChar;
    dcb.wReserved1 = state.reserved1;
    return dcb;
}

}  // namespace movra::platform::win32
