/*
 * Keeps an outbox's unsent messages in an SQLite database with a write-ahead log, which one opener
 * holds exclusively from open to close. Opening sorts files into outcomes: a missing or empty one
 * gets the schema, an existing one is checked for kind, format, damage and client id before
 * anything is read from it as a message. After that, load() gives back what an earlier run left,
 * and commit() applies a group of inserts and deletes as one transaction through statements
 * prepared once. The connection has no mutex of its own, so calls on one store must not overlap;
 * OutboxState sees to that by running one commit at a time.
 */
#include "OutboxStore.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace kelmosquitto::detail {

namespace {

// "KMOB" in the file's header: tells our files from other SQLite databases.
constexpr int kApplicationId = 0x4B4D4F42;
// Small pages: a commit of one message writes one page to the log.
constexpr int kPageSize = 1024;
// How long open() waits for another opener's lock before InUse.
constexpr auto kOpenBusy = std::chrono::milliseconds(100);

// SQLite puts a detail in the upper bits of extended result codes, and the mask leaves the primary
// one: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool isBusy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// Reads one integer pragma; false on error.
bool readPragma(sqlite3* db, const char* sql, long long& value, int& rc)
{
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        // A row turns rc into SQLITE_OK. A statement that gives no row leaves SQLITE_DONE, so the
        // caller gets false with an rc that isDamage() does not count as damage.
        if (rc == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_OK;
}

// Sets WAL mode; false, with the mode SQLite kept in mode, when it refused.
bool setWal(sqlite3* db, std::string& mode)
{
    sqlite3_stmt* statement = nullptr;
    mode.clear();
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        // Copied here because the text belongs to the statement and ends with the finalize below.
        mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return mode == "wal";
}

// Separates a file whose content is broken from one that could not be read for another reason,
// such as an I/O error: the first gives Damaged, the second Failed. The mask works as in isBusy().
bool isDamage(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

OutboxStore::~OutboxStore()
{
    close();
}

// Adds the connection's latest error, so it has to be called before another SQLite call replaces
// that error. Without a connection the text is the path and what alone.
std::string OutboxStore::describe(const std::string& what) const
{
    std::string text = m_strPath + ": " + what;
    if (m_pDb != nullptr) {
        text += ": ";
        text += sqlite3_errmsg(m_pDb);
        const int nErrno = sqlite3_system_errno(m_pDb);
        if (nErrno != 0) {
            text += std::string(" (") + std::strerror(nErrno) + ")";
        }
    }
    return text;
}

bool OutboxStore::exec(const char* sql, std::string& error)
{
    if (sqlite3_exec(m_pDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = describe(std::string("cannot run ") + sql);
        return false;
    }
    return true;
}

Outbox::OpenResult OutboxStore::open(const std::string& path, const std::string& clientId,
                                     bool bSyncEachCommit, std::string& error)
{
    // Two openers at once may each take a lock that keeps the other out
    // (exclusive locking mode lets go of none until close), and both would
    // give InUse while nobody holds the file. Whoever loses closes and
    // tries again for a moment, after a random pause, so InUse means a holder.
    thread_local std::minstd_rand random(std::random_device{}());
    const auto deadline = std::chrono::steady_clock::now() + kOpenBusy;
    for (;;) {
        const Outbox::OpenResult result = openOnce(path, clientId, bSyncEachCommit, error);
        // The deadline is looked at after the attempt, so at least one is made. Results other than
        // InUse return at once, as waiting would not change them.
        if (result != Outbox::OpenResult::InUse || std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        // The remainder is 0 to 1999, so the pause is 100 to 2099 microseconds; two openers that
        // collided are unlikely to wake together again.
        std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 2000));
    }
}

Outbox::OpenResult OutboxStore::openOnce(const std::string& path, const std::string& clientId,
                                         bool bSyncEachCommit, std::string& error)
{
    using Result = Outbox::OpenResult;
    // Set before anything can fail, since describe() starts its text with it.
    m_strPath = path;
    struct stat info {};
    const bool bExists = ::stat(path.c_str(), &info) == 0;
    // Asked before the file is opened: reading the header of a FIFO, for one, would block until
    // somebody writes to it.
    if (bExists && !S_ISREG(info.st_mode)) {
        error = path + ": not an outbox: not a regular file";
        return Result::NotAnOutbox;
    }
    if (bExists && info.st_size > 0) {
        // Told before SQLite sees it, which would call any such file damaged.
        char header[16] = {};
        std::ifstream file(path, std::ios::binary);
        file.read(header, sizeof header);
        // The 16 bytes compared are the 15 characters and the literal's closing zero, which is
        // part of SQLite's header too. A file shorter than that fails the read and is no outbox
        // either.
        if (!file || std::memcmp(header, "SQLite format 3", 16) != 0) {
            error = path + ": not an outbox: not an SQLite database";
            return Result::NotAnOutbox;
        }
    }
    // SQLITE_OPEN_CREATE is given only if stat() found nothing. An existing empty file needs no
    // creating; SQLite takes it as an empty database.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (bExists ? 0 : SQLITE_OPEN_CREATE);
    // SQLite usually hands out a connection even when opening fails. It carries the message for
    // describe() and still has to be closed.
    if (sqlite3_open_v2(path.c_str(), &m_pDb, flags, nullptr) != SQLITE_OK) {
        error = describe("cannot open");
        close();
        return Result::Failed;
    }
    // Until the file is known to be ours, closing it must not write to it:
    // SQLite checkpoints a WAL into its database at the last close.
    sqlite3_db_config(m_pDb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A held lock is reported at once; the waiting is done by open(), which gives up its own locks
    // between attempts.
    sqlite3_busy_timeout(m_pDb, 0);
    // Exclusive locking: the lock taken by the first transaction is held
    // until close, and the WAL needs no shared memory.
    if (!exec("PRAGMA locking_mode=EXCLUSIVE", error)) {
        close();
        return Result::Failed;
    }
    const bool bFresh = !bExists || info.st_size == 0;
    const std::string wal = path + "-wal";
    // Looked up before the first statement that reads the database, which may make this log
    // itself. Only then can the cleanup below tell a log that was there from one made here.
    struct stat walInfo {};
    const bool bHadWal = ::stat(wal.c_str(), &walInfo) == 0;
    m_bEmpty = false;
    m_bLocked = false;
    // check() can return Opened with m_bEmpty set, meaning a valid database with nothing in it. It
    // holds no schema yet, so create() has to run before the statements can be prepared.
    Result result = bFresh ? create(path, clientId, error) : check(path, clientId, error);
    if (result == Result::Opened && m_bEmpty) {
        result = create(path, clientId, error);
    }
    if (result != Result::Opened) {
        // The empty log that reading a WAL database makes, removed while the
        // lock is ours; without the lock it is the holder's, who commits
        // into it. One that was there before may hold messages and stays.
        if (m_bLocked && !bFresh && !bHadWal && ::stat(wal.c_str(), &walInfo) == 0 &&
            walInfo.st_size == 0) {
            ::unlink(wal.c_str());
        }
        close();
        return result;
    }
    // With a write-ahead log, FULL syncs the log at each commit, while NORMAL leaves that to the
    // checkpoints, so a power cut can lose the latest commits. A log of 4000 pages of 1024 bytes,
    // each with a 24-byte frame header, takes about 4,192,000 bytes, just under the size limit of
    // 4,194,304.
    std::string pragmas = std::string("PRAGMA synchronous=") + (bSyncEachCommit ? "FULL" : "NORMAL") +
                          "; PRAGMA wal_autocheckpoint=4000; PRAGMA journal_size_limit=4194304";
    if (!exec(pragmas.c_str(), error) || !prepare(error)) {
        close();
        return Result::Failed;
    }
    // The file is known to be an outbox now, so the last close may fold the log into the database
    // again.
    sqlite3_db_config(m_pDb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return Result::Opened;
}

// Goes from the cheapest question to the dearest, and nothing before setWal() changes the file's
// content: a database of another kind or of a newer format is turned away as it was found. On
// Opened, the caller must look at m_bEmpty before it uses the tables.
Outbox::OpenResult OutboxStore::check(const std::string& path, const std::string& clientId,
                                      std::string& error)
{
    using Result = Outbox::OpenResult;
    std::string ignored;
    // Taking the lock is the test for another holder. The three reads below then see one state of
    // the file.
    const int rcLock = sqlite3_exec(m_pDb, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (isBusy(rcLock)) {
        error = path + ": in use by another process (or another Outbox of this one)";
        return Result::InUse;
    }
    if (rcLock != SQLITE_OK) {
        error = describe("cannot be read");
        return isDamage(rcLock) ? Result::Damaged : Result::Failed;
    }
    m_bLocked = true;  // exclusive locking mode: held until close
    long long nApplication = 0;
    long long nVersion = 0;
    int rc = SQLITE_OK;
    long long nObjects = 0;
    if (!readPragma(m_pDb, "SELECT count(*) FROM sqlite_master", nObjects, rc) ||
        !readPragma(m_pDb, "PRAGMA application_id", nApplication, rc) ||
        !readPragma(m_pDb, "PRAGMA user_version", nVersion, rc)) {
        error = describe("cannot be read");
        exec("ROLLBACK", ignored);
        return isDamage(rc) ? Result::Damaged : Result::Failed;
    }
    // The journal mode cannot be changed to WAL inside a transaction, so this one ends before
    // setWal(). The lock stays, as the locking mode is exclusive.
    exec("COMMIT", ignored);
    if (nApplication == 0 && nObjects == 0) {
        // A database with nothing in it, such as the start of an outbox
        // whose making was cut short: nothing to lose by making one.
        m_bEmpty = true;
        return Result::Opened;
    }
    if (nApplication != kApplicationId) {
        error = path + ": not an outbox: an SQLite database of another kind";
        return Result::NotAnOutbox;
    }
    if (nVersion > Outbox::kFormatVersion) {
        error = path + ": an outbox of format " + std::to_string(nVersion) +
                ", newer than this library's (" + std::to_string(Outbox::kFormatVersion) + ")";
        return Result::NewerFormat;
    }
    // create() writes the application id and the version in one transaction, so the id without a
    // version is not a making cut short.
    if (nVersion < 1) {
        error = path + ": damaged outbox: no format version";
        return Result::Damaged;
    }
    std::string mode;
    if (!setWal(m_pDb, mode)) {
        error = mode.empty() ? describe("cannot use a write-ahead log")
                             : path + ": cannot use a write-ahead log: the journal stays " + mode;
        return Result::Failed;
    }
    // Reads every page of the tables: damage shows here, before anything is
    // sent or written.
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(m_pDb, "PRAGMA quick_check", -1, &statement, nullptr);
    std::string verdict;
    // A sound database gives the single row "ok"; otherwise the rows name problems, of which the
    // first is enough for the error text.
    if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        rc = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK || verdict != "ok") {
        error = rc != SQLITE_OK ? describe("damaged outbox") : path + ": damaged outbox: " + verdict;
        // A verdict other than "ok" is damage. If the check could not run, the result code
        // decides, so that a passing read error is not reported as a damaged file.
        return rc == SQLITE_OK || isDamage(rc) ? Result::Damaged : Result::Failed;
    }
    statement = nullptr;
    rc = sqlite3_prepare_v2(m_pDb, "SELECT value FROM outbox_meta WHERE name='client_id'", -1,
                            &statement, nullptr);
    std::string storedId;
    bool bFound = false;
    // A missing outbox_meta table makes the prepare fail, which ends in the same answer as a
    // missing row: no client id.
    if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(statement, 0);
        storedId.assign(static_cast<const char*>(blob),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        bFound = true;
    }
    sqlite3_finalize(statement);
    if (!bFound) {
        error = path + ": damaged outbox: no client id";
        return Result::Damaged;
    }
    if (storedId != clientId) {
        error = path + ": the outbox of client id \"" + storedId + "\", not \"" + clientId + "\"";
        return Result::OtherClient;
    }
    return Result::Opened;
}

// Makes the schema in a database that has none, whether the file is new, empty or was found empty
// by check(). The page size comes first because it can no longer be changed once the database is
// in WAL mode.
Outbox::OpenResult OutboxStore::create(const std::string& path, const std::string& clientId,
                                       std::string& error)
{
    const std::string setup = "PRAGMA page_size=" + std::to_string(kPageSize);
    std::string mode;
    if (!exec(setup.c_str(), error)) {
        return Outbox::OpenResult::Failed;
    }
    if (!setWal(m_pDb, mode)) {
        // Switching the mode needs the file's lock, so another holder can show up here already,
        // before the BEGIN below.
        if (isBusy(sqlite3_errcode(m_pDb))) {
            error = path + ": in use by another process (or another Outbox of this one)";
            return Outbox::OpenResult::InUse;
        }
        error = mode.empty() ? describe("cannot use a write-ahead log")
                             : path + ": cannot use a write-ahead log: the journal stays " + mode;
        return Outbox::OpenResult::Failed;
    }
    const int rcLock = sqlite3_exec(m_pDb, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (isBusy(rcLock)) {
        error = path + ": in use by another process (or another Outbox of this one)";
        return Outbox::OpenResult::InUse;
    }
    if (rcLock != SQLITE_OK) {
        error = describe("cannot be made");
        return Outbox::OpenResult::Failed;
    }
    m_bLocked = true;
    // The tables, both header numbers and the client id go into one transaction, so the file has
    // all of them or none. check() counts on this: an application id of 0 and no objects mean that
    // an outbox can be made there.
    const std::string schema =
        "CREATE TABLE outbox_meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
        "CREATE TABLE outbox_message(sequence INTEGER PRIMARY KEY, topic BLOB NOT NULL,"
        " payload BLOB NOT NULL, qos INTEGER NOT NULL, retain INTEGER NOT NULL);"
        "PRAGMA application_id=" + std::to_string(kApplicationId) +
        "; PRAGMA user_version=" + std::to_string(Outbox::kFormatVersion);
    sqlite3_stmt* statement = nullptr;
    bool ok = exec(schema.c_str(), error) &&
              sqlite3_prepare_v2(m_pDb, "INSERT INTO outbox_meta VALUES('client_id', ?)", -1,
                                 &statement, nullptr) == SQLITE_OK &&
              sqlite3_bind_blob(statement, 1, clientId.data(), static_cast<int>(clientId.size()),
                                SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    if (!ok && error.empty()) {
        error = describe("cannot be made");
    }
    ok = ok && exec("COMMIT", error);
    if (!ok) {
        std::string ignored;
        exec("ROLLBACK", ignored);
    }
    return ok ? Outbox::OpenResult::Opened : Outbox::OpenResult::Failed;
}

// Prepares the five statements that commit() runs again and again until close(). If one fails,
// those made before it stay set, and openOnce() calls close(), which finalizes them.
bool OutboxStore::prepare(std::string& error)
{
    const bool ok =
        sqlite3_prepare_v3(m_pDb, "INSERT INTO outbox_message VALUES(?, ?, ?, ?, ?)", -1,
                           SQLITE_PREPARE_PERSISTENT, &m_pInsert, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v3(m_pDb, "DELETE FROM outbox_message WHERE sequence = ?", -1,
                           SQLITE_PREPARE_PERSISTENT, &m_pDelete, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v3(m_pDb, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &m_pBegin, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v3(m_pDb, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &m_pCommit, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v3(m_pDb, "ROLLBACK", -1, SQLITE_PREPARE_PERSISTENT, &m_pRollback,
                           nullptr) == SQLITE_OK;
    if (!ok) {
        error = describe("cannot be used");
    }
    return ok;
}

// The order by sequence is part of the result: OutboxState sends the rows as they come and takes
// the last sequence plus one as the next, so after 3 and 7 it goes on with 8. On false, rows may
// already hold the messages read before the bad one.
bool OutboxStore::load(std::vector<Row>& rows, std::string& error)
{
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(
        m_pDb, "SELECT sequence, topic, payload, qos, retain FROM outbox_message ORDER BY sequence",
        -1, &statement, nullptr);
    // Each pass sets rc back to SQLITE_OK to go on. The loop thus ends with SQLITE_DONE after the
    // last row, or with the error that stopped it.
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        row.sequence = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
        const void* topic = sqlite3_column_blob(statement, 1);
        row.topic.assign(static_cast<const char*>(topic),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
        const void* payload = sqlite3_column_blob(statement, 2);
        row.payload.assign(static_cast<const char*>(payload),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
        const long long qos = sqlite3_column_int64(statement, 3);
        row.retain = sqlite3_column_int64(statement, 4) != 0;
        // Tested before the value is narrowed to int: a stored 4294967297 would become 1 there and
        // pass as a valid QoS.
        if ((qos != 1 && qos != 2) || row.topic.empty()) {
            sqlite3_finalize(statement);
            error = m_strPath + ": damaged outbox: message " + std::to_string(row.sequence) +
                    " has no topic or a QoS of " + std::to_string(qos);
            return false;
        }
        row.qos = static_cast<int>(qos);
        rows.push_back(std::move(row));
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        error = describe("damaged outbox");
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

// Writes everything or nothing: the first step that fails skips the rest through ok, and the
// transaction is rolled back. On false, error has the text and systemErrno the operating system's
// error number, or 0 if there was none.
bool OutboxStore::commit(const std::vector<const Row*>& inserts,
                         const std::vector<std::uint64_t>& deletes, std::string& error,
                         int& systemErrno)
{
    systemErrno = 0;
    // Stays set until close(), so the calls that follow are refused without touching the open
    // transaction.
    if (m_bStuck) {
        error = m_strPath + ": the outbox's file could not roll back a failed commit: "
                            "close and open it again";
        return false;
    }
    // The reset makes the statement ready for its next run whether or not this one worked.
    const auto step = [](sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        return rc == SQLITE_DONE;
    };
    bool ok = step(m_pBegin);
    for (std::size_t i = 0; ok && i < inserts.size(); ++i) {
        // SQLITE_STATIC makes SQLite read topic and payload where they are, so the rows must stay
        // unchanged during the call. An empty payload is bound from a literal: a null pointer
        // would bind NULL, which the NOT NULL column refuses.
        const Row& row = *inserts[i];
        // A bind that failed would leave the last row's value in its place.
        ok = sqlite3_bind_int64(m_pInsert, 1, static_cast<sqlite3_int64>(row.sequence)) ==
                 SQLITE_OK &&
             sqlite3_bind_blob(m_pInsert, 2, row.topic.data(), static_cast<int>(row.topic.size()),
                               SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_blob(m_pInsert, 3, row.payload.empty() ? "" : row.payload.data(),
                               static_cast<int>(row.payload.size()), SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_int(m_pInsert, 4, row.qos) == SQLITE_OK &&
             sqlite3_bind_int(m_pInsert, 5, row.retain ? 1 : 0) == SQLITE_OK && step(m_pInsert);
    }
    // A sequence that has no row still ends in SQLITE_DONE, so deleting it is no failure.
    for (std::size_t i = 0; ok && i < deletes.size(); ++i) {
        ok = sqlite3_bind_int64(m_pDelete, 1, static_cast<sqlite3_int64>(deletes[i])) ==
                 SQLITE_OK &&
             step(m_pDelete);
    }
    ok = ok && step(m_pCommit);
    // The bindings point into the caller's rows, which may be gone by the next commit.
    sqlite3_clear_bindings(m_pInsert);
    if (!ok) {
        error = describe("cannot store the message");
        systemErrno = sqlite3_system_errno(m_pDb);
        // Autocommit is off only inside a transaction. A failed BEGIN never started one, and on
        // some errors, a full disk among them, SQLite may have rolled back by itself, so ROLLBACK
        // runs only if one is still open. The second look counts a failed ROLLBACK as harmless if
        // the transaction ended all the same.
        if (!sqlite3_get_autocommit(m_pDb) && !step(m_pRollback) &&
            !sqlite3_get_autocommit(m_pDb)) {
            // Still inside the transaction: every later commit would fail
            // with a misleading error, or commit a half.
            m_bStuck = true;
            error += "; " + describe("cannot roll back") + ": the outbox takes no more messages";
        }
    }
    return ok;
}

void OutboxStore::close()
{
    // Statements go before the connection: sqlite3_close() refuses while one is left, and the
    // file's lock would stay held. Finalizing a null pointer does nothing, so close() also suits a
    // half-made open and a second call.
    for (sqlite3_stmt** statement : {&m_pInsert, &m_pDelete, &m_pBegin, &m_pCommit, &m_pRollback}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (m_pDb != nullptr) {
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
    }
    m_bLocked = false;
    m_bStuck = false;
}

}  // namespace kelmosquitto::detail
