#include <kelmosquitto/MyKelMosquitto.h>

#include <kelmosquitto/ConsoleWriter.h>
#include <kelmosquitto/ErrorText.h>
#include <kelmosquitto/SelectLimit.h>
#include <detail/SocketIdentity.h>
#include <detail/ThreadInterrupt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

namespace socketidentity = kelmosquitto::detail::socketidentity;
namespace threadinterrupt = kelmosquitto::detail::threadinterrupt;

namespace {

// The loop that startThread runs, as a line past FD_SETSIZE names it.
constexpr const char* kLoopName = "MyKelMosquitto::startThread (mosquitto_loop_forever)";

// Shared by the disconnect watchdogs of every client in the process.
std::atomic<int32_t> s_nWait{0};

// The handle and socket identity of the loop that runs on this thread, for
// the interrupt's handler.
struct LoopSocket {
    mosquitto* mosq = nullptr;
    const std::atomic<uint64_t>* identity = nullptr;
};
thread_local LoopSocket t_loopSocket;

// In the interrupt's handler on the loop thread: a watchdog pass found no
// session, so a socket still there is one that never came up.
void replaceStalledSocket()
{
    if (t_loopSocket.mosq != nullptr) {
        socketidentity::replaceHereIfSame(t_loopSocket.mosq, t_loopSocket.identity->load());
    }
}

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
        std::memcpy(extend(length), text, length);
        return *this;
    }
    LineBuffer& text(const char* text) { return this->text(text, std::strlen(text)); }

    // The digits go straight to their place: a copy per field costs more
    // than making them.
    LineBuffer& number(int value)
    {
        // Through unsigned, so that INT_MIN has a magnitude.
        unsigned int magnitude = value < 0 ? 0U - static_cast<unsigned int>(value)
                                           : static_cast<unsigned int>(value);
        std::size_t length = value < 0 ? 2 : 1;
        for (unsigned int rest = magnitude; rest >= 10; rest /= 10) {
            ++length;
        }
        char* at = extend(length) + length;
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            *--at = '-';
        }
        return *this;
    }

    LineBuffer& pointer(const void* pointer)
    {
        if (pointer == nullptr) {
            return text("(nil)", 5);
        }
        static const char kDigits[] = "0123456789abcdef";
        auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
        const auto digits = static_cast<std::size_t>(64 - __builtin_clzll(value) + 3) / 4;
        char* at = extend(2 + digits);
        at[0] = '0';
        at[1] = 'x';
        for (char* digit = at + 2 + digits; digit != at + 2; value >>= 4) {
            *--digit = kDigits[value & 0xf];
        }
        return *this;
    }

    const char* data() const { return m_begin; }
    std::size_t size() const { return static_cast<std::size_t>(m_end - m_begin); }
    iovec part() const { return {m_begin, size()}; }

private:
    // Room for length more bytes at the end, for the caller to fill.
    char* extend(std::size_t length)
    {
        if (static_cast<std::size_t>(m_limit - m_end) < length) {
            grow(length);
        }
        char* at = m_end;
        m_end += length;
        return at;
    }
    // Past the inline buffer the text moves to the heap.
    void grow(std::size_t length)
    {
        const std::size_t size = this->size();
        const std::size_t capacity =
            std::max(2 * static_cast<std::size_t>(m_limit - m_begin), size + length);
        auto heap = std::make_unique<char[]>(capacity);
        std::memcpy(heap.get(), m_begin, size);
        m_heap = std::move(heap);
        m_begin = m_heap.get();
        m_end = m_begin + size;
        m_limit = m_begin + capacity;
    }

    char m_inline[512];
    char* m_begin = m_inline;
    char* m_end = m_inline;
    char* m_limit = m_inline + sizeof m_inline;
    std::unique_ptr<char[]> m_heap;
};

// The library's log lines of a received PUBLISH of QoS 0 or 1: for these the
// library calls the message callback before it leaves the packet, so they
// may wait for onMessage and go out with its lines in one write.
enum class PublishLogLine { Other, Received, Puback };

bool startsWith(const char* text, std::size_t length, std::size_t at, const char* prefix,
                std::size_t prefixLength)
{
    return at + prefixLength <= length && std::memcmp(text + at, prefix, prefixLength) == 0;
}

