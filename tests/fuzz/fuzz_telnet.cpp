// The Telnet stream parser: whatever a server sends, the data that comes out is a subsequence
// of what went in, the bytes held for a subnegotiation stay capped, every answer is a whole
// three-byte command, an option we do not want is refused at most once a side, and how the
// bytes were split into reads changes nothing.
#include "serial/telnet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace telnet;

namespace {

struct Outcome {
    QByteArray data;
    QByteArray replies;
    bool intact = true;
};

Outcome run(const char *bytes, int size, quint32 seed)
{
    Stream stream;
    stream.open({ COM_PORT, BINARY, SUPPRESS_GO_AHEAD }, { BINARY, SUPPRESS_GO_AHEAD });
    Outcome out;
    int at = 0;
    while (at < size && out.intact) {
        // Reads of 1 to 64 bytes, as a seeded sequence picks them; the seed 0 takes all at once.
        seed = seed * 1103515245u + 12345u;
        const int take = seed == 12345u ? size - at : std::min(size - at, int(1 + (seed >> 16) % 64));
        out.intact = stream.feed(bytes + at, take, out.data);
        if (stream.held() > kMaxSubnegotiation)
            std::abort();
        out.replies += stream.takeReply();
        at += take;
    }
    return out;
}

bool isSubsequence(const QByteArray &part, const char *whole, int size)
{
    int k = 0;
    for (int i = 0; i < size && k < part.size(); ++i)
        if (whole[i] == part.at(k))
            ++k;
    return k == part.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    const auto *bytes = reinterpret_cast<const char *>(input + 1);
    const int count = int(size - 1);
    const Outcome whole = run(bytes, count, 0);
    const Outcome split = run(bytes, count, input[0]);

    if (!isSubsequence(whole.data, bytes, count) || whole.data.size() > count)
        std::abort();
    if (whole.replies.size() % 3 != 0 || whole.replies.size() > count)
        std::abort();
    int refusals[2][256] = {};
    for (int i = 0; i < whole.replies.size(); i += 3) {
        const auto iac = quint8(whole.replies.at(i)), verb = quint8(whole.replies.at(i + 1)),
                   code = quint8(whole.replies.at(i + 2));
        if (iac != IAC || verb < WILL)
            std::abort();
        const bool wanted = code == COM_PORT || code == BINARY || code == SUPPRESS_GO_AHEAD;
        if (!wanted && (verb == WILL || verb == DO))
            std::abort(); // never agrees to an option it does not want
        if (!wanted && (verb == WONT || verb == DONT) && ++refusals[verb == WONT][code] > 1)
            std::abort();
    }
    // The parser keeps its state across reads: how they split the bytes changes nothing, a
    // stream broken by an endless subnegotiation included.
    if (whole.intact != split.intact || whole.data != split.data || whole.replies != split.replies)
        std::abort();
    return 0;
}
