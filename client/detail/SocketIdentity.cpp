#include "SocketIdentity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmosquitto::detail::socketidentity {

namespace {

uint64_t identityOfDescriptor(int fd)
{
#ifdef SO_COOKIE
    // Never given to another socket while the system runs.
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 && cookie != 0) {
        return cookie;
    }
#endif
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return 0;
    }
    return static_cast<uint64_t>(status.st_ino);
}

}  // namespace

uint64_t of(mosquitto* mosq)
{
    const int fd = mosquitto_socket(mosq);
    return fd < 0 ? 0 : identityOfDescriptor(fd);
}

bool shutDownIfSame(mosquitto* mosq, uint64_t identity)
{
    const int fd = mosquitto_socket(mosq);
    if (identity == 0 || fd < 0) {
        return false;
    }
    // The duplicate holds whatever the number names now; once it names the
    // remembered socket, shutting it down reaches that socket and no other,
    // whatever the library does with its own descriptor meanwhile.
    const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return false;
    }
    const bool bSame = identityOfDescriptor(duplicate) == identity;
    if (bSame) {
        shutdown(duplicate, SHUT_RDWR);
    }
    close(duplicate);
    return bSame;
}

void replaceHereIfSame(mosquitto* mosq, uint64_t identity)
{
    const int fd = mosquitto_socket(mosq);
    if (identity == 0 || fd < 0 || identityOfDescriptor(fd) != identity) {
        return;
    }
    const int empty = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (empty < 0) {
        return;
    }
    // The number stays taken throughout: the socket closes as it is replaced.
    dup3(empty, fd, O_CLOEXEC);
    close(empty);
}

}  // namespace kelmosquitto::detail::socketidentity
