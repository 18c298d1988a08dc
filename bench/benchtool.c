/* Helpers of the benchmark that speak the command socket or plain sockets (libc only):
 *   benchtool load CLIENTS COMMANDS WORDS...     concurrent command clients, latency percentiles
 *   benchtool api-load CLIENTS SECONDS SOCKET LINE
 *                                                concurrent scripting clients, each sending LINE (a
 *                                                request line) as fast as it is answered; throughput
 *                                                and latency percentiles
 *   benchtool startup RUNS DAEMON WORDS...       exec of the daemon to the first "<word> success"
 *   benchtool sink PATH                          stream-socket peer that reads and drops everything
 *   benchtool connect-exec PATH PROGRAM ARGS...  PROGRAM with its standard output connected to PATH
 *   benchtool instant PATH REPLY                 a command socket that answers REPLY at once
 *   benchtool spawn RUNS PROGRAM ARGS...         seconds from fork to the exit of PROGRAM (its output
 *                                                dropped), one line per run; fails unless it exits 0
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

/* Each mode function receives its own name as argv[0], times its work with now_seconds() and
   returns the exit status that main() passes on: 2 means too few or unknown arguments. The load
   and startup modes send a command through run_command(), which opens a new connection for it,
   while api-load does the same through api_request_once(). The threads of both load modes write
   into per-client records that are added up only after the join, so no lock is needed. The sink
   and instant modes are the servers here and print "ready" once they are listening. */
static const char *const SOCKET_PATH = "/tmp/bt_demo";

/* The monotonic clock has an arbitrary origin, so a value is useful only as a difference from
   another one or as a deadline. Setting the wall clock during a run does not disturb the figures. */
static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The zeroed structure and the size - 1 limit keep sun_path terminated, since strncpy writes no
   NUL when the path fills the room it is given. */
static struct sockaddr_un unix_address(const char *path) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