PublishLogLine publishLogLine(int level, const char* str, std::size_t length)
{
    static const char kClient[] = "Client ";
    constexpr std::size_t kClientLength = sizeof kClient - 1;
    if (level != MOSQ_LOG_DEBUG || !startsWith(str, length, 0, kClient, kClientLength)) {
        return PublishLogLine::Other;
    }
    // "Client <id> received PUBLISH (d<dup>, q<qos>, ..."; the search starts
    // where the last one found it, since a client's id stays the same.
    static const char kReceived[] = " received PUBLISH (d";
    constexpr std::size_t kReceivedLength = sizeof kReceived - 1;
    static std::atomic<std::size_t> s_nIdLength{0};
    const std::size_t idLength = s_nIdLength.load(std::memory_order_relaxed);
    std::size_t at = kClientLength + idLength;
    if (idLength == 0 || !startsWith(str, length, at, kReceived, kReceivedLength)) {
        const char* found = std::strstr(str + kClientLength, kReceived);
        if (found == nullptr) {
            return std::strstr(str + kClientLength, " sending PUBACK (m") != nullptr
                       ? PublishLogLine::Puback
                       : PublishLogLine::Other;
        }
        at = static_cast<std::size_t>(found - str);
        s_nIdLength.store(at - kClientLength, std::memory_order_relaxed);
    }
    const char* flags = str + at + kReceivedLength;
    const bool qos0or1 = at + kReceivedLength + 6 <= length &&
                         (flags[0] == '0' || flags[0] == '1') &&
                         std::memcmp(flags + 1, ", q", 3) == 0 &&
                         (flags[4] == '0' || flags[4] == '1') && flags[5] == ',';
    return qos0or1 ? PublishLogLine::Received : PublishLogLine::Other;
}

}  // namespace

// Tells a watchdog that the loop thread has been joined.
class MyKelMosquitto::JoinFlag {
public:
    void set()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_bJoined.exchange(true);
        }
        m_joined.notify_all();
    }

    // One pass's wait: 500 ms, or, when bEarly, 100 ms or less if the join
    // comes first. Whether the join is done.
    bool waitPass(bool bEarly)
    {
        if (!bEarly) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return m_bJoined.load();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_joined.wait_for(lock, std::chrono::milliseconds(100),
                                 [this] { return m_bJoined.load(); });
    }

private:
    std::atomic<bool> m_bJoined{false};
    std::mutex m_mutex;
    std::condition_variable m_joined;
};

MyKelMosquitto::MyKelMosquitto() = default;

MyKelMosquitto::~MyKelMosquitto()
{
    // Before ~KelMosquitto, so that no handler of the loop thread meets a
    // half-destroyed object.
    stopThread(false);
}

void MyKelMosquitto::onConnect(int rc, int flags, const mosquitto_property* props)
{
    ConsoleWriter::print("[Mosquitto] onConnect,rc=%d,flags=%d,props=%p\n", rc, flags,
                         static_cast<const void*>(props));
}

