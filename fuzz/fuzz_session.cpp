// One session's input into the LServer's input path and router, beside two
// other sessions that can receive what it sends. Whatever arrives, every
// message the LServer sends is whole, canonical in its frames, parses, is a
// broadcast or a state answer, and no broadcast goes back to its sender.
//
// Input: byte 0 picks the form and the read sizes, byte 1 the message bound.
//  - form 0: the rest is raw bytes from the client.
//  - form 1: the rest is lines; each is one message text sent as frames,
//    except a line starting with 0x01, which is handed to the router as a
//    record of any class under any code (the second byte picks the class,
//    the third the code, the rest is its text).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "Router.h"
#include "SessionInput.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/TarnMsg.h"

using namespace lsrv;

namespace {

// Stands for a connection; checks every message that would go out.
class Checker : public IPeer {
public:
    explicit Checker(bool sender) : m_sender(sender) {}
    void Deliver(const Bytes& bytes) override {
        if (!bytes || bytes->empty()) std::abort();
        tarnframe::FrameDecoder d;
        std::vector<char> body(tarnframe::kMaxFrameSize + 1);
        CString acc;
        const char* p = bytes->data();
        size_t n = bytes->size(), messages = 0;
        while (n > 0 || d.Wanted() == 0) {
            size_t used = 0;
            auto ev = d.Feed(p, n, &used);
            p += used;
            n -= used;
            if (ev == tarnframe::FrameDecoder::kNeedMore) std::abort();  // a frame cut short
            if (ev == tarnframe::FrameDecoder::kHeader) {
                d.SetBody(body.data());
                continue;
            }
            if (d.Length() == 0) std::abort();  // would end the client's link
            if (tarnframe::AppendFrameText(acc, d.TakeBody())) continue;
            if (++messages > 1 || acc.IsEmpty()) std::abort();
            CTarnMsgParser parser(acc);
            std::unique_ptr<tagBCMSG> msg(parser.lpParseMsg());
            if (!msg) std::abort();
            if (msg->nType == BCMSG_BROADCAST) {
                if (m_sender) std::abort();  // never back to the sender
            } else if (msg->nType == BCMSG_STATE) {
                if (BcStateFromWord(static_cast<tagBCSTATEMSG&>(*msg).strState.GetString()) < 0) std::abort();
            } else {
                std::abort();
            }
            // Frames as the frame unit cuts them, nothing else.
            std::string again(tarnframe::EncodedSize(static_cast<size_t>(acc.GetLength())), '\0');
            tarnframe::EncodeMessage(acc.GetString(), static_cast<size_t>(acc.GetLength()), &again[0]);
            if (again.size() != bytes->size() || std::memcmp(again.data(), bytes->data(), again.size()) != 0)
                std::abort();
            acc.Empty();
        }
        if (messages != 1) std::abort();
    }

private:
    bool m_sender;
};

std::unique_ptr<tagBCMSG> AnyRecord(unsigned kind, int code, const CString& text) {
    std::unique_ptr<tagBCMSG> m;
    switch (kind % 8) {
    case 0: { auto* r = new tagBCATTACHMSG; r->strFirst = text; r->strSecond = text; m.reset(r); break; }
    case 1: { auto* r = new tagBCREPOSMSG; r->strRepos = text; m.reset(r); break; }
    case 2: { auto* r = new tagBCSERVERMSG; r->strServer = text; m.reset(r); break; }
    case 3: { auto* r = new tagBCADDTARGETMSG; r->arrTargets.Add(text); m.reset(r); break; }
    case 4: { auto* r = new tagBCDELTARGETMSG; r->arrTargets.Add(text); m.reset(r); break; }
    case 5: { auto* r = new tagBCSTATEMSG; r->strState = text; m.reset(r); break; }
    case 6: { auto* r = new tagBCNOTIFYMSG; r->strText = text; m.reset(r); break; }
    default: m.reset(new tagBCMSG); break;
    }
    m->nType = code;
    return m;
}

const int kCodes[] = {100, 101, 102, 103, 104, 105, 106, 107, 200, 201, 202, 0, -1, 99, 108, 203};

// Feeds bytes in reads of varying size; false once the session has ended.
bool FeedAll(SessionInput& in, const char* p, size_t n, unsigned step) {
    for (size_t read = 0; n > 0; ++read) {
        size_t chunk = 1 + (read * 7 + step) % (step * 31 + 1);
        if (chunk > n) chunk = n;
        if (!in.Feed(p, chunk)) return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static Log* log = [] {
        auto* l = new Log;
        std::string error;
        if (!l->Open("/dev/null", false, &error)) std::abort();
        return l;
    }();
    log->SetVerbose(data[0] & 2);
    const unsigned step = data[0] >> 2;
    const size_t bound = 16 + 16u * data[1];
    const char* p = reinterpret_cast<const char*>(data + 2);
    const size_t n = size - 2;

    Router router(*log);
    Checker sPeer(true), aPeer(false), bPeer(false);
    Session* s = router.Open(&sPeer);
    Session* a = router.Open(&aPeer);
    Session* b = router.Open(&bPeer);
    {
        // a shares the default repository and a target with s; b asks for BNET.
        tagBCADDTARGETMSG t;
        t.nType = BCMSG_ADDTARGET;
        t.arrTargets.Add("t");
        router.Handle(a, t);
        router.Handle(b, t);
        tagBCSTATEMSG st;
        st.nType = BCMSG_STATE;
        st.strState = "BLOCAL";
        router.Handle(a, st);
        st.strState = "BNET";
        router.Handle(b, st);
    }
    SessionInput input(router, s, *log, bound);

    if ((data[0] & 1) == 0) {
        FeedAll(input, p, n, step);
    } else {
        size_t off = 0;
        while (off <= n) {
            const char* nl = static_cast<const char*>(std::memchr(p + off, '\n', n - off));
            const size_t len = nl ? static_cast<size_t>(nl - (p + off)) : n - off;
            const char* line = p + off;
            off += len + 1;
            if (len >= 3 && line[0] == '\x01') {
                CString text(line + 3, static_cast<int>(len - 3));
                auto rec = AnyRecord(static_cast<unsigned char>(line[1]),
                                     kCodes[static_cast<unsigned char>(line[2]) % 16], text);
                router.Handle(s, *rec);
                continue;
            }
            std::string wire(tarnframe::EncodedSize(len), '\0');
            tarnframe::EncodeMessage(line, len, &wire[0]);
            if (!FeedAll(input, wire.data(), wire.size(), step)) break;
        }
    }
    router.Close(b);
    router.Close(a);
    router.Close(s);
    return 0;
}
