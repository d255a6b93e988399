/*
 * Rebuilds a property list by reading each node's value and handing it to the library's adder for
 * the same type. sendableCopy walks the source in order, and addCopyOf picks the reader and the
 * adder by the node's identifier. The first failure ends the walk and frees what was built so far.
 */
#include "SendableCopy.h"

#include "LibraryMemory.h"

#include <mqtt_protocol.h>

#include <cstdint>

namespace kelmosquitto::detail {

namespace {

// Adds a copy of the one property at node to *dest.
int addCopyOf(mosquitto_property** dest, const mosquitto_property* node)
{
    const int identifier = mosquitto_property_identifier(node);
    switch (identifier) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
    case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
    case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
    case MQTT_PROP_MAXIMUM_QOS:
    case MQTT_PROP_RETAIN_AVAILABLE:
    case MQTT_PROP_WILDCARD_SUB_AVAILABLE:
    case MQTT_PROP_SUBSCRIPTION_ID_AVAILABLE:
    case MQTT_PROP_SHARED_SUB_AVAILABLE: {
        uint8_t value = 0;
        // The false makes the read start at node itself, not after it; as the identifier is node's
        // own, the value is node's even when later properties repeat it.
        mosquitto_property_read_byte(node, identifier, &value, false);
        return mosquitto_property_add_byte(dest, identifier, value);
    }
    case MQTT_PROP_SERVER_KEEP_ALIVE:
    case MQTT_PROP_RECEIVE_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS_MAXIMUM:
    case MQTT_PROP_TOPIC_ALIAS: {
        uint16_t value = 0;
        mosquitto_property_read_int16(node, identifier, &value, false);
        return mosquitto_property_add_int16(dest, identifier, value);
    }
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
    case MQTT_PROP_SESSION_EXPIRY_INTERVAL:
    case MQTT_PROP_WILL_DELAY_INTERVAL:
    case MQTT_PROP_MAXIMUM_PACKET_SIZE: {
        uint32_t value = 0;
        mosquitto_property_read_int32(node, identifier, &value, false);
        return mosquitto_property_add_int32(dest, identifier, value);
    }
    // Also held in 32 bits, but a variable byte integer to the library, with a reader and an adder
    // of its own.
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: {
        uint32_t value = 0;
        mosquitto_property_read_varint(node, identifier, &value, false);
        return mosquitto_property_add_varint(dest, identifier, value);
    }
    case MQTT_PROP_CORRELATION_DATA:
    case MQTT_PROP_AUTHENTICATION_DATA: {
        // The reader allocates this value and the adder makes its own copy, so it stays owned here
        // until the add returns.
        LibraryMemory<void> value;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(node, identifier, value.out(), &length, false) == nullptr) {
            return MOSQ_ERR_NOMEM;
        }
        return mosquitto_property_add_binary(dest, identifier, value.get(), length);
    }
    case MQTT_PROP_USER_PROPERTY: {
        LibraryMemory<char> name;
        LibraryMemory<char> value;
        if (mosquitto_property_read_string_pair(node, identifier, name.out(), value.out(), false) ==
            nullptr) {
            return MOSQ_ERR_NOMEM;
        }
        return mosquitto_property_add_string_pair(dest, identifier, name.get(), value.get());
    }
    default: {
        // The string properties: content type, response topic, reason string...
        LibraryMemory<char> value;
        // Null can also mean an identifier that is no string property, since whatever no case
        // above names lands here; hence not the out-of-memory code.
        if (mosquitto_property_read_string(node, identifier, value.out(), false) == nullptr) {
            return MOSQ_ERR_INVAL;
        }
        return mosquitto_property_add_string(dest, identifier, value.get());
    }
    }
}

}  // namespace

int sendableCopy(mosquitto_property** dest, const mosquitto_property* src)
{
    for (const mosquitto_property* node = src; node != nullptr; node = mosquitto_property_next(node)) {
        const int rc = addCopyOf(dest, node);
        if (rc != MOSQ_ERR_SUCCESS) {
            // This also sets *dest to null: when the third of three properties fails, the two
            // copies made are freed and the caller has nothing to release.
            mosquitto_property_free_all(dest);
            return rc;
        }
    }
    return MOSQ_ERR_SUCCESS;
}

}  // namespace kelmosquitto::detail
