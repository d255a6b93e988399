// The wrapper's sending: publish, subscribe and unsubscribe with their
// outcomes and the queue limit, and the will.

#include <kelmosquitto/KelMosquitto.h>

#include <kelmosquitto/ErrorText.h>
#include "detail/Core.h"
#include "detail/FailNow.h"
#include "detail/LibraryMemory.h"
#include "detail/SendableCopy.h"
#include "detail/Text.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

using namespace kelmosquitto;

namespace {

// Calls onOutcome with the library's failure rc; returns rc.
int failNow(int rc, const OnOutcome& onOutcome)
{
    return kelmosquitto::detail::failNow(onOutcome, Outcome::Cause::Library, rc, errorText(rc));
}

// How a publish's property list goes to the library.
enum class ListForm {
    Sendable,  // the library's adders built it (a PropertyList): as it is
    Foreign,   // any other: rebuilt first
};

// Whether the library holds a message whose mosquitto_publish_v5 returned
// rc. At QoS 1 and 2 it queues the message once it has given it an
// identifier (never 0), and a code after that comes from sending it:
// MOSQ_ERR_NO_CONN, or, outside threaded mode, where the caller's thread
// writes, a write that failed (MOSQ_ERR_CONN_LOST, MOSQ_ERR_ERRNO). The
// reconnect sends such a message again. Only a failed allocation leaves
// nothing queued.
bool libraryQueued(int rc, int qos, int mid)
{
    return rc == MOSQ_ERR_SUCCESS || (qos > 0 && mid != 0 && rc != MOSQ_ERR_NOMEM);
}

int publishList(detail::Core& core, mosquitto* mosq, const std::string& topic,
                std::string_view payload, int qos, bool retain, const mosquitto_property* props,
                ListForm form, OnOutcome onOutcome, int* mid)
{
    const int nArguments = detail::hasZeroByte(topic) ? MOSQ_ERR_INVAL
                           : payload.size() > static_cast<std::size_t>(INT_MAX)
                               ? MOSQ_ERR_PAYLOAD_SIZE
                               : MOSQ_ERR_SUCCESS;
    if (nArguments != MOSQ_ERR_SUCCESS) {
        return failNow(nArguments, onOutcome);
    }
    // Only a broker's PUBLISH carries one; the library sends a client's, and
    // the broker ends the connection for it.
    uint32_t nIdentifier = 0;
    if (mosquitto_property_read_varint(props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &nIdentifier,
                                       false) != nullptr) {
        return failNow(MOSQ_ERR_PROTOCOL, onOutcome);
    }
    // A list that the library's adders did not build (one a handler
    // received, say) would go out with its first property alone.
    detail::LibraryMemory<mosquitto_property> sendable;
    const bool bSendable = form == ListForm::Sendable;
    const int rcCopy = bSendable ? MOSQ_ERR_SUCCESS : detail::sendableCopy(sendable.out(), props);
    if (rcCopy != MOSQ_ERR_SUCCESS) {
        return failNow(rcCopy, onOutcome);
    }
    const mosquitto_property* outgoing = bSendable ? props : sendable.get();
    const std::size_t bytes = topic.size() + payload.size();
    Outcome refusal;
    if (!core.m_operations.reserve(bytes, static_cast<bool>(onOutcome), refusal)) {
        if (onOutcome) {
            onOutcome(refusal);
        }
        return MOSQ_ERR_NOMEM;
    }
    int nMid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    {
        // The loop starts its attempts on its own thread, so a publish from
        // one of its handlers cannot come between a socket and its CONNECT;
        // taking the lock there, under the library's callback lock, would
        // order the two against the loop's reconnect.
        std::unique_lock<std::recursive_mutex> lock(core.m_attemptMutex, std::defer_lock);
        if (!core.m_binding.onLoopThread()) {
            lock.lock();
        }
        rc = mosquitto_publish_v5(mosq, &nMid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain, outgoing);
    }
    const bool queued = libraryQueued(rc, qos, nMid);
    if (mid != nullptr && (queued || rc == MOSQ_ERR_NO_CONN)) {
        *mid = nMid;
    }
    core.m_operations.settlePublish(rc, queued, qos, nMid, bytes, std::move(onOutcome));
    if (rc == MOSQ_ERR_SUCCESS) {
        core.m_binding.wakeFromOutside();
    }
    return rc;
}

// A subscribe or unsubscribe on topic that call makes, with its outcome.
template <typename Call>
int trackedCall(detail::Core& core, const std::string& topic, OnOutcome onOutcome, int* mid,
                Call call)
{
    if (detail::hasZeroByte(topic)) {
        return failNow(MOSQ_ERR_INVAL, onOutcome);
    }
    int nMid = 0;
    core.m_operations.begin();
    const int rc = call(&nMid);
    if (mid != nullptr && rc == MOSQ_ERR_SUCCESS) {
        *mid = nMid;
    }
    core.m_operations.settle(rc, nMid, std::move(onOutcome));
    if (rc == MOSQ_ERR_SUCCESS) {
        core.m_binding.wakeFromOutside();
    }
    return rc;
}

// The library sends a list its adders did not build (a copy, one a handler
// received) with its first property alone: send gets a rebuilt copy.
template <typename Send>
int withSendableCopy(const mosquitto_property* props, const OnOutcome& onOutcome, Send send)
{
    detail::LibraryMemory<mosquitto_property> sendable;
    const int rcCopy = detail::sendableCopy(sendable.out(), props);
    if (rcCopy != MOSQ_ERR_SUCCESS) {
        return failNow(rcCopy, onOutcome);
    }
    return send(sendable.get());
}

}  // namespace

