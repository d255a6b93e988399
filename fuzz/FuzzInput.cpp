/*
 * Decodes the fuzzer's bytes through one cursor, m_pos, that only moves forward. The constructor
 * does all the reading: first the fixed part, in order, then property records until the bytes are
 * used up. Missing bytes read as 0 and lengths are cut to what is left, so input of any size
 * decodes.
 */
#include "FuzzInput.h"

#include <mqtt_protocol.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

const char* const kReportedNames[] = {"Type", "SN", "ResponseTopic"};

}  // namespace

FuzzInput::FuzzInput(const uint8_t* data, std::size_t size) : m_data(data), m_size(size)
{
    // For example 0x0B sets bits 0, 1 and 3: a message with a payload and QoS 1, not retained,
    // with no property list.
    const uint8_t flags = byte();
    m_bMessage = (flags & 0x01) != 0;
    const bool payload = (flags & 0x02) != 0;
    m_message.retain = (flags & 0x04) != 0;
    m_message.qos = (flags >> 3) & 0x03;
    const bool nullTopic = (flags & 0x20) != 0;
    m_bProperties = (flags & 0x40) != 0;
    m_message.mid = static_cast<int>(number(2));

    // Read even when the topic is to be null, so that this flag does not shift the meaning of the
    // bytes after it.
    const std::vector<char> topic = bytes(byte());
    if (!nullTopic) {
        m_topic.reset(new char[topic.size() + 1]);
        std::copy(topic.begin(), topic.end(), m_topic.get());
        m_topic[topic.size()] = '\0';
        m_message.topic = m_topic.get();
    }

    const std::vector<char> body = bytes(number(3));
    if (payload) {
        // Exactly payloadlen bytes, without the zero the library adds, so
        // that a read past the length is caught.
        m_payload.reset(new char[std::max<std::size_t>(body.size(), 1)]);
        std::copy(body.begin(), body.end(), m_payload.get());
        m_message.payload = m_payload.get();
        m_message.payloadlen = static_cast<int>(body.size());
    }

    // Ends because each call consumes at least the kind byte.
    while (m_pos < m_size) {
        addProperty();
    }
}

FuzzInput::~FuzzInput()
{
    mosquitto_property_free_all(&m_props);
}

uint8_t FuzzInput::byte()
{
    return m_pos < m_size ? m_data[m_pos++] : 0;
}

// The first byte is the lowest: 0x34, 0x12 gives 0x1234. count must not exceed 4, since a shift by
// 32 bits is undefined.
uint32_t FuzzInput::number(int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value |= static_cast<uint32_t>(byte()) << (8 * i);
    }
    return value;
}

std::vector<char> FuzzInput::bytes(std::size_t count)
{
    // m_pos never passes m_size, so the subtraction cannot wrap.
    count = std::min(count, m_size - m_pos);
    std::vector<char> result(m_data + m_pos, m_data + m_pos + count);
    m_pos += count;
    return result;
}

std::vector<char> FuzzInput::string()
{
    const uint8_t length = byte();
    std::vector<char> text = bytes(length & 0x7F);
    if ((length & 0x80) != 0) {
        for (char& c : text) {
            // Yields 1 to 127, so no zero byte cuts the text short: 0 becomes 1, 127 becomes 1 and
            // 200 becomes 74.
            c = static_cast<char>(static_cast<uint8_t>(c) % 127 + 1);
        }
    }
    text.push_back('\0');
    return text;
}

void FuzzInput::addProperty()
{
    mosquitto_property** list = &m_props;
    switch (byte() % 9) {
    case 0: {
        // Two statements fix the reading order, name before value; as arguments of one call the
        // order would be unspecified.
        const std::vector<char> name = string();
        const std::vector<char> value = string();
        mosquitto_property_add_string_pair(list, MQTT_PROP_USER_PROPERTY, name.data(),
                                           value.data());
        break;
    }
    case 1: {
        const char* name = kReportedNames[byte() % 3];
        mosquitto_property_add_string_pair(list, MQTT_PROP_USER_PROPERTY, name, string().data());
        break;
    }
    case 2:
        mosquitto_property_add_string(list, MQTT_PROP_CONTENT_TYPE, string().data());
        break;
    case 3:
        mosquitto_property_add_string(list, MQTT_PROP_RESPONSE_TOPIC, string().data());
        break;
    case 4: {
        std::vector<char> data = string();
        // Drops the zero that string() appended; at most 127 bytes remain, which fits the 16-bit
        // length.
        data.pop_back();
        mosquitto_property_add_binary(list, MQTT_PROP_CORRELATION_DATA, data.data(),
                                      static_cast<uint16_t>(data.size()));
        break;
    }
    case 5:
        mosquitto_property_add_int32(list, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, number(4));
        break;
    case 6:
        mosquitto_property_add_byte(list, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, byte());
        break;
    case 7:
        // Four bytes can exceed 268435455, the largest variable byte integer; the library refuses
        // such a value.
        mosquitto_property_add_varint(list, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, number(4));
        break;
    default:
        mosquitto_property_add_int16(list, MQTT_PROP_TOPIC_ALIAS, static_cast<uint16_t>(number(2)));
        break;
    }
}
