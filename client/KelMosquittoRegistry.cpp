// The wrapper's subscription registry: the checks of each record, and the
// calls that the registry part (detail/Registry.h) carries out.

#include <kelmosquitto/KelMosquitto.h>

#include "detail/Core.h"
#include "detail/LogScope.h"
#include "detail/SendableCopy.h"
#include "detail/Text.h"

#include <memory>
#include <string>

using namespace kelmosquitto;

namespace {

// The checks of mosquitto_subscribe, made when a record is made: an invalid
// record would only fail, or end the connection, at every re-issue.
int checkFilter(const std::string& topic)
{
    if (topic.empty() || detail::hasZeroByte(topic) ||
        mosquitto_sub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_INVAL;
    }
    if (mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) !=
        MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_MALFORMED_UTF8;
    }
    return MOSQ_ERR_SUCCESS;
}

}  // namespace

int KelMosquitto::addSubscription(int32_t mid, const std::string& topic)
{
    const int rc = checkFilter(topic);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    SubscriptionRecord record;
    record.mid = mid;
    record.topic = topic;
    record.qos = 1;
    record.options = 0;
    record.props = nullptr;
    mosquitto_property_copy_all(&record.props, nullptr);
    m_pCore->m_registry.add(std::move(record));
    return MOSQ_ERR_SUCCESS;
}

int KelMosquitto::addSubscription(const std::string& topic, const SubscriptionOptions& options)
{
    const int rc = checkFilter(topic);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    if (options.qos < 0 || options.qos > 2 || options.retainHandling < 0 ||
        options.retainHandling > 2) {
        return MOSQ_ERR_INVAL;
    }
    // A property that SUBSCRIBE does not carry would fail every re-issue.
    if (!options.properties.empty()) {
        const int rcProperties =
            mosquitto_property_check_all(CMD_SUBSCRIBE, options.properties.get());
        if (rcProperties != MOSQ_ERR_SUCCESS) {
            return rcProperties;
        }
    }
    SubscriptionRecord record;
    record.topic = topic;
    record.qos = options.qos;
    record.options = options.optionBits();
    if (detail::sendableCopy(&record.props, options.properties.get()) != MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_NOMEM;
    }
    m_pCore->m_registry.add(std::move(record));
    return MOSQ_ERR_SUCCESS;
}

int KelMosquitto::removeSubscription(const std::string& topic)
{
    // The unsubscribe logs, and the library's log lock is not re-entrant.
    if (detail::LogScope::active()) {
        return MOSQ_ERR_INVAL;
    }
    if (!m_pCore->m_registry.remove(topic)) {
        return MOSQ_ERR_NOT_FOUND;
    }
    if (!m_bConnected.load()) {
        return MOSQ_ERR_SUCCESS;
    }
    const int rc = mosquitto_unsubscribe_v5(m_mosq, nullptr, topic.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        m_pCore->m_binding.wakeFromOutside();
    }
    return rc;
}

std::optional<RegistryEntry> KelMosquitto::findSubscription(int32_t mid) const
{
    return m_pCore->m_registry.find(
        [mid](const SubscriptionRecord& record) { return record.mid == mid; });
}

void KelMosquitto::clearSubscriptions()
{
    m_pCore->m_registry.clear();
}

void KelMosquitto::resubscribeAll()
{
    m_pCore->m_registry.reissue(m_mosq);
    m_pCore->m_binding.wakeFromOutside();
}
