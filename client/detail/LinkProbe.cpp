#include "LinkProbe.h"

#include <mosquitto.h>

namespace kelmosquitto::detail {

bool LinkProbe::send(mosquitto* mosq)
{
    if (out()) {
        return true;
    }
    int mid = 0;
    // No properties: the call then suits MQTT 3.1.1 as well as 5.
    if (mosquitto_unsubscribe_v5(mosq, &mid, kFilter, nullptr) != MOSQ_ERR_SUCCESS || mid == 0) {
        return false;
    }
    m_nMid.store(mid);
    return true;
}

bool LinkProbe::answered(int mid)
{
    int expected = mid;
    return mid != 0 && m_nMid.compare_exchange_strong(expected, 0);
}

}  // namespace kelmosquitto::detail
