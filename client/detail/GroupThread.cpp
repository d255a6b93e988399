/*
 * Serves many members on one thread with a single epoll loop. Other threads reach it through the
 * inbox, where post() and queueWake() leave commands, and the eventfd, which ends its wait. A
 * round of run() takes socket events first, then the inbox, then members with reads left over, and
 * last the timers that are due. Events, timers and leftover reads name a member by its id, so
 * find() quietly drops what comes for one that has gone. Only the inbox has a lock; the member
 * map, the timers and the ready list belong to the loop's thread.
 */
#include "GroupThread.h"

#include "GroupMember.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelmosquitto::detail {

namespace {

// GroupCore numbers its members from 1, so this id in an event can only mean the eventfd.
constexpr uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 256;
// The longest wait: nothing needs it, but a lost wake costs no more.
constexpr int kLongestWaitMs = 60000;

}  // namespace

GroupThread::GroupThread(GroupCore& core) : m_core(core) {}

GroupThread::~GroupThread()
{
    // The loop uses both descriptors, so it has to be over before they are closed.
    requestStop();
    join();
    if (m_nEpollFd >= 0) {
        close(m_nEpollFd);
    }
    if (m_nWakeFd >= 0) {
        close(m_nWakeFd);
    }
}

bool GroupThread::start()
{
    m_nEpollFd = epoll_create1(EPOLL_CLOEXEC);
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nEpollFd < 0 || m_nWakeFd < 0) {
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nWakeFd, &event) != 0) {
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void GroupThread::requestStop()
{
    // The flag goes first, so that the loop finds it set when the write wakes it.
    m_bStop.store(true);
    if (m_nWakeFd >= 0) {
        const uint64_t one = 1;
        if (::write(m_nWakeFd, &one, sizeof one) < 0) {
        }
    }
}

void GroupThread::join()
{
    if (m_thread.joinable() && !isCurrent()) {
        m_thread.join();
    }
}

void GroupThread::post(std::shared_ptr<GroupMember> member, bool bRemove)
{
    // Counted here and not when the thread takes the command, so the next GroupCore::add() already
    // sees this member in the load. retire() takes it off again.
    if (!bRemove) {
        ++m_nLoad;
    }
    bool bFirst = false;
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        bFirst = m_inbox.empty();
        m_inbox.push_back({std::move(member), bRemove ? Command::Kind::Remove : Command::Kind::Add});
    }
    if (bFirst) {
        const uint64_t one = 1;
        if (::write(m_nWakeFd, &one, sizeof one) < 0) {
        }
    }
}

void GroupThread::queueWake(std::shared_ptr<GroupMember> member)
{
    bool bFirst = false;
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        bFirst = m_inbox.empty();
        m_inbox.push_back({std::move(member), Command::Kind::Wake});
    }
    // One write per batch: the thread takes the whole inbox at once.
    if (bFirst) {
        const uint64_t one = 1;
        if (::write(m_nWakeFd, &one, sizeof one) < 0) {
        }
    }
}

void GroupThread::watch(GroupMember& member, int sock, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = member.id();
    // A socket number already in the set gets its events and id replaced.
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, sock, &event) != 0 && errno == EEXIST) {
        epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, sock, &event);
    }
}

void GroupThread::modify(GroupMember& member, int sock, uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = member.id();
    epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, sock, &event);
}

void GroupThread::unwatch(int sock)
{
    epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, sock, nullptr);
}

void GroupThread::setTimer(GroupMember& member, Clock::time_point at)
{
    // The slot holds an iterator into m_timers, so whoever erases the entry must also clear bSet,
    // or a later call would erase through a dead iterator.
    if (member.m_timer.bSet) {
        if (member.m_timer.at->first == at) {
            return;
        }
        m_timers.erase(member.m_timer.at);
    }
    member.m_timer.at = m_timers.emplace(at, member.id());
    member.m_timer.bSet = true;
}

void GroupThread::clearTimer(GroupMember& member)
{
    if (member.m_timer.bSet) {
        m_timers.erase(member.m_timer.at);
        member.m_timer.bSet = false;
    }
}

void GroupThread::readOn(GroupMember& member)
{
    m_ready.push_back(member.id());
}

