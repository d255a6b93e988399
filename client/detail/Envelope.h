#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmosquitto::detail {

// The framing of a request and its answer inside the payload, for brokers
// without MQTT 5 properties. Every field is a 2-byte big-endian length and
// its bytes:
//   request: "KMQ1" reply-topic correlation-data, then the request's payload
//   answer:  "KMA1" correlation-data error-text, then the answer's payload
// An empty error text is a plain answer.
struct Envelope {
    std::string topic;        // request: the reply topic
    std::string correlation;
    std::string error;        // answer: the responder's error
    std::string payload;

    static std::string request(std::string_view replyTopic, std::string_view correlation,
                               std::string_view payload);
    static std::string answer(std::string_view correlation, std::string_view error,
                              std::string_view payload);
    // None when bytes are not one of that kind, or are cut short.
    static std::optional<Envelope> readRequest(std::string_view bytes);
    static std::optional<Envelope> readAnswer(std::string_view bytes);

    // Fields longer than a length can hold are not framed.
    static constexpr std::size_t kLongestField = 65535;
};

// The MQTT 5 user property that carries a responder's error.
constexpr const char* kAnswerErrorProperty = "error";

}  // namespace kelmosquitto::detail
