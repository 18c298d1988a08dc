/* The floor of any one-shot client, linked statically so that it pays no dynamic loader:
 *   noop_client                   exits at once: the cost of starting a program
 *   noop_client PATH [REQUEST]    connects to PATH, writes REQUEST (default "power on"), reads
 *                                 the reply until the peer closes, and exits 0 once it had one */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) return 0;
    const char *request = argc > 2 ? argv[2] : "power on";
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) < 0) return 255;
    if (send(fd, request, strlen(request), MSG_NOSIGNAL) < 0) return 255;
    char reply[256];
    ssize_t got = 0, n;
    while ((n = read(fd, reply, sizeof reply)) > 0) got += n;
    close(fd);
    return got > 0 ? 0 : 255;
}