void GroupThread::retire(GroupMember& member)
{
    clearTimer(member);
    const auto found = m_members.find(member.id());
    if (found != m_members.end()) {
        // Moved, not dropped: the call comes from inside the member's own finish(), and losing the
        // last reference here would destroy the object while it still runs.
        m_retired.push_back(std::move(found->second));
        m_members.erase(found);
        --m_nLoad;
    }
}

GroupMember* GroupThread::find(uint64_t id) const
{
    const auto found = m_members.find(id);
    return found == m_members.end() ? nullptr : found->second.get();
}

int GroupThread::waitMs() const
{
    if (!m_ready.empty()) {
        return 0;
    }
    if (m_timers.empty()) {
        return kLongestWaitMs;
    }
    // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin
    // until the timer is due. An overdue timer gives a negative rest, which becomes 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first -
                                                                   Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kLongestWaitMs));
}

void GroupThread::run()
{
    epoll_event events[kEventsPerWait];
    while (!m_bStop.load()) {
        // Members that left during the last round: no event of theirs is
        // in hand any more, and their sockets left the set.
        m_retired.clear();
        const int count = epoll_wait(m_nEpollFd, events, kEventsPerWait, waitMs());
        // After a signal count is -1, so the event loop below is skipped and the rest of the round
        // runs as usual.
        if (count < 0 && errno != EINTR) {
            break;
        }
        for (int n = 0; n < count; ++n) {
            const uint64_t id = events[n].data.u64;
            if (id == kWakeId) {
                uint64_t value = 0;
                // Must come before takeInbox(). A command posted after the inbox is emptied writes
                // to the eventfd again; a read placed later could swallow that write and leave the
                // command waiting.
                if (::read(m_nWakeFd, &value, sizeof value) < 0) {
                }
                continue;
            }
            // An earlier event of the same batch may have ended this member, and then there is
            // nothing to serve.
            if (GroupMember* member = find(id)) {
                member->service(events[n].events, false);
            }
        }
        takeInbox();
        readOnward();
        fireTimers();
    }
    endAll();
}

void GroupThread::takeInbox()
{
    std::vector<Command> commands;
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        // The commands run without the lock, because a member's step can lead to wake() and so to
        // queueWake(), which takes the same mutex.
        commands.swap(m_inbox);
    }
    for (Command& command : commands) {
        GroupMember& member = *command.member;
        switch (command.kind) {
        case Command::Kind::Add:
            m_members.emplace(member.id(), command.member);
            member.begin();
            break;
        case Command::Kind::Remove:
            // The member may have ended by itself before the request arrived.
            if (find(member.id()) != nullptr) {
                member.leave();
            }
            break;
        case Command::Kind::Wake:
            // Cleared before the step, so that a wake() during it queues a new command instead of
            // being lost.
            member.m_bWakeQueued.store(false);
            if (find(member.id()) != nullptr) {
                member.service(0, false);
            }
            break;
        }
    }
}

void GroupThread::readOnward()
{
    std::vector<uint64_t> ready;
    // A member that still has more to read calls readOn() again from its step. That entry waits
    // for the next round, so one busy connection does not keep sockets and timers from their turn.
    ready.swap(m_ready);
    for (const uint64_t id : ready) {
        if (GroupMember* member = find(id)) {
            member->service(0, true);
        }
    }
}

void GroupThread::fireTimers()
{
    const Clock::time_point now = Clock::now();
    // Each due member once: a step sets its next time later than now, or
    // leaves it for the next round.
    std::vector<uint64_t> due;
    for (auto at = m_timers.begin(); at != m_timers.end() && at->first <= now;) {
        due.push_back(at->second);
        if (GroupMember* member = find(at->second)) {
            member->m_timer.bSet = false;
        }
        at = m_timers.erase(at);
    }
    // Run only after the scan is finished, since timerDue() can set or clear timers and so change
    // m_timers.
    for (const uint64_t id : due) {
        if (GroupMember* member = find(id)) {
            member->timerDue();
        }
    }
}

void GroupThread::endAll()
{
    // Commands that came with the stop: added members end here too.
    takeInbox();
    // A copy, because leave() leads to retire(), which erases from m_members and would break a
    // loop over it.
    std::vector<std::shared_ptr<GroupMember>> members;
    for (auto& entry : m_members) {
        members.push_back(entry.second);
    }
    for (auto& member : members) {
        member->leave();
    }
    m_retired.clear();
}

}  // namespace kelmosquitto::detail
