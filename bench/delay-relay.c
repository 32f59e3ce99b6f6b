/* A network's round trip on loopback: accepts TCP connections on 127.0.0.1:LISTEN and relays each
 * to 127.0.0.1:TARGET, holding every byte DELAY_US microseconds each way before passing it on, in
 * order. Like a router on the way, it sets TCP_NODELAY and acknowledges what it receives as its
 * kernel does (late); it never merges or splits what it passes on beyond what TCP does.
 *
 * A network device forwards as bytes come, without a wake-up of its own: so, by default, does
 * the relay, polling without sleeping while a connection is open (one core each). With
 * "sleeping" it sleeps until bytes come or are due, as a relay process such as an ssh tunnel
 * does, and each byte also pays the wake-up of one more process on its way.
 *
 * Usage: delay-relay LISTEN TARGET DELAY_US [sleeping]
 *        (prints "ready" once it listens; ends on SIGTERM)
 * One process per connection (fork), so that connections never wait for each other. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHUNK 65536
#define QUEUED 4096 /* chunks in flight each way */

struct chunk {
    int64_t due; /* microseconds, monotonic */
    int size, sent;
    char *bytes;
};

/* One direction: bytes read from `from`, written to `to` once due. */
struct way {
    int from, to;
    struct chunk queue[QUEUED];
    int head, count;
    int ended; /* `from` has reached its end */
    int shut;  /* and `to` has been told */
};

static int64_t now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

static void no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* Reads what has come into a new chunk; 0 at the end or on an error. */
static int take(struct way *w, int64_t delay)
{
    if (w->count == QUEUED)
        return 1; /* full: read again once some has gone */
    struct chunk *c = &w->queue[(w->head + w->count) % QUEUED];
    if (!c->bytes)
        c->bytes = malloc(CHUNK);
    ssize_t n = read(w->from, c->bytes, CHUNK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 1;
    if (n <= 0)
        return 0;
    c->due = now_us() + delay;
    c->size = (int)n;
    c->sent = 0;
    w->count++;
    return 1;
}

/* Writes every chunk that is due; 0 when the other end is gone. */
static int give(struct way *w)
{
    int64_t t = now_us();
    while (w->count > 0) {
        struct chunk *c = &w->queue[w->head];
        if (c->due > t)
            break;
        ssize_t n = write(w->to, c->bytes + c->sent, (size_t)(c->size - c->sent));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return 1;
        if (n <= 0)
            return 0;
        c->sent += (int)n;
        if (c->sent < c->size)
            return 1;
        w->head = (w->head + 1) % QUEUED;
        w->count--;
    }
    if (w->ended && w->count == 0 && !w->shut) {
        shutdown(w->to, SHUT_WR);
        w->shut = 1;
    }
    return 1;
}

static void relay(int client, int target, int64_t delay, int sleeping)
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in there = loopback(target);
    if (connect(server, (struct sockaddr *)&there, sizeof there) != 0)
        return;
    no_delay(client);
    no_delay(server);
    static struct way ways[2];
    ways[0].from = client, ways[0].to = server;
    ways[1].from = server, ways[1].to = client;
    while (!(ways[0].shut && ways[1].shut)) {
        struct pollfd p[2];
        int64_t next = -1;
        for (int k = 0; k < 2; ++k) {
            struct way *w = &ways[k];
            p[k].fd = w->ended ? -1 : w->from;
            p[k].events = POLLIN;
            p[k].revents = 0;
            if (w->count > 0 && (next < 0 || w->queue[w->head].due < next))
                next = w->queue[w->head].due;
        }
        int timeout = sleeping ? -1 : 0;
        if (sleeping && next >= 0) {
            int64_t left = next - now_us();
            /* Woken early rather than late: poll counts in milliseconds, and the rest spins. */
            timeout = left <= 0 ? 0 : (int)(left / 1000);
        }
        if (poll(p, 2, timeout) < 0 && errno != EINTR)
            return;
        for (int k = 0; k < 2; ++k)
            if (p[k].revents && !ways[k].ended && !take(&ways[k], delay))
                ways[k].ended = 1;
        for (int k = 0; k < 2; ++k)
            if (!give(&ways[k]))
                return;
    }
}

int main(int argc, char **argv)
{
    const int sleeping = argc == 5 && strcmp(argv[4], "sleeping") == 0;
    if (argc != 4 && !sleeping) {
        fprintf(stderr, "usage: delay-relay LISTEN TARGET DELAY_US [sleeping]\n");
        return 2;
    }
    const int listen_port = atoi(argv[1]), target = atoi(argv[2]);
    const int64_t delay = atoll(argv[3]);
    signal(SIGCHLD, SIG_IGN);      /* children reap themselves */
    prctl(PR_SET_TIMERSLACK, 1UL); /* the holds are timed to the microsecond */
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in here = loopback(listen_port);
    if (bind(listener, (struct sockaddr *)&here, sizeof here) != 0 || listen(listener, 16) != 0) {
        perror("delay-relay: listen");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            signal(SIGTERM, SIG_DFL);
            relay(client, target, delay, sleeping);
            _exit(0);
        }
        close(client);
    }
}
