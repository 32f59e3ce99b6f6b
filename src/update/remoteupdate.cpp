#include "remoteupdate.h"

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
#include <limits>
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
// What is read of the far side at once: a copy's bytes come in parts that are dealt with
// between reads.
constexpr int kLongestRead = kLongestRemoteLine;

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

QString lastLine(const QByteArray &text)
{
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.last().trimmed());
}

// A failure on the way to `name`'s host, with what ssh said last and how it ended.
RemoteFailure failureOf(RemoteFailure::Kind kind, const SshName &name, const QByteArray &errors = {},
                        int code = -1)
{
    RemoteFailure f;
    f.kind = kind;
    f.host = name.host;
    f.command = fromEnvironment(kRemoteFlashVariable, "orvik-flash");
    f.said = lastLine(errors);
    f.status = code;
    f.version = QStringLiteral(ORVIK_VERSION);
    return f;
}

UpdateOutcome unavailable(const RemoteFailure &failure)
{
    UpdateOutcome o;
    o.kind = UpdateOutcome::Kind::PortUnavailable;
    o.stage = UpdateOutcome::Stage::Open;
    o.remoteFailure = failure;
    return o;
}

// ssh's exit status 255: its own failure, told apart by its words.
RemoteFailure::Kind sshFailure(const QByteArray &errors)
{
    using Kind = RemoteFailure::Kind;
    if (errors.contains("REMOTE HOST IDENTIFICATION HAS CHANGED"))
        return Kind::HostKeyChanged;
    if (errors.contains("Host key verification failed"))
        return Kind::HostKeyUnknown;
    if (errors.contains("Permission denied") || errors.contains("Too many authentication failures"))
        return Kind::LoginRefused;
    if (errors.contains("Could not resolve hostname"))
        return Kind::NoSuchHost;
    if (errors.contains("Connection refused") || errors.contains("timed out") ||
        errors.contains("No route to host") || errors.contains("Network is unreachable"))
        return Kind::Unreachable;
    return Kind::SshFailed;
}

// Why ssh could not be started at all.
RemoteFailure startFailure(const SshName &name, const QStringList &arguments, int error)
{
    RemoteFailure f = failureOf(
        error == ENOENT ? RemoteFailure::Kind::SshMissing : RemoteFailure::Kind::SshNotStarted, name);
    f.command = arguments.first();
    f.error = error;
    return f;
}

