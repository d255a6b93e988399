#pragma once

#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// What the fuzzer's bytes become: a received message and a property list as
// the library hands them to the message callback. The list is built with the
// library's own property functions, which refuse what a peer could not send
// either (malformed UTF-8, for one); a refused entry is left out.
//
// Layout of the bytes (a missing byte reads as 0):
//   flags (1 byte): bit 0 a message (else null), bit 1 a payload (else null),
//     bit 2 retain, bits 3-4 QoS, bit 5 a null topic, bit 6 a property list
//     (else null)
//   mid (2 bytes, little endian)
//   topic: length (1 byte), then that many bytes; a zero byte is added after
//     them, and zero bytes among them stay
//   payload: length (3 bytes, little endian, cut to what is left), then that
//     many bytes, in a buffer of exactly that size
//   then property records until the bytes end: a kind byte (kind % 9), then
//     0 user property: name string, value string
//     1 user property named "Type", "SN" or "ResponseTopic" (selector byte % 3),
//       value string
//     2 content type: string          3 response topic: string
//     4 correlation data: string as binary, zero bytes included
//     5 message expiry interval: 4 bytes    6 payload format indicator: 1 byte
//     7 subscription identifier: 4 bytes    8 topic alias: 2 bytes
//   A string is a length byte (low 7 bits) and that many bytes; with the high
//   bit of the length set, each byte is folded into 1..127 (plain ASCII).
//   Strings reach the library as C strings, so they end at a zero byte.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, std::size_t size);
    ~FuzzInput();
    FuzzInput(const FuzzInput&) = delete;
    FuzzInput& operator=(const FuzzInput&) = delete;

    const mosquitto_message* message() const { return m_bMessage ? &m_message : nullptr; }
    const mosquitto_property* properties() const { return m_bProperties ? m_props : nullptr; }

private:
    uint8_t byte();
    uint32_t number(int bytes);
    std::vector<char> bytes(std::size_t count);
    std::vector<char> string();
    void addProperty();

    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;

    bool m_bMessage = false;
    bool m_bProperties = false;
    mosquitto_message m_message{};
    std::unique_ptr<char[]> m_topic;
    std::unique_ptr<char[]> m_payload;
    mosquitto_property* m_props = nullptr;
};
