#pragma once

#include "GroupTimers.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelmosquitto::detail {

class GroupCore;
class GroupMember;

// One thread of a LoopGroup: an epoll set of its members' sockets, one
// eventfd for every wake and command from other threads, and the members'
// timers. The members' own calls (watch ... retire) come on this thread.
class GroupThread {
public:
    using Clock = std::chrono::steady_clock;

    explicit GroupThread(GroupCore& core);
    // Ends and joins the thread if it still runs.
    ~GroupThread();
    GroupThread(const GroupThread&) = delete;
    GroupThread& operator=(const GroupThread&) = delete;

    // Makes the epoll set and the wake and starts the thread; false if any failed.
    bool start();
    // The thread ends every member's service and returns; join() waits for it.
    void requestStop();
    void join();
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // Members served or about to be.
    std::size_t load() const { return m_nLoad.load(); }
    GroupCore& core() { return m_core; }

    // Any thread: a member to serve, one to take out, and a member's wake.
    void post(std::shared_ptr<GroupMember> member, bool bRemove);
    void queueWake(std::shared_ptr<GroupMember> member);

    // The members, on this thread.
    void watch(GroupMember& member, int sock, uint32_t events);
    void modify(GroupMember& member, int sock, uint32_t events);
    void unwatch(int sock);
    void setTimer(GroupMember& member, Clock::time_point at);
    void clearTimer(GroupMember& member);
    // The member has reads left: its next step comes without a wait.
    void readOn(GroupMember& member);
    // The member's service ended: it goes after this round of events.
    void retire(GroupMember& member);

private:
    struct Command {
        std::shared_ptr<GroupMember> member;
        enum class Kind { Add, Remove, Wake } kind;
    };

    void run();
    int waitMs() const;
    void takeInbox();
    void fireTimers();
    void readOnward();
    void endAll();
    GroupMember* find(uint64_t id) const;

    GroupCore& m_core;
    int m_nEpollFd = -1;
    int m_nWakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::size_t> m_nLoad{0};

    std::mutex m_inboxMutex;
    std::vector<Command> m_inbox;  // guarded by m_inboxMutex

    // This thread's alone.
    std::unordered_map<uint64_t, std::shared_ptr<GroupMember>> m_members;
    GroupTimers m_timers;
    std::vector<uint64_t> m_ready;
    std::vector<std::shared_ptr<GroupMember>> m_retired;
};

}  // namespace kelmosquitto::detail
