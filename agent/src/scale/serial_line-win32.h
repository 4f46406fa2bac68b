// The line settings every Win32 serial port of the agent takes: the scale's
// port in the binding and the scale's stand-in in the Wine tests. Any thread,
// on a handle the caller owns.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vulo::scale {

// Sets the open port `handle` to raw 8N1 at `baud_rate`: binary, no parity
// check, no flow control, DTR and RTS off. False, with the reason in
// GetLastError(), when the device refuses.
bool set_raw_line(HANDLE handle, DWORD baud_rate);

}  // namespace vulo::scale

#endif  // _WIN32
