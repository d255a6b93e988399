#include "OutboxState.h"

#include "Access.h"
#include "FailNow.h"
#include "Text.h"

#include <kelmosquitto/KelMosquitto.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kelmosquitto::detail {

namespace {

// MQTT's largest payload (a packet's remaining length, less nothing smaller
// than the topic's two length bytes).
constexpr std::size_t kMostPayload = 268435455;
// How long the writer gathers outcomes before it deletes them in one commit.
constexpr auto kOutcomeGathering = std::chrono::milliseconds(5);
// How many messages the sender takes from the backlog at a time.
constexpr std::size_t kSendGroup = 64;
// How many the client holds for the outbox at most: libmosquitto walks its
// whole queue at each acknowledgement, so a full store handed over at once
// would cost it a walk of tens of thousands per message.
constexpr std::size_t kSendWindow = 2048;

// The checks of the library's publish, made before a message is stored that
// could never be sent.
int checkMessage(const std::string& topic, std::string_view payload, int qos, std::string& reason)
{
    if (qos != 1 && qos != 2) {
        reason = "the outbox stores QoS 1 and 2 only";
        return MOSQ_ERR_INVAL;
    }
    if (topic.empty() || hasZeroByte(topic) || topic.size() > 65535 ||
        mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) {
        reason = "not a topic to publish to";
        return MOSQ_ERR_INVAL;
    }
    if (mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) !=
        MOSQ_ERR_SUCCESS) {
        reason = "the topic is not UTF-8";
        return MOSQ_ERR_MALFORMED_UTF8;
    }
    if (payload.size() > kMostPayload) {
        reason = "the payload is larger than MQTT carries";
        return MOSQ_ERR_PAYLOAD_SIZE;
    }
    return MOSQ_ERR_SUCCESS;
}

}  // namespace

OutboxState::~OutboxState()
{
    close();
}

Outbox::OpenResult OutboxState::open(const std::string& path, const std::string& clientId,
                                     Outbox::Durability durability, Outbox::OnResent onResent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bOpened) {
        m_strError = "this Outbox was opened before: use one object per open";
        return Outbox::OpenResult::Failed;
    }
    m_bOpened = true;
    m_strError.clear();
    const Outbox::OpenResult result =
        m_store.open(path, clientId, durability == Outbox::Durability::PowerCut, m_strError);
    if (result != Outbox::OpenResult::Opened) {
        return result;
    }
    std::vector<OutboxStore::Row> rows;
    if (!m_store.load(rows, m_strError)) {
        m_store.close();
        return Outbox::OpenResult::Damaged;
    }
    for (OutboxStore::Row& row : rows) {
        auto entry = std::make_shared<Entry>();
        entry->row = std::move(row);
        entry->nBytes = entry->row.topic.size() + entry->row.payload.size();
        entry->bResent = true;
        entry->stage = Entry::Stage::Stored;
        m_nNextSequence = entry->row.sequence + 1;
        ++m_nMessages;
        m_nBytes += entry->nBytes;
        m_backlog.push_back(std::move(entry));
    }
    m_onResent = std::move(onResent);
    m_bOpen = true;
    m_writer = std::thread(&OutboxState::writeOutcomes, this);
    return Outbox::OpenResult::Opened;
}

std::string OutboxState::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strError;
}

int OutboxState::attach(KelMosquitto& client)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bOpen || m_pClient != nullptr) {
        return MOSQ_ERR_INVAL;
    }
    m_pClient = &client;
    // Before send looks at the connection: a CONNACK after the look wakes the writer.
    Access::core(client).m_watch.set(shared_from_this());
    send(lock);
    return MOSQ_ERR_SUCCESS;
}

