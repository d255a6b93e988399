// The outbox against kill -9: a publisher process is killed in the middle of
// a flood, a new one opens the same file, and every message whose publish
// had returned success reaches a subscriber (mosquitto_sub, a real broker).
// Then the store's refusals and the files it must leave alone.

#include "Broker.h"
#include "LoopedClient.h"
#include "Tools.h"

#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/Outbox.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Far above the 5000 and 6000 lines the kill cases wait for, so the kill lands while messages are
// still being published. It also divides old from new: the second process numbers its own messages
// from 20000, so a number of kFlood or more was not in the file before.
constexpr long kFlood = 20000;

// The publisher as the test starts it: --store and --id are the case's.
class OutboxRun {
public:
    // The case's arguments follow the fixed ones. The client id is the same for each run because
    // an outbox file belongs to one id, and open() refuses it to another (see the OtherClient
    // case).
    OutboxRun(const std::string& store, std::vector<std::string> arguments)
    {
        ProcessOptions options;
        options.argv = {KELMOSQUITTO_TEST_OUTBOX_PUBLISHER, "--store", store, "--id", "outbox-pub"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        m_process = std::make_unique<Process>(options);
    }
    Process& process() { return *m_process; }
    const LineLog& out() const { return m_process->out(); }
    bool waitLine(const std::string& pattern, Clock::duration timeout = 60s)
    {
        return m_process->out().waitFor(pattern, timeout).has_value();
    }
    // SIGKILL cannot be caught, so no destructor or flush runs in the publisher. Waiting for the
    // exit matters as much: the next open of the same file would otherwise race with the dying
    // process for the lock.
    void kill()
    {
        m_process->signal(SIGKILL);
        m_process->waitExit(10s);
    }
    // The numbers of the messages whose publish returned 0, as printed.
    std::set<long> accepted() const
    {
        // "accepted " is nine characters, so "accepted 6000" gives 6000. A message stored just
        // before the kill, but whose line was not printed, is not in the set: it may still arrive,
        // and it is not counted as lost if it doesn't.
        std::set<long> numbers;
        for (const Line& line : m_process->out().matching("^accepted ")) {
            numbers.insert(std::stol(line.text.substr(9)));
        }
        return numbers;
    }

private:
    std::unique_ptr<Process> m_process;
};

// mosquitto_sub on outbox/test. With a session of its own (persistent), a
// broker restarted with persistence still delivers what it queued for it.
class Subscriber {
public:
    explicit Subscriber(const Broker& broker, const std::string& id = "outbox-sub",
                        bool persistent = true)
    {
        // Taken before the process starts, so that only a subscription logged from here on ends
        // the wait below.
        const std::size_t from = broker.log().lines().size();
        ProcessOptions options;
        // The broker delivers at the lower of the publisher's and the subscriber's QoS, so -q 2
        // leaves the QoS 2 case undiminished.
        options.argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort),
                        "-t", "outbox/test", "-q", "2", "-i", id};
        if (persistent) {
            // -c asks the broker to keep the session, which it finds again by the fixed client id.
            options.argv.push_back("-c");
        }
        m_process = std::make_unique<Process>(options);
        // The broker's log is the proof that the subscription stands. The constructor returns only
        // then, so a message published after it cannot slip past. It throws because gtest's ASSERT
        // macros cannot be used in a constructor.
        if (!broker.log().waitFor(id + " 2 outbox/test", 10s, from)) {
            throw std::runtime_error("the subscriber did not subscribe: " + m_process->err().text());
        }
    }
    // How often each message arrived, in the order of first arrival.
    std::map<long, int> counts(std::vector<long>* order = nullptr) const
    {
        std::map<long, int> result;
        for (const std::string& text : m_process->out().texts()) {
            if (text.rfind("msg-", 0) == 0) {
                const long n = std::stol(text.substr(4));
                // operator[] starts a new number at 0, so only the first arrival sees 0 and goes
                // into order. For msg-7, msg-8, msg-7 the result is {7: 2, 8: 1} and the order 7,
                // 8. Payloads without the prefix are skipped.
                if (result[n]++ == 0 && order != nullptr) {
                    order->push_back(n);
                }
            }
        }
        return result;
    }
    // Waits until every message of expected has arrived; false on timeout.
    bool waitFor(const std::set<long>& expected, Clock::duration timeout) const
    {
        // Counts the whole output afresh every 100 ms. count() is 0 or 1 for each expected number,
        // so duplicates and unexpected messages can't make up for one that is absent.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const std::map<long, int> got = counts();
            std::size_t n = 0;
            for (const long m : expected) {
                n += got.count(m);
            }
            if (n == expected.size()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    std::unique_ptr<Process> m_process;
};

// What the broker is doing when the publisher dies: taking messages, not yet started, or just back
// after a restart with the client connected a second time.
enum class KillPoint { DuringSending, BrokerDown, DuringReconnect };

// qos applies to both publisher runs. restartBrokerBetween restarts the broker after the kill and
// before the second run, so the subscriber's session has to survive as well.
struct KillCase {
    const char* name;
    KillPoint point;
    int qos;
    bool restartBrokerBetween;
};

// gtest prints a parameter through this operator; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const KillCase& c)
{
    return out << c.name;
}

class OutboxKillTest : public ::testing::TestWithParam<KillCase> {};

// Kill, then a new process resends. Lost must be 0; duplicates are counted
// and printed, as at least once allows them.
TEST_P(OutboxKillTest, EveryAcceptedMessageArrivesAfterKill9)
{
    const KillCase& c = GetParam();
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    BrokerConfig config;
    config.persistent = true;  // a restart keeps the subscriber's queue
    // 0 lifts both limits. With a limit the broker could drop messages queued for the subscriber,
    // and the test would count them as lost by the outbox.
    config.extraConfig = "max_queued_messages 0\nmax_inflight_messages 0\n";
    Broker broker(config);
    std::unique_ptr<Subscriber> subscriber;
    const std::vector<std::string> flood = {"--count", std::to_string(kFlood), "--qos",
                                            std::to_string(c.qos)};
    std::set<long> accepted;
    {
        // With BrokerDown there is no broker to subscribe to yet; both are started after the kill
        // instead.
        if (c.point != KillPoint::BrokerDown) {
            broker.start();
            subscriber = std::make_unique<Subscriber>(broker);
        }
        OutboxRun first(store, flood);
        switch (c.point) {
        case KillPoint::DuringSending:
            ASSERT_TRUE(first.waitLine("^accepted 6000$")) << first.out().text();
            break;
        case KillPoint::BrokerDown:
            // With no broker nothing can leave the file, so the whole flood is in it when the
            // process is killed.
            ASSERT_TRUE(first.waitLine("^published$")) << first.out().text();
            break;
        case KillPoint::DuringReconnect:
            ASSERT_TRUE(first.waitLine("^accepted 5000$")) << first.out().text();
            // Restarting the broker breaks the connection while messages are under way, which
            // forces the client to reconnect.
            broker.stop();
            broker.start();
            // The second CONNACK: libmosquitto is sending its queue again.
            ASSERT_TRUE(first.out().waitForCount("^connected rc=0$", 2, 30s)) << first.out().text();
            break;
        }
        first.kill();
        // Read after the kill, when the publisher can print no more, so the set does not change
        // during the comparison.
        accepted = first.accepted();
    }
    if (c.point == KillPoint::BrokerDown) {
        // An unreachable broker is no reason to refuse: all 20000 publishes must have returned
        // success.
        EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kFlood));
        broker.start();
        // The subscription has to exist before the second process starts, as the broker would not
        // keep its messages for a subscriber it has not met.
        subscriber = std::make_unique<Subscriber>(broker);
    }
    if (c.restartBrokerBetween) {
        broker.stop();
        broker.start();
    }
    // Sees only what the new process sends, in the order it sends it.
    const Subscriber watcher(broker, "outbox-watcher", false);
    // The new process resends what the file holds, then sends 100 new ones.
    OutboxRun second(store, {"--count", "100", "--first", std::to_string(kFlood), "--qos",
                             std::to_string(c.qos), "--wait"});
    ASSERT_EQ(second.process().exitCode(120s), 0) << second.out().text() << second.process().err().text();
    // What the first process had accepted, plus the second one's own messages 20000 to 20099.
    std::set<long> expected = accepted;
    for (long n = kFlood; n < kFlood + 100; ++n) {
        expected.insert(n);
    }
    // The result is dropped on purpose: after a timeout the code below still counts what is absent
    // and prints the table, which says more than a failed wait.
    subscriber->waitFor(expected, 30s);
    std::this_thread::sleep_for(300ms);  // late duplicates
    const std::map<long, int> counts = subscriber->counts();
    long lost = 0;
    long duplicated = 0;
    for (const long n : accepted) {
        const auto it = counts.find(n);
        // The comparison adds 1 for an accepted number that did not arrive and 0 otherwise.
        lost += it == counts.end();
    }
    for (const auto& [n, times] : counts) {
        // A message that came three times adds 2. This runs over everything received, including
        // the new messages and those stored without a printed line.
        duplicated += times - 1;
    }
    std::printf("kill table: %s: accepted %zu, received %zu, lost %ld, duplicated %ld\n", c.name,
                accepted.size(), counts.size(), lost, duplicated);
    EXPECT_EQ(lost, 0);
    // The new process sent every stored message before the new ones.
    std::set<long> fresh;
    for (long n = kFlood; n < kFlood + 100; ++n) {
        fresh.insert(n);
    }
    // The watcher is a process of its own and may lag behind the subscriber, so its output is read
    // only once the new messages have reached it.
    EXPECT_TRUE(watcher.waitFor(fresh, 10s));
    std::vector<long> order;
    watcher.counts(&order);
    // An order of 17, 18, 20000, 20001 gives firstNew 2 and lastOld 1, which passes. With 17,
    // 20000, 18 they are 1 and 2, so a new message overtook a stored one. Starting firstNew at the
    // size keeps it past the end when no new message came; an empty order gives 0 and fails the
    // first check.
    std::size_t firstNew = order.size();
    std::size_t lastOld = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] >= kFlood) {
            firstNew = std::min(firstNew, i);
        } else {
            lastOld = i;
        }
    }
    EXPECT_GT(firstNew, 0u) << "the file held nothing to send again";
    EXPECT_LT(lastOld, firstNew) << "a new message overtook a stored one";
    // As long as no new message overtook a stored one, the index of the first new one is also the
    // number of stored ones before it.
    std::printf("kill table: %s: the new process sent %zu stored messages first\n", c.name,
                firstNew);
}