/* Returns a connected descriptor that the caller must close, or -1 with errno telling why. */
static int connect_path(const char *path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un address = unix_address(path);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) < 0) {
        /* close() may overwrite errno, and connect_exec_main() reports the connect failure through
           perror(). */
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* One command as skiff sends it: connect, write the line, read the reply until the daemon closes.
 * Returns the reply length, or -1 when no connection could be made. */
static int run_command(const char *line, char *reply, size_t reply_size) {
    const int fd = connect_path(SOCKET_PATH);
    if (fd < 0) return -1;
    /* A failed send gives the same -1 as a failed connect, so the load mode counts both as
       refused. */
    if (send(fd, line, strlen(line), MSG_NOSIGNAL) < 0) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    for (;;) {
        /* One byte is held back for the terminator. Reading at reply + got joins replies that
           arrive in several pieces. */
        const ssize_t n = read(fd, reply + got, reply_size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        /* End of stream and a read error both end the reply here. A daemon that closes without a
           word therefore gives length 0, which counts as answered but does not match the expected
           text. */
        if (n <= 0) break;
        got += (size_t)n;
        /* With the buffer full the next read would ask for 0 bytes, so the reply is cut here and
           the rest is dropped at close. */
        if (got == reply_size - 1) break;
    }
    reply[got] = '\0';
    close(fd);
    return (int)got;
}

/* Joins the words with single spaces, so "a" and "b" become "a b". The limit given to strncat is
   the room left less the terminator, so text that does not fit is cut and the line stays
   terminated. */
static void join_words(char *line, size_t size, int count, char **words) {
    line[0] = '\0';
    for (int i = 0; i < count; ++i) {
        if (i) strncat(line, " ", size - strlen(line) - 1);
        strncat(line, words[i], size - strlen(line) - 1);
    }
}

/* ---- load ---- */
struct load_client {
    pthread_t thread;
    int commands;
    const char *line;
    const char *expected;
    /* Points at this client's own slice of the array shared by the run, with one slot per command. */
    double *latencies;
    int answered;
    int wrong;
    int refused;
};

/* Sends the commands one after the other, so a client has at most one request open and the number
   of clients is the concurrency. The time covers connect, send, the whole reply and close. */
static void *load_client_main(void *arg) {
    struct load_client *client = arg;
    char reply[512];
    for (int i = 0; i < client->commands; ++i) {
        const double start = now_seconds();
        const int length = run_command(client->line, reply, sizeof reply);
        /* Stored for refused commands too, so that every slot of the slice is filled before
           load_main() sorts the whole array. */
        client->latencies[i] = now_seconds() - start;
        if (length < 0) {
            ++client->refused;
        } else {
            ++client->answered;
            /* strcmp stops at the first NUL, so a reply that carries its own terminator still
               equals the expected text. */
            if (strcmp(reply, client->expected) != 0) ++client->wrong;
        }
    }
    return NULL;
}

/* Ascending order for qsort. The two comparisons give 1, 0 or -1, whereas a difference converted
   to int would turn latencies 0.0003 apart into equals. */
static int compare_doubles(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Nearest-rank percentile of an ascending array; count must be at least 1. With 10 values, p =
   0.50 gives (int)5.999999 - 1 = 4, the fifth smallest, and p = 0.99 gives (int)10.899999 - 1 = 9,
   the largest. */
static double percentile(const double *sorted, int count, double p) {
    int index = (int)(p * count + 0.999999) - 1;
    if (index < 0) index = 0;
    if (index >= count) index = count - 1;
    return sorted[index];
}

static int load_main(int argc, char **argv) {
    if (argc < 4) return 2;
    const int clients = atoi(argv[1]), commands = atoi(argv[2]);
    char line[256], expected[256];
    join_words(line, sizeof line, argc - 3, argv + 3);
    /* Only the first word is in the expected reply, however many words the command has. */
    snprintf(expected, sizeof expected, "%s success", argv[3]);
    const int total = clients * commands;
    double *latencies = calloc((size_t)total, sizeof *latencies);
    struct load_client *all = calloc((size_t)clients, sizeof *all);
    const double start = now_seconds();
    for (int c = 0; c < clients; ++c) {
        /* Client c owns the slots from c * commands on. With 4 clients of 100 commands, client 2
           writes slots 200 to 299 of 400, so no two threads share a slot. */
        all[c] = (struct load_client){.commands = commands, .line = line, .expected = expected,
                                      .latencies = latencies + (size_t)c * commands};
        pthread_create(&all[c].thread, NULL, load_client_main, &all[c]);
    }
    int answered = 0, wrong = 0, refused = 0;
    for (int c = 0; c < clients; ++c) {
        /* The counters of a client are read after its join, when its thread can no longer change
           them. */
        pthread_join(all[c].thread, NULL);
        answered += all[c].answered;
        wrong += all[c].wrong;
        refused += all[c].refused;
    }
    /* Taken before the sort, so the throughput covers starting the threads, their commands and the
       joins, but not the evaluation. */
    const double elapsed = now_seconds() - start;
    qsort(latencies, (size_t)total, sizeof *latencies, compare_doubles);
    printf("sent=%d answered=%d wrong=%d refused=%d seconds=%.4f per_second=%.1f "
           "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
           total, answered, wrong, refused, elapsed, answered / elapsed,
           percentile(latencies, total, 0.50) * 1e3, percentile(latencies, total, 0.99) * 1e3,
           latencies[total - 1] * 1e3);
    return 0;
}

/* ---- api-load ---- */
struct api_client {
    pthread_t thread;
    const char *socket;
    const char *line;
    double deadline;
    /* Grown by the client's own thread with realloc, because a timed run does not know its number
       of requests beforehand. api_load_main() frees it after merging. */
    double *latencies;
    size_t count, capacity;
    int wrong;
    int refused;
};

/* One request on the scripting socket; 1 when its result line said status 0. */
static int api_request_once(const char *socket, const char *line, int *connected) {
    *connected = 0;
    const int fd = connect_path(socket);
    if (fd < 0) return 0;
    *connected = 1;
    if (send(fd, line, strlen(line), MSG_NOSIGNAL) < 0) {
        close(fd);
        return 0;
    }
    char reply[8192];
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, reply + got, sizeof reply - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
        /* At 8191 bytes the older 4095 are dropped and the newer 4096 move to the front, so a
           reply of any length fits while its end is kept. */
        if (got == sizeof reply - 1) {  /* keep the tail only: the result line is last */
            memmove(reply, reply + got / 2, got - got / 2);
            got -= got / 2;
        }
    }
    close(fd);
    reply[got] = '\0';
    const char *result = strstr(reply, "result ");
    const char *last = NULL;
    while (result) {
        last = result;
        /* From the second match on, the word must follow a newline, and the increment below steps
           over that newline so that last points at the word itself. The loop leaves the last match
           in last. */
        result = strstr(result + 1, "\nresult ");
        if (result) ++result;
    }
    return last && strncmp(last, "result 0 ", 9) == 0;
}

static void *api_client_main(void *arg) {
    struct api_client *client = arg;
    /* The deadline is checked between requests only, so a request begun just before it runs to its
       end. The caller divides by the real elapsed time for that reason. */
    while (now_seconds() < client->deadline) {
        const double start = now_seconds();
        int connected = 0;
        const int ok = api_request_once(client->socket, client->line, &connected);
        const double took = now_seconds() - start;
        if (!connected) {
            /* A refused connection leaves no latency and is tried again at once, so refused counts
               attempts, not clients. */
            ++client->refused;
            continue;
        }
        /* A wrong answer still gets a latency slot below and is part of the answered total. */
        if (!ok) ++client->wrong;
        if (client->count == client->capacity) {
            /* The first request allocates 4096 slots, as realloc of a null pointer allocates, and
               each later growth doubles them: 8192, 16384 and so on. */
            client->capacity = client->capacity ? client->capacity * 2 : 4096;
            client->latencies = realloc(client->latencies, client->capacity * sizeof *client->latencies);
        }
        client->latencies[client->count++] = took;
    }
    return NULL;
}

static int api_load_main(int argc, char **argv) {
    if (argc < 5) return 2;
    const int clients = atoi(argv[1]);
    const double seconds = atof(argv[2]);
    char line[1024];
    snprintf(line, sizeof line, "%s\n", argv[4]);
    struct api_client *all = calloc((size_t)clients, sizeof *all);
    const double start = now_seconds();
    for (int c = 0; c < clients; ++c) {
        /* One deadline, counted from before the first thread starts, serves all clients, so they
           stop together even though they start one after the other. */
        all[c] = (struct api_client){.socket = argv[3], .line = line, .deadline = start + seconds};
        pthread_create(&all[c].thread, NULL, api_client_main, &all[c]);
    }
    size_t total = 0;
    int wrong = 0, refused = 0;
    for (int c = 0; c < clients; ++c) {
        pthread_join(all[c].thread, NULL);
        total += all[c].count;
        wrong += all[c].wrong;
        refused += all[c].refused;
    }
    const double elapsed = now_seconds() - start;
    /* At least one element is asked for, since calloc of 0 may return null even when nothing
       failed. The printf below gives 0.0 for the latencies of a run without answers, as
       percentile() needs at least one value. */
    double *latencies = calloc(total ? total : 1, sizeof *latencies);
    size_t at = 0;
    for (int c = 0; c < clients; ++c) {
        memcpy(latencies + at, all[c].latencies, all[c].count * sizeof *latencies);
        at += all[c].count;
        free(all[c].latencies);
    }
    qsort(latencies, total, sizeof *latencies, compare_doubles);
    printf("answered=%zu wrong=%d refused=%d seconds=%.4f per_second=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
           total, wrong, refused, elapsed, (double)total / elapsed,
           total ? percentile(latencies, (int)total, 0.50) * 1e3 : 0.0,
           total ? percentile(latencies, (int)total, 0.99) * 1e3 : 0.0,
           total ? latencies[total - 1] * 1e3 : 0.0);
    free(latencies);
    free(all);
    return 0;
}

/* ---- startup ---- */
static int startup_main(int argc, char **argv) {
    if (argc < 4) return 2;
    const int runs = atoi(argv[1]);
    const char *daemon = argv[2];
    char line[256], expected[256], reply[512];
    join_words(line, sizeof line, argc - 3, argv + 3);
    snprintf(expected, sizeof expected, "%s success", argv[3]);
    for (int run = 0; run < runs; ++run) {
        /* A socket file left from the previous run would otherwise still be at the path that this
           run polls. */
        unlink(SOCKET_PATH);
        const double start = now_seconds();
        const pid_t child = fork();
        if (child == 0) {
            /* Its output goes to a log file, as the benchmark's other daemons' does. */
            const int log_fd = open("/tmp/halyard.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            /* The duplicates on 1 and 2 do not inherit O_CLOEXEC, so they stay open across the
               exec while log_fd itself is closed by it. */
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            /* Its scripting socket and its state in the private /tmp too, never the system's
               (the caller gives it a /run of its own). */
            execl(daemon, daemon, "--api-socket", "/tmp/halyard-api.sock", "--state-dir",
                  "/tmp/halyard-state", (char *)NULL);
            /* Reached only when the exec fails. _exit skips the flush of the stdio buffers that
               the child copied from its parent. */
            _exit(127);
        }
        double answered_at = -1;
        /* Tries the whole command again until the exact success text comes back, for at most 30
           seconds. Refused connections while the daemon is still starting are simply tried again. */
        while (now_seconds() - start < 30) {
            if (run_command(line, reply, sizeof reply) >= 0 && strcmp(reply, expected) == 0) {
                answered_at = now_seconds();
                break;
            }
            /* Fine enough not to add to the figure, coarse enough to leave the daemon its cores. */
            usleep(200);
        }
        kill(child, SIGTERM);
        /* Waiting for the exit keeps this daemon from overlapping the next run, which removes and
           polls the same socket path. */
        waitpid(child, NULL, 0);
        if (answered_at < 0) {
            printf("no answer\n");
            return 1;
        }
        printf("%.6f\n", answered_at - start);
        fflush(stdout);
    }
    return 0;
}

/* ---- sink ---- */
static void *drain(void *arg) {
    /* The descriptor travels by value inside the pointer argument. From here on this thread owns
       it and closes it once the peer has finished. */
    const int fd = (int)(long)arg;
    static char buffer[1 << 16];  /* contents are thrown away: sharing it is harmless */
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    close(fd);
    return NULL;
}

static int sink_main(int argc, char **argv) {
    if (argc < 2) return 2;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = unix_address(argv[1]);
    /* bind() fails when the path already exists, so a socket left from an earlier run is removed
       first. */
    unlink(argv[1]);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) < 0 ||
        listen(listener, 16) < 0) {
        perror("sink");
        return 1;
    }
    printf("ready\n");
    /* Output to a pipe is buffered in blocks, so without the flush a waiting caller would not see
       the line. */
    fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            perror("sink accept");
            return 1;
        }
        pthread_t thread;
        pthread_create(&thread, NULL, drain, (void *)(long)fd);
        /* Nobody joins these threads, so detaching lets their resources go as soon as they end. */
        pthread_detach(thread);
    }
}

