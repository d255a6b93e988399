/*
 * Forwards every call to an OutboxState held by shared_ptr, so the state can outlive this object
 * while another owner keeps a reference.
 */
#include <kelmosquitto/Outbox.h>

#include "detail/OutboxState.h"

Outbox::Outbox() : m_pState(std::make_shared<kelmosquitto::detail::OutboxState>()) {}

Outbox::~Outbox()
{
    // Dropping the shared_ptr would not end the state while someone else holds it, so it is closed
    // by name. After an earlier close() this is a second call.
    m_pState->close();
}

Outbox::OpenResult Outbox::open(const std::string& path, const std::string& clientId,
                                Durability durability, OnResent onResent)
{
    return m_pState->open(path, clientId, durability, std::move(onResent));
}

std::string Outbox::error() const
{
    return m_pState->error();
}

int Outbox::attach(KelMosquitto& client)
{
    return m_pState->attach(client);
}

int Outbox::publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                    OnOutcome onOutcome)
{
    return m_pState->publish(topic, payload, qos, retain, std::move(onOutcome));
}

std::size_t Outbox::storedMessages() const
{
    return m_pState->storedMessages();
}

std::size_t Outbox::storedBytes() const
{
    return m_pState->storedBytes();
}

void Outbox::close()
{
    m_pState->close();
}
