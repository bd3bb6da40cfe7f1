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

#include "Log.h"
#include "Router.h"
#include "SessionInput.h"
#include "tarnmsg61/Frame.h"
#include "tarnmsg61/MsgCodes.h"
#include "tarnmsg61/TarnMsg.h"

using namespace lsrv;

namespace {

// Stands for a connection; checks every message that would go out.
class Checker : public IPeer {
public:
    explicit Checker(bool sender) : m_sender(sender) {}
    void Deliver(const Bytes& bytes, size_t messages) override {
        if (!bytes || bytes->empty() || messages == 0) std::abort();
        tarnframe::MessageReader reader(tarnframe::kMaxMessageBytes);
        if (!reader.Feed(bytes->data(), bytes->size())) std::abort();
        std::string again;
        for (size_t i = 0; i < messages; ++i) {
            if (reader.Next() != tarnframe::MessageReader::kMessage) std::abort();  // nothing that ends the link
            CString& text = reader.Message();
            CTarnMsgParser parser(text);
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
            const size_t at = again.size();
            again.resize(at + tarnframe::EncodedSize(static_cast<size_t>(text.GetLength())));
            tarnframe::EncodeMessage(text.GetString(), static_cast<size_t>(text.GetLength()), &again[at]);
        }
        if (again.size() != bytes->size() || std::memcmp(again.data(), bytes->data(), again.size()) != 0)
            std::abort();
        // Whole messages, as many as said: nothing before or after them.
        if (reader.Next() != tarnframe::MessageReader::kNeedMore || reader.InFrame()) std::abort();
    }

private:
    bool m_sender;
};

// A record of any kind (each of the table's, or the bare base) under any
// code: a known one or one that no table row has.
std::unique_ptr<tagBCMSG> AnyRecord(unsigned kind, unsigned codeIndex, const CString& text) {
    size_t count = 0;
    const tarnmsg::CodeInfo* codes = tarnmsg::Codes(&count);
    std::unique_ptr<tagBCMSG> m;
    if (kind % (count + 1) == count) {
        m.reset(new tagBCMSG);
    } else {
        m.reset(codes[kind % (count + 1)].make());
        const tarnmsg::Fields f = codes[kind % (count + 1)].fields(*m);
        if (f.targets) f.targets->Add(text);
        for (int i = 0; i < f.nTexts; ++i) *f.text[i] = text;
    }
    static const int kUnknown[] = {0, -1, 99, 108, 203};
    const size_t n = count + sizeof kUnknown / sizeof kUnknown[0];
    const size_t i = codeIndex % n;
    m->nType = i < count ? codes[i].code : kUnknown[i - count];
    return m;
}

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
                auto rec = AnyRecord(static_cast<unsigned char>(line[1]), static_cast<unsigned char>(line[2]), text);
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
