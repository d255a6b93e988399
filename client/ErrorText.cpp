/*
 * Turns library result codes and MQTT reason codes into text. For result codes the library's own
 * wording comes first, and the local names step in where it has none.
 */
#include <kelmosquitto/ErrorText.h>

#include <mosquitto.h>

#include <cstring>

namespace {

// Only where the library has no text: a later library that gains one keeps it.
const char* nameOf(int code)
{
    switch (code) {
    case MOSQ_ERR_PLUGIN_DEFER:
        return "plugin deferred";
    case MOSQ_ERR_KEEPALIVE:
        return "keep-alive timeout";
    case MOSQ_ERR_LOOKUP:
        return "lookup failed";
    case MOSQ_ERR_MALFORMED_PACKET:
        return "malformed packet";
    case MOSQ_ERR_TIMEOUT:
        return "timeout";
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED:
        return "retain not supported";
    case MOSQ_ERR_TOPIC_ALIAS_INVALID:
        return "invalid topic alias";
    case MOSQ_ERR_ADMINISTRATIVE_ACTION:
        return "administrative action";
    case MOSQ_ERR_ALREADY_EXISTS:
        return "already exists";
    default:
        return nullptr;
    }
}

}  // namespace

const char* errorText(int code)
{
    const char* text = mosquitto_strerror(code);
    const char* name = nameOf(code);
    // The match is on the library's exact generic text, full stop included. A code that nameOf()
    // lacks too still yields that text, not null.
    return name != nullptr && std::strcmp(text, "Unknown error.") == 0 ? name : text;
}

const char* reasonText(int reasonCode)
{
    return mosquitto_reason_string(reasonCode);
}
