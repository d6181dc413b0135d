// Datagrams from the launcher to the desktop application on 127.0.0.1.
//
// The port is the setting "ipc_port" (decimal; missing, empty, 0 or not a
// number mean 20141), read once per process: a later change is not seen. A
// port below 100 switches sending off. Each thread sends through a socket of
// its own, kept after a successful send and dropped after a failed one.
#pragma once
#include <string>

namespace zelvora {

constexpr int kDefaultIpcPort = 20141;

// Sends the text as one datagram, with "[] " (an empty source) in front
// unless it begins with "[". 0 when sent or when text is null; a Winsock
// error number when the send failed (10022 for a port above 65535); the port
// itself when it is below 100 and sending is off.
int send_ipc_text(const char* text);

// The port the process sends to; the first call reads the setting. Threads
// that ask at once get the same number.
int ipc_port();
// The number a setting text stands for: optional blanks and sign, then the
// leading decimal digits (atol's rule, saturating instead of overflowing);
// 0 becomes 20141.
int ipc_port_from_text(const std::string& text);
// Tests only: the next send reads the setting again.
void forget_ipc_port();

}  // namespace zelvora