void MyKelMosquitto::onDisconnect(int rc, const mosquitto_property* props)
{
    ConsoleWriter::print("[Mosquitto] onDisconnect,rc=%d,error=%s,[%s],props=%p\n", rc,
                         mosquitto_connack_string(rc), errorText(rc),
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
    const char* text = str != nullptr ? str : "";
    const std::size_t length = std::strlen(text);
    noteConnectSent(level, text, length);
    LineBuffer line;
    line.text("[Mosquitto] onLog,level=").number(level).text(",str=").text(text, length)
        .text("\n");
    // Held only where this class's own onMessage is sure to follow: an
    // override of it might print nothing, and the line would wait.
    const PublishLogLine kind = typeid(*this) == typeid(MyKelMosquitto)
                                    ? publishLogLine(level, text, length)
                                    : PublishLogLine::Other;
    if (kind == PublishLogLine::Received) {
        ConsoleWriter::hold(line.data(), line.size());
    } else if (kind == PublishLogLine::Puback) {
        ConsoleWriter::holdMore(line.data(), line.size());
    } else {
        ConsoleWriter::write(line.data(), line.size());
    }
}

void MyKelMosquitto::noteConnectSent(int level, const char* text, std::size_t length)
{
    static constexpr char kConnectSent[] = " sending CONNECT";
    constexpr std::size_t kSuffix = sizeof kConnectSent - 1;
    if (level != MOSQ_LOG_DEBUG || length < kSuffix ||
        std::memcmp(text + length - kSuffix, kConnectSent, kSuffix) != 0) {
        return;
    }
    // The library's own reconnect inside the loop made a new socket; on the
    // loop thread, in the middle of that reconnect, nothing else closes it.
    bool bOnLoopThread = false;
    {
        const std::lock_guard<std::mutex> lock(m_loopMutex);
        bOnLoopThread = m_bLoopAlive && pthread_equal(m_loopThread, pthread_self()) != 0;
    }
    if (bOnLoopThread) {
        m_nSocketIdentity.store(socketidentity::of(m_mosq));
    }
}

void MyKelMosquitto::startThread()
{
    if (m_bRun.load()) {
        return;
    }
    ConsoleWriter::print("[Mosquitto] startThread,pHandle=%p\n", pHandle);
    if (SelectLimit::refuse(*this, kLoopName)) {
        ConsoleWriter::print("[Mosquitto] startThread,pHandle=%p,refused nRet=%d\n", pHandle,
                             MOSQ_ERR_INVAL);
        onDisconnect(MOSQ_ERR_INVAL, nullptr);
        return;
    }
    m_bRun.exchange(true);
    // Without threaded mode, a disconnect from another thread can race the
    // library's internal reconnect and corrupt the TLS state.
    mosquitto_threaded_set(m_mosq, true);
    // No loop runs yet, so nothing can close the socket under this look.
    m_nSocketIdentity.store(socketidentity::of(m_mosq));
    threadinterrupt::prepare();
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
    ConsoleWriter::print("[Mosquitto] routine,pHandle=%p,begin\n", pHandle);
    {
        const std::lock_guard<std::mutex> lock(m_loopMutex);
        m_loopThread = pthread_self();
        m_bLoopAlive = true;
    }
    t_loopSocket = LoopSocket{m_mosq, &m_nSocketIdentity};
    threadinterrupt::setWorkHere(replaceStalledSocket);
    threadinterrupt::allowHere();
    bool bLoop = m_bRun.load();
    m_threadStarted.set_value();
    while (bLoop) {
        ConsoleWriter::print("[Mosquitto] routine,pHandle=%p,loopForever 1\n", pHandle);
        // Past FD_SETSIZE the library's loop returns at once, and every
        // reconnect would meet the same: onLog says so, and the thread ends.
        if (SelectLimit::refuse(*this, kLoopName)) {
            ConsoleWriter::print("[Mosquitto] routine,pHandle=%p,loopForever refused nRet=%d\n",
                                 pHandle, MOSQ_ERR_INVAL);
            try {
                onDisconnect(MOSQ_ERR_INVAL, nullptr);
            } catch (...) {
                keepHandlerException("onDisconnect", false);
            }
            break;
        }
        // Never 0, which would not wait: connect() sends keep-alive 0 as 65535.
        const int32_t timeout = keepalive() * 1000;
        const int nRet = mosquitto_loop_forever(m_mosq, timeout, 1);
        int32_t nReconnectDelay = reconnectDelay();
        ConsoleWriter::print(
            "[Mosquitto] routine,pHandle=%p,loopForever 2 nRet=%d,m_bRun=%d,nReconnectDelay=%d\n",
            pHandle, nRet, m_bRun.load() ? 1 : 0, nReconnectDelay);
        try {
            onDisconnect(nRet, nullptr);
        } catch (...) {
            keepHandlerException("onDisconnect", false);
        }
        // A handler that threw ends the thread instead of a reconnect.
        while (m_bRun.load() && !handlerFailed() && nReconnectDelay > 0) {
            --nReconnectDelay;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        bLoop = m_bRun.load() && !handlerFailed();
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
    ConsoleWriter::print("[Mosquitto] routine,pHandle=%p,end\n", pHandle);
    // From here no signal may be sent: the join can end at any moment.
    const std::lock_guard<std::mutex> lock(m_loopMutex);
    m_bLoopAlive = false;
    threadinterrupt::setWorkHere(nullptr);
    t_loopSocket = LoopSocket{};
}

void MyKelMosquitto::exitThread()
{
    stopThread(true);
}

void MyKelMosquitto::stopThread(bool bSay)
{
    if (!m_bRun.exchange(false)) {
        return;
    }
    if (bSay) {
        ConsoleWriter::print("[Mosquitto] exitThread,pHandle=%p,begin\n", pHandle);
    }
    const int nRet = disconnect();
    if (bSay) {
        ConsoleWriter::print("[Mosquitto] exitThread,pHandle=%p,disconnect,nRet=%d\n", pHandle,
                             nRet);
        if (nRet != MOSQ_ERR_SUCCESS) {
            ConsoleWriter::print(
                "[Mosquitto] exitThread,pHandle=%p,disconnect fail,nRet=%d,%s\n", pHandle, nRet,
                errorText(nRet));
        }
    }

    JoinFlag joined;
    std::thread watchdog([this, bSay, &joined] { watch(bSay, joined); });
    if (m_thread.joinable()) {
        m_thread.join();
    }
    joined.set();
    watchdog.join();
    if (bSay) {
        ConsoleWriter::print("[Mosquitto] exitThread,pHandle=%p,end\n", pHandle);
    }
}

void MyKelMosquitto::watch(bool bSay, JoinFlag& joined)
{
    // exitThread keeps its passes at 500 ms, so it takes at least that long;
    // the destructor's are 100 ms, and it returns as soon as the thread is
    // joined.
    while (!joined.waitPass(!bSay)) {
        const int nRetry = disconnect();
        if (bSay) {
            const int32_t nWait = s_nWait.fetch_add(1);
            ConsoleWriter::print(
                "[Mosquitto] exitThread,disconnect,pHandle=%p,nWait=%d,nRet=%d,%s\n", pHandle,
                nWait, nRetry, errorText(nRetry));
        }
        // A connection that never came up (a TLS handshake or CONNACK that
        // does not come) cannot carry the DISCONNECT, and the library would
        // wait for the keep-alive to run out: end it. Without a session the
        // loop thread may also be blocked in a reconnect's TCP connect or in
        // the library's reconnect sleep, which the DISCONNECT does not reach.
        if (!m_bConnected.load()) {
            socketidentity::shutDownIfSame(m_mosq, m_nSocketIdentity.load());
            interruptLoopThread();
        }
    }
}

void MyKelMosquitto::interruptLoopThread()
{
    const std::lock_guard<std::mutex> lock(m_loopMutex);
    if (m_bLoopAlive) {
        threadinterrupt::send(m_loopThread);
    }
}
