/*
 * Owns a list of MQTT 5 properties and reads single properties out of lists owned by others. The
 * adders append to m_pList and return the library's code, or MOSQ_ERR_INVAL for a value they
 * refuse, which leaves the list as it was. Copies go through sendableCopy and throw std::bad_alloc
 * when it fails; moves hand over the pointer. The static readers take a raw list, such as a
 * callback's, and return an empty optional or vector when the property is absent.
 */
#include <kelmosquitto/PropertyList.h>

#include "detail/LibraryMemory.h"
#include "detail/SendableCopy.h"
#include "detail/Text.h"

#include <mqtt_protocol.h>

#include <new>
#include <utility>

namespace {

// The most a variable byte integer of MQTT can hold: four bytes with seven value bits each, so
// 2^28 - 1.
constexpr uint32_t kLargestVarint = 268435455;

using kelmosquitto::detail::hasZeroByte;
using kelmosquitto::detail::LibraryMemory;
using kelmosquitto::detail::sendableCopy;

std::optional<std::string> readText(const mosquitto_property* props, int identifier)
{
    // The library allocates the string it hands out. LibraryMemory holds it while the text is
    // copied, so the result does not depend on the library's buffer.
    LibraryMemory<char> text;
    if (mosquitto_property_read_string(props, identifier, text.out(), false) == nullptr) {
        return std::nullopt;
    }
    // A property that is present without text gives an empty string, which callers can tell from
    // the nullopt of an absent one.
    return std::string(text.get() != nullptr ? text.get() : "");
}

// Value must be the type that the library's reader writes through its pointer, for instance
// uint16_t with mosquitto_property_read_int16.
template <typename Value, typename Reader>
std::optional<Value> readNumber(const mosquitto_property* props, int identifier, Reader read)
{
    Value value{};
    if (read(props, identifier, &value, false) == nullptr) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Copies are rebuilt through the adders: the library sends only the first
// property of a list that mosquitto_property_copy_all made.
PropertyList::PropertyList(const PropertyList& other)
{
    if (sendableCopy(&m_pList, other.m_pList) != MOSQ_ERR_SUCCESS) {
        throw std::bad_alloc();
    }
}

// The source is left with a null list, which is a valid empty one: it can be added to again, and
// freeing it does nothing.
PropertyList::PropertyList(PropertyList&& other) noexcept : m_pList(std::exchange(other.m_pList, nullptr))
{
}

PropertyList& PropertyList::operator=(const PropertyList& other)
{
    if (this != &other) {
        // The copy is made before m_pList is touched, so a throw leaves this list unchanged. After
        // the swap the old list belongs to the local copy and is freed with it.
        PropertyList copy(other);
        std::swap(m_pList, copy.m_pList);
    }
    return *this;
}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept
{
    // Without this test a self-move would free the very list it is meant to keep.
    if (this != &other) {
        mosquitto_property_free_all(&m_pList);
        m_pList = std::exchange(other.m_pList, nullptr);
    }
    return *this;
}

PropertyList::~PropertyList()
{
    mosquitto_property_free_all(&m_pList);
}

PropertyList PropertyList::copyOf(const mosquitto_property* props)
{
    PropertyList copy;
    // If this fails, the throw unwinds the local object, whose destructor frees what its list
    // holds by then.
    if (sendableCopy(&copy.m_pList, props) != MOSQ_ERR_SUCCESS) {
        throw std::bad_alloc();
    }
    return copy;
}

int PropertyList::addUserProperty(const std::string& name, const std::string& value)
{
    // A pair is refused whole if either half has a zero byte, since both are passed on as C
    // strings.
    if (hasZeroByte(name) || hasZeroByte(value)) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_property_add_string_pair(&m_pList, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                              value.c_str());
}

int PropertyList::addContentType(const std::string& type)
{
    return addText(MQTT_PROP_CONTENT_TYPE, type);
}

int PropertyList::addResponseTopic(const std::string& topic)
{
    return addText(MQTT_PROP_RESPONSE_TOPIC, topic);
}

int PropertyList::addCorrelationData(std::string_view bytes)
{
    // The length field has 16 bits. Without the check the cast below would wrap: 65,536 bytes
    // would be added with length 0.
    if (bytes.size() > UINT16_MAX) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_property_add_binary(&m_pList, MQTT_PROP_CORRELATION_DATA, bytes.data(),
                                         static_cast<uint16_t>(bytes.size()));
}

int PropertyList::addMessageExpiry(uint32_t seconds)
{
    return mosquitto_property_add_int32(&m_pList, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, seconds);
}

int PropertyList::addPayloadFormat(uint8_t format)
{
    // The broker drops a connection whose PUBLISH has any other value.
    if (format > 1) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_property_add_byte(&m_pList, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, format);
}

int PropertyList::addSessionExpiry(uint32_t seconds)
{
    return mosquitto_property_add_int32(&m_pList, MQTT_PROP_SESSION_EXPIRY_INTERVAL, seconds);
}

int PropertyList::addReceiveMaximum(uint16_t count)
{
    return mosquitto_property_add_int16(&m_pList, MQTT_PROP_RECEIVE_MAXIMUM, count);
}

int PropertyList::addSubscriptionIdentifier(uint32_t identifier)
{
    // 0 is a protocol error that the library would send.
    if (identifier == 0 || identifier > kLargestVarint) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_property_add_varint(&m_pList, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, identifier);
}

int PropertyList::addTopicAlias(uint16_t alias)
{
    return mosquitto_property_add_int16(&m_pList, MQTT_PROP_TOPIC_ALIAS, alias);
}

int PropertyList::addText(int identifier, const std::string& text)
{
    // The library takes a C string and would cut the text at a zero byte.
    if (hasZeroByte(text)) {
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_property_add_string(&m_pList, identifier, text.c_str());
}

std::optional<std::string> PropertyList::contentType(const mosquitto_property* props)
{
    return readText(props, MQTT_PROP_CONTENT_TYPE);
}

std::optional<std::string> PropertyList::responseTopic(const mosquitto_property* props)
{
    return readText(props, MQTT_PROP_RESPONSE_TOPIC);
}

std::optional<std::string> PropertyList::correlationData(const mosquitto_property* props)
{
    // Correlation data is binary, so the string is built from pointer and length. Zero bytes
    // inside it survive, which readText could not offer.
    LibraryMemory<void> bytes;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, bytes.out(), &length,
                                       false) == nullptr) {
        return std::nullopt;
    }
    return bytes.get() != nullptr ? std::string(static_cast<const char*>(bytes.get()), length)
                                  : std::string();
}

std::optional<uint32_t> PropertyList::messageExpiry(const mosquitto_property* props)
{
    return readNumber<uint32_t>(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                mosquitto_property_read_int32);
}

std::optional<uint8_t> PropertyList::payloadFormat(const mosquitto_property* props)
{
    return readNumber<uint8_t>(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR,
                               mosquitto_property_read_byte);
}

std::optional<uint32_t> PropertyList::sessionExpiry(const mosquitto_property* props)
{
    return readNumber<uint32_t>(props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                mosquitto_property_read_int32);
}

std::optional<uint16_t> PropertyList::receiveMaximum(const mosquitto_property* props)
{
    return readNumber<uint16_t>(props, MQTT_PROP_RECEIVE_MAXIMUM, mosquitto_property_read_int16);
}

std::optional<uint16_t> PropertyList::topicAlias(const mosquitto_property* props)
{
    return readNumber<uint16_t>(props, MQTT_PROP_TOPIC_ALIAS, mosquitto_property_read_int16);
}

std::optional<std::string> PropertyList::reasonString(const mosquitto_property* props)
{
    return readText(props, MQTT_PROP_REASON_STRING);
}

std::vector<uint32_t> PropertyList::subscriptionIdentifiers(const mosquitto_property* props)
{
    std::vector<uint32_t> identifiers;
    // Each read returns the entry it found; skipping it walks on in order.
    bool skipFirst = false;
    // With a list of identifier 5, a content type and identifier 9, the first pass finds 5, the
    // second starts at that entry, skips it and finds 9, and the third gets null and ends the
    // loop. Identifiers come back in list order, duplicates included.
    for (const mosquitto_property* at = props; at != nullptr; skipFirst = true) {
        uint32_t identifier = 0;
        at = mosquitto_property_read_varint(at, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &identifier,
                                            skipFirst);
        if (at != nullptr) {
            identifiers.push_back(identifier);
        }
    }
    return identifiers;
}

std::vector<UserProperty> PropertyList::userProperties(const mosquitto_property* props)
{
    std::vector<UserProperty> entries;
    bool skipFirst = false;
    for (const mosquitto_property* at = props; at != nullptr; skipFirst = true) {
        // Declared inside the loop so that each pass starts with empty holders and lets go of the
        // previous pair's strings.
        LibraryMemory<char> name;
        LibraryMemory<char> value;
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, name.out(),
                                                 value.out(), skipFirst);
        // The pass that finds no further pair still runs to here; the test keeps it from adding an
        // empty entry.
        if (at != nullptr) {
            entries.push_back(UserProperty{name.get() != nullptr ? name.get() : "",
                                           value.get() != nullptr ? value.get() : ""});
        }
    }
    return entries;
}
