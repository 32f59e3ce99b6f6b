#include "remoteupdate.h"

#include "platform/errortext.h"
#include "platform/uniquefd.h"
#include "update/remoteprotocol.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kPollMs = 50;
// ssh's own words are kept for the message; a talkative remote cannot fill memory.
constexpr int kKeptErrorBytes = 16 * 1024;
// Far longer than any message of the protocol: a remote that sends more without a line's end
// sends no message, and is not kept in memory.
constexpr int kLongestMessage = 64 * 1024;

QString fromEnvironment(const char *variable, const char *fallback)
{
    const QByteArray value = qgetenv(variable).trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : QString::fromLocal8Bit(value);
}

// ssh's words to reach `name`'s host and run the orvik-flash there with `arguments` (words of
// the remote shell, quoted where they need it).
QStringList sshArguments(const SshName &name, const QString &arguments)
{
    QStringList args = fromEnvironment(kSshVariable, "ssh").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Batch mode: a key or an agent, or a refusal; never a prompt nobody sees. The keep-alives
    // notice a dead link within about 15 s. No terminal, no escape character: the channel
    // carries the image and the events byte for byte.
    args << "-o"
         << "BatchMode=yes"
         << "-o"
         << "ConnectTimeout=10"
         << "-o"
         << "ServerAliveInterval=5"
         << "-o"
         << "ServerAliveCountMax=3"
         << "-T"
         << "-e"
         << "none";
    if (name.port != 0)
        args << "-p" << QString::number(name.port);
    if (!name.user.isEmpty())
        args << "-l" << name.user;
    // The device path goes as one word of the remote shell, whatever it holds.
    args << "--" << name.host
         << QStringLiteral("%1 %2").arg(fromEnvironment(kRemoteFlashVariable, "orvik-flash"), arguments);
    return args;
}

// The child's end of three channels and the parent's.
struct Channels {
    UniqueFd input, output, errors;                // the parent's
    UniqueFd childInput, childOutput, childErrors; // the child's, closed once it has them
};

