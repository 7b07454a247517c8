// A flag macOS lacks (it has the SO_NOSIGPIPE socket option instead).
#include <sys/socket.h>

long sendQuietly(int socket, const char* text, unsigned long size) { return send(socket, text, size, MSG_NOSIGNAL); }
