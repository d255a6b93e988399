#include "MyKelMosquitto.h"

#include "SocketIdentity.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
// formatted by hand into one buffer and handed to stdout in one call: printf
// and its stream scans cost about as much as receiving the message, and one
// call keeps the lines together and still lets the line-buffered stream
// write them out at once. The text is what printf's %d, %s, %.*s and %p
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

    void print() const
    {
        std::fwrite(m_onHeap ? m_heap.data() : m_inline, 1, m_size, stdout);
    }

private:
    char m_inline[512];
    std::size_t m_size = 0;
    bool m_onHeap = false;  // past 512 bytes the text moves to m_heap
    std::string m_heap;
};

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
    std::printf("[Mosquitto] onConnect,rc=%d,flags=%d,props=%p\n", rc, flags,
                static_cast<const void*>(props));
}

void MyKelMosquitto::onDisconnect(int rc, const mosquitto_property* props)
{
    std::printf("[Mosquitto] onDisconnect,rc=%d,error=%s,[%s],props=%p\n", rc,
                mosquitto_connack_string(rc), mosquitto_strerror(rc),
                static_cast<const void*>(props));
}

void MyKelMosquitto::onPublish(int mid, int reason_code, const mosquitto_property* props)
{
    std::printf("[Mosquitto] onPublish,mid=%d,reason_code=%d,props=%p\n", mid, reason_code,
                static_cast<const void*>(props));
}

void MyKelMosquitto::onMessage(const mosquitto_message* message, const mosquitto_property* props)
{
    LineBuffer lines;
    lines.text("[Mosquitto] onMessage,message=").pointer(message).text(",props=").pointer(props)
        .text("\n");
    if (message != nullptr) {
        // Text of at most payloadlen bytes, ending early at a zero byte; a
        // message without payload prints nothing after "payload=". Like
        // printf's %.*s, a negative length sets no bound.
        const char* payload = message->payload != nullptr
                                  ? static_cast<const char*>(message->payload)
                                  : "";
        const int payloadLength = message->payload != nullptr ? message->payloadlen : 0;
        lines.text("mid=").number(message->mid)
            .text(",topic=").text(message->topic != nullptr ? message->topic : "")
            .text(",qos=").number(message->qos)
            .text(",retain=").number(message->retain ? 1 : 0)
            .text(",payloadlen=").number(message->payloadlen)
            .text(",payload=")
            .text(payload, payloadLength < 0
                               ? std::strlen(payload)
                               : strnlen(payload, static_cast<std::size_t>(payloadLength)))
            .text("\n");
    }
    lines.print();
    if (props != nullptr) {
        const int64_t nType = parseInteger(findUserProperty(props, "Type"));
        const int64_t nSN = parseInteger(findUserProperty(props, "SN"));
        std::string strResponseTopic;
        if (auto responseTopic = findUserProperty(props, "ResponseTopic")) {
            strResponseTopic = responseTopic->value;
        }
        std::printf("nType=%" PRId64 ",nSN=%" PRId64 ",strResponseTopic=%s\n", nType, nSN,
                    strResponseTopic.c_str());
    }
}

void MyKelMosquitto::onSubscribe(int mid, int qos_count, const int* granted_qos,
                                 const mosquitto_property* props)
{
    if (qos_count > 0 && granted_qos != nullptr) {
        std::printf("[Mosquitto] onSubscribe,mid=%d,qos_count=%d,granted_qos=%d,props=%p\n", mid,
                    qos_count, granted_qos[0], static_cast<const void*>(props));
    } else {
        // No first element to show.
        std::printf("[Mosquitto] onSubscribe,mid=%d,qos_count=%d,granted_qos=none,props=%p\n", mid,
                    qos_count, static_cast<const void*>(props));
    }
}

void MyKelMosquitto::onUnsubscribe(int mid, const mosquitto_property* props)
{
    std::printf("[Mosquitto] onUnsubscribe,mid=%d,props=%p\n", mid,
                static_cast<const void*>(props));
}

void MyKelMosquitto::onLog(int level, const char* str)
{
    LineBuffer line;
    line.text("[Mosquitto] onLog,level=").number(level).text(",str=")
        .text(str != nullptr ? str : "").text("\n");
    line.print();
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
    // No loop runs yet, so nothing can close the socket under this look.
    m_nSocketIdentity.store(socketidentity::of(m_mosq));
    m_threadStarted = std::promise<void>();
    std::future<void> started = m_threadStarted.get_future();
    m_thread = std::thread(&MyKelMosquitto::routine, this);
    // The DISCONNECT that exitThread queues is sent by the library loop on the
    // loop thread; a stop that came before the thread's first test of m_bRun
    // would end the thread with the DISCONNECT (and a queued SUBSCRIBE) unsent.
    started.wait();
}

void MyKelMosquitto::routine()
{
    std::printf("[Mosquitto] routine,pHandle=%p,begin\n", pHandle);
    bool bLoop = m_bRun.load();
    m_threadStarted.set_value();
    while (bLoop) {
        std::printf("[Mosquitto] routine,pHandle=%p,loopForever 1\n", pHandle);
        // Never 0, which would not wait: connect() sends keep-alive 0 as 65535.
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
        bLoop = m_bRun.load();
        if (bLoop) {
            reconnect();
            // This thread is the only one that closes the socket.
            m_nSocketIdentity.store(socketidentity::of(m_mosq));
            // A stop that came after the test above found no connection to
            // end, or ended the one that this reconnect replaced: end this one
            // in one more pass of the loop, which sends what is queued.
            if (!m_bRun.load()) {
                disconnect();
            }
        }
    }
    std::printf("[Mosquitto] routine,pHandle=%p,end\n", pHandle);
}

void MyKelMosquitto::exitThread()
{
    if (!m_bRun.exchange(false)) {
        return;
    }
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
            // A connection that never came up (a TLS handshake or CONNACK that
            // does not come) cannot carry the DISCONNECT, and the library
            // would wait for the keep-alive to run out: end it.
            if (!m_bConnected.load()) {
                socketidentity::shutDownIfSame(m_mosq, m_nSocketIdentity.load());
            }
        }
    });
    if (m_thread.joinable()) {
        m_thread.join();
    }
    bJoined.exchange(true);
    watchdog.join();
    std::printf("[Mosquitto] exitThread,pHandle=%p,end\n", pHandle);
}
