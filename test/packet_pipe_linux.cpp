// Pipes in packet mode, on Linux: pipe2 with O_DIRECT (pipe(2)).
#include <fcntl.h>
#include <unistd.h>

#include "test/harness.h"

const std::vector<Transport> packetTransports = {Transport::seqpacket, Transport::datagram, Transport::packetPipe};

bool openPacketPipe(int ends[2]) { return pipe2(ends, O_DIRECT) == 0; }
