// Descriptor passing between processes of the device: one message of bytes
// together with one open descriptor per call, over a local datagram socket.
//
// The transfer listener receives with handover_server_socket/handover_recv;
// the client sends with handover_client_socket/handover_send.  A datagram
// socket keeps each message whole and needs no connection to accept, so a
// waiting message is exactly one readiness event on the server socket.
//
// Private to the library (hidden symbols); C linkage so that callers on both
// sides use the plain names.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates a Unix datagram socket bound at path (which must not exist yet)
// and gives the socket file the permission bits of mode, which it never
// exceeds, whatever the umask (links at path are never followed).  The socket is
// non-blocking and close-on-exec.  Returns the descriptor, or -1 with errno
// set (ENAMETOOLONG for a path that does not fit a socket address).
int handover_server_socket(const char *path, mode_t mode);

// Receives one message from a server socket into buf, at most size bytes;
// a longer message arrives cut to size (so a result equal to size may mean a
// cut message, which the caller should drop).  *passed_fd receives the first
// descriptor that came with the message (close-on-exec), or -1 when none
// did; the caller owns it.  Further descriptors of the same message are
// closed here.  Never blocks: with no message waiting it fails with EAGAIN.
// Returns the number of bytes stored, or -1 with errno set (then *passed_fd
// is -1 and nothing is left open).  passed_fd may be null: any descriptor is
// then closed.
ssize_t handover_recv(int fd, void *buf, size_t size, int *passed_fd);

// Who sent a message, as the kernel vouches for it: the sending process's
// id, real user id and real group id.  pid is 0 when the message came
// without credentials (the socket did not ask for them in time).
struct handover_sender {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// Asks the kernel to attach the sender's credentials to every message that
// reaches the server socket fd from now on.  Returns 0, or -1 with errno set.
int handover_pass_credentials(int fd);

// As handover_recv; *sender (when not null) receives the sender's
// credentials, which come with a message once handover_pass_credentials has
// been called on fd.
ssize_t handover_recv_from(int fd, void *buf, size_t size, int *passed_fd,
                           struct handover_sender *sender);

// Connects a datagram socket to the server socket at path.  Sends on it wait
// at most 30 s for room in the receiver's queue.  Returns the descriptor
// (close-on-exec; the caller closes it), or -1 with errno set.
int handover_client_socket(const char *path);

// Sends the ranges iov[0..iovcnt-1], concatenated, as one message together
// with passed_fd (not sent when negative; the caller keeps its own copy
// either way).  Never raises SIGPIPE.  Returns 1 when the whole message was
// sent, 0 on failure with errno set.
int handover_send(int fd, const struct iovec *iov, int iovcnt, int passed_fd);

#ifdef __cplusplus
}
#endif
