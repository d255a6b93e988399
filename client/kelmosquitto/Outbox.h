#pragma once

#include <kelmosquitto/Outcome.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class KelMosquitto;
namespace kelmosquitto::detail {
class OutboxState;
}  // namespace kelmosquitto::detail

// A file on disk (an SQLite 3 database in WAL mode) that keeps every QoS 1
// and 2 message published through it from the moment publish() returns 0
// until its outcome, so that the messages of a program that dies (kill -9, a
// crash, the OOM killer) are sent by the next program that opens the file.
//
// Use: open() the file for the client id that the client's create() gets,
// with a callback for the outcomes of the messages it finds there; attach()
// the client; publish() through the outbox. Once the client is connected
// (its CONNACK), the outbox hands it the stored messages again, in the
// order they were accepted and before any new one; nothing goes to a
// client that is not connected, since libmosquitto would send what it
// queued then after messages published during its connect. A message
// leaves the file at its outcome: the PUBACK (QoS 1), the PUBCOMP (QoS 2)
// or the broker's refusal, which is reported and never retried.
//
// At least once: a message whose acknowledgement came just before the
// program died is sent again, and so may arrive twice. QoS 2 gives no more
// than that for a message in flight at the death: libmosquitto cannot take
// over another process's QoS 2 state, so the message goes again as a new
// one (a broker that still holds the old one under the same identifier and
// content, as mosquitto does, delivers it once; docs/limits.md).
//
// Bounded: the file counts against the client's queue limit (messages and
// bytes, QueueLimit.h): past it publish() refuses at once with MOSQ_ERR_NOMEM
// and an outcome of cause QueueLimit. A file that cannot take the message (a
// full disk) refuses it with MOSQ_ERR_ERRNO and cause Store, and loses
// nothing stored before.
//
// Threads: publish() may be called from any threads at once, handlers and
// outcome callbacks included; it waits for its commit (and, in PowerCut
// mode, an fsync), which holds the loop there. Outcome callbacks run where
// KelMosquitto's run, with no lock of the outbox held.
// The client: close() ends the outbox's use of it, and so does the
// client's destruction, from which on the outbox keeps what it is given
// for the next open(); either may go first.
class Outbox {
public:
    enum class Durability {
        // publish() returns 0 once its message is committed to the file's
        // log: from then on the message survives the death of the program,
        // not a crash of the system or a power cut, which may take the last
        // commits (never the file's consistency).
        ProcessDeath,
        // publish() returns 0 once the log holding its message has reached
        // the disk (fsync): from then on it survives a power cut too.
        // Threads that publish at the same time share one fsync.
        PowerCut,
    };

    enum class OpenResult {
        Opened,
        NotAnOutbox,  // the file is something else: left as it is
        NewerFormat,  // an outbox of a later format than this library's
        Damaged,      // an outbox that cannot be read whole: left as it is
        InUse,        // another process (or another Outbox) has it open
        OtherClient,  // an outbox of another client id
        Failed,       // could not be opened or made (error() says why)
    };

    // A message found in the file at open(), handed to OnResent with its
    // outcome. sequence is its place in the order of acceptance.
    struct Message {
        std::uint64_t sequence = 0;
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = false;
    };
    using OnResent = std::function<void(const Message&, const Outcome&)>;

    // The version of the file's format that this library writes and reads.
    static constexpr int kFormatVersion = 1;

    Outbox();
    // close().
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Opens the outbox at path for clientId, or makes it when path does not
    // exist, is empty or is an SQLite database with nothing in it, and holds the file's lock until close(). A file
    // that is not an outbox, of a newer format, damaged or of another client
    // id is never changed, emptied or overwritten. Anything but Opened comes
    // with a line in error(). Once per object.
    OpenResult open(const std::string& path, const std::string& clientId, Durability durability,
                    OnResent onResent);
    // Why the last open() did not give Opened; empty otherwise.
    std::string error() const;

    // The client that sends the messages: the stored ones once it is
    // connected, in order, then every one published. Once; MOSQ_ERR_INVAL
    // when not open or already attached.
    int attach(KelMosquitto& client);

    // QoS 1 and 2: stores the message, then hands it to the client (after
    // every message stored before it) with onOutcome for its outcome, as
    // KelMosquitto::publishWithOutcome does. Returns 0 once the message is
    // stored as the durability says, also while the client is not connected
    // or not attached yet (it goes once it is); otherwise the code, and
    // onOutcome has been called with a Failed outcome: MOSQ_ERR_NOMEM (cause
    // QueueLimit), MOSQ_ERR_ERRNO (cause Store, the file's error in the
    // reason), MOSQ_ERR_INVAL for a closed outbox (also one closed while the
    // call ran), a topic that cannot be published to or another QoS,
    // MOSQ_ERR_MALFORMED_UTF8 for a topic that is not UTF-8,
    // MOSQ_ERR_PAYLOAD_SIZE. A message cut off by disconnect() gets no
    // outcome for it: it goes again, in its place, after the next CONNACK.
    // An outcome Failed with cause Destroyed leaves the message in the
    // file: it goes again at the next open().
    // QoS 0 is not stored: it goes to the attached client as it is
    // (MOSQ_ERR_NO_CONN when none is attached).
    int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                OnOutcome onOutcome);

    // Messages and bytes (topic and payload) in the file now, against the
    // queue limit.
    std::size_t storedMessages() const;
    std::size_t storedBytes() const;

    // Stops using the client, writes the outcomes that came in, lets go of
    // the file and its lock. Messages without an outcome stay for the next
    // open(); later outcomes still reach their callbacks, and later
    // publishes fail with MOSQ_ERR_INVAL.
    void close();

private:
    std::shared_ptr<kelmosquitto::detail::OutboxState> m_pState;
};