bool makeChannels(Channels &c)
{
    int pair[2];
    // A socket for standard input: a write after the remote end is gone fails with EPIPE under
    // MSG_NOSIGNAL instead of raising SIGPIPE in the whole program.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    c.input.reset(pair[0]);
    c.childInput.reset(pair[1]);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    c.output.reset(out[0]);
    c.childOutput.reset(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        return false;
    c.errors.reset(err[0]);
    c.childErrors.reset(err[1]);
    for (int fd : { c.input.get(), c.output.get(), c.errors.get() })
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Starts ssh in a process group of its own, so that Ctrl-C at the terminal reaches this program
// (which passes it on as a stop request) and not ssh (which would cut the connection). posix_spawn:
// nothing but exec runs in the child. 0 and errno set on failure.
pid_t spawn(const QStringList &arguments, Channels &c)
{
    std::vector<QByteArray> words;
    for (const QString &a : arguments)
        words.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (QByteArray &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, c.childInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, c.childOutput.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, c.childErrors.get(), STDERR_FILENO);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    c.childInput.reset();
    c.childOutput.reset();
    c.childErrors.reset();
    if (error != 0) {
        errno = error;
        return 0;
    }
    return pid;
}

UpdateOutcome unavailable(const QString &reason, const QString &description)
{
    UpdateOutcome o;
    o.kind = UpdateOutcome::Kind::PortUnavailable;
    o.stage = UpdateOutcome::Stage::Open;
    o.reason = reason;
    o.description = description;
    return o;
}

QString lastLine(const QByteArray &text)
{
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.last().trimmed());
}

// ssh's exit status 255: its own failure, told apart by its words.
QString sshFailure(const SshName &name, const QByteArray &errors)
{
    const QString &host = name.host;
    const QString said = lastLine(errors);
    if (errors.contains("REMOTE HOST IDENTIFICATION HAS CHANGED"))
        return QStringLiteral("the host key of %1 has changed since the last login: make sure it is "
                              "the right machine, then remove the old key (ssh-keygen -R %1)")
            .arg(host);
    if (errors.contains("Host key verification failed"))
        return QStringLiteral("the host key of %1 is not known here: log in once with ssh %1 to check "
                              "and accept it")
            .arg(host);
    if (errors.contains("Permission denied") || errors.contains("Too many authentication failures"))
        return QStringLiteral("%1 refused the login: ssh here needs a key or an agent that %1 accepts "
                              "(no password is asked)")
            .arg(host);
    if (errors.contains("Could not resolve hostname"))
        return QStringLiteral("no such host: %1").arg(host);
    if (errors.contains("Connection refused") || errors.contains("timed out") ||
        errors.contains("No route to host") || errors.contains("Network is unreachable"))
        return QStringLiteral("cannot reach %1: %2").arg(host, said);
    return QStringLiteral("ssh to %1 failed: %2")
        .arg(host, said.isEmpty() ? QStringLiteral("no reason given") : said);
}

// Why ssh could not start at all, in plain words.
QString spawnFailure(const QStringList &arguments, int error)
{
    if (error == ENOENT)
        return QStringLiteral("the ssh client %1 is not installed here: a radio on another machine is "
                              "reached through OpenSSH (Debian package openssh-client)")
            .arg(arguments.first());
    return QStringLiteral("cannot start %1: %2").arg(arguments.first(), systemErrorText(error));
}

UpdateOutcome::Stage stageOf(UpdatePhase phase)
{
    switch (phase) {
    case UpdatePhase::Opening:
        return UpdateOutcome::Stage::Open;
    case UpdatePhase::Contacting:
    case UpdatePhase::WaitingForBootloader:
        return UpdateOutcome::Stage::Bootloader;
    case UpdatePhase::Erasing:
        return UpdateOutcome::Stage::Erase;
    case UpdatePhase::Writing:
        return UpdateOutcome::Stage::Write;
    case UpdatePhase::Verifying:
        return UpdateOutcome::Stage::Verify;
    case UpdatePhase::Reading:
        return UpdateOutcome::Stage::Read;
    }
    return UpdateOutcome::Stage::Setup;
}

// One run of ssh, from spawn to reaping.
class RemoteRun {
public:
    RemoteRun(const SshName &name, const std::atomic_bool &stop, const EventSink &events)
        : name_(name), stop_(stop), events_(events)
    {
    }

    UpdateOutcome run(const QByteArray &request);

private:
    void pump();
    void readEvents();
    void readErrors();
    void writeInput();
    void handle(const QJsonObject &event);
    void stopRemote();
    UpdateOutcome ending(int status);

    const SshName &name_;
    const std::atomic_bool &stop_;
    const EventSink &events_;
    Channels c_;
    pid_t pid_ = 0;
    QByteArray input_; // the request and the image
    qint64 sent_ = 0;
    QByteArray pending_;
    QByteArray errors_;
    bool stopSent_ = false;
    bool stoppedEarly_ = false; // before the remote had the whole image: it never addressed the radio
    std::optional<int> helloProtocol_;
    QString remoteVersion_;
    UpdatePhase phase_ = UpdatePhase::Opening;
    std::optional<UpdateOutcome> outcome_;
};

void RemoteRun::stopRemote()
{
    stopSent_ = true;
    if (sent_ < input_.size()) {
        // The remote update waits for the whole image before it opens its port: ending ssh now
        // leaves the radio unaddressed. Once the image is on its way, only the remote knows how
        // far it got, and its outcome says so.
        stoppedEarly_ = true;
        ::kill(pid_, SIGTERM);
        c_.input.reset();
        return;
    }
    if (c_.input.valid())
        ::send(c_.input.get(), "stop\n", 5, MSG_NOSIGNAL);
}

void RemoteRun::writeInput()
{
    while (c_.input.valid() && sent_ < input_.size()) {
        const ssize_t n =
            ::send(c_.input.get(), input_.constData() + sent_, size_t(input_.size() - sent_), MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c_.input.reset(); // the other end is gone; its exit says why
        return;
    }
}

// Appends what `fd` holds now to `into`; closes it at its end.
void readAvailable(UniqueFd &fd, QByteArray &into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            fd.reset();
            return;
        }
        into.append(buffer, int(n));
    }
}

