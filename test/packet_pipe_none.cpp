// Systems without pipes in packet mode (macOS, whose Unix sockets have no
// sequenced-packet type either): only the datagram socket.
#include "test/harness.h"

const std::vector<Transport> packetTransports = {Transport::datagram};

bool openPacketPipe(int[2]) { return false; }
