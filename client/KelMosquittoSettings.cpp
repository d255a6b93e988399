// The wrapper's MQTT 5 settings and the calls that take a PropertyList.

#include <kelmosquitto/KelMosquitto.h>

int KelMosquitto::setProtocol(int version)
{
    // The library takes any value here and refuses it only at connect.
    if (version != MQTT_PROTOCOL_V31 && version != MQTT_PROTOCOL_V311 &&
        version != MQTT_PROTOCOL_V5) {
        return MOSQ_ERR_INVAL;
    }
    const int rc = mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, version);
    if (rc == MOSQ_ERR_SUCCESS) {
        m_nProtocol.store(version);
    }
    return rc;
}

int KelMosquitto::protocol() const
{
    return m_nProtocol.load();
}

void KelMosquitto::setSessionExpiry(uint32_t seconds)
{
    m_nSessionExpiry.store(seconds);
}

uint32_t KelMosquitto::sessionExpiry() const
{
    return m_nSessionExpiry.load();
}

int KelMosquitto::connect(const std::string& host, int32_t port, int32_t keepalive,
                          const std::string& bindAddress, const PropertyList& props)
{
    return connect(host, port, keepalive, bindAddress, props.get());
}

int KelMosquitto::publish(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const PropertyList& props, int* mid)
{
    // Its adders built the list, copies included: it needs no rebuilding.
    return publishList(topic, payload, qos, retain, props.get(), true, OnOutcome(), mid);
}

int KelMosquitto::setWill(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const PropertyList& props)
{
    return setWill(topic, payload, qos, retain, props.get());
}
