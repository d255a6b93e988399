/*
 * Forwards every call to one GroupCore that the group owns alone. The overload of add without
 * settings passes a default-constructed ClientSettings, and destruction takes the same path as an
 * explicit stop, so stop may run twice.
 */
#include <kelmosquitto/LoopGroup.h>

#include "detail/GroupCore.h"

LoopGroup::LoopGroup(unsigned threads, OnEnd onEnd)
    : m_pCore(std::make_unique<kelmosquitto::detail::GroupCore>(threads, std::move(onEnd)))
{
}

LoopGroup::~LoopGroup()
{
    stop();
}

int LoopGroup::add(KelMosquitto& client)
{
    return m_pCore->add(client, ClientSettings());
}

int LoopGroup::add(KelMosquitto& client, const ClientSettings& settings)
{
    return m_pCore->add(client, settings);
}

bool LoopGroup::remove(KelMosquitto& client)
{
    return m_pCore->remove(client);
}

void LoopGroup::stop()
{
    m_pCore->stop();
}

std::size_t LoopGroup::size() const
{
    return m_pCore->size();
}

unsigned LoopGroup::threads() const
{
    return m_pCore->threads();
}
