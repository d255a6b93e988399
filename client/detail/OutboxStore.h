#pragma once

#include <kelmosquitto/Outbox.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelmosquitto::detail {

// The outbox's SQLite file: one connection in exclusive locking mode, so that
// the file's lock is held from open() to close() and a second opener (another
// process, another Outbox) is refused. Not thread-safe: its owner serialises
// every call.
class OutboxStore {
public:
    struct Row {
        std::uint64_t sequence = 0;
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = false;
    };

    OutboxStore() = default;
    ~OutboxStore();
    OutboxStore(const OutboxStore&) = delete;
    OutboxStore& operator=(const OutboxStore&) = delete;

    // Opens path, or makes a new outbox there when no file (or an empty one)
    // is there. A file that is not an outbox, of a newer format, damaged or of
    // another client id is left exactly as it was. bSyncEachCommit: each
    // commit waits for the disk (fsync), otherwise only the checkpoints do.
    // On anything but Opened, error holds one line and the store is closed.
    Outbox::OpenResult open(const std::string& path, const std::string& clientId,
                            bool bSyncEachCommit, std::string& error);
    // Every stored message, in the order accepted. False, with error, for a
    // row that cannot be read.
    bool load(std::vector<Row>& rows, std::string& error);
    // One transaction: the inserts, then the deletes of these sequences.
    // False, with error and nothing of it applied, when the file refuses
    // (a full disk...); systemErrno then holds the system's error, or 0.
    bool commit(const std::vector<const Row*>& inserts, const std::vector<std::uint64_t>& deletes,
                std::string& error, int& systemErrno);
    bool isOpen() const { return m_pDb != nullptr; }
    void close();

private:
    // One try of open(); InUse when the lock was not to be had at once.
    Outbox::OpenResult openOnce(const std::string& path, const std::string& clientId,
                                bool bSyncEachCommit, std::string& error);
    // One statement without results; false with error.
    bool exec(const char* sql, std::string& error);
    // An existing file: ours, of our format, whole, of this client id.
    Outbox::OpenResult check(const std::string& path, const std::string& clientId,
                             std::string& error);
    // A new outbox in an empty file.
    Outbox::OpenResult create(const std::string& path, const std::string& clientId,
                              std::string& error);
    bool prepare(std::string& error);
    std::string describe(const std::string& what) const;

    sqlite3* m_pDb = nullptr;
    sqlite3_stmt* m_pInsert = nullptr;
    sqlite3_stmt* m_pDelete = nullptr;
    sqlite3_stmt* m_pBegin = nullptr;
    sqlite3_stmt* m_pCommit = nullptr;
    sqlite3_stmt* m_pRollback = nullptr;
    std::string m_strPath;
    bool m_bEmpty = false;  // check() found an SQLite database with nothing in it
    bool m_bLocked = false; // this connection holds the file's lock
    bool m_bStuck = false;  // a failed commit could not be rolled back
};

}  // namespace kelmosquitto::detail