void RemoteRun::readEvents()
{
    readAvailable(c_.output, pending_);
    int start = 0;
    for (int end; (end = pending_.indexOf('\n', start)) >= 0; start = end + 1) {
        const QJsonObject event = QJsonDocument::fromJson(pending_.mid(start, end - start)).object();
        if (!event.isEmpty())
            handle(event);
    }
    pending_.remove(0, start);
    if (pending_.size() > kLongestMessage)
        pending_.clear();
}

void RemoteRun::readErrors()
{
    readAvailable(c_.errors, errors_);
    if (errors_.size() > kKeptErrorBytes)
        errors_.remove(0, errors_.size() - kKeptErrorBytes);
}

void RemoteRun::handle(const QJsonObject &event)
{
    const QString kind = event.value("event").toString();
    if (kind == QLatin1String("hello")) {
        helloProtocol_ = event.value("protocol").toInt();
        remoteVersion_ = event.value("version").toString();
        if (*helloProtocol_ != kRemoteProtocol) {
            ::kill(pid_, SIGTERM);
            c_.input.reset();
        }
        return;
    }
    if (!helloProtocol_ || *helloProtocol_ != kRemoteProtocol)
        return;
    if (kind == QLatin1String("outcome")) {
        outcome_ = outcomeFromMessage(event);
        return;
    }
    const std::optional<UpdateEvent> told = eventFromMessage(event);
    if (!told)
        return; // another version's, or damaged: nothing to go on
    if (const auto *change = std::get_if<PhaseChange>(&*told))
        phase_ = change->phase;
    events_(*told);
}

void RemoteRun::pump()
{
    while (c_.output.valid() || c_.errors.valid()) {
        if (stop_.load() && !stopSent_)
            stopRemote();
        pollfd fds[3];
        nfds_t count = 0;
        if (c_.output.valid())
            fds[count++] = { c_.output.get(), POLLIN, 0 };
        if (c_.errors.valid())
            fds[count++] = { c_.errors.get(), POLLIN, 0 };
        if (c_.input.valid() && sent_ < input_.size())
            fds[count++] = { c_.input.get(), POLLOUT, 0 };
        if (::poll(fds, count, kPollMs) < 0 && errno != EINTR)
            break;
        writeInput();
        if (c_.output.valid())
            readEvents();
        if (c_.errors.valid())
            readErrors();
    }
}

UpdateOutcome RemoteRun::ending(int status)
{
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (outcome_)
        return *outcome_;
    if (stoppedEarly_) {
        UpdateOutcome o;
        o.kind = UpdateOutcome::Kind::Stopped;
        o.stage = UpdateOutcome::Stage::Open;
        return o;
    }
    const QString said = lastLine(errors_);
    if (helloProtocol_ && *helloProtocol_ != kRemoteProtocol)
        return unavailable(QStringLiteral("the orvik-flash on %1 (%2) speaks another version of the remote "
                                          "protocol: install orvik-flash %3 there")
                               .arg(name_.host, remoteVersion_, QLatin1String(ORVIK_VERSION)),
                           said);
    if (!helloProtocol_) {
        const QString command = fromEnvironment(kRemoteFlashVariable, "orvik-flash");
        if (code == 255)
            return unavailable(sshFailure(name_, errors_), said);
        if (code == 127)
            return unavailable(QStringLiteral("%1 was not found on %2: install orvik-flash there, or name "
                                              "the command with %3")
                                   .arg(command, name_.host, QLatin1String(kRemoteFlashVariable)),
                               said);
        if (code == 2 && errors_.contains(kRemoteSessionOption))
            return unavailable(QStringLiteral("the orvik-flash on %1 is too old to update a radio for "
                                              "another machine: install orvik-flash %2 there")
                                   .arg(name_.host, QLatin1String(ORVIK_VERSION)),
                               said);
        return unavailable(QStringLiteral("%1 on %2 ended before the update began (exit status %3): %4")
                               .arg(command, name_.host)
                               .arg(code)
                               .arg(said),
                           said);
    }
    // The remote update had begun and said nothing of its end: the radio may be anywhere from
    // untouched to half written.
    UpdateOutcome o;
    o.kind = UpdateOutcome::Kind::DeviceError;
    o.stage = stageOf(phase_);
    o.stateUnknown = true;
    o.flashErased =
        phase_ == UpdatePhase::Erasing || phase_ == UpdatePhase::Writing || phase_ == UpdatePhase::Verifying;
    o.reason = QStringLiteral("the connection to %1 was lost during the update, and the radio's state "
                              "is unknown until it is checked")
                   .arg(name_.host);
    o.description = QStringLiteral("%1: %2").arg(name_.host, said.isEmpty() ? o.reason : said);
    return o;
}

