// The network link through MQTT brokers: one broker connection per distinct
// broker that BNET sessions selected, shared by them, opened when first
// wanted and closed when nobody wants it. Each connection runs libmosquitto
// on a thread of its own (connecting, reading, writing, reconnecting with
// backoff) and hands every event to the io_context, so the LServer's thread
// never waits for a broker. Everything here but that thread runs on the
// io_context's thread.
#ifndef LSERVER_MQTTBRIDGE_H
#define LSERVER_MQTTBRIDGE_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BrokerWire.h"
#include "Config.h"
#include "Router.h"

namespace lsrv {

class Log;

class MqttBridge : public INetworkLink {
public:
    MqttBridge(asio::io_context& io, Log& log, NetConfig config);
    ~MqttBridge() override;  // ends and joins every broker thread
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void SetRouter(Router* router) { m_router = router; }
    // The port this LServer serves: with its machine and user, the identity
    // its broker sessions are named after. Before the first Want.
    void SetPort(unsigned short port);

    void Want(const std::string& broker, const std::string& repos) override;
    void Drop(const std::string& broker, const std::string& repos) override;
    bool IsUp(const std::string& broker, const std::string& repos) const override;
    void Publish(const std::string& broker, const std::string& repos, int code,
                 const std::set<std::string>& targets, const CString& text) override;

    struct Link;  // one broker connection

    // Events from a broker thread, run on the io_context.
    void OnConnected(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& node, bool resumed);
    void OnRefused(const std::shared_ptr<Link>& l, const std::string& why);
    void OnDown(const std::shared_ptr<Link>& l, uint64_t attempt, const std::string& why);
    void OnSubscribed(const std::shared_ptr<Link>& l, int mid, int qos);
    void OnMessage(const std::shared_ptr<Link>& l, const std::string& topic, const std::string& payload);
    // A message in its origin's order: delivered, dropped or counted.
    void Judge(const std::shared_ptr<Link>& l, const std::string& topic, const std::string& payload);
    // The same for a notification whose payload was checked (one of a batch).
    void Take(const std::shared_ptr<Link>& l, const std::string& topic, NetNotification* n);
    // What Receive or Take decided (a BrokerState::Inbound), done.
    void Act(const std::shared_ptr<Link>& l, int inbound, const NetNotification& n, const std::string& repos,
             uint64_t missed, size_t bytes);
    // Publishes what a link was given, a batch per topic; a topic whose
    // last publication is unacknowledged waits for it, unless `all`.
    void Flush(Link& l, bool all = false);
    // The broker acknowledged publication `mid`: its topic may go again.
    void OnPublished(const std::shared_ptr<Link>& l, int mid);
    // The publication's id, or 0 when it was dropped.
    int PublishPayload(Link& l, const std::string& topic, const std::string& payload, size_t notes);
    // Gives up, when its wait is over, a gap the resequencer holds for.
    void ArmOrderTimer(const std::shared_ptr<Link>& l);
    void OnFinished(const std::shared_ptr<Link>& l);
    // Counts an unsigned, forged or far-numbered publication; logs the
    // counts at most once per interval.
    void NoteOddity(Link& l, int inbound);

    asio::io_context& Io() { return m_io; }

    // Every broker connection in use, for the status.
    void Describe(std::vector<BrokerView>* out) const;

private:
    std::shared_ptr<Link> Open(const std::string& broker);
    void Subscribe(Link& l, const std::string& repos);
    void LogMissed(Link& l, const std::string& repos, const NetNotification& n, uint64_t missed);

    asio::io_context& m_io;
    Log& m_log;
    NetConfig m_config;
    Router* m_router = nullptr;
    std::string m_origin;  // this LServer on every broker: random
    std::string m_identity;  // this LServer, the same at every start
    SequenceCounter m_seqs;  // per repository topic
    std::map<std::string, std::shared_ptr<Link>> m_links;
    std::vector<std::shared_ptr<Link>> m_retired;  // closing: their threads end by themselves
};

}  // namespace lsrv

#endif