// DuringSending runs three times: plain, with a broker restart in between, and at QoS 2. The last
// argument turns the case's name into the test's name, so names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, OutboxKillTest,
    ::testing::Values(KillCase{"DuringSending", KillPoint::DuringSending, 1, false},
                      KillCase{"BrokerDown", KillPoint::BrokerDown, 1, false},
                      KillCase{"DuringReconnect", KillPoint::DuringReconnect, 1, false},
                      KillCase{"DuringSendingBrokerRestart", KillPoint::DuringSending, 1, true},
                      KillCase{"DuringSendingQos2", KillPoint::DuringSending, 2, false}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// At the queue limit the file refuses at once, says so, and keeps what it
// took: a new process sends exactly those.
TEST(OutboxLimitTest, StoreFullRefusesAndKeepsWhatItTook)
{
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    {
        // No broker runs yet, so nothing leaves the file to make room: messages 0 to 99 fill the
        // limit, and 100 to 149 are the 50 refusals the pattern below matches.
        OutboxRun first(store, {"--count", "150", "--limit", "100"});
        ASSERT_TRUE(first.waitLine("^published$")) << first.out().text();
        EXPECT_EQ(first.accepted().size(), 100u);
        EXPECT_EQ(first.out().count("^refused 1[0-4][0-9] cause=QueueLimit code=1: the outbox "
                                    "holds its queue limit: 100 messages"),
                  50u)
            << first.out().text();
        first.kill();
    }
    BrokerConfig config;
    config.extraConfig = "max_queued_messages 0\n";
    Broker broker(config);
    broker.start();
    Subscriber subscriber(broker);
    OutboxRun second(store, {"--limit", "100", "--wait"});
    ASSERT_EQ(second.process().exitCode(60s), 0) << second.out().text();
    // The process has exited by now, so its line is already there and a second is ample.
    EXPECT_TRUE(second.waitLine("^opened stored=100$", 1s)) << second.out().text();
    std::set<long> expected;
    for (long n = 0; n < 100; ++n) {
        expected.insert(n);
    }
    EXPECT_TRUE(subscriber.waitFor(expected, 20s));
    // Counts different numbers, so duplicates don't disturb it. A refused message that was sent
    // all the same would make it more than 100.
    EXPECT_EQ(subscriber.counts().size(), 100u);
}

// A full disk (the file size limit of the process) refuses with cause Store
// and the file's error, and nothing accepted before is lost.
TEST(OutboxLimitTest, FullDiskRefusesAndLosesNothingStored)
{
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    std::set<long> accepted;
    {
        // 3000 messages of size 200 come to 600000, well over the file limit of 262144, so some
        // must fit and some must be refused. The two bounds below check just that.
        OutboxRun first(store, {"--count", "3000", "--size", "200", "--file-limit", "262144"});
        ASSERT_TRUE(first.waitLine("^published$")) << first.out().text();
        accepted = first.accepted();
        EXPECT_GT(accepted.size(), 20u);
        EXPECT_LT(accepted.size(), 3000u);
        EXPECT_GT(first.out().count("^refused [0-9]+ cause=Store code=14: .*outbox.db: cannot store "
                                    "the message: .*"),
                  0u)
            << first.out().text();
        first.kill();
    }
    BrokerConfig config;
    config.extraConfig = "max_queued_messages 0\n";
    Broker broker(config);
    broker.start();
    Subscriber subscriber(broker);
    OutboxRun second(store, {"--wait"});
    ASSERT_EQ(second.process().exitCode(60s), 0) << second.out().text();
    // Exact in both directions: a smaller number means an accepted message was lost, a larger one
    // that a refused message stayed in the file. The second run has no file limit, so it can work
    // on the file freely.
    EXPECT_TRUE(second.waitLine("^opened stored=" + std::to_string(accepted.size()) + "$", 1s))
        << second.out().text();
    EXPECT_TRUE(subscriber.waitFor(accepted, 20s));
}

// One process at a time: a second one on the same file is refused and sends
// nothing; once the first is killed, its lock is gone.
TEST(OutboxLockTest, SecondProcessOnOneStoreIsRefused)
{
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    // Without a broker the ten messages stay in the file, and the process goes on holding it after
    // it has printed "published".
    OutboxRun holder(store, {"--count", "10"});
    ASSERT_TRUE(holder.waitLine("^published$")) << holder.out().text();
    {
        OutboxRun second(store, {"--wait"});
        EXPECT_EQ(second.process().exitCode(20s), 3);
        EXPECT_TRUE(second.waitLine("^open-error InUse: .*outbox.db: in use by another process", 1s))
            << second.out().text();
    }
    // In the same process too.
    Outbox again;
    // Here open() itself is asked, while the publisher process still holds the file.
    EXPECT_EQ(again.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
              Outbox::OpenResult::InUse);
    holder.kill();
    Outbox after;
    ASSERT_EQ(after.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
              Outbox::OpenResult::Opened)
        << after.error();
    // Neither the refused opens nor the kill may cost one of the ten messages.
    EXPECT_EQ(after.storedMessages(), 10u);
}

// Two opening at once: one holds the file, the other gets InUse, and the
// holder's log (which the loser must not take for its own leftover) stays.
TEST(OutboxLockTest, SimultaneousOpensLeaveOneHolderWithItsLog)
{
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    {
        // Makes the outbox beforehand and closes it at the end of the block, so that the rounds
        // race to open an existing file, not to create one.
        Outbox outbox;
        ASSERT_EQ(outbox.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
                  Outbox::OpenResult::Opened)
            << outbox.error();
    }
    struct stat info {};
    for (int round = 0; round < 40; ++round) {
        // stat() fails when there is no such file, which is wanted here: the outboxes of the round
        // before are destroyed and the log must have gone with the last of them. A leftover would
        // spoil the check after the race.
        ASSERT_NE(::stat((store + "-wal").c_str(), &info), 0) << "a log left by round " << round;
        Outbox first;
        Outbox second;
        std::atomic<int> ready{0};
        const auto open = [&](Outbox& outbox) {
            ++ready;
            // Both threads spin until the other has arrived, so the two open() calls start as
            // close together as possible. It needs exactly two callers: one alone would spin for
            // ever.
            while (ready.load() < 2) {
            }
            return outbox.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr);
        };
        Outbox::OpenResult secondResult{};
        std::thread other([&] { secondResult = open(second); });
        const Outbox::OpenResult firstResult = open(first);
        // secondResult is written by the other thread and may be read only after the join.
        other.join();
        // Each comparison counts as 0 or 1. Asking for one Opened and one InUse also catches a
        // loser that fails for another reason, such as Damaged.
        const int opened = (firstResult == Outbox::OpenResult::Opened) +
                           (secondResult == Outbox::OpenResult::Opened);
        const int inUse = (firstResult == Outbox::OpenResult::InUse) +
                          (secondResult == Outbox::OpenResult::InUse);
        ASSERT_EQ(opened, 1) << "round " << round << ": " << first.error() << " / " << second.error();
        ASSERT_EQ(inUse, 1) << "round " << round;
        EXPECT_EQ(::stat((store + "-wal").c_str(), &info), 0)
            << "round " << round << ": the holder's log was removed";
        Outbox& holder = firstResult == Outbox::OpenResult::Opened ? first : second;
        ASSERT_EQ(holder.publish("outbox/test", "msg-" + std::to_string(round), 1, false, nullptr),
                  0);
        // Each round adds one message and no client is attached to send it: 1 after round 0, 40
        // after round 39. A lower number would mean the race cost a stored message.
        EXPECT_EQ(holder.storedMessages(), static_cast<std::size_t>(round + 1));
    }
}

