/*
 * Spreads clients over a fixed set of threads and keeps the map of which clients are in the group.
 * add() binds a member and posts it to the least loaded thread; remove() posts a request to the
 * same thread, whose report through ended() erases the entry. m_mutex guards the map, and stop()
 * must let go of it before joining, because the threads take it in ended().
 */
#include "GroupCore.h"

#include "GroupMember.h"
#include "GroupThread.h"

#include <algorithm>
#include <exception>
#include <string>

namespace kelmosquitto::detail {

GroupCore::GroupCore(unsigned threads, LoopGroup::OnEnd onEnd) : m_onEnd(std::move(onEnd))
{
    m_bStarted = true;
    // A count of 0 still gives one thread. If one fails to start, the others are made all the
    // same, but add() then refuses every client.
    for (unsigned n = 0; n < std::max(threads, 1u); ++n) {
        m_threads.push_back(std::make_unique<GroupThread>(*this));
        if (!m_threads.back()->start()) {
            m_bStarted = false;
        }
    }
}

GroupCore::~GroupCore()
{
    stop();
}

int GroupCore::add(KelMosquitto& client, const LoopGroup::ClientSettings& settings)
{
    if (client.m_mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bStarted) {
        return MOSQ_ERR_ERRNO;
    }
    if (m_bStopped || m_members.count(&client) != 0) {
        return MOSQ_ERR_INVAL;
    }
    GroupThread& thread = **std::min_element(
        m_threads.begin(), m_threads.end(),
        [](const auto& left, const auto& right) { return left->load() < right->load(); });
    auto member = std::make_shared<GroupMember>(client, settings, thread, m_nNextId++);
    if (!member->bind()) {
        return MOSQ_ERR_INVAL;
    }
    m_members.emplace(&client, member);
    thread.post(std::move(member), false);
    return MOSQ_ERR_SUCCESS;
}

bool GroupCore::remove(KelMosquitto& client)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = m_members.find(&client);
    if (found == m_members.end()) {
        return false;
    }
    const std::shared_ptr<GroupMember> member = found->second;
    member->thread().post(member, true);
    // A group thread must not wait here: it may be the very thread that has to carry out the
    // removal. For such a caller, true means the request is posted. Elsewhere the wait also ends
    // when the client's entry belongs to a newer member, which is why the pointers are compared.
    if (!onGroupThread()) {
        m_changed.wait(lock, [&] {
            const auto now = m_members.find(&client);
            return now == m_members.end() || now->second != member;
        });
    }
    return true;
}

void GroupCore::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStopped) {
            return;
        }
        m_bStopped = true;
        // A thread in an orderly close returns from it at once.
        for (auto& entry : m_members) {
            entry.second->cancelClose();
        }
    }
    // Asking all threads before joining the first lets them wind down at the same time.
    for (auto& thread : m_threads) {
        thread->requestStop();
    }
    for (auto& thread : m_threads) {
        thread->join();
    }
}

std::size_t GroupCore::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_members.size();
}

void GroupCore::ended(GroupMember& member, const LoopGroup::Ended& ended)
{
    KelMosquitto& client = member.client();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_members.find(&client);
        if (found != m_members.end() && found->second.get() == &member) {
            m_members.erase(found);
        }
    }
    m_changed.notify_all();
    // The lock is released by now, so OnEnd may itself call add() or remove().
    if (!m_onEnd) {
        return;
    }
    // An exception that left a thread's function would end the whole program.
    try {
        m_onEnd(client, ended);
    } catch (const std::exception& failure) {
        client.onLog(MOSQ_LOG_ERR, (std::string("LoopGroup: OnEnd threw: ") + failure.what()).c_str());
    } catch (...) {
        client.onLog(MOSQ_LOG_ERR, "LoopGroup: OnEnd threw");
    }
}

bool GroupCore::onGroupThread() const
{
    return std::any_of(m_threads.begin(), m_threads.end(),
                       [](const auto& thread) { return thread->isCurrent(); });
}

}  // namespace kelmosquitto::detail
