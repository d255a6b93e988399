#include "MyKelMosquitto.h"

#include "ConsoleWriter.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

namespace {

// Shared by the disconnect watchdogs of every client in the process.
std::atomic<int32_t> s_nWait{0};

// strtoll over exactly the value's bytes; a missing property counts as 0.
int64_t parseInteger(const std::optional<UserProperty>& property)
{
    if (!property) {
        return 0;
    }
    const std::string text = property->value;
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Whole lines for the two handlers that run once per received message,
// formatted by hand: printf and its stream scans cost about as much as
// receiving the message. The text is what printf's %d, %s, %.*s and %p
// (glibc: "(nil)" or 0x and lower-case hex) would give.
class LineBuffer {
public:
    LineBuffer& text(const char* text, std::size_t length)
    {
        if (!m_onHeap && m_size + length > sizeof m_inline) {
            m_heap.assign(m_inline, m_size);
            m_onHeap = true;
        }
        if (m_onHeap) {
            m_heap.append(text, length);
        } else {
            std::memcpy(m_inline + m_size, text, length);
        }
        m_size += length;
        return *this;
    }
    LineBuffer& text(const char* text) { return this->text(text, std::strlen(text)); }

    LineBuffer& number(int value)
    {
        char digits[16];
        char* end = digits + sizeof digits;
        char* start = end;
        // Through unsigned, so that INT_MIN has a magnitude.
        unsigned int magnitude = value < 0 ? 0U - static_cast<unsigned int>(value)
                                           : static_cast<unsigned int>(value);
        do {
            *--start = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            *--start = '-';
        }
        return text(start, static_cast<std::size_t>(end - start));
    }

    LineBuffer& pointer(const void* pointer)
    {
        if (pointer == nullptr) {
            return text("(nil)", 5);
        }
        char digits[2 + 2 * sizeof(std::uintptr_t)];
        char* end = digits + sizeof digits;
        char* start = end;
        auto value = reinterpret_cast<std::uintptr_t>(pointer);
        do {
            *--start = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        *--start = 'x';
        *--start = '0';
        return text(start, static_cast<std::size_t>(end - start));
    }

    const char* data() const { return m_onHeap ? m_heap.data() : m_inline; }
    std::size_t size() const { return m_size; }
    iovec part() const { return {const_cast<char*>(data()), m_size}; }

private:
    char m_inline[512];
    std::size_t m_size = 0;
    bool m_onHeap = false;  // past 512 bytes the text moves to m_heap
    std::string m_heap;
};


// The library's log lines of a received PUBLISH of QoS 0 or 1: for these the
// library calls the message callback before it leaves the packet, so they
// may wait for onMessage and go out with its lines in one write.
enum class PublishLogLine { Other, Received, Puback };

PublishLogLine publishLogLine(int level, const char* str)
{
    if (level != MOSQ_LOG_DEBUG || str == nullptr || std::strncmp(str, "Client ", 7) != 0) {
        return PublishLogLine::Other;
    }
    // "Client <id> received PUBLISH (d<dup>, q<qos>, ..."
    static const char kReceived[] = " received PUBLISH (d";
    if (const char* found = std::strstr(str + 7, kReceived)) {
        const char* flags = found + sizeof kReceived - 1;
        const bool qos0or1 = (flags[0] == '0' || flags[0] == '1') && flags[1] == ',' &&
                             flags[2] == ' ' && flags[3] == 'q' &&
                             (flags[4] == '0' || flags[4] == '1') && flags[5] == ',';
        return qos0or1 ? PublishLogLine::Received : PublishLogLine::Other;
    }
    return std::strstr(str + 7, " sending PUBACK (m") != nullptr ? PublishLogLine::Puback
                                                                 : PublishLogLine::Other;
}

}  // namespace

MyKelMosquitto::MyKelMosquitto() = default;

MyKelMosquitto::~MyKelMosquitto()
{
    m_bRun.exchange(false);
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void MyKelMosquitto::onConnect(int rc, int flags, const mosquitto_property* props)
{
    ConsoleWriter::print("[Mosquitto] onConnect,rc=%d,flags=%d,props=%p\n", rc, flags,
                         static_cast<const void*>(props));
}

void MyKelMosquitto::onDisconnect(int rc, const mosquitto_property* props)
{
    ConsoleWriter::print("[Mosquitto] onDisconnect,rc=%d,error=%s,[%s],props=%p\n", rc,
                         mosquitto_connack_string(rc), mosquitto_strerror(rc),
                         static_cast<const void*>(props));
}

void MyKelMosquitto::onPublish(int mid, int reason_code, const mosquitto_property* props)
{
    ConsoleWriter::print("[Mosquitto] onPublish,mid=%d,reason_code=%d,props=%p\n", mid,
                         reason_code, static_cast<const void*>(props));
}

void MyKelMosquitto::onMessage(const mosquitto_message* message, const mosquitto_property* props)
{
    // The tagged line and the message line up to its payload, the payload
    // from where the library holds it, then the rest: one write, with the
    // library's held lines of this PUBLISH in front.
    LineBuffer head;
    head.text("[Mosquitto] onMessage,message=").pointer(message).text(",props=").pointer(props)
        .text("\n");
    iovec payload{nullptr, 0};
    LineBuffer tail;
    if (message != nullptr) {
        // Text of at most payloadlen bytes, ending early at a zero byte; a
        // message without payload prints nothing after "payload=". Like
        // printf's %.*s, a negative length sets no bound.
        const char* text = message->payload != nullptr
                               ? static_cast<const char*>(message->payload)
                               : "";
        const int payloadLength = message->payload != nullptr ? message->payloadlen : 0;
        head.text("mid=").number(message->mid)
            .text(",topic=").text(message->topic != nullptr ? message->topic : "")
            .text(",qos=").number(message->qos)
            .text(",retain=").number(message->retain ? 1 : 0)
            .text(",payloadlen=").number(message->payloadlen)
            .text(",payload=");
        payload = {const_cast<char*>(text),
                   payloadLength < 0 ? std::strlen(text)
                                     : strnlen(text, static_cast<std::size_t>(payloadLength))};
        tail.text("\n");
    }
    if (props != nullptr) {
        const int64_t nType = parseInteger(findUserProperty(props, "Type"));
        const int64_t nSN = parseInteger(findUserProperty(props, "SN"));
        std::string strResponseTopic;
        if (auto responseTopic = findUserProperty(props, "ResponseTopic")) {
            strResponseTopic = responseTopic->value;
        }
        char report[128];
        std::snprintf(report, sizeof report, "nType=%" PRId64 ",nSN=%" PRId64 ",strResponseTopic=",
                      nType, nSN);
        tail.text(report).text(strResponseTopic.c_str()).text("\n");
    }
    const iovec parts[] = {head.part(), payload, tail.part()};
    ConsoleWriter::write(parts, 3);
}

void MyKelMosquitto::onSubscribe(int mid, int qos_count, const int* granted_qos,
                                 const mosquitto_property* props)
{
    if (qos_count > 0 && granted_qos != nullptr) {
        ConsoleWriter::print(
            "[Mosquitto] onSubscribe,mid=%d,qos_count=%d,granted_qos=%d,props=%p\n", mid,
            qos_count, granted_qos[0], static_cast<const void*>(props));
    } else {
        // No first element to show.
        ConsoleWriter::print(
            "[Mosquitto] onSubscribe,mid=%d,qos_count=%d,granted_qos=none,props=%p\n", mid,
            qos_count, static_cast<const void*>(props));
    }
}

void MyKelMosquitto::onUnsubscribe(int mid, const mosquitto_property* props)
{
    ConsoleWriter::print("[Mosquitto] onUnsubscribe,mid=%d,props=%p\n", mid,
                         static_cast<const void*>(props));
}

void MyKelMosquitto::onLog(int level, const char* str)
{
    LineBuffer line;
    line.text("[Mosquitto] onLog,level=").number(level).text(",str=")
        .text(str != nullptr ? str : "").text("\n");
    // Held only where this class's own onMessage is sure to follow: an
    // override of it might print nothing, and the line would wait.
    const PublishLogLine kind = typeid(*this) == typeid(MyKelMosquitto)
                                    ? publishLogLine(level, str)
                                    : PublishLogLine::Other;
    if (kind == PublishLogLine::Received) {
        ConsoleWriter::hold(line.data(), line.size());
    } else if (kind == PublishLogLine::Puback) {
        ConsoleWriter::holdMore(line.data(), line.size());
    } else {
        ConsoleWriter::write(line.data(), line.size());
    }
}

void MyKelMosquitto::startThread()
{
    if (m_bRun.load()) {
        return;
    }
    std::printf("[Mosquitto] startThread,pHandle=%p\n", pHandle);
    m_bRun.exchange(true);
    // Without threaded mode, a disconnect from another thread can race the
    // library's internal reconnect and corrupt the TLS state.
    mosquitto_threaded_set(m_mosq, true);
    m_bLooping.exchange(false);
    m_thread = std::thread(&MyKelMosquitto::routine, this);
    // The DISCONNECT that exitThread queues is sent by the library loop on the
    // loop thread; a stop that came before the thread's first test of m_bRun
    // would end the thread with the DISCONNECT (and a queued SUBSCRIBE) unsent.
    while (!m_bLooping.load()) {
        std::this_thread::yield();
    }
}

void MyKelMosquitto::routine()
{
    std::printf("[Mosquitto] routine,pHandle=%p,begin\n", pHandle);
    while (m_bRun.load()) {
        m_bLooping.exchange(true);
        std::printf("[Mosquitto] routine,pHandle=%p,loopForever 1\n", pHandle);
        const int32_t timeout = keepalive() * 1000;
        const int nRet = mosquitto_loop_forever(m_mosq, timeout, 1);
        int32_t nReconnectDelay = reconnectDelay();
        std::printf(
            "[Mosquitto] routine,pHandle=%p,loopForever 2 nRet=%d,m_bRun=%d,nReconnectDelay=%d\n",
            pHandle, nRet, m_bRun.load() ? 1 : 0, nReconnectDelay);
        onDisconnect(nRet, nullptr);
        while (m_bRun.load() && nReconnectDelay > 0) {
            --nReconnectDelay;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (m_bRun.load()) {
            reconnect();
        }
    }
    std::printf("[Mosquitto] routine,pHandle=%p,end\n", pHandle);
}

void MyKelMosquitto::exitThread()
{
    if (!m_bRun.load()) {
        return;
    }
    m_bRun.exchange(false);
    std::printf("[Mosquitto] exitThread,pHandle=%p,begin\n", pHandle);
    const int nRet = disconnect();
    std::printf("[Mosquitto] exitThread,pHandle=%p,disconnect,nRet=%d\n", pHandle, nRet);
    if (nRet != MOSQ_ERR_SUCCESS) {
        std::printf("[Mosquitto] exitThread,pHandle=%p,disconnect fail,nRet=%d,%s\n", pHandle,
                    nRet, mosquitto_strerror(nRet));
    }

    std::atomic<bool> bJoined{false};
    std::thread watchdog([this, &bJoined] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (bJoined.load()) {
                return;
            }
            const int nRetry = disconnect();
            const int32_t nWait = s_nWait.fetch_add(1);
            std::printf("[Mosquitto] exitThread,disconnect,pHandle=%p,nWait=%d,nRet=%d,%s\n",
                        pHandle, nWait, nRetry, mosquitto_strerror(nRetry));
        }
    });
    if (m_thread.joinable()) {
        m_thread.join();
    }
    bJoined.exchange(true);
    watchdog.join();
    std::printf("[Mosquitto] exitThread,pHandle=%p,end\n", pHandle);
}