// Files the outbox must refuse at open and leave byte for byte as they were.
std::string readAll(const std::string& path)
{
    // Binary, so that the comparison is byte for byte. A file that cannot be opened reads as an
    // empty string, which is why the test first asserts that the content is not empty.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void sql(const std::string& path, const std::string& statements)
{
    sqlite3* db = nullptr;
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The error text belongs to the connection, so it is read before the close.
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// An outbox file with five messages, written without a broker.
void makeOutbox(const std::string& path)
{
    // Destroyed at the end of the function, which closes the file; the callers then work on the
    // path with no outbox holding it.
    Outbox outbox;
    ASSERT_EQ(outbox.open(path, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
              Outbox::OpenResult::Opened)
        << outbox.error();
    for (int i = 0; i < 5; ++i) {
        // Message i is 3000 times one letter, 'a' to 'e'. The 15000 bytes make the file long
        // enough for the Damaged case to overwrite its inside.
        ASSERT_EQ(outbox.publish("outbox/test", std::string(3000, 'a' + i), 1, false, nullptr), 0);
    }
}

// make prepares the file at the given path; a plain function pointer will do, as the lambdas
// capture nothing. error is matched as a part, since the full text may hold the path of a
// temporary directory.
struct FileCase {
    const char* name;
    void (*make)(const std::string& path);
    Outbox::OpenResult expected;
    const char* error;  // a part of error()
};

std::ostream& operator<<(std::ostream& out, const FileCase& c)
{
    return out << c.name;
}

class OutboxFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(OutboxFileTest, RefusedAtOpenAndLeftAsItWas)
{
    const FileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("outbox.db");
    c.make(path);
    const std::string before = readAll(path);
    ASSERT_FALSE(before.empty());
    {
        // The block destroys the outbox before the file is read again, so a write at closing would
        // show up as well.
        Outbox outbox;
        EXPECT_EQ(outbox.open(path, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
                  c.expected);
        EXPECT_NE(outbox.error().find(c.error), std::string::npos) << outbox.error();
        // After a refused open the outbox counts as closed: publish returns an error instead of
        // storing anything.
        EXPECT_EQ(outbox.publish("outbox/test", "x", 1, false, nullptr), MOSQ_ERR_INVAL);
    }
    EXPECT_EQ(readAll(path), before);
    EXPECT_FALSE(std::ifstream(path + "-wal").good());
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutboxFileTest,
    ::testing::Values(
        FileCase{"TextFile",
                 [](const std::string& path) { std::ofstream(path) << "notes, not messages\n"; },
                 Outbox::OpenResult::NotAnOutbox, "outbox.db: not an outbox: not an SQLite database"},
        FileCase{"OtherDatabase",
                 [](const std::string& path) {
                     // A sound SQLite file, but with a table that is not the outbox's. Compare
                     // EmptyDatabaseBecomesAnOutbox, where a database without tables is accepted.
                     sql(path, "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('a')");
                 },
                 Outbox::OpenResult::NotAnOutbox, "not an outbox: an SQLite database of another kind"},
        FileCase{"NewerFormat",
                 [](const std::string& path) {
                     makeOutbox(path);
                     // The outbox reads its format number from user_version, as the expected error
                     // shows. Leaving WAL mode puts the change in the main file, with no log
                     // beside it that the final check would trip over.
                     sql(path, "PRAGMA journal_mode=DELETE; PRAGMA user_version=2");
                 },
                 Outbox::OpenResult::NewerFormat, "an outbox of format 2, newer than this library's (1)"},
        FileCase{"Damaged",
                 [](const std::string& path) {
                     makeOutbox(path);
                     // Garbage over the pages that hold the messages.
                     std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                     // Overwrites bytes 3072 to 7167. The SQLite header at the start stays whole,
                     // so the file still passes for a database and has to be reported as damaged,
                     // not as something else.
                     file.seekp(3 * 1024);
                     const std::string garbage(4096, '\x5a');
                     file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
                 },
                 Outbox::OpenResult::Damaged, "outbox.db: damaged outbox"},
        FileCase{"OtherClient",
                 [](const std::string& path) {
                     Outbox outbox;
                     // Opening alone ties the new file to the client id; no message is needed.
                     outbox.open(path, "someone-else", Outbox::Durability::ProcessDeath, nullptr);
                 },
                 Outbox::OpenResult::OtherClient,
                 "the outbox of client id \"someone-else\", not \"outbox-pub\""}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// An outbox whose making was cut short is an SQLite file with nothing in
// it: taken as new rather than refused for ever.
TEST(OutboxFileTest, EmptyDatabaseBecomesAnOutbox)
{
    TempDir dir;
    const std::string path = dir.file("outbox.db");
    // Setting the journal mode writes a database file that has no table.
    sql(path, "PRAGMA journal_mode=WAL");
    {
        Outbox outbox;
        ASSERT_EQ(outbox.open(path, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
                  Outbox::OpenResult::Opened)
            << outbox.error();
        EXPECT_EQ(outbox.publish("outbox/test", "kept", 1, false, nullptr), 0);
    }
    Outbox again;
    ASSERT_EQ(again.open(path, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
              Outbox::OpenResult::Opened)
        << again.error();
    // The second open must recognise the file as an outbox and find the message, so the first one
    // really set it up.
    EXPECT_EQ(again.storedMessages(), 1u);
}

// An outbox with a client of this process: what disconnect() cut off goes
// again after the next CONNACK, and ends with one outcome each.
TEST(OutboxClientTest, DisconnectedMessagesGoAfterTheNextConnack)
{
    TempDir dir;
    Broker broker;
    broker.start();
    Subscriber subscriber(broker, "outbox-sub", false);
    Outbox outbox;
    ASSERT_EQ(outbox.open(dir.file("outbox.db"), "outbox-pub", Outbox::Durability::ProcessDeath,
                          nullptr),
              Outbox::OpenResult::Opened)
        << outbox.error();
    LoopedClient looped(LoopKind::Library, "outbox-pub");
    KelMosquitto& client = looped.client();
    ASSERT_EQ(outbox.attach(client), 0);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), 0);
    looped.start();
    ASSERT_TRUE(client.waitConnected(5s).succeeded());
    // Handed over, never answered: the broker reads nothing.
    broker.freeze();
    constexpr long kCount = 20;
    std::atomic<int> outcomes{0};
    std::atomic<int> succeeded{0};
    std::set<long> expected;
    for (long n = 0; n < kCount; ++n) {
        expected.insert(n);
        ASSERT_EQ(outbox.publish("outbox/test", "msg-" + std::to_string(n), 1, false,
                                 [&](const Outcome& outcome) {
                                     // Counted before outcomes, because the wait below ends on
                                     // outcomes: once that reads 20, succeeded is complete too.
                                     succeeded += outcome.succeeded() ? 1 : 0;
                                     ++outcomes;
                                 }),
                  0);
    }
    client.disconnect();
    looped.stop();
    // The disconnect decides nothing: all 20 messages are still stored, and no callback has
    // reported success or failure.
    EXPECT_EQ(outbox.storedMessages(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(outcomes.load(), 0);
    broker.thaw();
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), 0);
    looped.start();
    const auto deadline = Clock::now() + 20s;
    // Waits for both, since a message leaving the file and its callback are two events that need
    // not be seen at the same moment.
    while ((outbox.storedMessages() > 0 || outcomes.load() < kCount) && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(outbox.storedMessages(), 0u);
    EXPECT_EQ(outcomes.load(), kCount);
    EXPECT_EQ(succeeded.load(), kCount);
    EXPECT_TRUE(subscriber.waitFor(expected, 20s));
}

// A CONNACK that refuses is no connection: nothing is handed to the client
// while it lasts (its handler holds it here for a while).
class RefusedClient : public KelMosquitto {
public:
    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        KelMosquitto::onConnect(rc, flags, props);
        // Only the first refusal is measured; the library may reconnect and be refused again while
        // the test is stopping the loop.
        if (rc != 0 && !m_bRefused.load()) {
            // Time for a message to be handed over wrongly before the client's held messages are
            // counted.
            std::this_thread::sleep_for(200ms);
            // Stored before the flag is set, because the test reads this number as soon as it sees
            // the flag.
            m_nHeldAtRefusal = heldMessages();
            m_bRefused = true;
        }
    }
    std::atomic<bool> m_bRefused{false};
    std::atomic<std::size_t> m_nHeldAtRefusal{0};
};

TEST(OutboxClientTest, NothingGoesOnARefusedConnack)
{
    TempDir dir;
    BrokerConfig config;
    // The client below gives no password, so the broker answers its CONNECT with a refusal.
    config.plainNeedsPassword = true;
    Broker broker(config);
    broker.start();
    RefusedClient client;
    Outbox outbox;
    ASSERT_EQ(outbox.open(dir.file("outbox.db"), "outbox-pub", Outbox::Durability::ProcessDeath,
                          nullptr),
              Outbox::OpenResult::Opened)
        << outbox.error();
    // Stored before the client is attached, so there is something to send at the moment the
    // refusal comes.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(outbox.publish("outbox/test", "waiting", 1, false, nullptr), 0);
    }
    client.create("outbox-pub");
    ASSERT_EQ(outbox.attach(client), 0);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), 0);
    mosquitto_loop_start(client.m_mosq);
    const auto deadline = Clock::now() + 10s;
    while (!client.m_bRefused.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The disconnect has to come first: mosquitto_loop_stop without force waits for the loop
    // thread, which ends only after a disconnect.
    mosquitto_disconnect(client.m_mosq);
    mosquitto_loop_stop(client.m_mosq, false);
    // Without this check a client that got no answer would pass, as the held count starts at 0.
    ASSERT_TRUE(client.m_bRefused.load());
    EXPECT_EQ(client.m_nHeldAtRefusal.load(), 0u);
    EXPECT_EQ(outbox.storedMessages(), 3u);
}

// A client destroyed before the outbox: the outbox lets go of it (its writer
// wakes while messages wait) and keeps what it is given for the next open.
TEST(OutboxClientTest, ClientDestroyedFirstIsLetGo)
{
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    {
        Outbox outbox;
        ASSERT_EQ(outbox.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
                  Outbox::OpenResult::Opened)
            << outbox.error();
        // On the heap, so that it can be destroyed while the outbox lives on.
        auto client = std::make_unique<KelMosquitto>();
        client->create("outbox-pub");
        ASSERT_EQ(outbox.attach(*client), 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(outbox.publish("outbox/test", "waiting", 1, false, nullptr), 0);
        }
        client.reset();
        // Leaves the outbox's writer time to wake with three messages waiting and the client gone.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(outbox.publish("outbox/test", "after", 1, false, nullptr), 0);
        // QoS 0 is not stored, so without a client it has nowhere to go and is refused. That makes
        // four stored messages: three from before and one QoS 1 from after.
        EXPECT_EQ(outbox.publish("outbox/test", "after", 0, false, nullptr), MOSQ_ERR_NO_CONN);
        EXPECT_EQ(outbox.storedMessages(), 4u);
    }
    Outbox again;
    ASSERT_EQ(again.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
              Outbox::OpenResult::Opened)
        << again.error();
    EXPECT_EQ(again.storedMessages(), 4u);
}

// Publishes racing close(): each is stored (and found again) or refused as
// for a closed outbox, never as a failure of the file.
TEST(OutboxClientTest, PublishRacingCloseIsRefusedAsClosed)
{
    TempDir dir;
    const std::string store = dir.file("outbox.db");
    std::atomic<int> stored{0};
    std::atomic<int> wrong{0};
    std::atomic<int> lastWrong{0};
    {
        Outbox outbox;
        ASSERT_EQ(outbox.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
                  Outbox::OpenResult::Opened)
            << outbox.error();
        std::atomic<bool> closed{false};
        std::vector<std::thread> publishers;
        for (int t = 0; t < 8; ++t) {
            publishers.emplace_back([&] {
                for (;;) {
                    // Read before the publish, not after it: a thread leaves only after a publish
                    // that began when close() had already returned, so each thread also tries the
                    // closed outbox at least once.
                    const bool bAfter = closed.load();
                    const int rc = outbox.publish("outbox/test", "x", 1, false, nullptr);
                    if (rc == 0) {
                        ++stored;
                    } else if (rc != MOSQ_ERR_INVAL) {
                        ++wrong;
                        lastWrong = rc;
                    }
                    if (bAfter) {
                        return;
                    }
                }
            });
        }
        std::this_thread::sleep_for(50ms);
        outbox.close();
        // Set only once close() has returned; set earlier, the threads could stop before they had
        // met a closed outbox.
        closed = true;
        for (std::thread& publisher : publishers) {
            // The threads use the outbox and the counters by reference, so they must end before
            // the block destroys the outbox and before the counts are compared.
            publisher.join();
        }
    }
    EXPECT_EQ(wrong.load(), 0) << "rc " << lastWrong.load();
    Outbox again;
    ASSERT_EQ(again.open(store, "outbox-pub", Outbox::Durability::ProcessDeath, nullptr),
              Outbox::OpenResult::Opened)
        << again.error();
    // Holds only if success and storing agree: a publish that returned 0 without being kept makes
    // the file's number smaller, one refused but stored makes it larger.
    EXPECT_EQ(again.storedMessages(), static_cast<std::size_t>(stored.load()));
}

}  // namespace