int OutboxState::publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                         OnOutcome onOutcome)
{
    if (qos == 0) {
        KelMosquitto* client = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            client = m_pClient;
        }
        if (client == nullptr) {
            return failNow(onOutcome, Outcome::Cause::Library, MOSQ_ERR_NO_CONN,
                           "no client is attached to the outbox");
        }
        return client->publishWithOutcome(topic, payload, 0, retain, nullptr, std::move(onOutcome));
    }
    std::string reason;
    const int rcCheck = checkMessage(topic, payload, qos, reason);
    if (rcCheck != MOSQ_ERR_SUCCESS) {
        return failNow(onOutcome, Outcome::Cause::Library, rcCheck, reason);
    }
    const std::size_t bytes = topic.size() + payload.size();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bOpen) {
        lock.unlock();
        return failNow(onOutcome, Outcome::Cause::Library, MOSQ_ERR_INVAL, "the outbox is not open");
    }
    const QueueLimit limit = m_pClient != nullptr ? m_pClient->queueLimit() : QueueLimit();
    if (m_nMessages + 1 > limit.messages || m_nBytes + bytes > limit.bytes) {
        const std::string text = "the outbox holds its queue limit: " + std::to_string(m_nMessages) +
                                 " messages, " + std::to_string(m_nBytes) + " bytes";
        lock.unlock();
        return failNow(onOutcome, Outcome::Cause::QueueLimit, MOSQ_ERR_NOMEM, text);
    }
    auto entry = std::make_shared<Entry>();
    entry->row.sequence = m_nNextSequence++;
    entry->row.topic = topic;
    entry->row.payload.assign(payload.data(), payload.size());
    entry->row.qos = qos;
    entry->row.retain = retain;
    entry->nBytes = bytes;
    entry->onOutcome = std::move(onOutcome);
    ++m_nMessages;
    m_nBytes += bytes;
    m_accepted.push_back(entry);
    while (entry->stage == Entry::Stage::Accepted) {
        if (!m_bCommitting) {
            commitWaiting(lock);
            continue;
        }
        m_committed.wait(lock);
    }
    if (entry->stage == Entry::Stage::Closed) {
        lock.unlock();
        return failNow(entry->onOutcome, Outcome::Cause::Library, MOSQ_ERR_INVAL,
                       "the outbox is not open");
    }
    if (entry->stage == Entry::Stage::Refused) {
        const std::string text = entry->strError;
        const int nErrno = entry->nErrno;
        lock.unlock();
        failNow(entry->onOutcome, Outcome::Cause::Store, MOSQ_ERR_ERRNO, text);
        errno = nErrno;
        return MOSQ_ERR_ERRNO;
    }
    m_bClientFull = false;
    send(lock);
    return MOSQ_ERR_SUCCESS;
}

void OutboxState::commitWaiting(std::unique_lock<std::mutex>& lock)
{
    m_bCommitting = true;
    std::vector<EntryPtr> inserts;
    inserts.swap(m_accepted);
    std::vector<std::uint64_t> deletes;
    deletes.swap(m_settledSequences);
    lock.unlock();
    std::vector<const OutboxStore::Row*> rows;
    rows.reserve(inserts.size());
    for (const EntryPtr& entry : inserts) {
        rows.push_back(&entry->row);
    }
    std::string error;
    int nErrno = 0;
    const bool bClosed = !m_store.isOpen();
    const bool ok = !bClosed && m_store.commit(rows, deletes, error, nErrno);
    lock.lock();
    m_bCommitting = false;
    for (EntryPtr& entry : inserts) {
        if (ok) {
            entry->stage = Entry::Stage::Stored;
            m_backlog.push_back(std::move(entry));
        } else {
            // Accepted while close() wrote its last commit: refused as closed.
            entry->stage = bClosed ? Entry::Stage::Closed : Entry::Stage::Refused;
            entry->strError = error;
            entry->nErrno = nErrno;
            --m_nMessages;
            m_nBytes -= entry->nBytes;
        }
    }
    if (!ok && m_store.isOpen()) {
        // Kept for a later commit: until then the file still holds them.
        m_settledSequences.insert(m_settledSequences.begin(), deletes.begin(), deletes.end());
    }
    m_committed.notify_all();
}

void OutboxState::send(std::unique_lock<std::mutex>& lock)
{
    if (m_bSending) {
        return;  // that thread takes what was added
    }
    if (!accepted()) {
        // Nothing goes to a client before a CONNACK that accepts it:
        // libmosquitto would send what it queued then only after a publish
        // made meanwhile. The CONNACK wakes the writer, which hands it over.
        return;
    }
    m_bSending = true;
    m_sender = std::this_thread::get_id();
    const std::shared_ptr<OutboxState> self = shared_from_this();
    std::vector<EntryPtr> batch;
    while (!m_backlog.empty() && !m_bClientFull && accepted() && m_nHanded < kSendWindow) {
        // A group per hold of the lock, which the publishers and the
        // outcomes need too.
        const std::size_t n =
            std::min({m_backlog.size(), kSendGroup, kSendWindow - m_nHanded});
        m_nHanded += n;  // before the calls: an outcome may come first
        batch.assign(m_backlog.begin(), m_backlog.begin() + static_cast<std::ptrdiff_t>(n));
        m_backlog.erase(m_backlog.begin(), m_backlog.begin() + static_cast<std::ptrdiff_t>(n));
        KelMosquitto* client = m_pClient;
        lock.unlock();
        std::size_t sent = 0;
        for (; sent < batch.size(); ++sent) {
            const EntryPtr& entry = batch[sent];
            client->publishWithOutcome(
                entry->row.topic, entry->row.payload, entry->row.qos, entry->row.retain, nullptr,
                [self, entry](const Outcome& outcome) { self->settle(entry, outcome); });
            // Set on this thread, before the call returned, by a refusal.
            if (entry->bLimitRefused) {
                break;
            }
        }
        lock.lock();
        if (sent < batch.size()) {
            // The refused one and those after it go first again, once an
            // outcome or the next publish tries again.
            batch[sent]->bLimitRefused = false;
            m_nHanded -= batch.size() - sent;
            m_backlog.insert(m_backlog.begin(), batch.begin() + static_cast<std::ptrdiff_t>(sent),
                             batch.end());
            m_bClientFull = true;
        }
        batch.clear();
    }
    m_bSending = false;
    m_sender = std::thread::id();
    m_sendEnded.notify_all();
}

