/*
 * Opens a listening socket at construction and closes it at destruction, accepting nothing in
 * between.
 */
#include "SilentListener.h"

#include "LoopbackListen.h"

#include <unistd.h>

namespace testsupport {

SilentListener::SilentListener(int port) : m_fd(listenOnLoopback(port)) {}

SilentListener::~SilentListener()
{
    close(m_fd);
}

}  // namespace testsupport
