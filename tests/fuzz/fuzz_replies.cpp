// The radio's reply checks, through the fake port: the radio answers the frame with the input's
// bytes, at once. A check succeeds only for its exact reply; the escape only for "OK" as one
// read's two bytes; the read-back hands over exactly the bytes that came, and the copy's
// read-back only those of a reply in its exact layout.
#include "radio/bootloader.h"
#include "radio/radiolink.h"
#include "support/fakeport.h"

#include <cstdint>
#include <cstdlib>

namespace {

const QByteArray kAck("\x12\x10", 2);

bool startsWith(const QByteArray &reply, int at, const QByteArray &expected)
{
    return reply.mid(at, expected.size()) == expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const int exchange = input[0] % 5;
    const QByteArray reply(reinterpret_cast<const char *>(input + 1), int(size - 1));
    FakePort port;
    bool replied = false;
    port.onWrite = [&](const QByteArray &) {
        if (!replied)
            port.arriveIn(0, reply);
        replied = true;
    };
    QByteArray image(16, '\0');
    RadioLink link(&port, image, [](const RadioNote &) {});

    switch (exchange) {
    case 0: { // load address: one read of the pair
        if (link.loadAddress() != startsWith(reply, 0, kAck))
            std::abort();
        break;
    }
    case 1: { // sync: INSYNC and OK within two one-byte reads, in either order by the count rule
        const bool ok = link.isBootloaderModeActive();
        const bool expected = reply.size() >= 2 && ((reply.at(0) == '\x12' && reply.at(1) == '\x10') ||
                                                    (reply.at(0) == '\x10' && reply.at(1) == '\x12'));
        if (ok != expected)
            std::abort();
        break;
    }
    case 2: { // the escape: "OK" as the first read's bytes or the second's
        const bool ok = link.ATCommandMode();
        if (ok != (startsWith(reply, 0, "OK") || startsWith(reply, 2, "OK")))
            std::abort();
        break;
    }
    case 3: { // read-back of n bytes, then the acknowledgement by the count rule
        const int n = 1 + input[1] % 32;
        const auto data = link.readFlash_multi(n);
        const QByteArray tail = reply.mid(n, 2);
        const bool acknowledged = tail.size() == 2 && ((tail.at(0) == '\x12' && tail.at(1) == '\x10') ||
                                                       (tail.at(0) == '\x10' && tail.at(1) == '\x12'));
        if (data.has_value() != (reply.size() >= n + 2 && acknowledged))
            std::abort();
        if (data && *data != reply.left(n))
            std::abort();
        break;
    }
    case 4: { // the copy's read-back: the n bytes, INSYNC, OK and nothing more, or no value
        const int n = 1 + input[1] % 32;
        const auto data = link.readFlash_exact(n);
        if (data.has_value() != (reply.size() == n + 2 && startsWith(reply, n, kAck)))
            std::abort();
        if (data && *data != reply.left(n))
            std::abort();
        break;
    }
    }
    return 0;
}