RemoteFailure noChannels(const SshName &name, int error)
{
    RemoteFailure f = failureOf(RemoteFailure::Kind::NoChannels, name);
    f.error = error;
    return f;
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

// Appends what `fd` holds now to `into`, up to about `most` bytes, so that a remote that sends
// fast is read in parts that can be dealt with between reads; closes `fd` at its end.
void readAvailable(UniqueFd &fd, QByteArray &into, qint64 most = std::numeric_limits<qint64>::max())
{
    char buffer[4096];
    for (qint64 got = 0; got < most;) {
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
        got += n;
    }
}

// One run of ssh, from spawn to reaping.
class RemoteRun {
public:
    RemoteRun(const SshName &name, const RemoteRequest &request, const StopToken &stop,
              const EventSink &events, const CopyKeeper &keep)
        : name_(name), request_(request), stop_(stop), events_(events), keep_(keep),
          reader_(request.flashCopy.isEmpty() ? 0 : request.flashCopyLength)
    {
    }

    UpdateOutcome run();

private:
    void pump();
    void readEvents();
    void readErrors();
    void writeInput();
    void say(RemoteInput input);
    void take(const RemoteOutput &output);
    void handle(const QJsonObject &event);
    bool understood() const { return helloProtocol_ && *helloProtocol_ == kRemoteProtocol; }
    void stopRemote();
    UpdateOutcome ending(int status);

    const SshName &name_;
    const RemoteRequest &request_;
    const StopToken &stop_;
    const EventSink &events_;
    const CopyKeeper &keep_;
    Channels c_;
    pid_t pid_ = 0;
    QByteArray input_;    // what goes to the remote: the request, the image, then its lines
    qint64 imageEnd_ = 0; // where in input_ the image ends
    qint64 sent_ = 0;
    RemoteOutputReader reader_;
    QByteArray errors_;
    std::optional<RemoteFailure> damaged_; // a copy that came with another length or digest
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
    if (sent_ < imageEnd_) {
        // The remote update waits for the whole image before it opens its port: ending ssh now
        // leaves the radio unaddressed. Once the image is on its way, only the remote knows how
        // far it got, and its outcome says so.
        stoppedEarly_ = true;
        ::kill(pid_, SIGTERM);
        c_.input.reset();
        return;
    }
    say(RemoteInput::Stop);
}

void RemoteRun::say(RemoteInput input)
{
    input_.append(remoteInputLine(input));
    writeInput();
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

void RemoteRun::readEvents()
{
    QByteArray got;
    readAvailable(c_.output, got, kLongestRead);
    reader_.add(got.constData(), got.size(), [this](const RemoteOutput &output) { take(output); });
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
    if (!understood())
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

// The remote waits for the answer to a copy: it erases nothing until a backup is in its file here.
void RemoteRun::take(const RemoteOutput &output)
{
    switch (output.kind) {
    case RemoteOutput::Kind::Message:
        handle(output.message);
        return;
    case RemoteOutput::Kind::Copy:
        if (understood())
            say(keep_ && keep_(output.copy) ? RemoteInput::Kept : RemoteInput::NotKept);
        return;
    case RemoteOutput::Kind::DamagedCopy:
        if (!understood())
            return;
        damaged_ = failureOf(RemoteFailure::Kind::CopyDamaged, name_);
        say(RemoteInput::NotKept);
        return;
    case RemoteOutput::Kind::Lost:
        // Nothing that follows can be told from the copy's bytes.
        damaged_ = failureOf(RemoteFailure::Kind::CopyDamaged, name_);
        ::kill(pid_, SIGTERM);
        c_.input.reset();
        return;
    }
}

void RemoteRun::pump()
{
    while (c_.output.valid() || c_.errors.valid()) {
        if (stop_.requested() && !stopSent_)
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
    using Kind = RemoteFailure::Kind;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (outcome_) {
        UpdateOutcome o = *outcome_;
        // The far side's own failures name no host: it does not know the name it is reached by.
        if (o.remoteFailure && o.remoteFailure->host.isEmpty())
            o.remoteFailure->host = name_.host;
        if (!o.remoteFailure)
            o.remoteFailure = damaged_;
        return o;
    }
    if (stoppedEarly_) {
        UpdateOutcome o;
        o.kind = UpdateOutcome::Kind::Stopped;
        o.stage = UpdateOutcome::Stage::Open;
        return o;
    }
    if (helloProtocol_ && *helloProtocol_ != kRemoteProtocol) {
        RemoteFailure f = failureOf(Kind::OtherProtocol, name_, errors_, code);
        f.remoteVersion = remoteVersion_;
        f.remoteProtocol = *helloProtocol_;
        return unavailable(f);
    }
    if (!helloProtocol_) {
        if (code == 255)
            return unavailable(failureOf(sshFailure(errors_), name_, errors_, code));
        if (code == 127)
            return unavailable(failureOf(Kind::CommandMissing, name_, errors_, code));
        if (code == 2 && errors_.contains(kRemoteSessionOption))
            return unavailable(failureOf(Kind::TooOld, name_, errors_, code));
        return unavailable(failureOf(Kind::EndedEarly, name_, errors_, code));
    }
    // The remote update had begun and said nothing of its end: the radio may be anywhere from
    // untouched to half written.
    UpdateOutcome o;
    o.kind = UpdateOutcome::Kind::DeviceError;
    o.stage = stageOf(phase_);
    o.stateUnknown = true;
    o.flashErased =
        phase_ == UpdatePhase::Erasing || phase_ == UpdatePhase::Writing || phase_ == UpdatePhase::Verifying;
    o.remoteFailure = damaged_ ? *damaged_ : failureOf(Kind::ConnectionLost, name_, errors_, code);
    return o;
}

UpdateOutcome RemoteRun::run()
{
    input_ = remoteRequestLine(request_) + request_.reading.image;
    imageEnd_ = input_.size();
    if (!makeChannels(c_))
        return unavailable(noChannels(name_, errno));
    const QStringList arguments = sshArguments(
        name_, QStringLiteral("--%1 %2").arg(QLatin1String(kRemoteSessionOption), name_.quotedDevice()));
    pid_ = spawn(arguments, c_);
    if (pid_ == 0)
        return unavailable(startFailure(name_, arguments, errno));
    pump();
    c_.input.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return ending(status);
}

} // namespace

RemoteDoctor runRemoteDoctor(const SshName &name, const StopToken &stop)
{
    RemoteDoctor doctor;
    Channels c;
    if (!makeChannels(c)) {
        doctor.failure = noChannels(name, errno);
        return doctor;
    }
    const QStringList arguments =
        sshArguments(name, QStringLiteral("--doctor --json ") + name.quotedDevice());
    const pid_t pid = spawn(arguments, c);
    if (pid == 0) {
        doctor.failure = startFailure(name, arguments, errno);
        return doctor;
    }
    c.input.reset(); // it reads nothing
    QByteArray output;
    QByteArray errors;
    bool stopped = false;
    while (c.output.valid() || c.errors.valid()) {
        if (stop.requested() && !stopped) {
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
    using Kind = RemoteFailure::Kind;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (stopped)
        doctor.failure = failureOf(Kind::DoctorStopped, name, errors, code);
    else if (ended)
        return doctor;
    else if (code == 255)
        doctor.failure = failureOf(sshFailure(errors), name, errors, code);
    else if (code == 127)
        doctor.failure = failureOf(Kind::CommandMissing, name, errors, code);
    else
        doctor.failure = failureOf(Kind::DoctorEnded, name, errors, code);
    return doctor;
}

UpdateOutcome runRemoteUpdate(const SshName &name, const RemoteRequest &request, const StopToken &stop,
                              const EventSink &events, const CopyKeeper &keep)
{
    RemoteRun run(name, request, stop, events, keep);
    return run.run();
}
