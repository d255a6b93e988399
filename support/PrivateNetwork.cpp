/*
 * Gives the test process a loopback network of its own and probes ports on it. enterPrivateNetwork
 * creates the namespaces, maps the user and brings "lo" up, and its outcome stays in s_private for
 * inPrivateNetwork to report.
 */
#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace testsupport {
namespace {

bool s_private = false;

// The text goes out in a single write, as the kernel requires for the id maps; a short write
// counts as failure.
bool writeFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The current flags are read first, so that setting the two new ones keeps the others.
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

NetworkPlace enterPrivateNetwork()
{
    // Both ids are read before unshare, because in the new user namespace they show as the
    // overflow id until a map is written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return NetworkPlace::Host;
    }
    // Be root inside, as `unshare -rn` does; mosquitto then needs "user root".
    writeFile("/proc/self/setgroups", "deny");
    // A map reads inside id, outside id, count: "0 1000 1" makes user 1000 outside appear as root
    // inside.
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    // Without privileges the kernel accepts this map only after setgroups has been denied.
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    s_private = bringLoopbackUp();
    return s_private ? NetworkPlace::Private : NetworkPlace::Unreachable;
}

bool inPrivateNetwork()
{
    return s_private;
}

bool portListening(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

}  // namespace testsupport
