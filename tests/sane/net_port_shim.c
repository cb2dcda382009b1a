/* Preloaded into a SANE frontend: SANE's net backend always connects to
 * saned's well-known port, but a test's saned listens on an ephemeral port
 * (other programs may hold the fixed one). Connections to loopback port
 * 6566 go to PMSCAN_TEST_SANED_PORT instead; nothing else changes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* address, socklen_t size) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (!real)
        real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char* port = getenv("PMSCAN_TEST_SANED_PORT");
    if (port && address && address->sa_family == AF_INET && size >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in moved;
        memcpy(&moved, address, sizeof moved);
        if (moved.sin_port == htons(6566) && moved.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            moved.sin_port = htons((unsigned short)atoi(port));
            return real(fd, (const struct sockaddr*)&moved, sizeof moved);
        }
    }
    return real(fd, address, size);
}
