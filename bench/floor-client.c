/* The least any program can do for an update: write each frame, poll-read its reply, nothing else.
 * bench/flash measures orvik-flash against it. The frames are the ones orvik-flash sends to a
 * radio already in its bootloader: the AT escape "+++++" (refused byte by byte), sync, erase,
 * address, program-multi chunks of 248, address, read-multi chunks of 248.
 *
 * Usage: floor-client TARGET IMAGE
 *   TARGET is a serial device (/dev/pts/3), tcp:HOST:PORT for a raw TCP serial server, or
 *   telnet:HOST:PORT for a Telnet (RFC 2217) one: options refused but BINARY and COM-PORT,
 *   0xFF doubled in data. Exits 0 when the image was written and read back equal. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

enum { CHUNK = 248, IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240 };
enum { BINARY = 0, COM_PORT = 44 };

static int fd = -1;
static int tcp, telnet;
static const char *target;

static void die(const char *what, const char *why)
{
    fprintf(stderr, "floor-client: %s on %s: %s\n", what, target, why);
    exit(1);
}

static void send_all(const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN) {
            struct pollfd w = { fd, POLLOUT, 0 };
            poll(&w, 1, 1000);
            continue;
        }
        if (r <= 0)
            die("write", r < 0 ? strerror(errno) : "nothing written");
        p += r;
        n -= (size_t)r;
    }
}

static void send_frame(const unsigned char *frame, size_t n)
{
    if (!telnet) {
        send_all(frame, n);
        return;
    }
    unsigned char out[2 * (CHUNK + 3)];
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        out[k++] = frame[i];
        if (frame[i] == IAC)
            out[k++] = IAC;
    }
    send_all(out, k);
}

/* Telnet state across reads: a command may be cut in two by the network. */
static int tstate; /* 0 data, 1 after IAC, 2 option verb, 3 subnegotiation, 4 IAC in it */
static unsigned char verb;

static size_t strip_telnet(unsigned char *buf, size_t n)
{
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = buf[i];
        switch (tstate) {
        case 0:
            if (b == IAC)
                tstate = 1;
            else
                buf[k++] = b;
            break;
        case 1:
            if (b == IAC) {
                buf[k++] = b;
                tstate = 0;
            } else if (b == SB) {
                tstate = 3;
            } else if (b >= WILL) {
                verb = b;
                tstate = 2;
            } else {
                tstate = 0;
            }
            break;
        case 2: {
            int ours = b == BINARY || b == COM_PORT;
            unsigned char reply[3] = { IAC, 0, b };
            if (verb == DO)
                reply[1] = ours ? WILL : WONT;
            else if (verb == WILL)
                reply[1] = ours ? DO : DONT;
            if (reply[1])
                send_all(reply, 3);
            tstate = 0;
            break;
        }
        case 3:
            if (b == IAC)
                tstate = 4;
            break;
        case 4:
            tstate = b == SE ? 0 : 3;
            break;
        }
    }
    return k;
}

/* Up to n reply bytes, or fewer when the radio has been quiet for a second. */
static size_t read_reply(unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        struct pollfd r = { fd, POLLIN, 0 };
        int ready = poll(&r, 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t k = read(fd, buf + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0)
            die("read", k < 0 ? strerror(errno) : "connection closed");
        /* Else the second segment of a reply waits out our delayed ACK against the server's Nagle. */
        if (tcp || telnet) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        got += telnet ? strip_telnet(buf + got, (size_t)k) : (size_t)k;
    }
    return got;
}

static void exchange(const unsigned char *frame, size_t n, unsigned char *reply, size_t want, const char *what)
{
    send_frame(frame, n);
    if (read_reply(reply, want) != want || reply[want - 2] != 0x12 || reply[want - 1] != 0x10)
        die(what, "no INSYNC OK reply");
}

static void open_target(void)
{
    tcp = strncmp(target, "tcp:", 4) == 0;
    telnet = strncmp(target, "telnet:", 7) == 0;
    if (!tcp && !telnet) {
        fd = open(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct termios tio;
        if (fd < 0 || tcgetattr(fd, &tio) != 0)
            die("open", strerror(errno));
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
            die("set line settings", strerror(errno));
        return;
    }
    char host[256];
    const char *rest = strchr(target, ':') + 1;
    const char *colon = strrchr(rest, ':');
    if (!colon || (size_t)(colon - rest) >= sizeof host)
        die("open", "expected HOST:PORT");
    memcpy(host, rest, (size_t)(colon - rest));
    host[colon - rest] = 0;
    struct addrinfo hints = { 0 }, *ai;
    hints.ai_socktype = SOCK_STREAM;
    int err = getaddrinfo(host, colon + 1, &hints, &ai);
    if (err != 0)
        die("resolve", gai_strerror(err));
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, ai->ai_addr, ai->ai_addrlen) != 0)
        die("connect", strerror(errno));
    freeaddrinfo(ai);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (telnet) {
        const unsigned char hello[] = { IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT };
        send_all(hello, sizeof hello);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor-client TARGET IMAGE\n");
        return 2;
    }
    target = argv[1];
    FILE *f = fopen(argv[2], "rb");
    struct stat st;
    if (!f || fstat(fileno(f), &st) != 0)
        die("open image", strerror(errno));
    size_t total = (size_t)st.st_size;
    unsigned char *image = malloc(total + 1);
    if (!image || fread(image, 1, total, f) != total)
        die("read image", "short read");
    fclose(f);
    open_target();

    unsigned char reply[CHUNK + 2], frame[CHUNK + 3];
    const unsigned char escape[] = { '+', '+', '+', '+', '+' };
    const unsigned char sync[] = { 0x21, 0x20 }, erase[] = { 0x23, 0x20 };
    const unsigned char address[] = { 0x24, 0x00, 0x78, 0x00, 0x08, 0x20 };
    send_frame(escape, sizeof escape);
    /* All five refusals, so that none counts as the sync's reply. */
    read_reply(reply, 10);
    exchange(sync, 2, reply, 2, "sync");
    exchange(erase, 2, reply, 2, "erase");
    exchange(address, 6, reply, 2, "address");
    for (size_t at = 0; at < total; at += CHUNK) {
        size_t n = total - at < CHUNK ? total - at : CHUNK;
        frame[0] = 0x27;
        frame[1] = (unsigned char)n;
        memcpy(frame + 2, image + at, n);
        frame[n + 2] = 0x20;
        exchange(frame, n + 3, reply, 2, "program");
    }
    exchange(address, 6, reply, 2, "address");
    for (size_t at = 0; at < total; at += CHUNK) {
        size_t n = total - at < CHUNK ? total - at : CHUNK;
        const unsigned char read_multi[] = { 0x28, (unsigned char)n, 0x20 };
        exchange(read_multi, 3, reply, n + 2, "read back");
        if (memcmp(reply, image + at, n) != 0)
            die("read back", "differs from the image");
    }
    free(image);
    close(fd);
    return 0;
}
