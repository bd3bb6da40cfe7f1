// Throughput of the message codec and the frame unit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tarnmsg61/Frame.h"
#include "tarnmsg61/MsgCodes.h"
#include "tarnmsg61/TarnMsg.h"

namespace {

// Fills the text with the byte values 1 to 255 in turn and never a NUL, which the builder refuses.
// Index 254 gives 255, and index 255 starts again at 1.
CString Text(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i % 255);
    return CString(s.data(), static_cast<int>(n));
}

// One record of each shape: a notification (one text), an attach (two
// texts), a state word, a list of 16-byte targets.
std::unique_ptr<tagBCMSG> Record(int kind, size_t textLen) {
    // The kind is an index into this table, valid from 0 to 3 and not checked. KindName lists its
    // labels in the same order, so a new shape needs an entry in both.
    static const int codes[] = {BCMSG_BROADCAST, BCMSG_ATTACH, BCMSG_STATE, BCMSG_ADDTARGET};
    std::unique_ptr<tagBCMSG> m(tarnmsg::FindCode(codes[kind])->make());
    // The pointers in f lead into the record itself, so writing through them fills *m.
    const tarnmsg::Fields f = tarnmsg::FindCode(codes[kind])->fields(*m);
    if (f.targets) {
        // One target per started 16 bytes: a length of 256 gives 16 targets, 65536 gives 4096, and
        // 20 would round up to 2.
        for (size_t n = 0; n < textLen; n += 16) f.targets->Add(Text(16));
    } else if (f.nTexts == 2) {
        *f.text[0] = Text(textLen / 2);
        *f.text[1] = Text(textLen - textLen / 2);
    } else {
        *f.text[0] = kind == 2 ? CString("BLOCAL") : Text(textLen);
    }
    return m;
}

const char* KindName(int kind) {
    static const char* names[] = {"notify", "attach", "state", "targets"};
    return names[kind];
}

void BM_Build(benchmark::State& state) {
    // The record is made once, before the timed loop. The builder and the output text are new in
    // every pass, so their setup and release count towards the time.
    auto rec = Record(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    size_t bytes = 0;
    for (auto _ : state) {
        CTarnMsgBuilder b(rec.get());
        CString text;
        benchmark::DoNotOptimize(b.bBuildMessage(text));
        bytes += static_cast<size_t>(text.GetLength());
    }
    state.SetLabel(KindName(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Parse(benchmark::State& state) {
    auto rec = Record(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    CString text;
    CTarnMsgBuilder(rec.get()).bBuildMessage(text);
    for (auto _ : state) {
        CTarnMsgParser p(text);
        // The record is freed at the end of each pass, so the time covers its release as well as
        // the parsing.
        std::unique_ptr<tagBCMSG> m(p.lpParseMsg());
        benchmark::DoNotOptimize(m.get());
    }
    state.SetLabel(KindName(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.GetLength());
}

void CodecArgs(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < 4; ++kind)
        for (int len : {256, 65536}) {
            // A state record holds a fixed word whatever the length, so a second size would
            // measure the same thing. That leaves seven pairs: two sizes for three kinds, one for
            // this.
            if (kind == 2 && len != 256) continue;
            b->Args({kind, len});
        }
}
BENCHMARK(BM_Build)->Apply(CodecArgs);
BENCHMARK(BM_Parse)->Apply(CodecArgs);

// The sender's loop: one buffer, reused for every frame.
void BM_Split(benchmark::State& state) {
    const std::string msg(static_cast<size_t>(state.range(0)), 'm');
    std::vector<char> buf(tarnframe::kMaxFrameSize);
    for (auto _ : state) {
        // A splitter is used up by its message, so each pass makes a new one. The buffer needs
        // room for a single frame, since each Next overwrites the one before.
        tarnframe::FrameSplitter sp(msg.data(), msg.size());
        while (!sp.Done()) benchmark::DoNotOptimize(sp.Next(buf.data()));
        benchmark::ClobberMemory();
    }
    // The rate counts the message's own bytes, not what the frames add to them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Split)->Arg(256)->Arg(10 << 20);

// The LServer's way: encode once for many receivers.
void BM_Encode(benchmark::State& state) {
    const std::string msg(static_cast<size_t>(state.range(0)), 'm');
    std::vector<char> out(tarnframe::EncodedSize(msg.size()));
    for (auto _ : state) {
        tarnframe::EncodeMessage(msg.data(), msg.size(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encode)->Arg(256)->Arg(10 << 20);

// The message reader on one encoded message, fed in 64 KiB reads.
void BM_DecodeReassemble(benchmark::State& state) {
    const std::string msg(static_cast<size_t>(state.range(0)), 'm');
    std::string enc(tarnframe::EncodedSize(msg.size()), '\0');
    // Encoding happens once, outside the loop, so only the reader's work is timed.
    tarnframe::EncodeMessage(msg.data(), msg.size(), &enc[0]);
    const size_t chunk = 65536;
    tarnframe::MessageReader reader(tarnframe::kMaxMessageBytes);  // reused, as a connection's is
    for (auto _ : state) {
        size_t messages = 0;
        // The last read takes just what is left. Each pass ends on a message boundary, which lets
        // the next one go on with the same reader.
        for (size_t off = 0; off < enc.size();) {
            const size_t n = std::min(chunk, enc.size() - off);
            reader.Feed(enc.data() + off, n);
            off += n;
            while (reader.Next() == tarnframe::MessageReader::kMessage) ++messages;
        }
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeReassemble)->Arg(256)->Arg(10 << 20);

}  // namespace

BENCHMARK_MAIN();
