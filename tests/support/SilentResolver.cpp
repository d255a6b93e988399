#include "SilentResolver.h"

#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

SilentResolver::SilentResolver()
{
    if (!inPrivateNetwork()) {
        m_strReason = "no private network namespace: port 53 would be the host's";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_strReason = std::string("no mount namespace of the test's own: ") +
                      std::strerror(errno);
        return;
    }
    const std::string conf = m_dir.file("resolv.conf");
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        m_strReason = std::string("cannot bind a resolv.conf over /etc/resolv.conf: ") +
                      std::strerror(errno);
        return;
    }
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        m_strReason = std::string("cannot listen on 127.0.0.1:53: ") + std::strerror(errno);
    }
}

SilentResolver::~SilentResolver()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

const SilentResolver& silentResolver()
{
    static const SilentResolver resolver;
    return resolver;
}

}  // namespace testsupport
