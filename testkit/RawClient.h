// A blocking client of the LServer on 127.0.0.1 that sends records, frames
// or exact bytes and reads whole messages with time bounds.
#ifndef TESTKIT_RAWCLIENT_H
#define TESTKIT_RAWCLIENT_H

#include <memory>
#include <string>
#include <vector>

#include "testkit/Stream.h"
#include "tarnmsg61/BcMsg.h"

namespace tk {

class RawClient : public Stream {
public:
    explicit RawClient(int port);  // throws when nobody accepts

    // These throw when the link is gone.
    void SendBytes(const std::string& bytes);
    void SendText(const std::string& text);  // as frames
    void Send(tagBCMSG& msg);
    void Repos(const std::string& r);
    void Attach(const std::string& a, const std::string& b);
    void AddTarget(const std::string& t);
    void DelTarget(const std::string& t);
    void State(const char* word);
    void Notify(int code, const std::string& text);

    // The next whole message parsed, or null on time-out or end of the link.
    std::unique_ptr<tagBCMSG> Next(Ms bound = Ms(5000));
    // The broadcasts that the LServer had queued for this client up to now:
    // a state request whose answer comes behind them marks the end.
    // `state` is the word to return to afterwards.
    std::vector<std::string> Sync(const char* state = "BLOCAL");
};

}  // namespace tk

#endif