bool OutboxState::accepted() const
{
    return m_pClient != nullptr && m_pClient->m_bConnected.load() &&
           Access::core(*m_pClient).m_nConnackRc.load() == 0;
}

void OutboxState::letGoOfClient(std::unique_lock<std::mutex>& lock)
{
    m_pClient = nullptr;
    // The sender itself (an outcome callback that closes) leaves at its next look.
    if (m_sender != std::this_thread::get_id()) {
        m_sendEnded.wait(lock, [this] { return !m_bSending; });
    }
}

void OutboxState::connackAccepted()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settled.notify_all();
}

void OutboxState::clientGone()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    letGoOfClient(lock);
}

void OutboxState::settle(const EntryPtr& entry, const Outcome& outcome)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (outcome.cause == Outcome::Cause::QueueLimit) {
            entry->bLimitRefused = true;
            return;
        }
        --m_nHanded;
        const bool bFailed = outcome.status == Outcome::Status::Failed;
        if (bFailed && outcome.cause == Outcome::Cause::Disconnected && m_bOpen) {
            // disconnect() is no answer: the message goes again, in its place
            // among the waiting ones, after the next CONNACK; its callback
            // gets the outcome of that.
            const auto place = std::upper_bound(
                m_backlog.begin(), m_backlog.end(), entry->row.sequence,
                [](std::uint64_t sequence, const EntryPtr& other) {
                    return sequence < other->row.sequence;
                });
            m_backlog.insert(place, entry);
            m_settled.notify_all();
            return;
        }
        // Nor is the client's end: the file keeps it for the next open().
        const bool bAnswered = !bFailed || (outcome.cause != Outcome::Cause::Disconnected &&
                                            outcome.cause != Outcome::Cause::Destroyed);
        if (bAnswered) {
            --m_nMessages;
            m_nBytes -= entry->nBytes;
            if (m_bOpen) {
                // The writer gathers for a while once woken: one wake a group.
                if (m_settledSequences.empty()) {
                    m_settled.notify_one();
                }
                m_settledSequences.push_back(entry->row.sequence);
            }
            // Room for the next one; never into a client that is going.
            if (!m_backlog.empty()) {
                m_bClientFull = false;
                send(lock);
            }
        }
    }
    if (entry->bResent) {
        if (m_onResent) {
            Outbox::Message message;
            message.sequence = entry->row.sequence;
            message.topic = entry->row.topic;
            message.payload = entry->row.payload;
            message.qos = entry->row.qos;
            message.retain = entry->row.retain;
            m_onResent(message, outcome);
        }
    } else if (entry->onOutcome) {
        entry->onOutcome(outcome);
    }
}

void OutboxState::writeOutcomes()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Messages wait for a connection; each wake also tries again what
        // the client refused at its limit.
        const auto waiting = [this] { return !m_backlog.empty() && accepted() && !m_bSending; };
        m_settled.wait(lock, [&] { return m_bStop || !m_settledSequences.empty() || waiting(); });
        if (m_bStop) {
            return;
        }
        // Many outcomes come in a burst: one commit for the group.
        m_settled.wait_for(lock, kOutcomeGathering, [this] { return m_bStop; });
        if (m_bStop) {
            return;
        }
        if (!m_bCommitting && !m_settledSequences.empty()) {
            commitWaiting(lock);
        }
        if (waiting()) {
            m_bClientFull = false;
            send(lock);
        }
    }
}

std::size_t OutboxState::storedMessages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nMessages;
}

std::size_t OutboxState::storedBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nBytes;
}

void OutboxState::close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bOpen) {
        return;
    }
    m_bStop = true;
    m_settled.notify_all();
    // From here no thread hands the client anything for us.
    letGoOfClient(lock);
    if (m_writer.joinable()) {
        lock.unlock();
        m_writer.join();
        lock.lock();
    }
    m_committed.wait(lock, [this] { return !m_bCommitting; });
    if (!m_accepted.empty() || !m_settledSequences.empty()) {
        commitWaiting(lock);
    }
    m_bOpen = false;
    m_pClient = nullptr;
    m_backlog.clear();
    m_store.close();
}

}  // namespace kelmosquitto::detail