static int connect_exec_main(int argc, char **argv) {
    if (argc < 3) return 2;
    const int fd = connect_path(argv[1]);
    if (fd < 0) {
        perror("connect-exec");
        return 1;
    }
    /* The copy on descriptor 1 has no close-on-exec flag and reaches the program, while the
       original is closed by the exec. */
    dup2(fd, 1);
    execvp(argv[2], argv + 2);
    perror("connect-exec exec");
    return 127;
}

/* ---- instant: the floor's peer, a socket that answers every request at once ---- */
static int instant_main(int argc, char **argv) {
    if (argc < 3) return 2;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = unix_address(argv[1]);
    unlink(argv[1]);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) < 0 ||
        listen(listener, 16) < 0) {
        perror("instant");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    const size_t reply_length = strlen(argv[2]) + 1; /* with its NUL, as the daemon sends it */
    char request[256];
    for (;;) {
        const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            perror("instant accept");
            return 1;
        }
        /* One read is taken as the whole request. The close after the reply is what ends the read
           loop of a client such as run_command(). */
        if (read(fd, request, sizeof request) > 0) send(fd, argv[2], reply_length, MSG_NOSIGNAL);
        close(fd);
    }
}

/* ---- spawn: the cost of starting a program, measured as startup measures the daemon ---- */
static int spawn_main(int argc, char **argv) {
    if (argc < 3) return 2;
    const int runs = atoi(argv[1]);
    for (int run = 0; run < runs; ++run) {
        /* The clock starts before the fork, so the figure includes the fork, the exec, the
           program's run and its reaping. */
        const double start = now_seconds();
        const pid_t child = fork();
        if (child == 0) {
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execvp(argv[2], argv + 2);
            /* A program that cannot be started exits with 127, which the parent's status check
               reports as failed. */
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const double end = now_seconds();
        /* Death by a signal counts as failure as well as a non-zero exit, and the first failure
           ends the series. */
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("failed\n");
            return 1;
        }
        printf("%.6f\n", end - start);
    }
    return 0;
}

int main(int argc, char **argv) {
    /* Writing to a peer that has gone then fails with an error instead of ending the process.
       Ignored signals stay ignored across exec, so the programs started by connect-exec, startup
       and spawn inherit this setting. */
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && strcmp(argv[1], "load") == 0) return load_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "api-load") == 0) return api_load_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "startup") == 0) return startup_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "sink") == 0) return sink_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "connect-exec") == 0) return connect_exec_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "instant") == 0) return instant_main(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "spawn") == 0) return spawn_main(argc - 1, argv + 1);
    fprintf(stderr, "usage: benchtool load|startup|sink|connect-exec|instant|spawn ...\n");
    return 2;
}
