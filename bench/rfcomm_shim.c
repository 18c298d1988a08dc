/* Benchmark-only LD_PRELOAD shim: this kernel has no AF_BLUETOOTH, so RFCOMM stream sockets become
 * AF_UNIX stream sockets in $HALYARD_BENCH_RFCOMM_DIR and the SDP client finds a Serial Port record
 * on channel 1 for any device. bind(channel N) listens at DIR/local-N, connect(channel N) reaches
 * DIR/peer-N. The daemon itself is unchanged: it runs its own socket, SDP and transfer code. */
#define _GNU_SOURCE
#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_FD 4096
/* One flag per descriptor number, set by socket() and accept() and cleared by close(). It is what
   tells the other wrappers that an AF_UNIX descriptor is posing as RFCOMM. */
static unsigned char rfcomm_fd[MAX_FD];

/* The range test comes first, so a negative or large descriptor never indexes the table and counts
   as an ordinary one. */
static int is_rfcomm(int fd) { return fd >= 0 && fd < MAX_FD && rfcomm_fd[fd]; }

/* Channel 3 with role "local" gives DIR/local-3, or /tmp/local-3 when the variable is unset.
   snprintf cuts a longer path to fit sun_path and still ends it with a NUL. */
static struct sockaddr_un stand_in(const char *role, int channel) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const char *dir = getenv("HALYARD_BENCH_RFCOMM_DIR");
    snprintf(address.sun_path, sizeof address.sun_path, "%s/%s-%d", dir ? dir : "/tmp", role, channel);
    return address;
}

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    /* RTLD_NEXT finds the definition after this library in the search order. A plain call to
       socket() here would come back to this wrapper and recurse. Each wrapper looks its function
       up once and keeps the pointer. */
    if (!real) real = dlsym(RTLD_NEXT, "socket");
    if (domain == AF_BLUETOOTH && protocol == BTPROTO_RFCOMM) {
        /* The type passes through with any flags such as SOCK_CLOEXEC, but the protocol becomes 0
           because AF_UNIX has no RFCOMM protocol. */
        const int fd = real(AF_UNIX, type, 0);
        if (fd >= 0 && fd < MAX_FD) rfcomm_fd[fd] = 1;
        return fd;
    }
    return real(domain, type, protocol);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = dlsym(RTLD_NEXT, "close");
    /* The mark must go before the real close: once the number is free, another thread may get it
       from socket(), and clearing afterwards would wipe the new socket's mark. */
    if (fd >= 0 && fd < MAX_FD) rfcomm_fd[fd] = 0;
    return real(fd);
}

int bind(int fd, const struct sockaddr *address, socklen_t length) {
    static int (*real)(int, const struct sockaddr *, socklen_t);
    if (!real) real = dlsym(RTLD_NEXT, "bind");
    if (!is_rfcomm(fd) || address->sa_family != AF_BLUETOOTH) return real(fd, address, length);
    const int channel = ((const struct sockaddr_rc *)address)->rc_channel;
    if (channel == 0) return 0; /* a client's bind to any channel */
    struct sockaddr_un local = stand_in("local", channel);
    /* Binding an AF_UNIX socket to an existing path fails with EADDRINUSE, so a file left by an
       earlier run is removed first. A missing file is fine, as the result is ignored. */
    unlink(local.sun_path);
    return real(fd, (struct sockaddr *)&local, sizeof local);
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    static int (*real)(int, const struct sockaddr *, socklen_t);
    if (!real) real = dlsym(RTLD_NEXT, "connect");
    if (!is_rfcomm(fd) || address->sa_family != AF_BLUETOOTH) return real(fd, address, length);
    /* Only the channel picks the path; the device address is not looked at, so all devices share
       one peer per channel. */
    struct sockaddr_un peer = stand_in("peer", ((const struct sockaddr_rc *)address)->rc_channel);
    return real(fd, (struct sockaddr *)&peer, sizeof peer);
}

/* Writes an RFCOMM address with a zero device address and channel 1, whatever channel was bound. A
   null or too small buffer is left untouched, and the result is still 0, which getsockname()
   returns as its own. */
static int fill_rc(struct sockaddr *address, socklen_t *length) {
    if (address && length && *length >= sizeof(struct sockaddr_rc)) {
        struct sockaddr_rc rc;
        memset(&rc, 0, sizeof rc);
        rc.rc_family = AF_BLUETOOTH;
        rc.rc_channel = 1;
        memcpy(address, &rc, sizeof rc);
        *length = sizeof rc;
    }
    return 0;
}

