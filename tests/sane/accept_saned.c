/* An inetd of the tests' own for saned: listens on an ephemeral loopback
 * port, prints the port on standard output, and runs PROGRAM ARGS for each
 * of up to COUNT connections with the connection as its standard input and
 * output (saned's inetd mode). Gives up after 60 s without a connection.
 *
 *   accept_saned COUNT PROGRAM [ARGS...] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3)
        return 64;
    const int count = atoi(argv[1]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
        perror("accept_saned: listen");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);
    for (int served = 0; served < count; ++served) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return 1;
        const int client = accept(listener, NULL, NULL);
        if (client < 0)
            return 1;
        const pid_t child = fork();
        if (child == 0) {
            dup2(client, 0);
            dup2(client, 1);
            close(client);
            close(listener);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        close(client);
        waitpid(child, NULL, 0);
    }
    return 0;
}
