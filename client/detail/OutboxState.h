#pragma once

#include "ClientWatch.h"
#include "OutboxStore.h"

#include <kelmosquitto/Outbox.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelmosquitto::detail {

// What an Outbox holds: the file, the messages on their way from the call to
// the file and from the file to the client, and the outcomes not yet written.
// Shared with the outcome callbacks, which may come after the Outbox is gone.
//
// A message goes: accepted (counted, waiting for a commit) -> stored (in the
// file, in the backlog) -> handed to the client -> its outcome (deleted by a
// later commit). Commits are grouped: whichever thread finds no commit
// running writes everything waiting, inserts and deletes, in one
// transaction; the others wait for it. One thread at a time hands the
// backlog to the client, so the order of acceptance is the order sent.
class OutboxState : public ClientWatcher, public std::enable_shared_from_this<OutboxState> {
public:
    ~OutboxState() override;

    Outbox::OpenResult open(const std::string& path, const std::string& clientId,
                            Outbox::Durability durability, Outbox::OnResent onResent);
    std::string error() const;
    int attach(KelMosquitto& client);
    int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                OnOutcome onOutcome);
    std::size_t storedMessages() const;
    std::size_t storedBytes() const;
    void close();

    // From the attached client: the writer hands the backlog over; the
    // client is not used again.
    void connackAccepted() override;
    void clientGone() override;

private:
    struct Entry {
        OutboxStore::Row row;
        OnOutcome onOutcome;     // the caller's; empty for a resent message
        bool bResent = false;    // found in the file at open: OnResent gets its outcome
        enum class Stage { Accepted, Stored, Refused, Closed } stage = Stage::Accepted;
        std::string strError;    // why a commit refused it
        int nErrno = 0;
        bool bLimitRefused = false;  // the client's queue limit refused it: try again later
        std::size_t nBytes = 0;      // topic and payload, as counted against the limit
    };
    using EntryPtr = std::shared_ptr<Entry>;

    // Writes what waits (under m_mutex, which it lets go while writing).
    void commitWaiting(std::unique_lock<std::mutex>& lock);
    // Hands the backlog to the client unless another thread does.
    void send(std::unique_lock<std::mutex>& lock);
    // The client is attached and its last CONNACK accepted the connection.
    bool accepted() const;
    // Stops using the client: after it, no thread is inside it for us.
    void letGoOfClient(std::unique_lock<std::mutex>& lock);
    void settle(const EntryPtr& entry, const Outcome& outcome);
    // Writes the deletes of settled messages, grouped, until close.
    void writeOutcomes();

    mutable std::mutex m_mutex;
    std::condition_variable m_committed;  // a commit ended
    std::condition_variable m_settled;    // an outcome waits to be written, or close
    std::condition_variable m_sendEnded;  // m_bSending went false
    OutboxStore m_store;                  // used by the committer alone
    bool m_bOpen = false;
    bool m_bOpened = false;               // open() was called
    bool m_bCommitting = false;
    bool m_bSending = false;
    std::thread::id m_sender;             // the thread that sends, while m_bSending
    bool m_bClientFull = false;           // the client refused at its limit
    bool m_bStop = false;
    std::string m_strError;
    Outbox::OnResent m_onResent;
    KelMosquitto* m_pClient = nullptr;
    std::uint64_t m_nNextSequence = 1;
    std::size_t m_nHanded = 0;            // with the client, without an outcome
    std::size_t m_nMessages = 0;          // accepted or stored, without an outcome
    std::size_t m_nBytes = 0;
    std::vector<EntryPtr> m_accepted;     // waiting for a commit
    std::vector<std::uint64_t> m_settledSequences;  // waiting to be deleted
    std::deque<EntryPtr> m_backlog;       // stored, not handed to the client yet
    std::thread m_writer;
};

}  // namespace kelmosquitto::detail