int accept(int fd, struct sockaddr *address, socklen_t *length) {
    static int (*real)(int, struct sockaddr *, socklen_t *);
    if (!real) real = dlsym(RTLD_NEXT, "accept");
    if (!is_rfcomm(fd)) return real(fd, address, length);
    /* The real call gets no buffer, so the caller never sees an AF_UNIX address; fill_rc supplies
       an RFCOMM one. */
    const int accepted = real(fd, NULL, NULL);
    if (accepted >= 0) {
        /* The new descriptor does not inherit the mark, and without it getsockname() would report
           AF_UNIX. */
        if (accepted < MAX_FD) rfcomm_fd[accepted] = 1;
        fill_rc(address, length);
    }
    return accepted;
}

int getsockname(int fd, struct sockaddr *address, socklen_t *length) {
    static int (*real)(int, struct sockaddr *, socklen_t *);
    if (!real) real = dlsym(RTLD_NEXT, "getsockname");
    if (!is_rfcomm(fd)) return real(fd, address, length);
    return fill_rc(address, length);
}

/* SDP: no session goes anywhere; every search finds one Serial Port record on channel 1. */
sdp_session_t *sdp_connect(const bdaddr_t *src, const bdaddr_t *dst, uint32_t flags) {
    (void)src, (void)dst, (void)flags;
    sdp_session_t *session = calloc(1, sizeof *session);
    /* No descriptor stands behind the session, so sdp_close has only memory to free. */
    session->sock = -1;
    return session;
}

int sdp_close(sdp_session_t *session) {
    free(session);
    return 0;
}

/* Builds the record afresh on each call and hands it to the caller in a one-element list; the
   search pattern and attribute list play no part. */
int sdp_service_search_attr_req(sdp_session_t *session, const sdp_list_t *search, sdp_attrreq_type_t type,
                                const sdp_list_t *attributes, sdp_list_t **records) {
    (void)session, (void)search, (void)type, (void)attributes;
    sdp_record_t *record = sdp_record_alloc();
    uuid_t serial_port, l2cap, rfcomm;
    sdp_uuid16_create(&serial_port, SERIAL_PORT_SVCLASS_ID);
    sdp_list_t *classes = sdp_list_append(NULL, &serial_port);
    sdp_set_service_classes(record, classes);
    sdp_uuid16_create(&l2cap, L2CAP_UUID);
    sdp_list_t *l2cap_list = sdp_list_append(NULL, &l2cap);
    sdp_uuid16_create(&rfcomm, RFCOMM_UUID);
    uint8_t channel = 1;
    sdp_data_t *channel_data = sdp_data_alloc(SDP_UINT8, &channel);
    sdp_list_t *rfcomm_list = sdp_list_append(NULL, &rfcomm);
    /* The channel follows the RFCOMM UUID as its parameter, so the nested lists read ((L2CAP),
       (RFCOMM, 1)). */
    sdp_list_append(rfcomm_list, channel_data);
    sdp_list_t *protocols = sdp_list_append(NULL, l2cap_list);
    sdp_list_append(protocols, rfcomm_list);
    sdp_list_t *access = sdp_list_append(NULL, protocols);
    sdp_set_access_protos(record, access);
    /* The record holds its own encoding of the protocols by now, so the building blocks can go.
       The NULL argument frees just the list nodes, which matters because the UUIDs live on the
       stack. */
    sdp_data_free(channel_data);
    sdp_list_free(l2cap_list, NULL);
    sdp_list_free(rfcomm_list, NULL);
    sdp_list_free(protocols, NULL);
    sdp_list_free(access, NULL);
    sdp_list_free(classes, NULL);
    *records = sdp_list_append(NULL, record);
    return 0;
}

int sdp_device_record_register(sdp_session_t *session, bdaddr_t *device, sdp_record_t *record, uint8_t flags) {
    (void)session, (void)device, (void)flags;
    /* Every registration gets this same handle, and unregistering ignores the handle it is given. */
    record->handle = 0x10001;
    return 0;
}

int sdp_device_record_unregister_binary(sdp_session_t *session, bdaddr_t *device, uint32_t handle) {
    (void)session, (void)device, (void)handle;
    return 0;
}
