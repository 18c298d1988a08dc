// The SPP readers end by pthread_cancel while they block in read(). Linked with the daemon's
// options, a cancelled thread must run the destructors of its frames and be joined; a broken
// mix of unwinders aborts here instead.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::atomic<bool> unwound{false};
std::atomic<bool> reading{false};
int pipe_fds[2];

struct frame_guard {
    std::string text{"reader"};
    ~frame_guard() { unwound = true; }
};

void* reader(void*) {
    frame_guard guard;
    char buffer[64];
    reading = true;
    for (;;)
        if (read(pipe_fds[0], buffer, sizeof buffer) <= 0) break;
    return nullptr;
}

}  // namespace

int main() {
    if (pipe(pipe_fds) != 0) return 2;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, reader, nullptr) != 0) return 2;
    while (!reading) usleep(1000);
    usleep(20000);  // into the read
    if (pthread_cancel(thread) != 0 || pthread_join(thread, nullptr) != 0) return 1;
    if (!unwound) {
        fprintf(stderr, "the cancelled thread's destructors did not run\n");
        return 1;
    }
    return 0;
}
