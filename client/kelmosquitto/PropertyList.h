#pragma once

#include <kelmosquitto/UserProperty.h>

#include <mosquitto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A list of MQTT 5 properties as a value: owns a libmosquitto property list,
// copies it deeply and moves it cheaply. Build one with the adders and hand
// it to publish, setWill, connect or a SubscriptionOptions; read the lists
// that handlers receive with the static readers.
//
// Ownership, for every call that takes a PropertyList or a
// const mosquitto_property*: the list stays the caller's; the wrapper reads
// it during the call or keeps a copy of its own. A reader copies what it
// returns, so the result outlives the handler's list.
//
// Adders return the library's code: 0, MOSQ_ERR_INVAL for a value the
// property cannot hold (a text or binary over 65535 bytes, a zero byte
// inside a text, which the library would cut there, a subscription
// identifier of 0 or over 268435455, a payload format other than 0 or 1),
// MOSQ_ERR_MALFORMED_UTF8 for a text that is not UTF-8, MOSQ_ERR_NOMEM. A
// refused value adds nothing. Whether a packet carries a property is checked
// by the call that sends it: MOSQ_ERR_PROTOCOL for one it does not carry.
// Copies throw std::bad_alloc when out of memory.
class PropertyList {
public:
    PropertyList() = default;
    PropertyList(const PropertyList& other);
    PropertyList(PropertyList&& other) noexcept;
    PropertyList& operator=(const PropertyList& other);
    PropertyList& operator=(PropertyList&& other) noexcept;
    ~PropertyList();

    // A copy of a library list (may be null), for example of a handler's.
    static PropertyList copyOf(const mosquitto_property* props);

    // Each adds one property at the end; user properties may repeat.
    int addUserProperty(const std::string& name, const std::string& value);
    int addContentType(const std::string& type);
    int addResponseTopic(const std::string& topic);
    int addCorrelationData(std::string_view bytes);  // any bytes, zero bytes included
    int addMessageExpiry(uint32_t seconds);
    int addPayloadFormat(uint8_t format);  // 0: unspecified bytes, 1: UTF-8 text
    int addSessionExpiry(uint32_t seconds);
    int addReceiveMaximum(uint16_t count);
    int addSubscriptionIdentifier(uint32_t identifier);  // 1 to 268435455
    int addTopicAlias(uint16_t alias);

    // The library list, null when empty; owned by this object and valid
    // until it changes or goes.
    const mosquitto_property* get() const { return m_pList; }
    bool empty() const { return m_pList == nullptr; }

    // Readers of a library list (may be null): the first property of its
    // kind, none where the list has none. Texts and bytes are copies.
    static std::optional<std::string> contentType(const mosquitto_property* props);
    static std::optional<std::string> responseTopic(const mosquitto_property* props);
    static std::optional<std::string> correlationData(const mosquitto_property* props);
    static std::optional<uint32_t> messageExpiry(const mosquitto_property* props);
    static std::optional<uint8_t> payloadFormat(const mosquitto_property* props);
    static std::optional<uint32_t> sessionExpiry(const mosquitto_property* props);
    static std::optional<uint16_t> receiveMaximum(const mosquitto_property* props);
    static std::optional<uint16_t> topicAlias(const mosquitto_property* props);
    static std::optional<std::string> reasonString(const mosquitto_property* props);
    // All of their kind, in list order: a message that matches several
    // subscriptions carries one identifier for each.
    static std::vector<uint32_t> subscriptionIdentifiers(const mosquitto_property* props);
    static std::vector<UserProperty> userProperties(const mosquitto_property* props);

private:
    int addText(int identifier, const std::string& text);

    mosquitto_property* m_pList = nullptr;
};
