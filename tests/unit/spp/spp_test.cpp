// The serial port profile on stand-in sockets: AF_UNIX socketpairs take the place of RFCOMM
// connections and an AF_UNIX listening socket that of the RFCOMM listening socket; the SDP
// calls go to a small in-memory SDP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/api_reply.h"
#include "api/api_service.h"
#include "api/api_watch.h"
#include "events/event_hub.h"
#include "core/halyard.h"
#include "spp/spp.h"

namespace {

using namespace std::chrono_literals;

// ---- the stand-ins behind spp_platform ----

struct fake_platform {
    // Guards the fields that the accept thread and the test both touch. It is not held across a
    // blocking accept, a pause or a send, since a test may have to change a field while one of
    // those waits.
    std::mutex lock;
    // A descriptor put here passes to the code under test, which has to close it; the tests keep
    // the other end alone in peers_. With the list empty, creating a socket fails with
    // EAFNOSUPPORT.
    std::vector<int> sockets_to_create;  // handed out by create_socket, front first
    std::vector<std::string> bound;       // "address/channel" per bind
    std::vector<std::string> connected;   // "address/channel" per connect
    int connect_error = 0;
    int sdp_opens = 0;
    bool sdp_open_fails = false;
    bool remote_has_serial_port = true;
    std::vector<uint32_t> local_records{0x10001};  // a record some other program registered
    // Local records that are Serial Port records of another program: the same but for the provider.
    std::vector<uint32_t> foreign_records{0x10001};
    int unregister_error = 0;  // != 0: unregistering fails with it
    // Counts up by one per accepted registration and does not go back on an unregister. The first
    // record of a test is therefore 0x10005 and the next 0x10006, numbers that many expectations
    // below spell out.
    uint32_t next_handle = 0x10005;
    bool register_fails = false;
    std::vector<uint32_t> unregistered;
    int write_limit = 0;  // > 0: a write takes at most this many bytes
    int write_pause_ms = 0;  // > 0: the peer takes each write only after this long
    int write_error = 0;  // != 0: every write fails with it
    // One entry per write that took bytes, holding the number really taken; failed writes leave no
    // entry.
    std::vector<size_t> write_sizes;
    std::string next_peer = "00:00:00:00:00:00";
    // Read by fake_accept without the lock, so it is set before the accept thread starts.
    int accept_error = 0;  // != 0: every accept fails with it
    std::atomic<int> accepts{0};
    timespec now{0, 0};
};

// The platform calls carry no context argument, so they find their state through this pointer.
// SetUp points it at the fixture's own state and TearDown clears it after the threads have ended,
// so the calls work inside an Spp test alone.
fake_platform* fake = nullptr;
sdp_session_t fake_session;

std::string address_text(const bdaddr_t* address) {
    // Seventeen characters, "XX:XX:XX:XX:XX:XX", and the terminating zero.
    char text[18];
    ba2str(address, text);
    return text;
}

int fake_create_socket() {
    std::lock_guard guard(fake->lock);
    if (fake->sockets_to_create.empty()) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int sk = fake->sockets_to_create.front();
    fake->sockets_to_create.erase(fake->sockets_to_create.begin());
    return sk;
}

int fake_bind(int, const bdaddr_t* address, uint8_t channel) {
    std::lock_guard guard(fake->lock);
    fake->bound.push_back(address_text(address) + "/" + std::to_string(channel));
    return 0;
}

// The attempt is noted before the error is looked at, so a refused connection shows up in the list
// as well.
int fake_connect(int, const bdaddr_t* address, uint8_t channel) {
    std::lock_guard guard(fake->lock);
    fake->connected.push_back(address_text(address) + "/" + std::to_string(channel));
    if (fake->connect_error == 0) return 0;
    errno = fake->connect_error;
    return -1;
}

// Counts the call first, so failing accepts count too. The accept itself blocks without the lock,
// otherwise device_connects could not set next_peer. The address is read after the accept returns,
// and device_connects writes it before it connects, so it belongs to the connection just taken.
int fake_accept(int listen_sk, bdaddr_t* peer) {
    ++fake->accepts;
    if (fake->accept_error != 0) {
        errno = fake->accept_error;
        return -1;
    }
    const int sk = accept(listen_sk, nullptr, nullptr);
    if (sk >= 0) {
        std::lock_guard guard(fake->lock);
        str2ba(fake->next_peer.c_str(), peer);
    }
    return sk;
}

// Checks the set error first, then shortens the length, then waits, then sends. MSG_NOSIGNAL turns
// a vanished peer into EPIPE instead of a signal that would end the test program, and MSG_DONTWAIT
// turns a full socket into EAGAIN, which leaves the waiting and its time limit to the code under
// test.
ssize_t fake_write(int sk, const void* data, size_t length) {
    std::chrono::milliseconds pause{0};
    {
        std::lock_guard guard(fake->lock);
        if (fake->write_error != 0) {
            errno = fake->write_error;
            return -1;
        }
        if (fake->write_limit > 0) length = std::min(length, static_cast<size_t>(fake->write_limit));
        // Copied out so that the sleep below runs without the lock.
        pause = std::chrono::milliseconds(fake->write_pause_ms);
    }
    std::this_thread::sleep_for(pause);
    // Not under the lock: a device may connect (fake_accept) while a send waits.
    const ssize_t sent = send(sk, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
        std::lock_guard guard(fake->lock);
        fake->write_sizes.push_back(static_cast<size_t>(sent));
    }
    return sent;
}

// The count goes up before the failure is decided, so sdp_opens is the number of attempts. Tests
// use it to show that a command was refused before it came near the SDP server.
sdp_session_t* fake_sdp_open(const bdaddr_t*, const bdaddr_t*, uint32_t) {
    std::lock_guard guard(fake->lock);
    ++fake->sdp_opens;
    if (fake->sdp_open_fails) {
        errno = ECONNREFUSED;
        return nullptr;
    }
    return &fake_session;
}

// The type of the request tells the two searches apart: individual attributes mean a remote
// device's records, anything else the local server's full records. An empty list with result 0
// stands for a search that worked and found nothing.
int fake_sdp_search(sdp_session_t*, const sdp_list_t*, sdp_attrreq_type_t type, const sdp_list_t*,
                    sdp_list_t** records) {
    std::lock_guard guard(fake->lock);
    *records = nullptr;
    if (type == SDP_ATTR_REQ_INDIVIDUAL) {  // a remote device's Serial Port records
        if (fake->remote_has_serial_port)
            *records = sdp_list_append(nullptr, spp_build_record(0x10000));
        return 0;
    }
    // Builds the records afresh from their handles on each search. The foreign ones differ from
    // this daemon's in the provider name alone, so telling them apart by service class or channel
    // would not be enough.
    for (uint32_t handle : fake->local_records) {
        sdp_record_t* record = spp_build_record(handle);
        if (std::ranges::find(fake->foreign_records, handle) != fake->foreign_records.end())
            sdp_set_info_attr(record, "Serial Port", "Another maker", "COM Port");
        *records = sdp_list_append(*records, record);
    }
    return 0;
}

int fake_sdp_register(sdp_session_t*, bdaddr_t*, sdp_record_t* record, uint8_t flags) {
    std::lock_guard guard(fake->lock);
    // Refusing another handle or other flags makes each successful registration in the tests a
    // proof that the record asked for a new handle and was marked persistent.
    if (fake->register_fails || record->handle != SPP_NEW_RECORD_HANDLE || flags != SDP_RECORD_PERSIST)
        return -1;
    // The new handle goes back to the caller inside the record itself.
    record->handle = fake->next_handle++;
    fake->local_records.push_back(record->handle);
    return 0;
}

// With an error set, neither list changes, so the record stays registered. Otherwise the handle is
// logged even when no such record exists, which lets a test catch an unregister call for a record
// that is not there.
int fake_sdp_unregister(sdp_session_t*, bdaddr_t*, uint32_t handle) {
    std::lock_guard guard(fake->lock);
    if (fake->unregister_error != 0) {
        errno = fake->unregister_error;
        return -1;
    }
    fake->unregistered.push_back(handle);
    std::erase(fake->local_records, handle);
    return 0;
}

int fake_sdp_close(sdp_session_t*) { return 0; }

// This clock moves when a test sets it and at no other time, so printed time stamps can be
// compared exactly.
int fake_monotonic(timespec* now) {
    *now = fake->now;
    return 0;
}

// The entries are matched to the members of spp_platform_t by position, so their order here has to
// follow the order of the struct.
const spp_platform_t fake_calls{fake_create_socket, fake_bind,        fake_connect,        fake_accept,
                                fake_write,         fake_sdp_open,    fake_sdp_search,     fake_sdp_register,
                                fake_sdp_unregister, fake_sdp_close,  fake_monotonic};

// ---- output capture ----

// Sends fds 1 and 2 to files for the whole test; what was captured is shown if the test fails.
class output_capture {
public:
    output_capture() {
        // Text still waiting in the stdio buffer belongs to the time before the capture; without
        // the flush it would land in the file later.
        fflush(stdout);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        out_ = make_file();
        err_ = make_file();
        dup2(out_, 1);
        dup2(err_, 2);
    }
    ~output_capture() {
        // The flush comes before fds 1 and 2 are put back, so that buffered test output still goes
        // to the file. The report for a failed test is printed after that, and so reaches the real
        // output.
        fflush(stdout);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        if (::testing::Test::HasFailure()) fprintf(stdout, "--- stdout:\n%s--- stderr:\n%s---\n", read(out_).c_str(), read(err_).c_str());
        close(out_);
        close(err_);
    }
    std::string out() {
        // What the code printed may still sit in the stdio buffer, where pread cannot see it.
        // err() needs no such step, since stderr is unbuffered.
        fflush(stdout);
        return read(out_);
    }
    std::string err() { return read(err_); }
    // Output since the last mark().
    std::string out_since_mark() { return out().substr(mark_); }
    // The mark is an offset into stdout; the stderr text is read from its beginning at each call.
    void mark() { mark_ = out().size(); }
    // Looks at the text after the last mark(). Set the mark before the action whose line is
    // awaited: a mark left too early lets an older, equal line satisfy the wait, and one set
    // afterwards may skip the new line.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(text, mark_) != std::string::npos) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    // tmpfile() makes a file without a name that lasts as long as a descriptor refers to it. The
    // duplicate keeps it alive after fclose, and nothing has to be removed afterwards.
    static int make_file() {
        FILE* file = tmpfile();
        const int fd = dup(fileno(file));
        fclose(file);
        return fd;
    }
    // Uses pread with an offset of its own because this descriptor shares its file position with
    // fd 1 or 2 after dup2. A plain read would move the position at which the next output is
    // written.
    static std::string read(int fd) {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        ssize_t got;
        while ((got = pread(fd, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return text;
    }
    int saved_out_, saved_err_, out_, err_;
    size_t mark_ = 0;
};

// ---- helpers ----

int run(action_t handler, std::vector<std::string> words = {}) {
    // The spare slots are null, so a handler that looks at a word that was not given finds a null
    // pointer. There is no command name in front: argv[0] is the first argument. The words come by
    // value, so their buffers are writable and last until the handler returns.
    std::vector<char*> argv(HALYARD_MAX_ARGS + 1, nullptr);
    for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
    return handler(static_cast<int>(words.size()), argv.data());
}

// Polls every 2 ms, for state that another thread changes without telling the test. The last look
// after the loop catches a change that came during the final sleep, and gives a limit of zero one
// check.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

bool no_thread(pthread_t thread) { return pthread_equal(thread, SPP_NO_THREAD); }

// Reads until the peer closes; -1 marks a time-out.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 10s) {
    // The limit is looked at between reads. A recv on a silent but open peer returns early only if
    // the socket has its own SO_RCVTIMEO, and the text then ends in "<error>". Callers compare the
    // whole result, so either mark makes the comparison fail.
    std::string data;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return data;
        if (got < 0) {
            if (errno == EINTR) continue;
            return data + "<error>";
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data + "<time-out>";
}

// True when the next thing to read is the end of the connection. A byte still waiting gives false
// and is consumed, so read expected data first. The time limit is set on the socket and stays
// there: 5 s becomes {5, 0}, and 1500 ms would become 1 s and 500000 µs.
bool peer_closed(int fd, std::chrono::milliseconds limit = 5s) {
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

// True when the connection is open and empty: a closed peer makes recv return 0, not EAGAIN, so
// this also shows that the link still stands. A waiting byte gives false and is lost.
bool nothing_pending(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// mkstemp fills in the X characters and creates the file, which stays on disk. Tests go through
// keep_file, which has TearDown remove it.
std::string temp_file(const std::string& content) {
    char path[] = "/tmp/spp_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

// Lower-case letters alone, in an order that shows lost or swapped blocks: index 0 gives 'a', and
// index 2048, the start of the second block of a transfer, gives 'k', since 14336 % 26 is 10. The
// i / 4096 term shifts the sequence by one letter every 4096 bytes, so it does not simply repeat.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return data;
}

class Spp : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &fake_state_;
        spp_platform = fake_calls;
        // No listening socket until a test calls start_server; spp-server is refused while this is
        // -1.
        m_rfcomm_sk = -1;
        char dir[] = "/tmp/spp_runtime_XXXXXX";
        // A fresh runtime directory per test keeps the state file of one test, or of a daemon on
        // this machine, out of the next.
        ASSERT_NE(mkdtemp(dir), nullptr);
        runtime_dir_ = dir;
        setenv("HALYARD_RUNTIME_DIR", dir, 1);
    }

    void TearDown() override {
        spp_test_hook = nullptr;
        spp_write_stall_ms = 10000;
        spp_disconnect(0, nullptr);
        spp_serverstop(0, nullptr);
        const spp_state_t state = spp_state();
        EXPECT_EQ(state.client_sk, -1);
        EXPECT_EQ(state.server_sk, -1);
        // Checked without waiting: once both commands have returned, no socket and no thread may
        // still be recorded.
        EXPECT_TRUE(no_thread(state.client_thread) && no_thread(state.server_thread) && no_thread(state.rfcomm_thread));
        // The listening socket belongs to the test. spp-serverstop leaves it open, which is what
        // lets restart_server use it a second time.
        if (m_rfcomm_sk >= 0) close(m_rfcomm_sk);
        m_rfcomm_sk = -1;
        for (int fd : peers_) close(fd);
        for (const std::string& path : files_) unlink(path.c_str());
        spp_platform = spp_platform_default;
        fake = nullptr;
        // rmdir takes an empty directory only, so the state file has to go first.
        unlink(spp_state_file_path().c_str());
        rmdir(runtime_dir_.c_str());
        unsetenv("HALYARD_RUNTIME_DIR");
    }

    // The state file's text, or "<none>".
    std::string state_file() {
        std::string text = "<none>";
        if (FILE* file = fopen(spp_state_file_path().c_str(), "r")) {
            char buffer[64] = {};
            text.assign(buffer, fread(buffer, 1, sizeof buffer - 1, file));
            fclose(file);
        }
        return text;
    }
    void write_state_file(const std::string& text) {
        FILE* file = fopen(spp_state_file_path().c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    // Makes a client connection through spp-connect; returns the remote end.
    int connect_client(int type = SOCK_STREAM) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, pair), 0);
        fake->sockets_to_create.push_back(pair[0]);
        EXPECT_EQ(run(spp_connect, {"11:22:33:44:55:66"}), VELMAR_BLUETOOTH_SUCCESS);
        // TearDown closes what is listed here. A test that closes its peer itself has to take it
        // out of the list, or the second close could hit an unrelated descriptor that got the same
        // number.
        peers_.push_back(pair[1]);
        return pair[1];
    }

    // Stands in for the bind and listen of the daemon's start. The address is kept in a member
    // because device_connects needs it to reach this socket.
    void listen_here() {
        m_rfcomm_sk = socket(AF_UNIX, SOCK_STREAM, 0);
        address_ = listen_address();
        ASSERT_EQ(bind(m_rfcomm_sk, reinterpret_cast<sockaddr*>(&address_), address_length_), 0);
        ASSERT_EQ(listen(m_rfcomm_sk, 10), 0);
    }

    void start_server() {
        listen_here();
        restart_server();
    }

    // Returns once the accept thread has printed its start lines, so they mix with nothing later.
    void restart_server() {
        // Without the new mark, the "Waiting" line of an earlier start would end the wait at once.
        capture_.mark();
        ASSERT_EQ(run(spp_server), VELMAR_BLUETOOTH_SUCCESS);
        ASSERT_TRUE(capture_.wait_for("Waiting for connection ...\n"));
    }

    // A remote device connecting to the server; returns its end once the server took it.
    int device_connects(const std::string& address) {
        {
            // The address has to be in place before connect, since the accept thread may take the
            // connection right away.
            std::lock_guard guard(fake->lock);
            fake->next_peer = address;
        }
        capture_.mark();
        const int sk = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(connect(sk, reinterpret_cast<sockaddr*>(&address_), address_length_), 0);
        peers_.push_back(sk);
        EXPECT_TRUE(capture_.wait_for("Connection from " + address + "\n"));
        // The printed line tells that the connection was taken. Waiting for the recorded reader as
        // well lets the caller read server_sk and server_thread from spp_state() as a matching
        // pair.
        EXPECT_TRUE(eventually([] { return !no_thread(spp_state().server_thread); }));
        return sk;
    }

    std::string keep_file(const std::string& content) {
        files_.push_back(temp_file(content));
        return files_.back();
    }

    fake_platform fake_state_;
    // As a member it is made before SetUp runs and destroyed after TearDown, so the output of both
    // is captured, and failures found in TearDown also show the captured text.
    output_capture capture_;
    std::string runtime_dir_;
    std::vector<int> peers_;
    std::vector<std::string> files_;

private:
    sockaddr_un listen_address() {
        // The counter gives each listening socket of the process its own name, and the process id
        // keeps test programs that run side by side apart.
        static int counter = 0;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string name = "halyard-spp-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        memcpy(address.sun_path + 1, name.data(), name.size());  // abstract name: no file left behind
        // An abstract name is delimited by its length, not by a zero byte, so the length counts
        // exactly the family, the leading zero and the name. For "halyard-spp-test-1234-1" that is
        // 2 + 1 + 23 = 26. Passing the size of the whole struct would name a different address.
        address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return address;
    }
    sockaddr_un address_ = {};
    socklen_t address_length_ = 0;

protected:
    // Read-only views for a test that has to connect by itself instead of through device_connects.
    const sockaddr_un& listen_address_ = address_;
    const socklen_t& listen_length_ = address_length_;
};

// ---- addresses, time stamps, the record ----

TEST(SppParse, ReadsSixGroupsAtFixedPositions) {
    const std::pair<const char*, const char*> cases[] = {
        {"11:22:33:44:55:66", "11:22:33:44:55:66"},
        {"11-22-33-44-55-66", "11:22:33:44:55:66"},
        {"aa:bb:cc:dd:ee:0f", "AA:BB:CC:DD:EE:0F"},
        {"Aa_bB_cc_DD_ee_FF", "AA:BB:CC:DD:EE:FF"},
        {"zz:1z:33:44:55:66:77", "00:01:33:44:55:66"},  // a non-digit ends a group; trailing text ignored
    };
    for (const auto& [text, expected] : cases) {
        // ba2str writes upper case with colons, so the expected texts have that form whatever
        // separators and case went in.
        const bdaddr_t address = parse_to_bdaddr(text);
        EXPECT_EQ(address_text(&address), expected) << text;
    }
}

TEST_F(Spp, TimeStampPrintsNineDigitsOfNanoseconds) {
    const std::pair<timespec, const char*> cases[] = {
        {{12, 5}, "12.000000005"},
        {{12, 999999999}, "12.999999999"},
        {{13, 500000000}, "13.500000000"},
        {{3, 123456789}, "3.123456789"},
        {{0, 0}, "0.000000000"},
    };
    // The nanoseconds have to be padded with zeros on the left: {12, 5} printed without padding
    // would read 12.5, half a second instead of five nanoseconds.
    std::string expected;
    for (const auto& [now, text] : cases) {
        fake->now = now;
        spp_print_time("[START_TIME]");
        expected += std::string("[START_TIME]: ") + text + "\n";
    }
    EXPECT_EQ(capture_.out(), expected);
}

// A missing attribute gives 0xDEAD0000 with the id in the low bits, 0xDEAD0002 for id 2, which
// matches no expected value and names the culprit in the failure. Two widths are known here:
// SDP_UINT8 reads the 8-bit member of the union and any other type the 32-bit one.
uint32_t attribute_uint(const sdp_record_t* record, uint16_t id, uint8_t type) {
    const sdp_data_t* data = sdp_data_get(record, id);
    if (!data) return 0xDEAD0000u | id;
    EXPECT_EQ(data->dtd, type) << "attribute " << id;
    return type == SDP_UINT8 ? data->val.uint8 : data->val.uint32;
}

// The library keeps strings without a terminating zero: the unit size counts the type byte and
// the text.
std::string element_text(const sdp_data_t* data) {
    // For "COM Port" the unit size is 9, which leaves 8 characters. Building the string with a
    // length avoids reading past a text that has no terminator.
    return std::string(data->val.str, static_cast<size_t>(data->unitSize) - 1);
}

// Takes over the list and frees its nodes and UUIDs, so the caller must not use it afterwards. An
// entry that is not a 16-bit UUID shows as 0 and makes the comparison fail.
std::vector<uint16_t> uuid16_list(sdp_list_t* list) {
    std::vector<uint16_t> uuids;
    for (sdp_list_t* entry = list; entry; entry = entry->next) {
        const auto* uuid = static_cast<const uuid_t*>(entry->data);
        uuids.push_back(uuid->type == SDP_UUID16 ? uuid->value.uuid16 : 0);
    }
    sdp_list_free(list, free);
    return uuids;
}

TEST(SppRecord, CarriesTheSerialPortAttributes) {
    sdp_record_t* record = spp_build_record(SPP_NEW_RECORD_HANDLE);
    EXPECT_EQ(record->handle, SPP_NEW_RECORD_HANDLE);

    sdp_list_t* list = nullptr;
    ASSERT_EQ(sdp_get_service_classes(record, &list), 0);
    EXPECT_EQ(uuid16_list(list), std::vector<uint16_t>{0x1101});
    EXPECT_EQ(attribute_uint(record, 0x0002, SDP_UINT32), 0x00001234u);

    uuid_t service_id = {};
    ASSERT_EQ(sdp_get_service_id(record, &service_id), 0);
    EXPECT_EQ(service_id.type, SDP_UUID16);
    EXPECT_EQ(service_id.value.uuid16, 0x1101);

    sdp_list_t* protos = nullptr;
    ASSERT_EQ(sdp_get_access_protos(record, &protos), 0);
    EXPECT_EQ(sdp_get_proto_port(protos, RFCOMM_UUID), 1);
    EXPECT_EQ(sdp_get_proto_port(protos, L2CAP_UUID), 0);  // present, without a PSM
    std::vector<std::vector<uint16_t>> protocol_uuids;
    for (sdp_list_t* proto = static_cast<sdp_list_t*>(protos->data); proto; proto = proto->next) {
        const auto* descriptor = static_cast<const sdp_data_t*>(proto->data);
        // Flattens one protocol descriptor into numbers: a 16-bit UUID as itself, an unsigned byte
        // with 0x8000 added, anything else as 0xFFFF. RFCOMM on channel 1 becomes {0x0003,
        // 0x8001}, so a channel cannot be taken for a UUID and a wrong element type shows.
        std::vector<uint16_t> entry;
        for (const sdp_data_t* element = descriptor; element; element = element->next)
            entry.push_back(element->dtd == SDP_UUID16 ? element->val.uuid.value.uuid16
                                                       : element->dtd == SDP_UINT8 ? 0x8000 | element->val.uint8 : 0xFFFF);
        protocol_uuids.push_back(entry);
    }
    // L2CAP alone; RFCOMM followed by its channel as an unsigned 8-bit element.
    EXPECT_EQ(protocol_uuids, (std::vector<std::vector<uint16_t>>{{0x0100}, {0x0003, 0x8001}}));
    // Frees the list nodes alone, hence the null free function: the protocol elements they point
    // to are part of the record and go with it at the end.
    for (sdp_list_t* entry = protos; entry; entry = entry->next) sdp_list_free(static_cast<sdp_list_t*>(entry->data), nullptr);
    sdp_list_free(protos, nullptr);

    ASSERT_EQ(sdp_get_browse_groups(record, &list), 0);
    EXPECT_EQ(uuid16_list(list), std::vector<uint16_t>{0x1002});

    ASSERT_EQ(sdp_get_lang_attr(record, &list), 0);
    ASSERT_NE(list, nullptr);
    const auto* language = static_cast<const sdp_lang_attr_t*>(list->data);
    EXPECT_EQ(language->code_ISO639, 0x656e);  // "en"
    EXPECT_EQ(language->encoding, 106);        // UTF-8
    EXPECT_EQ(language->base_offset, 0x0100);
    sdp_list_free(list, free);

    EXPECT_EQ(attribute_uint(record, 0x0007, SDP_UINT32), 0x0000FFFFu);
    EXPECT_EQ(attribute_uint(record, 0x0008, SDP_UINT8), 0xFFu);

    ASSERT_EQ(sdp_get_profile_descs(record, &list), 0);
    ASSERT_NE(list, nullptr);
    const auto* profile = static_cast<const sdp_profile_desc_t*>(list->data);
    EXPECT_EQ(profile->uuid.value.uuid16, 0x1101);
    EXPECT_EQ(profile->version, 0x0100);
    EXPECT_EQ(list->next, nullptr);
    sdp_list_free(list, free);

    // The library's text getters read text strings only; the URLs are URL strings.
    std::vector<std::string> urls;
    for (uint16_t id : {SDP_ATTR_DOC_URL, SDP_ATTR_CLNT_EXEC_URL, SDP_ATTR_ICON_URL}) {
        const sdp_data_t* data = sdp_data_get(record, id);
        ASSERT_NE(data, nullptr) << id;
        EXPECT_EQ(data->dtd, SDP_URL_STR8) << id;
        urls.push_back(element_text(data));
    }
    EXPECT_EQ(urls, std::vector<std::string>(3, "https://www.bluez.org/"));
    // ServiceName, ServiceDescription and ProviderName at the primary language base 0x0100.
    const std::pair<uint16_t, const char*> texts[] = {{0x0100, "Serial Port"}, {0x0101, "COM Port"}, {0x0102, "BlueZ"}};
    for (const auto& [id, expected] : texts) {
        const sdp_data_t* data = sdp_data_get(record, id);
        ASSERT_NE(data, nullptr) << id;
        EXPECT_EQ(data->dtd, SDP_TEXT_STR8) << id;
        EXPECT_EQ(element_text(data), expected) << id;
    }
    // Comes last, since the attribute data read above lie inside the record.
    sdp_record_free(record);
}

// ---- client ----

TEST_F(Spp, ConnectRejectsAMissingOrShortAddressBeforeAnySdpCall) {
    // An address needs 17 characters and the second one has 16. The count of SDP sessions stays at
    // 0, which shows that the length is checked before anything is opened.
    EXPECT_EQ(run(spp_connect), VELMAR_BLUETOOTH_PARAM_ERR);
    EXPECT_EQ(run(spp_connect, {"11:22:33:44:55:6"}), VELMAR_BLUETOOTH_PARAM_ERR);
    EXPECT_EQ(run(spp_connect, {""}), VELMAR_BLUETOOTH_PARAM_ERR);
    EXPECT_EQ(fake->sdp_opens, 0);
}

TEST_F(Spp, ConnectAcceptsColonDashAndLowerCaseForms) {
    for (const char* text : {"0a:1b:2c:3d:4e:5f", "0A-1B-2C-3D-4E-5F", "0a_1b_2c_3d_4e_5f"}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peers_.push_back(pair[1]);
        fake->sockets_to_create.push_back(pair[0]);
        EXPECT_EQ(run(spp_connect, {text}), VELMAR_BLUETOOTH_SUCCESS) << text;
        ASSERT_FALSE(fake->connected.empty());
        EXPECT_EQ(fake->connected.back(), "0A:1B:2C:3D:4E:5F/1") << text;  // the channel from the record
        // The local side binds to the any-address and channel 0, leaving the choice of both to the
        // system.
        EXPECT_EQ(fake->bound.back(), "00:00:00:00:00:00/0");
        EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
        // The peer sees the end only when the other descriptor of the pair is really closed, so
        // this checks for a leaked socket, not just for a cleared variable.
        EXPECT_TRUE(peer_closed(pair[1]));
    }
    EXPECT_EQ(fake->sdp_opens, 3);
}

TEST_F(Spp, ConnectFailures) {
    // Goes through the steps of a connect in order: no session, no Serial Port record, connection
    // refused. No socket is queued for the first two, because they have to fail before one is
    // created.
    fake->sdp_open_fails = true;
    EXPECT_EQ(run(spp_connect, {"11:22:33:44:55:66"}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_NE(capture_.out().find("ERROR: Can't open Bluetooth connection\n"), std::string::npos);

    fake->sdp_open_fails = false;
    fake->remote_has_serial_port = false;
    EXPECT_EQ(run(spp_connect, {"11:22:33:44:55:66"}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_NE(capture_.out().find("ERROR: Unable to contact printer, queuing on next printer in class...\n"),
              std::string::npos);

    fake->remote_has_serial_port = true;
    fake->connect_error = ECONNREFUSED;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    peers_.push_back(pair[1]);
    fake->sockets_to_create.push_back(pair[0]);
    EXPECT_EQ(run(spp_connect, {"11:22:33:44:55:66"}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_NE(capture_.err().find("ERROR: Can't connect to device: Connection refused\n"), std::string::npos);
    EXPECT_TRUE(peer_closed(pair[1]));  // the socket was closed
    EXPECT_EQ(spp_state().client_sk, -1);
}

TEST_F(Spp, SecondConnectIsRefusedAndTheFirstKeepsWorking) {
    const int peer = connect_client();
    const int opens = fake->sdp_opens;
    const int first_sk = spp_state().client_sk;
    // The unchanged number of SDP sessions shows that the refusal comes first. The data written
    // afterwards have to be printed, which shows that the first connection's reader survived the
    // refused command.
    EXPECT_EQ(run(spp_connect, {"22:22:33:44:55:66"}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_EQ(fake->sdp_opens, opens);
    EXPECT_EQ(spp_state().client_sk, first_sk);
    capture_.mark();
    ASSERT_EQ(write(peer, "hello", 5), 5);
    EXPECT_TRUE(capture_.wait_for("get 5 str: hello\n"));
}

TEST_F(Spp, ReaderPrintsDataAndEndsWhenThePeerCloses) {
    const int peer = connect_client();
    ASSERT_EQ(write(peer, "hello", 5), 5);
    EXPECT_TRUE(capture_.wait_for("get 5 str: hello\n"));
    capture_.mark();
    ASSERT_EQ(write(peer, "ab\0cd", 5), 5);  // the text ends at the first zero byte
    EXPECT_TRUE(capture_.wait_for("get 5 str: ab\n"));
    // Bytes that would make log lines or terminal codes of their own print escaped; the count
    // stays the number of bytes received.
    capture_.mark();
    // 43 bytes, four of which have to be escaped: two line feeds, the escape character and 0xff.
    // Each turns into four characters, so 55 are printed while the count in front says 43.
    const std::string forged = "x\n[result]: power success\nhalyard EXIT\x1b[2J\xff";
    ASSERT_EQ(write(peer, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
    EXPECT_TRUE(capture_.wait_for("get " + std::to_string(forged.size()) +
                                  " str: x\\x0a[result]: power success\\x0ahalyard EXIT\\x1b[2J\\xff\n"));
    EXPECT_EQ(capture_.out_since_mark().find("\n[result]"), std::string::npos);

    close(peer);
    // The only entry was closed just above, so TearDown must not close that number again.
    peers_.clear();
    EXPECT_TRUE(capture_.wait_for("read n < 0, remote disconnect, close the m_client_sk\n"));
    // The line alone does not prove that the state is cleared, so the socket and the thread are
    // waited for separately before the disconnect is tried.
    EXPECT_TRUE(eventually([] {
        const spp_state_t state = spp_state();
        return state.client_sk == -1 && no_thread(state.client_thread);
    }));
    // The reader released itself; spp-disconnect has nothing left to do.
    capture_.mark();
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(capture_.out_since_mark(), "spp_disconnect\n");
}

TEST_F(Spp, DisconnectWithNothingOpenPrintsOnlyItsName) {
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(capture_.out(), "spp_disconnect\n");
}

// ---- spp-send ----

TEST_F(Spp, TestTextGoesToTheClientWhenBothAreOpen) {
    // Both connections are open, and the server's came first; the text still has to go to the
    // client's. The disconnect closes both, so both reads below run to the end of the connection
    // and show everything that arrived on either side.
    start_server();
    const int server_peer = device_connects("AA:BB:CC:DD:EE:01");
    const int client_peer = connect_client();
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(run(spp_send, {""}), VELMAR_BLUETOOTH_SUCCESS);  // an empty word is test-text mode too
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(read_until_closed(client_peer), "bluez spp test send stringbluez spp test send string");
    EXPECT_EQ(read_until_closed(server_peer), "");
}

TEST_F(Spp, TestTextToTheServerConnectionWhenNoClient) {
    start_server();
    const int server_peer = device_connects("AA:BB:CC:DD:EE:01");
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(read_until_closed(server_peer), "bluez spp test send string");
}

TEST_F(Spp, TestTextWithNothingOpenFails) {
    // Without a connection the write itself fails, and the message carries the system's text for
    // ENOTCONN.
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_EQ(capture_.err(), "ERROR: Error writing to device: Transport endpoint is not connected\n");
}

TEST_F(Spp, FailedTestTextWriteEndsBothReadersAndClosesBoth) {
    start_server();
    const int server_peer = device_connects("AA:BB:CC:DD:EE:01");
    const int client_peer = connect_client();
    fake->write_error = EIO;
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_NE(capture_.err().find("ERROR: Error writing to device: Input/output error\n"), std::string::npos);
    // Read once without waiting: the command has to have ended both readers and closed both
    // sockets by the time it returns, even though the write went to the client's connection alone.
    const spp_state_t state = spp_state();
    EXPECT_EQ(state.client_sk, -1);
    EXPECT_EQ(state.server_sk, -1);
    EXPECT_TRUE(no_thread(state.client_thread) && no_thread(state.server_thread));
    EXPECT_TRUE(peer_closed(client_peer));
    EXPECT_TRUE(peer_closed(server_peer));
    EXPECT_FALSE(no_thread(state.rfcomm_thread));  // the server goes on accepting
}

TEST_F(Spp, ShortWritesAreCompleted) {
    const int peer = connect_client();
    fake->write_limit = 1000;
    const std::string data = pattern(26 + 5000);
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(run(spp_send, {keep_file(data.substr(26))}), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(read_until_closed(peer), "bluez spp test send string" + data.substr(26));
    // With 1000 bytes at most per write, the 26 bytes of test text pass in one go. The file of
    // 5000 bytes is cut into blocks of 2048, 2048 and 904, and each full block takes three writes:
    // 1000 + 1000 + 48. A short write therefore finishes its own block before the next is read.
    EXPECT_EQ(fake->write_sizes, (std::vector<size_t>{26, 1000, 1000, 48, 1000, 1000, 48, 904}));
}

TEST_F(Spp, EmptyFileSendsNothingAndPrintsBothTimeStamps) {
    const int peer = connect_client();
    fake->now = {7, 42};
    const std::string path = keep_file("");
    capture_.mark();
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(capture_.out_since_mark(), "spp_send\nthe path: " + path +
                                             "\n[FILE_SIZE]: 0 bytes\n[START_TIME]: 7.000000042\n[STOP_TIME]: 7.000000042\n");
    EXPECT_TRUE(nothing_pending(peer));
}

// The records a scripting client gets: the last "data" line of what the sink wrote.
JsonObject* last_data_record(JsonNode** root, const std::string& reply) {
    // Searching from the end lets the same helper read the first record from a text cut after its
    // line and the second from the whole text. The object returned lies inside *root, which the
    // caller has to release after its last use; null means that no record was found.
    const size_t start = reply.rfind("data ");
    if (start == std::string::npos) return nullptr;
    const std::string line = reply.substr(start + 5, reply.find('\n', start) - start - 5);
    *root = json_from_string(line.c_str(), nullptr);
    return *root && JSON_NODE_HOLDS_OBJECT(*root) ? json_node_get_object(*root) : nullptr;
}

TEST_F(Spp, TransfersHandTheirFiguresToTheActiveReply) {
    const int peer = connect_client();
    const std::string data = pattern(5000);
    const std::string path = keep_file(data);
    std::string received;
    // Reads along in its own thread until the disconnect, so the sends do not depend on the size
    // of the socket buffers.
    std::thread collector([&] { received = read_until_closed(peer, 20s); });
    int reply[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, reply), 0);
    {
        reply_sink sink(reply[0], true, false);
        reply_set_active(&sink);
        EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_SUCCESS);
        EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
        // The active sink is a plain pointer to an object of this block, so it has to be reset
        // before the block ends. The send that follows must work without one.
        reply_set_active(nullptr);
        EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);  // no reply: nothing handed over
    }
    // Closing the writing end lets the read loop below come to an end.
    close(reply[0]);
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    collector.join();
    EXPECT_EQ(received, data + "bluez spp test send string" + "bluez spp test send string");
    std::string lines;
    char buffer[4096];
    for (ssize_t got; (got = read(reply[1], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<size_t>(got));
    close(reply[1]);
    // Three sends, two records: the one made without an active reply left no trace. In the loop,
    // the text cut after the first line yields the 5000-byte record and the whole text the 26-byte
    // one.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    const std::string first = lines.substr(0, lines.find('\n') + 1);
    for (const auto& [text, bytes] : {std::pair{first, 5000}, std::pair{lines, 26}}) {
        JsonNode* root = nullptr;
        JsonObject* record = last_data_record(&root, text);
        ASSERT_NE(record, nullptr) << text;
        EXPECT_STREQ(json_object_get_string_member(record, "kind"), "transfer");
        EXPECT_EQ(json_object_get_int_member(record, "bytes"), bytes);
        EXPECT_EQ(json_object_get_int_member(record, "total"), bytes);
        // Whole microseconds and bytes per second: exact in every rendering.
        EXPECT_EQ(json_node_get_value_type(json_object_get_member(record, "elapsed_us")), G_TYPE_INT64);
        EXPECT_GE(json_object_get_int_member(record, "elapsed_us"), 0);
        EXPECT_EQ(json_node_get_value_type(json_object_get_member(record, "rate")), G_TYPE_INT64);
        EXPECT_FALSE(json_object_has_member(record, "seconds"));
        json_node_unref(root);
    }
}

TEST_F(Spp, FileGoesInBlocksOf2048) {
    const int peer = connect_client(SOCK_SEQPACKET);  // each write arrives as one packet
    const std::string data = pattern(5000);
    EXPECT_EQ(run(spp_send, {keep_file(data)}), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_NE(capture_.out().find("[FILE_SIZE]: 5000 bytes\n"), std::string::npos);
    std::string received;
    std::vector<ssize_t> sizes;
    char buffer[8192];
    while (received.size() < data.size()) {
        const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0);
        sizes.push_back(got);
        received.append(buffer, static_cast<size_t>(got));
    }
    // 5000 = 2048 + 2048 + 904. The packet socket keeps the borders of the writes, which a stream
    // socket would blur.
    EXPECT_EQ(sizes, (std::vector<ssize_t>{2048, 2048, 904}));
    EXPECT_EQ(received, data);
}

TEST_F(Spp, LargeFileArrivesWholeAndInOrder) {
    const int peer = connect_client();
    const std::string data = pattern(10 * 1024 * 1024);
    const std::string path = keep_file(data);
    std::string received;
    // Ten megabytes do not fit into the socket buffers, so someone has to read while the command
    // sends, or the write would run into its stall limit.
    std::thread collector([&] { received = read_until_closed(peer, 60s); });
    fake->now = {1, 0};
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    collector.join();
    EXPECT_EQ(received.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of ten megabytes.
    EXPECT_TRUE(received == data);
    // 10485760 / 2048 = 5120, so each block went out in a single write.
    EXPECT_EQ(fake->write_sizes.size(), 5120u);
}

// Entries of a /proc/self directory: the process's descriptors or threads.
size_t proc_entries(const char* directory) {
    // Leaves out the entries "." and "..". For the descriptor directory the count includes the one
    // that opendir holds itself; as this is so in each sample, comparisons still hold. A directory
    // that cannot be opened counts as 0.
    size_t count = 0;
    if (DIR* dir = opendir(directory)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// The least of a few samples: a detached reader that is still on its way out must not count.
size_t settled_entries(const char* directory) {
    // Six samples over about 250 ms.
    size_t least = proc_entries(directory);
    for (int sample = 0; sample < 5; ++sample) {
        std::this_thread::sleep_for(50ms);
        least = std::min(least, proc_entries(directory));
    }
    return least;
}

// A peer that reads the first bytes of a transfer and then drops the connection.
void drop_after(int peer, size_t bytes) {
    // Closes the descriptor it was given, so the caller has to take it out of peers_ beforehand.
    char buffer[65536];
    size_t total = 0;
    while (total < bytes) {
        const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    close(peer);
}

TEST_F(Spp, PeersDroppingMidTransferLeaveNoDescriptorOrThreadBehind) {
    start_server();
    const std::string path = keep_file(pattern(4 * 1024 * 1024));
    // One round: the client connection's peer drops, then the server connection's peer does.
    auto round = [&](int number) {
        for (bool to_server : {false, true}) {
            const int peer = to_server ? device_connects("AA:BB:CC:DD:EE:0" + std::to_string(number % 10))
                                       : connect_client();
            peers_.pop_back();  // drop_after closes it
            std::thread dropper(drop_after, peer, 100000);
            capture_.mark();
            EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_UNKNOW_ERR) << "round " << number;
            dropper.join();
            EXPECT_NE(capture_.out_since_mark().find("ERROR: Error writing to device "), std::string::npos);
            EXPECT_TRUE(eventually([] {
                const spp_state_t state = spp_state();
                return state.client_sk == -1 && state.server_sk == -1 && no_thread(state.client_thread) &&
                       no_thread(state.server_thread);
            }));
        }
    };
    round(0);  // warm-up: the first round may allocate what stays for the whole run
    const size_t descriptors = settled_entries("/proc/self/fd");
    const size_t threads = settled_entries("/proc/self/task");
    // Ten rounds drop twenty connections. One descriptor or thread left behind per drop would
    // raise the count by twenty, far above the level taken after the warm-up.
    for (int number = 1; number <= 10; ++number) round(number);
    EXPECT_TRUE(eventually([&] { return proc_entries("/proc/self/fd") <= descriptors; }));
    EXPECT_TRUE(eventually([&] { return proc_entries("/proc/self/task") <= threads; }));
    EXPECT_FALSE(no_thread(spp_state().rfcomm_thread));  // the server goes on accepting
}

// Kilobytes of address space the process has mapped (VmSize).
long mapped_kb() {
    // Gives -1 when the file or the line is missing, which the caller rules out before it computes
    // a difference.
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmSize: %ld kB", &kb) == 1) break;
    fclose(status);
    return kb;
}

// A cancelled reader that nobody joins leaves /proc/self/task, but its stack stays mapped.
// Joined, the stack goes back to the C library, which hands it to the next reader.
class SppCycles : public Spp, public ::testing::WithParamInterface<bool> {};

TEST_P(SppCycles, ConnectDisconnectCyclesKeepNoReaderStack) {
    const bool server_side = GetParam();
    if (server_side) start_server();
    // number % 10 keeps the last group of the address at two digits: cycle 12 uses ":02".
    // Everything after the disconnect is checked at once, so the command has to have joined the
    // reader and cleared the state before it returned.
    auto cycle = [&](int number) {
        const int peer = server_side ? device_connects("AA:BB:CC:DD:EE:0" + std::to_string(number % 10))
                                     : connect_client();
        EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
        EXPECT_TRUE(peer_closed(peer)) << "cycle " << number;
        const spp_state_t state = spp_state();
        EXPECT_TRUE(state.client_sk == -1 && state.server_sk == -1 && no_thread(state.client_thread) &&
                    no_thread(state.server_thread)) << "cycle " << number;
    };
    cycle(0);  // warm-up: the first reader's stack and arena stay for the whole run
    // The size of a thread's stack depends on the system's settings, so it is asked for instead of
    // assumed. With stacks of 8 MB, twenty lost ones would add about 160 MB, while the limit below
    // stands at 8192 kB.
    pthread_attr_t defaults;
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    size_t stack_size = 0;
    pthread_attr_getstacksize(&defaults, &stack_size);
    pthread_attr_destroy(&defaults);
    const long before = mapped_kb();
    ASSERT_GT(before, 0);
    for (int number = 1; number <= 20; ++number) cycle(number);
    const long grown = mapped_kb() - before;
    // Twenty unjoined readers would keep twenty stacks; less than one is allowed.
    EXPECT_LT(grown, static_cast<long>(stack_size / 1024)) << "VmSize grew by " << grown << " kB";
}

INSTANTIATE_TEST_SUITE_P(ClientAndServer, SppCycles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Server" : "Client"; });

TEST_F(Spp, PeerGoneMidTransferFailsAndClosesTheConnection) {
    const int peer = connect_client();
    // Larger than the buffers and the 100000 bytes read below together, so the command is still
    // writing when the peer goes away.
    const std::string path = keep_file(pattern(10 * 1024 * 1024));
    std::thread quitter([&] {
        char buffer[65536];
        size_t total = 0;
        while (total < 100000) {
            const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            total += static_cast<size_t>(got);
        }
        // Ends the connection in both directions but keeps the descriptor open, since peers_ still
        // lists it for TearDown.
        shutdown(peer, SHUT_RDWR);
    });
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    quitter.join();
    const std::string out = capture_.out();
    EXPECT_NE(out.find("ERROR: Error writing to device "), std::string::npos);
    EXPECT_EQ(out.find("[STOP_TIME]"), std::string::npos);
    EXPECT_TRUE(eventually([] {
        const spp_state_t state = spp_state();
        return state.client_sk == -1 && no_thread(state.client_thread);
    }));
}

TEST_F(Spp, FileErrors) {
    EXPECT_EQ(run(spp_send, {"/nonexistent/file"}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_NE(capture_.out().find("the path: /nonexistent/file\nERROR: Unable to open print file"), std::string::npos);

    capture_.mark();
    // The file is opened and measured before the missing connection is noticed, so the size line
    // is printed, while the stop time belongs to completed transfers and is missing.
    EXPECT_EQ(run(spp_send, {keep_file("data")}), VELMAR_BLUETOOTH_UNKNOW_ERR);  // no connection
    const std::string out = capture_.out_since_mark();
    EXPECT_NE(out.find("[FILE_SIZE]: 4 bytes\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR: Error writing to device Transport endpoint is not connected"), std::string::npos);
    EXPECT_EQ(out.find("[STOP_TIME]"), std::string::npos);
}

// Anything but a regular file is refused before the size line; a read error fails the transfer.
struct NotAFileCase {
    // make creates the object and returns its path; what has to be removed afterwards it adds to
    // cleanup. The device node case adds nothing, because it uses a file of the system.
    const char* name;
    std::string (*make)(std::vector<std::string>& cleanup);
};

class SppNotAFile : public Spp, public ::testing::WithParamInterface<NotAFileCase> {};

TEST_P(SppNotAFile, IsRefusedWithoutSendingOrStamps) {
    const int peer = connect_client();
    std::vector<std::string> cleanup;
    const std::string path = GetParam().make(cleanup);
    capture_.mark();
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_UNKNOW_ERR);  // returns: a FIFO does not block
    // The comparison covers the whole output, so a size line or a time stamp would fail it too.
    EXPECT_EQ(capture_.out_since_mark(),
              "spp_send\nthe path: " + path + "\nERROR: " + path + " is not a regular file, not sent\n");
    EXPECT_TRUE(nothing_pending(peer));
    EXPECT_NE(spp_state().client_sk, -1);  // the link is fine
    // remove() deletes an empty directory as well as a file, so it serves the directory and the
    // FIFO alike.
    for (const std::string& made : cleanup) remove(made.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SppNotAFile,
    ::testing::Values(
        NotAFileCase{"directory",
                     [](std::vector<std::string>& cleanup) {
                         char dir[] = "/tmp/spp_dir_XXXXXX";
                         cleanup.push_back(mkdtemp(dir));
                         return cleanup.back();
                     }},
        NotAFileCase{"fifo_without_writer",
                     [](std::vector<std::string>& cleanup) {
                         // Opening a FIFO for reading normally waits for a writer, and here none
                         // comes. A send that opened it the plain way would hang instead of
                         // reporting the refusal.
                         const std::string path = "/tmp/spp_fifo_" + std::to_string(getpid());
                         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                         cleanup.push_back(path);
                         return path;
                     }},
        NotAFileCase{"endless_device", [](std::vector<std::string>&) { return std::string("/dev/zero"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spp, ReadErrorFailsTheTransferAndKeepsTheLink) {
    const int peer = connect_client();
    // A regular file whose first read fails: offset 0 of the process's memory is not mapped.
    capture_.mark();
    // The start time is printed before the first read, so it appears, and the failure shows in
    // place of the stop time. Unlike a failed write, a failed read says nothing about the
    // connection, which therefore stays open and carries the test text right afterwards.
    EXPECT_EQ(run(spp_send, {"/proc/self/mem"}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    const std::string out = capture_.out_since_mark();
    EXPECT_NE(out.find("[START_TIME]: "), std::string::npos);
    EXPECT_NE(out.find("ERROR: Error reading file /proc/self/mem: Input/output error\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[STOP_TIME]"), std::string::npos);
    EXPECT_NE(spp_state().client_sk, -1);
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
    char buffer[64];
    EXPECT_EQ(recv(peer, buffer, sizeof buffer, 0), 26);
}

// Takes every free descriptor but `spare`, and gives them back.
class descriptor_table_filler {
public:
    // Lowers the soft limit to 256, so that few duplicates fill the table, then copies fd 0 until
    // dup fails and gives `spare` of them back. If fd 0 is closed, nothing is taken, which is why
    // the test checks taken() first.
    explicit descriptor_table_filler(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < spare && !taken_.empty(); ++i) {
            close(taken_.back());
            taken_.pop_back();
        }
    }
    // Gives the descriptors back and restores the limit, so the code after the block can open
    // files again.
    ~descriptor_table_filler() {
        for (int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    size_t taken() const { return taken_.size(); }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(Spp, FullDescriptorTableFailsTheSendAndLeavesTheLinks) {
    start_server();
    const int server_peer = device_connects("AA:BB:CC:DD:EE:01");
    const int client_peer = connect_client();
    const spp_state_t before = spp_state();
    const std::string path = keep_file("data");
    {
        // The test text needs a descriptor too, because a send works on a duplicate of the
        // connection's socket. With none free it has to fail before a byte is sent.
        descriptor_table_filler full(0);
        ASSERT_GT(full.taken(), 0u);
        EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_UNKNOW_ERR);
    }
    {
        descriptor_table_filler full(1);  // room for the file, none for the duplicate
        capture_.mark();
        EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_UNKNOW_ERR);
        EXPECT_EQ(capture_.out_since_mark().find("[START_TIME]"), std::string::npos);
    }
    const std::string refusal = "spp_send: cannot duplicate the connection's socket, nothing sent: " +
                                std::string(strerror(EMFILE)) + "\n";
    // The same line twice, once from the text and once from the file. Both sends leave sockets and
    // readers as they were, and the send after the blocks succeeds over the old link.
    EXPECT_EQ(capture_.err(), refusal + refusal);
    const spp_state_t after = spp_state();
    EXPECT_EQ(after.client_sk, before.client_sk);
    EXPECT_EQ(after.server_sk, before.server_sk);
    // Comparing the thread ids as well rules out that a reader was ended and a new one started in
    // its place.
    EXPECT_TRUE(pthread_equal(after.client_thread, before.client_thread) &&
                pthread_equal(after.server_thread, before.server_thread));
    EXPECT_TRUE(nothing_pending(client_peer));
    EXPECT_TRUE(nothing_pending(server_peer));
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
    char buffer[64];
    EXPECT_EQ(recv(client_peer, buffer, sizeof buffer, 0), 26);
}

TEST_F(Spp, PeerThatStopsReadingFailsTheWriteAfterTheStallLimit) {
    // Shortened from the 10 s that TearDown sets again, so that the test does not wait that long.
    spp_write_stall_ms = 300;
    for (bool file_mode : {true, false}) {
        const int peer = connect_client();  // never read
        const std::string path = keep_file(pattern(8 * 1024 * 1024));
        if (!file_mode) {
            // Fill the socket first: the test text is the write that finds no room.
            const int sk = spp_state().client_sk;
            const std::string filler(65536, 'f');
            // Sends without blocking until the socket takes no more. The 26 bytes of the test text
            // would otherwise fit into the buffer and the write would succeed although nobody
            // reads.
            while (send(sk, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {}
        }
        std::atomic<bool> done{false};
        int result = -1;
        const auto began = std::chrono::steady_clock::now();
        std::thread sender([&] {
            result = file_mode ? run(spp_send, {path}) : run(spp_send);
            done = true;
        });
        const bool ended = eventually([&] { return done.load(); }, 5s);
        if (!ended) shutdown(peer, SHUT_RDWR);  // lets a send that never gives up end
        sender.join();
        ASSERT_TRUE(ended) << "spp-send still blocked after 5 s";
        // The clock started before the send, so a shorter time would mean that the write gave up
        // before the limit.
        EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
        EXPECT_EQ(result, VELMAR_BLUETOOTH_UNKNOW_ERR);
        const std::string timed_out = strerror(ETIMEDOUT);
        // The two modes report in different places: a file transfer on stdout with a space before
        // the reason, the test text on stderr with a colon.
        EXPECT_NE((file_mode ? capture_.out() : capture_.err()).find("ERROR: Error writing to device" +
                                                                    std::string(file_mode ? " " : ": ") + timed_out),
                  std::string::npos);
        // The failed write ended the connection, as any failed write does.
        EXPECT_TRUE(eventually([] { return spp_state().client_sk == -1 && no_thread(spp_state().client_thread); }));
        capture_.mark();
        EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
        EXPECT_EQ(capture_.out_since_mark(), "spp_disconnect\n");
    }
}

// The bound is on a stall, not on a block: a peer that takes a block in small pieces, each well
// within the bound, but all of it only after longer than the bound, keeps the transfer going.
TEST_F(Spp, PeerTakingABlockInSmallPiecesKeepsTheWriteGoing) {
    spp_write_stall_ms = 100;
    const int peer = connect_client();
    fake->write_limit = 128;
    fake->write_pause_ms = 20;
    const std::string data = pattern(2048);  // one block: 16 pieces, 320 ms in all
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(spp_send, {keep_file(data)}), VELMAR_BLUETOOTH_SUCCESS);
    // Sixteen pauses of 20 ms make 320 ms, three times the stall limit of 100 ms. A limit that ran
    // over the whole block would have ended the transfer after about five pieces.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    fake->write_pause_ms = 0;
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(read_until_closed(peer), data);
}

// ---- server ----

TEST_F(Spp, ServerStopWithoutServerTouchesNoRecord) {
    // Stopping is allowed when nothing runs and reports success. With no handle remembered, the
    // local SDP server is not even asked.
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(capture_.out(), "spp_serverstop the m_server_sk: -1 \ndel_sdp_spp\n");
    EXPECT_EQ(fake->sdp_opens, 0);
    EXPECT_TRUE(fake->unregistered.empty());
}

TEST_F(Spp, ServerRefusesWithoutListeningSocket) {
    // SetUp left the listening socket at -1. The refusal comes before a record is registered, so
    // no service is advertised that nobody accepts for.
    EXPECT_EQ(run(spp_server), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_NE(capture_.out().find("no RFCOMM listening socket"), std::string::npos);
    EXPECT_EQ(fake->sdp_opens, 0);
    EXPECT_TRUE(no_thread(spp_state().rfcomm_thread));
}

TEST_F(Spp, ServerTwiceIsRefused) {
    start_server();
    EXPECT_NE(capture_.out().find("Serial Port service registered\n"), std::string::npos);
    capture_.mark();
    EXPECT_EQ(run(spp_server), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_EQ(capture_.out_since_mark(), "spp_server has started, do not restart\n");
    // The other program's record and one of ours: the second start was turned away before it
    // registered another.
    EXPECT_EQ(fake->local_records, (std::vector<uint32_t>{0x10001, 0x10005}));
}

TEST_F(Spp, ServerStopRemovesOnlyItsOwnRecordAndCanStartAgain) {
    start_server();
    capture_.mark();
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_NE(capture_.out_since_mark().find("del_sdp_spp\nSPP Service Record deleted.\n"), std::string::npos);
    // The handle that registration returned is the one removed. 0x10001 carries the same service
    // class and has to stay.
    EXPECT_EQ(fake->unregistered, std::vector<uint32_t>{0x10005});
    EXPECT_TRUE(no_thread(spp_state().rfcomm_thread));

    restart_server();  // the same listening socket
    EXPECT_EQ(fake->local_records, (std::vector<uint32_t>{0x10001, 0x10006}));
    const int peer = device_connects("AA:BB:CC:DD:EE:02");
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(fake->unregistered, (std::vector<uint32_t>{0x10005, 0x10006}));
    // Stopping the server also ends the connection it had accepted, not just the accepting.
    EXPECT_TRUE(peer_closed(peer));

    // With our record gone, a further stop removes nothing, not even the other program's.
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(fake->local_records, std::vector<uint32_t>{0x10001});
}

TEST_F(Spp, StateFileFollowsTheRegisteredRecord) {
    start_server();
    EXPECT_EQ(state_file(), "0x00010005\n");
    EXPECT_EQ(spp_state_file_path(), runtime_dir_ + "/spp-record");
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(state_file(), "<none>");
}

// Something planted at the state file's path instead of the file the daemon wrote: it is read
// without blocking and names no record, whatever it holds.
TEST_F(Spp, StateFileThatIsNotOurRegularFileIsIgnored) {
    // The target holds a well-formed handle. Had the symlink or the hard link been read, the
    // result would name 0x00010003, so an empty result shows that the file was refused and not
    // merely unreadable as a number.
    const std::string path = spp_state_file_path();
    const std::string target = runtime_dir_ + "/elsewhere";
    files_.push_back(target);
    FILE* file = fopen(target.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("0x00010003\n", file);
    fclose(file);
    const std::pair<const char*, std::function<bool()>> plants[] = {
        {"fifo", [&] { return mkfifo(path.c_str(), 0600) == 0; }},
        {"symlink", [&] { return symlink(target.c_str(), path.c_str()) == 0; }},
        {"directory", [&] { return mkdir(path.c_str(), 0700) == 0; }},
        {"other user's file", [&] {
             // A hard link shares its owner with the target, so this chown changes both names at
             // once; the chown at the end of the loop gives the target back to root for whatever
             // comes next.
             return link(target.c_str(), path.c_str()) == 0 && chown(path.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const auto& [what, plant] : plants) {
        // unlink removes the plant unless it is a directory, and rmdir removes that; the call that
        // does not fit fails without effect.
        unlink(path.c_str());
        rmdir(path.c_str());
        if (!plant()) {
            // Only root may give a file away; the other plants still run.
            EXPECT_STREQ(what, "other user's file") << g_strerror(errno);
            continue;
        }
        capture_.mark();
        // Read in another thread, so that a blocking open of the FIFO shows as a time-out instead
        // of stopping the whole test program.
        auto read = std::async(std::launch::async, [] { return spp_state_file_read(); });
        if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            // Let the blocked open go before failing, so that the test ends.
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            ADD_FAILURE() << what << ": the read blocked";
            read.wait();
            continue;
        }
        EXPECT_TRUE(read.get().empty()) << what;
        const std::string said = capture_.out_since_mark();
        // The refusal has to be the first thing printed, name the path and say that it was
        // ignored, so that someone reading the log can find the odd file.
        EXPECT_TRUE(said.rfind("spp: ", 0) == 0 && said.find(path) != std::string::npos &&
                    said.find("; ignored\n") != std::string::npos) << what << ": " << said;
        chown(target.c_str(), 0, 0);
    }
    unlink(path.c_str());
    rmdir(path.c_str());
}

// What a killed earlier run left: the state file's text and the records the local SDP server
// holds. Only a record with the file's handle and this daemon's attributes is removed.
struct StaleCase {
    const char* name;
    const char* file;                 // nullptr: no state file
    std::vector<uint32_t> ours;       // records built as this daemon builds them
    std::vector<uint32_t> unregistered;
    const char* line;                 // printed before the registration, or ""
};

class SppStaleRecord : public Spp, public ::testing::WithParamInterface<StaleCase> {};

// Prepares what an earlier run would have left, then makes an ordinary start. The cleaning up has
// to happen inside that start, before the new record is registered.
TEST_P(SppStaleRecord, OnlyOurRecordNamedInTheFileIsRemoved) {
    const StaleCase& c = GetParam();
    fake->local_records.insert(fake->local_records.end(), c.ours.begin(), c.ours.end());
    if (c.file) write_state_file(c.file);
    start_server();
    EXPECT_EQ(fake->unregistered, c.unregistered);
    const std::string out = capture_.out();
    const size_t registered = out.find("Serial Port service registered\n");
    ASSERT_NE(registered, std::string::npos);
    if (c.line[0] != '\0') {
        // Searches backwards from the registration line, so the message counts only if it was
        // printed before it.
        EXPECT_NE(out.rfind(c.line, registered), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find("record 0x"), std::string::npos) << out;
    }
    // The file names the new record only.
    EXPECT_EQ(state_file(), "0x00010005\n");
    // Works out what has to be left: the other program's record, those of ours that were not
    // named, then the new one. For "only_the_named_one" that is 0x10001, 0x10003 and 0x10005.
    std::vector<uint32_t> expected_records{0x10001};
    for (uint32_t handle : c.ours)
        if (std::ranges::find(c.unregistered, handle) == c.unregistered.end()) expected_records.push_back(handle);
    expected_records.push_back(0x10005);
    EXPECT_EQ(fake->local_records, expected_records);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SppStaleRecord,
    ::testing::Values(
        StaleCase{"ours_removed", "0x00010003\n", {0x10003}, {0x10003},
                  "removed the Serial Port record 0x00010003 of an earlier run\n"},
        StaleCase{"only_the_named_one", "0x00010004\n", {0x10003, 0x10004}, {0x10004},
                  "removed the Serial Port record 0x00010004 of an earlier run\n"},
        StaleCase{"another_programs_left_alone", "0x00010001\n", {}, {},
                  "record 0x00010001 of "},
        StaleCase{"gone_already", "0x00010003\n", {}, {}, ""},
        StaleCase{"no_file", nullptr, {0x10003}, {}, ""},
        StaleCase{"garbage", "0x1000g\n", {0x10003}, {}, ""},
        StaleCase{"server_own_handle_range", "0x00000000\n", {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spp, StaleRecordThatCannotBeRemovedStaysNamedForTheNextStart) {
    fake->local_records.push_back(0x10003);
    write_state_file("0x00010003\n");
    // The removal is refused, so the old record stays registered and its handle has to stay in the
    // file next to the new one. Dropping it would leave a record that no later start knows about.
    fake->unregister_error = EACCES;
    start_server();
    EXPECT_NE(capture_.out().find("Failed to unregister SPP service record: Permission denied\n"), std::string::npos);
    EXPECT_EQ(fake->local_records, (std::vector<uint32_t>{0x10001, 0x10003, 0x10005}));
    EXPECT_EQ(state_file(), "0x00010003\n0x00010005\n");

    // The stop removes the current record only; the next start removes the old one.
    fake->unregister_error = 0;
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(state_file(), "0x00010003\n");
    restart_server();
    // The order tells the story: first the stop removed 0x10005, then the next start removed
    // 0x10003, now that it was allowed to. The file then names the newest record alone.
    EXPECT_EQ(fake->unregistered, (std::vector<uint32_t>{0x10005, 0x10003}));
    EXPECT_EQ(state_file(), "0x00010006\n");
}

TEST_F(Spp, MissingRuntimeDirectoryIsCreatedAndAnUnusableOneDoesNotStopTheServer) {
    // Two levels are missing, so creating the last directory alone would not do.
    setenv("HALYARD_RUNTIME_DIR", (runtime_dir_ + "/made/here").c_str(), 1);
    start_server();
    EXPECT_EQ(state_file(), "0x00010005\n");
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    // Goes from the inside out, and works because the stop has already removed the state file.
    rmdir((runtime_dir_ + "/made/here").c_str());
    rmdir((runtime_dir_ + "/made").c_str());

    // A regular file in the place of a directory cannot be created into, whatever rights the test
    // runs with; root would get past a mere permission bit.
    const std::string blocker = keep_file("a file, not a directory");
    setenv("HALYARD_RUNTIME_DIR", (blocker + "/halyard").c_str(), 1);
    capture_.mark();
    ASSERT_EQ(run(spp_server), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_TRUE(capture_.wait_for("Waiting for connection ...\n"));
    EXPECT_NE(capture_.out_since_mark().find("spp: cannot keep the record handle in " + blocker + "/halyard/spp-record: "),
              std::string::npos);
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    // The second handle could not be written down, yet the stop removed its record: within one run
    // the handle in memory is what counts, and the file serves the next run.
    EXPECT_EQ(fake->unregistered, (std::vector<uint32_t>{0x10005, 0x10006}));
    // Set back so that TearDown looks for the state file in the directory it is about to remove.
    setenv("HALYARD_RUNTIME_DIR", runtime_dir_.c_str(), 1);
}

// Without a record, remote devices cannot look the channel up, but one that connects anyway is
// served. The stop then has no handle and must not unregister anything.
TEST_F(Spp, RefusedRegistrationStillStartsTheServer) {
    fake->register_fails = true;
    start_server();
    EXPECT_NE(capture_.out().find("Service sdp_record registration failed\n"), std::string::npos);
    device_connects("AA:BB:CC:DD:EE:03");
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_TRUE(fake->unregistered.empty());
}

// A BlueZ that restarted holds none of the records of the one before it; one that only gave
// the name up still holds them.
struct record_return_case {
    // The flags describe the situation before the call under test, and the members from outcome on
    // what has to be true after it.
    const char* name;
    bool server_running;
    bool refused_at_start;  // the record was refused when the server started
    bool sdp_server_restarted;  // the local SDP server lost every record
    bool session_fails;
    bool register_fails;
    reregistration::outcome outcome;
    const char* detail;
    std::vector<uint32_t> records_after;
    const char* state_file_after;
};

// GoogleTest finds this by the type of its argument and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const record_return_case& c, std::ostream* os) { *os << c.name; }

class SppRecordReturn : public Spp, public ::testing::WithParamInterface<record_return_case> {};

TEST_P(SppRecordReturn, RegistersAgainOnlyWhatTheSdpServerLost) {
    const record_return_case& c = GetParam();
    // The same switch is used twice: first for the registration when the server starts, then,
    // below, for the registration again. Setting it between the two lets a case refuse either one
    // separately.
    fake->register_fails = c.refused_at_start;
    if (c.server_running) start_server();
    fake->register_fails = c.register_fails;
    if (c.sdp_server_restarted) fake->local_records.clear();
    fake->sdp_open_fails = c.session_fails;
    const int opens = fake->sdp_opens;

    const reregistration step = spp_record_reregister();
    EXPECT_EQ(step.result, c.outcome);
    EXPECT_EQ(step.detail, c.detail);
    EXPECT_EQ(fake->local_records, c.records_after);
    EXPECT_EQ(state_file(), c.state_file_after);
    // With no server running there is nothing to advertise, so the SDP server must not be
    // contacted at all.
    if (!c.server_running) {
        EXPECT_EQ(fake->sdp_opens, opens);
    }

    // The handle in memory is the new one: the stop removes that record, and only it.
    fake->sdp_open_fails = false;
    run(spp_serverstop);
    // A record exists to be removed if the call just made one, or if the one from the start was
    // registered and not lost. "RecordStillHeld" fits the second half and expects one removal;
    // "RefusedAgain" and "NoSession" lost theirs and expect none.
    const bool registered_now = c.outcome == reregistration::outcome::done ||
                                (c.server_running && !c.refused_at_start && !c.sdp_server_restarted);
    EXPECT_EQ(fake->unregistered.size(), registered_now ? 1u : 0u);
    if (c.outcome == reregistration::outcome::done && !fake->unregistered.empty()) {
        EXPECT_EQ(fake->unregistered[0], c.records_after.back());
    }
}

const reregistration::outcome not_needed = reregistration::outcome::not_needed;
const reregistration::outcome done = reregistration::outcome::done;
const reregistration::outcome failed = reregistration::outcome::failed;

INSTANTIATE_TEST_SUITE_P(
    Cases, SppRecordReturn,
    ::testing::Values(
        record_return_case{"NoServer", false, false, true, false, false, not_needed, "", {}, "<none>"},
        record_return_case{"RecordStillHeld", true, false, false, false, false, not_needed, "",
                           {0x10001, 0x10005}, "0x00010005\n"},
        record_return_case{"RecordLost", true, false, true, false, false, done,
                           "handle 0x00010006 replaces 0x00010005", {0x10006}, "0x00010006\n"},
        record_return_case{"RefusedAtStartRegisteredNow", true, true, false, false, false, done,
                           "handle 0x00010005", {0x10001, 0x10005}, "0x00010005\n"},
        record_return_case{"RefusedAgain", true, false, true, false, true, failed,
                           "the local SDP server refused the record", {}, "0x00010005\n"},
        record_return_case{"NoSession", true, false, true, true, false, failed,
                           "no session with the local SDP server (Connection refused)", {},
                           "0x00010005\n"}),
    [](const ::testing::TestParamInfo<record_return_case>& info) { return info.param.name; });

TEST_F(Spp, NewerServerConnectionReplacesTheOlder) {
    start_server();
    const int first = device_connects("AA:BB:CC:DD:EE:01");
    const int first_sk = spp_state().server_sk;
    capture_.mark();
    ASSERT_EQ(write(first, "one", 3), 3);
    EXPECT_TRUE(capture_.wait_for("get 3 str: one\n"));

    const int second = device_connects("AA:BB:CC:DD:EE:02");
    const int second_sk = spp_state().server_sk;
    // The two numbers differ because the old socket is still open when the new one is accepted;
    // the line names both, the new one first.
    EXPECT_NE(capture_.out_since_mark().find("has new device connect " + std::to_string(second_sk) +
                                             ", to disconnect the old device " + std::to_string(first_sk) + "\n"),
              std::string::npos);
    EXPECT_TRUE(peer_closed(first));

    capture_.mark();
    ASSERT_EQ(write(second, "two", 3), 3);
    EXPECT_TRUE(capture_.wait_for("get 3 str: two\n"));
    // A send after the replacement has to reach the newer device, and the 26 bytes are the whole
    // test text.
    EXPECT_EQ(run(spp_send), VELMAR_BLUETOOTH_SUCCESS);
    char buffer[64];
    EXPECT_EQ(recv(second, buffer, sizeof buffer, 0), 26);
}

// The hook runs in the accept thread between the step that records the new connection and the
// end of the replaced one's reader: a command there must find the new socket without a reader,
// never the new socket paired with the old reader.
std::function<void(const char*)> hook_action;
// A fixed function to put into spp_test_hook. It passes the name of the point on to whatever
// lambda the running test has stored, and does nothing when none is stored.
void call_hook_action(const char* point) {
    if (hook_action) hook_action(point);
}

TEST_F(Spp, CommandDuringReplacementNeverPairsTheNewSocketWithTheOldReader) {
    start_server();
    const int first = device_connects("AA:BB:CC:DD:EE:01");
    const pthread_t first_reader = spp_state().server_thread;
    spp_state_t seen{};
    std::atomic<int> calls{0};
    hook_action = [&](const char* point) {
        // The counter goes up at "replace" points alone, as the first condition cuts the second
        // off. From the second replacement on the hook does nothing, so the command runs once.
        if (std::string(point) != "replace" || calls++ > 0) return;
        seen = spp_state();
        run(spp_disconnect);  // as if a command came in just now
    };
    spp_test_hook = call_hook_action;
    {
        std::lock_guard guard(fake->lock);
        fake->next_peer = "AA:BB:CC:DD:EE:02";
    }
    capture_.mark();
    // Connects by hand, because device_connects would wait for a recorded reader, and the
    // disconnect inside the hook may have ended this connection before there is one.
    const int second = socket(AF_UNIX, SOCK_STREAM, 0);
    peers_.push_back(second);
    ASSERT_EQ(connect(second, reinterpret_cast<const sockaddr*>(&listen_address_), listen_length_), 0);
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    EXPECT_NE(seen.server_sk, -1);
    EXPECT_TRUE(no_thread(seen.server_thread)) << "the old reader was still recorded with the new socket";
    EXPECT_FALSE(pthread_equal(seen.server_thread, first_reader));
    // Both links end: the new one by the command, the old one by the replacement.
    EXPECT_TRUE(peer_closed(first));
    EXPECT_TRUE(peer_closed(second));
    EXPECT_TRUE(eventually([] { return spp_state().server_sk == -1 && no_thread(spp_state().server_thread); }));
    // The hook is taken out before its lambda is cleared, and both before this function's
    // variables go out of scope, as the lambda refers to them.
    spp_test_hook = nullptr;
    hook_action = nullptr;

    // The next device's data reaches its own reader, once.
    const int third = device_connects("AA:BB:CC:DD:EE:03");
    capture_.mark();
    ASSERT_EQ(write(third, "FROM-C-0", 8), 8);
    EXPECT_TRUE(capture_.wait_for("get 8 str: FROM-C-0\n"));
    // Gives a leftover second reader time to print. First and last occurrence being at the same
    // place means that the text appeared exactly once.
    std::this_thread::sleep_for(50ms);
    const std::string out = capture_.out_since_mark();
    EXPECT_EQ(out.find("FROM-C-0"), out.rfind("FROM-C-0"));
}

TEST_F(Spp, ReplacedPeerLosesTheTransferAtOnce) {
    start_server();
    const int first = device_connects("AA:BB:CC:DD:EE:01");
    // 64 KB are 32 blocks of 2048, so many are still to come when the second device connects after
    // the first one.
    const std::string data = pattern(64 * 1024);  // fits the socket buffers: no reading needed
    const std::string path = keep_file(data);
    std::atomic<int> blocks{0};
    std::string received;
    hook_action = [&](const char* point) {
        // Acts after the first block alone; the blocks that follow pass without a second
        // replacement.
        if (std::string(point) != "block-sent" || blocks++ > 0) return;
        // A second device connects while the transfer to the first is under way.
        device_connects("AA:BB:CC:DD:EE:02");
        EXPECT_TRUE(capture_.wait_for("has new device connect "));
        EXPECT_TRUE(eventually([] { return !no_thread(spp_state().server_thread); }));
        // The old link is already ended, though the transfer still holds its descriptor.
        const timeval wait{2, 0};
        // Bounds the recv calls inside read_until_closed. If the old link were still open, the
        // read would end with an error mark after 2 s instead of waiting for good.
        setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        received = read_until_closed(first, 2s);
        // The data are letters only: a "<time-out>" or "<error>" mark means no end was seen.
        EXPECT_EQ(received.find('<'), std::string::npos) << "the replaced peer is still connected";
    };
    spp_test_hook = call_hook_action;
    capture_.mark();
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    spp_test_hook = nullptr;
    hook_action = nullptr;
    const std::string out = capture_.out();
    EXPECT_NE(out.find("ERROR: Error writing to device "), std::string::npos);
    EXPECT_EQ(out.find("[STOP_TIME]"), std::string::npos);
    // The first device got a true beginning of the file and not all of it, and the command
    // reported that as a failure.
    EXPECT_LT(received.size(), data.size());
    EXPECT_EQ(received, data.substr(0, received.size()));
    // The newer connection is untouched by the failed transfer.
    EXPECT_NE(spp_state().server_sk, -1);
}

TEST_F(Spp, ReconnectAfterDisconnectIsNoReplacement) {
    start_server();
    const int first = device_connects("AA:BB:CC:DD:EE:01");
    close(first);
    peers_.clear();
    EXPECT_TRUE(capture_.wait_for("read n < 0, remote disconnect, close the m_server_sk\n"));
    // The next device may connect only after the old state is gone; otherwise the server would
    // rightly treat it as a replacement and print the lines that must be missing here.
    EXPECT_TRUE(eventually([] { return spp_state().server_sk == -1 && no_thread(spp_state().server_thread); }));

    device_connects("AA:BB:CC:DD:EE:02");
    const std::string out = capture_.out();
    EXPECT_EQ(out.find("has new device connect"), std::string::npos);
    EXPECT_EQ(out.find("old server sk not -1"), std::string::npos);

    // spp-disconnect closes the server-side connection; the server keeps accepting.
    capture_.mark();
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_NE(capture_.out_since_mark().find("close m_server_sk: "), std::string::npos);
    device_connects("AA:BB:CC:DD:EE:03");
    EXPECT_EQ(capture_.out().find("has new device connect"), std::string::npos);
}

TEST_F(Spp, FailingAcceptBacksOff) {
    // Set before the server starts, so that the very first accept fails already.
    fake->accept_error = EMFILE;
    start_server();
    // With those pauses the calls fall at about 0, 100 and 300 ms, the next at 700 ms: three
    // within this sleep. The bounds of 2 and 6 leave room for a slow machine.
    std::this_thread::sleep_for(600ms);
    EXPECT_GE(fake->accepts.load(), 2);
    EXPECT_LE(fake->accepts.load(), 6);  // 100, 200, 400 ms pauses, not a spin
    EXPECT_EQ(run(spp_serverstop), VELMAR_BLUETOOTH_SUCCESS);  // cancelled while it waits
}

TEST_F(Spp, RfcommBindReportsAMissingBluetoothFamily) {
    // The test needs a kernel that refuses this family. Where such a socket can be made, the bind
    // would touch real Bluetooth, so the test is skipped.
    const int probe = socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this kernel has Bluetooth sockets";
    }
    spp_platform = spp_platform_default;
    rfcomm_bind();
    EXPECT_EQ(m_rfcomm_sk, -1);
    EXPECT_EQ(capture_.out(), "the m_rfcomm_sk: -1\n");
    EXPECT_EQ(capture_.err(), std::string("Can't create RFCOMM socket: ") + strerror(EAFNOSUPPORT) + "\n");
    spp_platform = fake_calls;
}

// ---- events of the connections and transfers ----

// A watcher of the event hub on a socketpair: the JSON events of the chosen kinds, from the
// moment it was made.
class event_tap {
public:
    // Hands one end of the pair to the hub and keeps the other. Waiting for the greeting makes
    // sure that the watch is in place before the constructor returns, so events caused afterwards
    // are not missed.
    explicit event_tap(std::vector<std::string> kinds) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        event_watch request;
        request.kinds = std::move(kinds);
        request.greeting = "ready\n";
        EXPECT_TRUE(event_hub_watch(pair[1], std::move(request)));
        fd_ = pair[0];
        EXPECT_EQ(line(), "ready");
    }
    ~event_tap() {
        close(fd_);
        for (JsonNode* node : nodes_) json_node_unref(node);
    }
    // Returns one line and keeps the rest, since a single read may bring several events or half of
    // one. The time left is worked out anew in each pass, so the limit covers the whole wait and
    // not each piece. Neither "<time-out>" nor "<closed>" looks like an event line.
    std::string line(std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string text = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return "<time-out>";
            char chunk[65536];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) return "<closed>";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    // The next event; null (and a failure) when none came.
    JsonObject* next() {
        const std::string text = line();
        EXPECT_EQ(text.rfind("event ", 0), 0u) << text;
        if (text.rfind("event ", 0) != 0) return nullptr;
        JsonNode* node = json_from_string(text.c_str() + 6, nullptr);
        EXPECT_TRUE(node && JSON_NODE_HOLDS_OBJECT(node)) << text;
        if (!node) return nullptr;
        // The tap keeps the nodes until it is destroyed, because the object handed to the caller
        // lies inside one of them.
        nodes_.push_back(node);
        return JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
    }

private:
    int fd_ = -1;
    std::string buffer_;
    std::vector<JsonNode*> nodes_;
};

// The members of an event but its stamp and counter, as "name=value" texts in their order.
std::vector<std::string> fields_of(JsonObject* event) {
    std::vector<std::string> fields;
    // A missing event gives an empty list, so the caller's comparison fails instead of following a
    // null pointer.
    if (!event) return fields;
    g_autoptr(GList) members = json_object_get_members(event);
    for (GList* l = members; l; l = l->next) {
        const char* name = static_cast<const char*>(l->data);
        // These two differ from run to run; the rest can be compared as a whole, including the
        // order of the members.
        if (strcmp(name, "time") == 0 || strcmp(name, "seq") == 0) continue;
        JsonNode* value = json_object_get_member(event, name);
        std::string text;
        if (JSON_NODE_HOLDS_NULL(value))
            text = "null";
        else if (json_node_get_value_type(value) == G_TYPE_STRING)
            text = json_node_get_string(value);
        else if (json_node_get_value_type(value) == G_TYPE_BOOLEAN)
            text = json_node_get_boolean(value) ? "true" : "false";
        else
            text = std::to_string(json_node_get_int(value));
        fields.push_back(std::string(name) + "=" + text);
    }
    return fields;
}

using strings = std::vector<std::string>;

TEST_F(Spp, ConnectionEventsNameTheSideAndPeerAndCarryTheBytesExactly) {
    event_tap tap({"spp-*"});
    const int client_peer = connect_client();
    EXPECT_EQ(fields_of(tap.next()), (strings{"kind=spp-connected", "side=client", "address=11:22:33:44:55:66"}));
    // The length is given because the data begin with a zero byte. The literal is split after
    // \xff, since the A that follows is a hex digit too and would be read as part of the escape.
    // The nine bytes are 00 01 0a fe ff 41 42 5c 22.
    const std::string binary("\x00\x01\n\xfe\xff" "AB\\\"", 9);
    ASSERT_EQ(write(client_peer, binary.data(), binary.size()), static_cast<ssize_t>(binary.size()));
    EXPECT_EQ(fields_of(tap.next()), (strings{"kind=spp-data", "side=client", "address=11:22:33:44:55:66",
                                              "length=9", "data=00010afeff41425c22"}));
    // The local side ends the client's connection.
    EXPECT_EQ(run(spp_disconnect), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(fields_of(tap.next()),
              (strings{"kind=spp-disconnected", "side=client", "address=11:22:33:44:55:66", "by=local"}));

    start_server();
    const int server_peer = device_connects("AA:BB:CC:DD:EE:02");
    EXPECT_EQ(fields_of(tap.next()), (strings{"kind=spp-connected", "side=server", "address=AA:BB:CC:DD:EE:02"}));
    ASSERT_EQ(write(server_peer, "x", 1), 1);
    EXPECT_EQ(fields_of(tap.next()),
              (strings{"kind=spp-data", "side=server", "address=AA:BB:CC:DD:EE:02", "length=1", "data=78"}));
    // The peer ends the server's connection.
    close(server_peer);
    // Closed by the test, so it has to leave the list; the client's peer stays in it for TearDown.
    peers_.erase(std::remove(peers_.begin(), peers_.end(), server_peer), peers_.end());
    EXPECT_EQ(fields_of(tap.next()),
              (strings{"kind=spp-disconnected", "side=server", "address=AA:BB:CC:DD:EE:02", "by=peer"}));
}

TEST_F(Spp, TransferEventsStartProgressAndFinish) {
    const int peer = connect_client();
    event_tap tap({"spp-transfer-*"});
    const std::string data = pattern(200 * 1024);
    const std::string path = keep_file(data);
    std::string received;
    std::thread collector([&] { received = read_until_closed(peer, 20s); });
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_SUCCESS);
    EXPECT_EQ(fields_of(tap.next()), (strings{"kind=spp-transfer-started", "path=" + path, "total=204800"}));
    // One progress event per 65536 bytes, which is 32 blocks. The last 8192 of the 204800 bytes do
    // not fill another step, so the finished event follows directly.
    for (long long sent : {65536LL, 131072LL, 196608LL}) {
        strings progress = fields_of(tap.next());
        ASSERT_EQ(progress.size(), 4u);
        EXPECT_TRUE(progress.back().rfind("elapsed_us=", 0) == 0) << progress.back();
        // The elapsed time is the one member that cannot be foretold. It is checked by name, taken
        // off the end, and the rest is compared exactly.
        progress.pop_back();
        EXPECT_EQ(progress, (strings{"kind=spp-transfer-progress", "bytes=" + std::to_string(sent), "total=204800"}));
    }
    strings finished = fields_of(tap.next());
    ASSERT_EQ(finished.size(), 5u);
    EXPECT_TRUE(finished.back().rfind("elapsed_us=", 0) == 0) << finished.back();
    finished.pop_back();
    EXPECT_EQ(finished, (strings{"kind=spp-transfer-finished", "bytes=204800", "total=204800", "ok=true"}));

    // A send that fails says so.
    {
        std::lock_guard guard(fake->lock);
        fake->write_error = EPIPE;
    }
    EXPECT_EQ(run(spp_send, {path}), VELMAR_BLUETOOTH_UNKNOW_ERR);
    EXPECT_EQ(fields_of(tap.next()), (strings{"kind=spp-transfer-started", "path=" + path, "total=204800"}));
    finished = fields_of(tap.next());
    ASSERT_EQ(finished.size(), 5u);
    finished.pop_back();
    // The write error hits the first block, so no byte counts as sent; the finished event still
    // comes, with ok=false, and closes the pair that the started event opened.
    EXPECT_EQ(finished, (strings{"kind=spp-transfer-finished", "bytes=0", "total=204800", "ok=false"}));
    {
        std::lock_guard guard(fake->lock);
        fake->write_error = 0;
    }
    run(spp_disconnect);
    collector.join();
    EXPECT_EQ(received.substr(0, data.size()), data);
}

// The real skiff against this process's protocol socket: "watch spp-data -o FILE" writes what
// the reader received, byte for byte, and ends when the connection closes, or after its quiet
// time, or gives up at its time-out.
const char* api_socket_for_skiff() {
    // Both statics are set up at the first call and kept, so the service is started once per
    // process and the returned pointer stays valid. Null means that the service did not start; the
    // test checks this before it builds a command line from the path.
    static const std::string path = "/tmp/halyard-unit-api-" + std::to_string(getpid()) + ".sock";
    static const bool started = [] {
        api_watch_register();
        return api_service_start(path) == 0;
    }();
    return started ? path.c_str() : nullptr;
}

// The thread writes output and status, so they are final after the join. The status stays at -1
// when the command could not be started or printed no status line.
struct skiff_run {
    std::thread thread;
    std::string output;
    int status = -1;
    // A failed assertion returns before the join; skiff ends by its own time-out.
    ~skiff_run() {
        if (thread.joinable()) thread.join();
    }
};

void start_skiff(skiff_run* run_state, const std::string& arguments) {
    // The shell adds the exit status as a last line, because pclose would report the status of the
    // echo. Errors are folded into the same stream, so that tests can compare all that was
    // printed.
    const std::string command = std::string(HALYARD_SKIFF_PATH) + " -S " + api_socket_for_skiff() + " " + arguments +
                                " 2>&1; echo \"status=$?\"";
    run_state->thread = std::thread([run_state, command] {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return;
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run_state->output.append(buffer, got);
        pclose(pipe);
        // Searched from the end, so that the same word in the program's own output is not taken
        // for the shell's line.
        const size_t at = run_state->output.rfind("status=");
        if (at != std::string::npos) run_state->status = atoi(run_state->output.c_str() + at + 7);
    });
}

std::string file_content(const std::string& path) {
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        fclose(file);
    }
    return text;
}

TEST_F(Spp, SkiffWritesReceivedBytesToAFileUntilTheEnd) {
    ASSERT_NE(api_socket_for_skiff(), nullptr);
    // 307200 bytes, zeros and line feeds among them, so a path that treats the data as text would
    // change them.
    std::string bytes(300 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct end_case {
        const char* name;
        const char* options;
        size_t length;
        bool close_peer;
        int status;
    };
    for (const end_case& c : {end_case{"the peer closes", "", bytes.size(), true, 0},
                              end_case{"quiet time", "-q 1", 5000, false, 0},
                              end_case{"time-out before the end", "-t 2", 3000, false, 124}}) {
        SCOPED_TRACE(c.name);
        const std::string output = runtime_dir_ + "/received.bin";
        const std::string ready = runtime_dir_ + "/ready";
        unlink(ready.c_str());
        const int peer = connect_client();
        // skiff is started through a shell: it must not hold either end open.
        fcntl(peer, F_SETFD, FD_CLOEXEC);
        // If the shell inherited a copy of either end, closing the peer or the connection here
        // would not end the link, and the case that waits for the close would hang.
        fcntl(spp_state().client_sk, F_SETFD, FD_CLOEXEC);
        skiff_run skiff;
        start_skiff(&skiff, std::string("watch spp-data -o ") + output + " -r " + ready + " " + c.options);
        // skiff creates this file once it watches. Writing earlier would lose the first bytes,
        // since a watch does not bring back what came before it.
        ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 10s)) << skiff.output;
        const auto started = std::chrono::steady_clock::now();
        // Pieces of odd sizes, so that reads split and join them anyhow.
        for (size_t offset = 0; offset < c.length;) {
            // The pieces run 1, 2, 4, 8 and so on up to 4096 bytes, then 415 at offset 8191, where
            // the remainder starts again from a low value.
            const size_t piece = std::min<size_t>(c.length - offset, 1 + offset % 7777);
            ASSERT_EQ(write(peer, bytes.data() + offset, piece), static_cast<ssize_t>(piece));
            offset += piece;
        }
        if (c.close_peer) {
            close(peer);
            peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
        }
        // skiff has to end by itself: by the close, by the quiet time or by its time-out. Its
        // output and status may be read after this.
        skiff.thread.join();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(skiff.status, c.status) << skiff.output;
        const std::string written = file_content(output);
        EXPECT_EQ(written.size(), c.length);
        EXPECT_TRUE(written == bytes.substr(0, c.length));
        if (c.close_peer) {
            EXPECT_NE(skiff.output.find(" spp-disconnected side=client address=11:22:33:44:55:66 by=peer\n"),
                      std::string::npos)
                << skiff.output;
        } else if (c.status == 0) {
            // The quiet time of 1 s runs from the last data; a little less is accepted here, but
            // an end right after the data would fail.
            EXPECT_GE(took, 0.9);
            EXPECT_EQ(skiff.output, "status=0\n");
        } else {
            // Giving up is reported and uses status 124, yet the 3000 bytes that did arrive are in
            // the file, as checked above.
            EXPECT_EQ(skiff.output, "skiff: the transfer did not end within 2 s\nstatus=124\n");
        }
        // Ends the connection where the peer did not, so that the next case can connect again.
        run(spp_disconnect);
        unlink(output.c_str());
        unlink(ready.c_str());
    }
    api_service_remove_socket();
}

TEST(SppCommands, AreRowsOfTheCommandTable) {
    const std::pair<const char*, action_t> rows[] = {
        {"spp-connect", spp_connect}, {"spp-send", spp_send},           {"spp-disconnect", spp_disconnect},
        {"spp-server", spp_server},   {"spp-serverstop", spp_serverstop},
    };
    std::vector<std::string> words;
    // The table ends with a row whose command is empty.
    for (const cmds_t* row = cmds; row->cmd[0] != '\0'; ++row) words.push_back(row->cmd);
    // Keeps the subtraction below from wrapping around, as size() is unsigned.
    ASSERT_GE(words.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        // These commands have to be the last five rows, in this order: with 40 rows they sit at 35
        // to 39. Adding a row behind them makes this test fail.
        const cmds_t& row = cmds[words.size() - 5 + i];
        EXPECT_STREQ(row.cmd, rows[i].first);
        EXPECT_EQ(row.action, rows[i].second);
    }
}

}  // namespace
