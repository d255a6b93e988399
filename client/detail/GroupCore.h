#pragma once

#include <kelmosquitto/LoopGroup.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kelmosquitto::detail {

class GroupMember;
class GroupThread;

// What a LoopGroup is: its threads, which client each serves, and the
// program's OnEnd. Any thread, but ended() and endFailed() on a group thread.
class GroupCore {
public:
    GroupCore(unsigned threads, LoopGroup::OnEnd onEnd);
    ~GroupCore();
    GroupCore(const GroupCore&) = delete;
    GroupCore& operator=(const GroupCore&) = delete;

    int add(KelMosquitto& client, const LoopGroup::ClientSettings& settings);
    bool remove(KelMosquitto& client);
    void stop();
    std::size_t size() const;
    unsigned threads() const { return static_cast<unsigned>(m_threads.size()); }

    // A member's service ended: the group forgets it and tells OnEnd.
    void ended(GroupMember& member, const LoopGroup::Ended& ended);
    // Whether a thread of the program's gets the failure of its handler.
    bool hasOnEnd() const { return static_cast<bool>(m_onEnd); }

private:
    bool onGroupThread() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<KelMosquitto*, std::shared_ptr<GroupMember>> m_members;  // guarded
    std::vector<std::unique_ptr<GroupThread>> m_threads;
    LoopGroup::OnEnd m_onEnd;
    uint64_t m_nNextId = 1;  // guarded; 0 is a thread's wake
    bool m_bStopped = false;  // guarded
    bool m_bStarted = false;
};

}  // namespace kelmosquitto::detail
