#include <kelmosquitto/BrokerList.h>

#include "detail/Text.h"

#include <mosquitto.h>

int BrokerList::add(const std::string& host, int32_t port)
{
    // The library would cut the host at a zero byte and connect elsewhere.
    if (host.empty() || kelmosquitto::detail::hasZeroByte(host) || port < 1 || port > 65535) {
        return MOSQ_ERR_INVAL;
    }
    m_brokers.push_back(BrokerAddress{host, port});
    return MOSQ_ERR_SUCCESS;
}
