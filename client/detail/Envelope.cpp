/*
 * Packs a request or an answer into one byte string and takes it apart again. Both kinds carry a
 * four-byte mark, two length-prefixed fields and then the payload, which fills the rest and so
 * needs no length of its own. The two readers share read(), where the order of the takeField()
 * calls must match the order in which the writers put the fields.
 */
#include "detail/Envelope.h"

namespace kelmosquitto::detail {

namespace {

constexpr std::string_view kRequestMark = "KMQ1";
constexpr std::string_view kAnswerMark = "KMA1";

// A size of 300 goes out as the bytes 1 and 44 (1 * 256 + 44). Callers cut the field to
// kLongestField first; a larger size would lose its high bits here.
void putField(std::string& out, std::string_view field)
{
    out.push_back(static_cast<char>((field.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(field.size() & 0xff));
    out.append(field.data(), field.size());
}

// Takes one field off the front of bytes.
bool takeField(std::string_view& bytes, std::string& field)
{
    if (bytes.size() < 2) {
        return false;
    }
    // Without the casts a byte above 127 would turn negative where char is signed.
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[0])) << 8) |
                               static_cast<unsigned char>(bytes[1]);
    if (bytes.size() < 2 + length) {
        return false;
    }
    field.assign(bytes.data() + 2, length);
    bytes.remove_prefix(2 + length);
    return true;
}

std::optional<Envelope> read(std::string_view bytes, std::string_view mark, bool bRequest)
{
    // substr() clips to what is there, so input shorter than the mark compares unequal.
    if (bytes.substr(0, mark.size()) != mark) {
        return std::nullopt;
    }
    bytes.remove_prefix(mark.size());
    Envelope envelope;
    const bool bRead = bRequest ? takeField(bytes, envelope.topic) && takeField(bytes, envelope.correlation)
                                : takeField(bytes, envelope.correlation) && takeField(bytes, envelope.error);
    if (!bRead) {
        return std::nullopt;
    }
    envelope.payload.assign(bytes.data(), bytes.size());
    return envelope;
}

}  // namespace

std::string Envelope::request(std::string_view replyTopic, std::string_view correlation,
                              std::string_view payload)
{
    std::string out(kRequestMark);
    putField(out, replyTopic.substr(0, kLongestField));
    putField(out, correlation.substr(0, kLongestField));
    out.append(payload.data(), payload.size());
    return out;
}

std::string Envelope::answer(std::string_view correlation, std::string_view error,
                             std::string_view payload)
{
    std::string out(kAnswerMark);
    putField(out, correlation.substr(0, kLongestField));
    putField(out, error.substr(0, kLongestField));
    out.append(payload.data(), payload.size());
    return out;
}

std::optional<Envelope> Envelope::readRequest(std::string_view bytes)
{
    return read(bytes, kRequestMark, true);
}

std::optional<Envelope> Envelope::readAnswer(std::string_view bytes)
{
    return read(bytes, kAnswerMark, false);
}

}  // namespace kelmosquitto::detail
