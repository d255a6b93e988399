#include "WriteBatch.h"

#include <openssl/bio.h>

#include <string>

namespace kelmosquitto::detail::writebatch {

namespace {

// Past this much held, a write sends what is held first.
constexpr std::size_t kMostHeld = 64 * 1024;

struct Held {
    std::string bytes;
    bool bBroken = false;
    bool bThrough = false;  // writes go straight on, once what is held is out
};

Held* heldOf(BIO* bio)
{
    return static_cast<Held*>(BIO_get_data(bio));
}

// Sends what bio holds to the next BIO (the socket); true once all is out.
bool send(BIO* bio)
{
    Held* held = heldOf(bio);
    BIO* next = BIO_next(bio);
    BIO_clear_retry_flags(bio);
    while (!held->bytes.empty() && !held->bBroken) {
        const int n = BIO_write(next, held->bytes.data(), static_cast<int>(held->bytes.size()));
        if (n > 0) {
            held->bytes.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (BIO_should_retry(next)) {
            BIO_set_retry_write(bio);
            return false;
        }
        held->bBroken = true;
        held->bytes.clear();
        return false;
    }
    return !held->bBroken;
}

int create(BIO* bio)
{
    BIO_set_data(bio, new Held);
    BIO_set_init(bio, 1);
    return 1;
}

int destroy(BIO* bio)
{
    Held* held = heldOf(bio);
    if (held != nullptr) {
        // The library's last writes (DISCONNECT, close_notify) before its close.
        if (BIO_next(bio) != nullptr) {
            send(bio);
        }
        delete held;
        BIO_set_data(bio, nullptr);
    }
    return 1;
}

int write(BIO* bio, const char* data, int size)
{
    Held* held = heldOf(bio);
    BIO_clear_retry_flags(bio);
    if (held->bBroken) {
        return -1;
    }
    if (held->bThrough) {
        // The library keeps what the socket does not take, as without the filter.
        if (!send(bio)) {
            return -1;
        }
        const int n = BIO_write(BIO_next(bio), data, size);
        BIO_copy_next_retry(bio);
        return n;
    }
    if (held->bytes.size() >= kMostHeld && !send(bio)) {
        // A full socket: held on, as a socket's buffer would.
        if (held->bBroken) {
            return -1;
        }
    }
    held->bytes.append(data, static_cast<std::size_t>(size));
    return size;
}

long control(BIO* bio, int command, long number, void* pointer)
{
    Held* held = heldOf(bio);
    switch (command) {
    case BIO_CTRL_FLUSH:
        if (!send(bio)) {
            return held->bBroken ? -1 : 0;
        }
        return BIO_ctrl(BIO_next(bio), command, number, pointer);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(held->bytes.size());
    default:
        return BIO_ctrl(BIO_next(bio), command, number, pointer);
    }
}

const int s_nType = BIO_get_new_index() | BIO_TYPE_FILTER;

BIO_METHOD* method()
{
    static BIO_METHOD* made = [] {
        BIO_METHOD* m = BIO_meth_new(s_nType, "kelmosquitto batch");
        if (m != nullptr) {
            BIO_meth_set_create(m, create);
            BIO_meth_set_destroy(m, destroy);
            BIO_meth_set_write(m, write);
            BIO_meth_set_ctrl(m, control);
        }
        return m;
    }();
    return made;
}

BIO* batchOf(SSL* ssl)
{
    BIO* wbio = SSL_get_wbio(ssl);
    return wbio != nullptr && BIO_method_type(wbio) == s_nType ? wbio : nullptr;
}

}  // namespace

bool install(SSL* ssl)
{
    if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) {
        return true;
    }
    if (BIO* there = batchOf(ssl)) {
        heldOf(there)->bThrough = false;
        return true;
    }
    BIO* socket = SSL_get_wbio(ssl);
    if (method() == nullptr || socket == nullptr) {
        return false;
    }
    BIO* batch = BIO_new(method());
    if (batch == nullptr) {
        return false;
    }
    // The TLS object holds the socket's BIO twice, as its reads and its
    // writes; its writes' reference goes to the chain.
    BIO_up_ref(socket);
    BIO_push(batch, socket);
    SSL_set0_wbio(ssl, batch);
    return true;
}

bool flush(SSL* ssl)
{
    BIO* batch = ssl != nullptr ? batchOf(ssl) : nullptr;
    if (batch == nullptr) {
        return true;
    }
    return send(batch);
}

void writeThrough(SSL* ssl)
{
    BIO* batch = ssl != nullptr ? batchOf(ssl) : nullptr;
    if (batch != nullptr) {
        heldOf(batch)->bThrough = true;
    }
}

bool pending(SSL* ssl)
{
    BIO* batch = ssl != nullptr ? batchOf(ssl) : nullptr;
    return batch != nullptr && !heldOf(batch)->bytes.empty();
}

}  // namespace kelmosquitto::detail::writebatch