UpdateOutcome RemoteRun::run(const QByteArray &request)
{
    input_ = request;
    if (!makeChannels(c_))
        return unavailable(QStringLiteral("cannot start ssh: %1").arg(systemErrorText(errno)), {});
    const QStringList arguments = sshArguments(
        name_, QStringLiteral("--%1 %2").arg(QLatin1String(kRemoteSessionOption), name_.quotedDevice()));
    pid_ = spawn(arguments, c_);
    if (pid_ == 0)
        return unavailable(spawnFailure(arguments, errno), {});
    pump();
    c_.input.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return ending(status);
}

} // namespace

RemoteDoctor runRemoteDoctor(const SshName &name, const std::atomic_bool &stop)
{
    RemoteDoctor doctor;
    Channels c;
    if (!makeChannels(c)) {
        doctor.failure = QStringLiteral("cannot start ssh: %1").arg(systemErrorText(errno));
        return doctor;
    }
    const QStringList arguments =
        sshArguments(name, QStringLiteral("--doctor --json ") + name.quotedDevice());
    const pid_t pid = spawn(arguments, c);
    if (pid == 0) {
        doctor.failure = spawnFailure(arguments, errno);
        return doctor;
    }
    c.input.reset(); // it reads nothing
    QByteArray output;
    QByteArray errors;
    bool stopped = false;
    while (c.output.valid() || c.errors.valid()) {
        if (stop.load() && !stopped) {
            stopped = true;
            ::kill(pid, SIGTERM);
        }
        pollfd fds[2];
        nfds_t count = 0;
        for (const UniqueFd *fd : { &c.output, &c.errors })
            if (fd->valid())
                fds[count++] = { fd->get(), POLLIN, 0 };
        if (::poll(fds, count, kPollMs) < 0 && errno != EINTR)
            break;
        if (c.output.valid())
            readAvailable(c.output, output);
        if (c.errors.valid())
            readAvailable(c.errors, errors);
        if (errors.size() > kKeptErrorBytes)
            errors.remove(0, errors.size() - kKeptErrorBytes);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool ended = false; // its result came: it said all it had to say
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.isEmpty())
            continue;
        ended = ended || event.value("event").toString() == QLatin1String("result");
        doctor.events.append(event);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const QString command = fromEnvironment(kRemoteFlashVariable, "orvik-flash");
    if (stopped)
        doctor.failure = QStringLiteral("stopped before %1 had answered").arg(name.host);
    else if (ended)
        return doctor;
    else if (code == 255)
        doctor.failure = sshFailure(name, errors);
    else if (code == 127)
        doctor.failure =
            QStringLiteral("%1 was not found on %2: install orvik-flash there, or name the command "
                           "with %3")
                .arg(command, name.host, QLatin1String(kRemoteFlashVariable));
    else
        doctor.failure = QStringLiteral("%1 on %2 ended without its findings (exit status %3): %4")
                             .arg(command, name.host)
                             .arg(code)
                             .arg(lastLine(errors));
    return doctor;
}

UpdateOutcome runRemoteUpdate(const SshName &name, const ImageReading &image, UpdateMode mode,
                              const std::atomic_bool &stop, const EventSink &events)
{
    RemoteRun run(name, stop, events);
    return run.run(remoteRequestLine(image, mode) + image.image);
}
