// The C functions of tarn_client.h over the C++ client. Each handle owns
// a customer that forwards broadcasts to the C callback, and the client
// built with it; nothing of C++ reaches the caller, exceptions included.
#include "tarnlclient61/tarn_client.h"

#include <climits>
#include <new>

#include "tarnlclient61/TarnClient.h"

namespace {

class CallbackCustomer : public CTarnClientCustomer {
public:
    CallbackCustomer(tarn_broadcast_fn fn, void* context) : m_fn(fn), m_context(context) {}
    void BroadcastReceived(CString& strText) override {
        // Nothing of this object is touched after the call: the callback
        // may have destroyed the handle that holds it.
        if (m_fn) m_fn(m_context, strText.GetString(), static_cast<size_t>(strText.GetLength()));
    }

private:
    tarn_broadcast_fn m_fn;
    void* m_context;
};

}  // namespace

// The customer is made first: the client calls it until its destructor returns.
struct tarn_client {
    tarn_client(int port, tarn_broadcast_fn fn, void* context) : customer(fn, context), client(&customer, port) {}
    CallbackCustomer customer;
    CTarnClient client;
};

namespace {

bool TextOk(const char* p, size_t n) { return (p != nullptr || n == 0) && n <= static_cast<size_t>(INT_MAX); }

// A request with one text: the text copied into a CString, the request made.
template <typename F>
int WithText(tarn_client* c, const char* p, size_t n, F request) {
    if (c == nullptr || !TextOk(p, n)) return TARN_EINVAL;
    try {
        CString text(p, static_cast<int>(n));
        request(c->client, text);
        return TARN_OK;
    } catch (...) {  // memory: the only error a request or its text raises
        return TARN_ENOMEM;
    }
}

}  // namespace

extern "C" {

tarn_client* TARN_CALL tarn_client_create(int port, tarn_broadcast_fn on_broadcast, void* context) {
    try {
        return new tarn_client(port, on_broadcast, context);
    } catch (...) {
        return nullptr;
    }
}

void TARN_CALL tarn_client_destroy(tarn_client* client) { delete client; }

int TARN_CALL tarn_client_state(const tarn_client* client) {
    return client ? client->client.GetState() : TARN_BINOP;
}

int TARN_CALL tarn_client_attach(tarn_client* client, const char* first, size_t first_length, const char* second,
                                 size_t second_length) {
    if (client == nullptr || !TextOk(first, first_length) || !TextOk(second, second_length)) return TARN_EINVAL;
    try {
        CString a(first, static_cast<int>(first_length)), b(second, static_cast<int>(second_length));
        client->client.Attach(a, b);
        return TARN_OK;
    } catch (...) {
        return TARN_ENOMEM;
    }
}

int TARN_CALL tarn_client_set_repos(tarn_client* client, const char* repos, size_t length) {
    return WithText(client, repos, length, [](CTarnClient& c, CString& t) { c.SetRepos(t); });
}

int TARN_CALL tarn_client_select_server(tarn_client* client, const char* server, size_t length) {
    return WithText(client, server, length, [](CTarnClient& c, CString& t) { c.SelectServer(t); });
}

int TARN_CALL tarn_client_add_target(tarn_client* client, const char* target, size_t length) {
    return WithText(client, target, length, [](CTarnClient& c, CString& t) { c.AddTarget(t); });
}

int TARN_CALL tarn_client_del_target(tarn_client* client, const char* target, size_t length) {
    return WithText(client, target, length, [](CTarnClient& c, CString& t) { c.DelTarget(t); });
}

int TARN_CALL tarn_client_set_state(tarn_client* client, int state) {
    if (client == nullptr) return TARN_EINVAL;
    try {
        client->client.SetState(state);
        return TARN_OK;
    } catch (...) {
        return TARN_ENOMEM;
    }
}

int TARN_CALL tarn_client_notify(tarn_client* client, const char* text, size_t length, int local) {
    return WithText(client, text, length, [local](CTarnClient& c, CString& t) { c.Notify(t, local); });
}

int TARN_CALL tarn_client_notify_all(tarn_client* client, const char* text, size_t length, int local) {
    return WithText(client, text, length, [local](CTarnClient& c, CString& t) { c.NotifyAll(t, local); });
}

}  // extern "C"