int KelMosquitto::publish(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const mosquitto_property* props, int* mid)
{
    return publishList(*m_pCore, m_mosq, topic, payload, qos, retain, props, ListForm::Foreign,
                       OnOutcome(), mid);
}

int KelMosquitto::publish(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const PropertyList& props, int* mid)
{
    // Its adders built the list, copies included: it needs no rebuilding.
    return publishList(*m_pCore, m_mosq, topic, payload, qos, retain, props.get(),
                       ListForm::Sendable, OnOutcome(), mid);
}

int KelMosquitto::publishWithOutcome(const std::string& topic, std::string_view payload, int qos,
                                     bool retain, const mosquitto_property* props,
                                     OnOutcome onOutcome, int* mid)
{
    return publishList(*m_pCore, m_mosq, topic, payload, qos, retain, props, ListForm::Foreign,
                       std::move(onOutcome), mid);
}

int KelMosquitto::publishWithOutcome(const std::string& topic, std::string_view payload, int qos,
                                     bool retain, const PropertyList& props, OnOutcome onOutcome,
                                     int* mid)
{
    return publishList(*m_pCore, m_mosq, topic, payload, qos, retain, props.get(),
                       ListForm::Sendable, std::move(onOutcome), mid);
}

int KelMosquitto::subscribeWithOutcome(const std::string& topic,
                                       const SubscriptionOptions& options, OnOutcome onOutcome,
                                       int* mid)
{
    if (options.retainHandling < 0 || options.retainHandling > 2) {
        return failNow(MOSQ_ERR_INVAL, onOutcome);
    }
    // Its adders built the list: it goes out as it is.
    return trackedCall(*m_pCore, topic, std::move(onOutcome), mid, [&](int* nMid) {
        return mosquitto_subscribe_v5(m_mosq, nMid, topic.c_str(), options.qos,
                                      options.optionBits(), options.properties.get());
    });
}

int KelMosquitto::subscribeWithOutcome(const std::string& topic, int qos, int options,
                                       const mosquitto_property* props, OnOutcome onOutcome,
                                       int* mid)
{
    return withSendableCopy(props, onOutcome, [&](const mosquitto_property* sendable) {
        return trackedCall(*m_pCore, topic, std::move(onOutcome), mid, [&](int* nMid) {
            return mosquitto_subscribe_v5(m_mosq, nMid, topic.c_str(), qos, options, sendable);
        });
    });
}

int KelMosquitto::unsubscribeWithOutcome(const std::string& topic,
                                         const mosquitto_property* props, OnOutcome onOutcome,
                                         int* mid)
{
    return withSendableCopy(props, onOutcome, [&](const mosquitto_property* sendable) {
        return trackedCall(*m_pCore, topic, std::move(onOutcome), mid, [&](int* nMid) {
            return mosquitto_unsubscribe_v5(m_mosq, nMid, topic.c_str(), sendable);
        });
    });
}

int KelMosquitto::setQueueLimit(const QueueLimit& limit)
{
    return m_pCore->m_operations.setLimit(limit);
}

QueueLimit KelMosquitto::queueLimit() const
{
    return m_pCore->m_operations.limit();
}

std::size_t KelMosquitto::heldMessages() const
{
    return m_pCore->m_operations.heldMessages();
}

int KelMosquitto::setWill(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const mosquitto_property* props)
{
    // libmosquitto 2.0.11 takes any QoS and an empty topic for the will, and
    // then every CONNECT is a protocol error to the broker.
    if (topic.empty() || detail::hasZeroByte(topic) || qos < 0 || qos > 2) {
        return MOSQ_ERR_INVAL;
    }
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return MOSQ_ERR_PAYLOAD_SIZE;
    }
    const auto length = static_cast<int>(payload.size());
    // The library keeps the list it is given when it accepts it: it gets a copy.
    mosquitto_property* copy = nullptr;
    int rc = mosquitto_property_copy_all(&copy, props);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    rc = mosquitto_will_set_v5(m_mosq, topic.c_str(), length, payload.data(), qos, retain, copy);
    if (rc == MOSQ_ERR_SUCCESS) {
        return rc;
    }
    mosquitto_property_free_all(&copy);
    if (rc == MOSQ_ERR_NOT_SUPPORTED && props != nullptr) {
        // Not MQTT 5: the will itself still matters more than its properties.
        rc = mosquitto_will_set_v5(m_mosq, topic.c_str(), length, payload.data(), qos, retain,
                                   nullptr);
    }
    return rc;
}

int KelMosquitto::setWill(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const PropertyList& props)
{
    return setWill(topic, payload, qos, retain, props.get());
}
