/*
 * Looks over a machine for what gets in the way of a serial update and reports each check as a
 * finding: ok, or a problem with a fix. runDoctor runs examineMachine on a thread of its own while
 * the Qt event loop runs, so that a first signal can ask the checks to stop and a second can end
 * the process at once. examineMachine looks at each port by its scheme (a local device node, a
 * network server, or orvik-flash on an ssh host), then at ModemManager, brltty, the login's groups
 * and ser2net's configurations. printFindings writes the result as text or as JSON events with a
 * result code.
 */
#include "doctor.h"

#include "reporter.h"

#include "platform/accounts.h"
#include "platform/mailbox.h"
#include "platform/osname.h"
#include "platform/signalwatcher.h"
#include "records/exitcodes.h"
#include "serial/portScanner.h"
#include "serial/portdiagnosis.h"
#include "serial/portname.h"
#include "serial/portprovider.h"
#include "serial/posixserialport.h"
#include "update/remoteupdate.h"
#include "words/portwords.h"
#include "words/remotewords.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A good finding never carries a fix.
DoctorFinding good(const QString &check, const QString &subject, const QString &text)
{
    return { check, subject, true, text, {} };
}

DoctorFinding bad(const QString &check, const QString &subject, const QString &text, const QString &fix)
{
    return { check, subject, false, text, fix };
}

// Holders are joined as "name (pid 812), name (pid 90)".
QString holderList(const QList<PortHolder> &holders)
{
    QStringList named;
    for (const PortHolder &h : holders)
        named.append(QStringLiteral("%1 (pid %2)").arg(h.name).arg(h.pid));
    return named.join(QStringLiteral(", "));
}

// What udev recorded for a device node: its properties as "KEY=value" (/run/udev/data is
// readable by everyone).
QStringList udevProperties(const QString &device)
{
    // Only character devices have a udev record here; anything else, or a failed stat, gives an
    // empty list. The record is named by the device numbers: major 188, minor 0 reads
    // /run/udev/data/c188:0. Lines that start "E:" hold the properties, and the prefix is dropped.
    struct stat node {};
    if (::stat(encodeOsName(device).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return {};
    QFile data(QStringLiteral("/run/udev/data/c%1:%2").arg(major(node.st_rdev)).arg(minor(node.st_rdev)));
    if (!data.open(QIODevice::ReadOnly))
        return {};
    QStringList properties;
    for (const QByteArray &line : data.readAll().split('\n'))
        if (line.startsWith("E:"))
            properties.append(QString::fromLocal8Bit(line.mid(2)));
    return properties;
}

QString groupName(gid_t gid)
{
    const std::optional<QByteArray> name = groupNameOf(gid);
    // A group with no name is shown by its number.
    return name ? QString::fromLocal8Bit(*name) : QString::number(gid);
}

DoctorFinding examineLocalPort(const PortAddress &address)
{
    const QString &port = address.name;
    const QString c = QStringLiteral("port");
    struct stat node {};
    // A failed stat counts as a missing port, and diagnosePort picks the advice for it.
    if (::stat(encodeOsName(port).constData(), &node) != 0) {
        PortProblem missing = diagnosePort(port, SerialError::Kind::Missing);
        return bad(c, port, QStringLiteral("does not exist"), portProblemAdvice(missing, port));
    }
    if (!S_ISCHR(node.st_mode))
        return bad(c, port, QStringLiteral("is no device but a file or folder"),
                   QStringLiteral("name the radio's serial port (orvik-flash --list shows them)"));
    // Opening and closing at once proves that the port can be opened and is a terminal device;
    // ENOTTY means a device node that is no serial port.
    try {
        PosixSerialPort::open(address)->close();
    } catch (const SerialError &e) {
        if (e.osError() == ENOTTY)
            return bad(c, port, QStringLiteral("is a device but no serial port"),
                       QStringLiteral("name the radio's serial port (orvik-flash --list shows them)"));
        return bad(c, port, QStringLiteral("cannot be opened: %1").arg(serialErrorReason(e)),
                   openFailureAdvice(e));
    }
    // The open refuses a port that another program has open; what it could not look into:
    bool hidden = false;
    // portHolders sets hidden when there were processes it could not look into.
    const QList<PortHolder> holders = portHolders(port, &hidden);
    QString text = QStringLiteral("a serial port that opens, held by no other program");
    if (!holders.isEmpty()) // held without a lock or exclusive mode: both would talk on the line
        return bad(c, port, QStringLiteral("opens, but %1 has it open too").arg(holderList(holders)),
                   QStringLiteral("close it before an update: two programs on one line garble both"));
    // Hidden processes only change the wording; the finding stays good.
    if (hidden)
        text = QStringLiteral("a serial port that opens; no program that this user may look into holds it");
    return good(c, port, text);
}

QString networkFix(const SerialError &e, const NetworkName &name)
{
    // Refused, Missing and TimedOut get advice naming the host; every other kind gets the general
    // open advice.
    switch (e.kind()) {
    case SerialError::Kind::Refused:
        return QStringLiteral(
                   "check that the server (ser2net, say) runs on %1 and listens on port %2, and that "
                   "nothing between here and there blocks it")
            .arg(name.host)
            .arg(name.port);
    case SerialError::Kind::Missing:
        return QStringLiteral("check the host's name, %1").arg(name.host);
    case SerialError::Kind::TimedOut:
        return QStringLiteral("check that %1 is up and reachable from here, and that its server answers")
            .arg(name.host);
    default:
        return openFailureAdvice(e);
    }
}

// What a network port's name can tell from here: whether its server takes a connection.
DoctorFinding examineNetworkPort(const PortAddress &port, const StopToken &stop)
{
    const QString c = QStringLiteral("port");
    const QString server = port.network.where();
    const QString beyond =
        QStringLiteral("the serial side and the radio behind it are not looked at from here "
                       "(orvik-flash --doctor on that machine looks at its ports)");
    try {
        openSerialPort(port, &stop)->close();
    } catch (const SerialError &e) {
        return bad(c, port.name, QStringLiteral("%1; %2").arg(serialErrorReason(e), beyond),
                   networkFix(e, port.network));
    }
    // With RFC 2217 a successful open also means the server confirmed the line settings.
    const QString takes = port.network.protocol == NetworkProtocol::Rfc2217
                              ? QStringLiteral("accepts a connection and confirms the line settings")
                              : QStringLiteral("accepts a connection");
    return good(c, port.name, QStringLiteral("the server at %1 %2; %3").arg(server, takes, beyond));
}

// The findings of the orvik-flash on an ssh:// port's machine, which it reaches as an update
// does; each says where it was made.
QList<DoctorFinding> examineRemotePort(const PortAddress &port, const StopToken &stop)
{
    const QString c = QStringLiteral("port");
    const SshName &ssh = port.ssh;
    const RemoteDoctor remote = runRemoteDoctor(ssh, stop);
    // When the remote run fails, that one problem is the whole result for the port.
    if (remote.failure)
        return { bad(
            c, port.name,
            QStringLiteral("cannot be looked at on %1 through ssh, as an update reaches it").arg(ssh.host),
            remoteFailureText(*remote.failure)) };
    const QString on = QStringLiteral("on %1: ").arg(ssh.host);
    QList<DoctorFinding> findings;
    // "error" events become problems whose fix says to run the doctor on the host. "finding"
    // events are copied, and any other event is skipped.
    for (const QJsonObject &event : remote.events) {
        const QString kind = event.value("event").toString();
        if (kind == QLatin1String("error"))
            findings.append(bad(c, port.name, on + event.value("text").toString(),
                                QStringLiteral("run orvik-flash --doctor on %1 to see more").arg(ssh.host)));
        if (kind != QLatin1String("finding"))
            continue;
        const QString subject = event.value("subject").toString();
        DoctorFinding f;
        f.check = event.value("check").toString();
        // The remote device itself is shown as the port's own name, an empty subject as the host,
        // and anything else as host:subject. On host "lab", the subject "/dev/ttyUSB1", when it is
        // not the ssh device, becomes "lab:/dev/ttyUSB1".
        f.subject = subject == ssh.device ? port.name
                    : subject.isEmpty()   ? ssh.host
                                          : QStringLiteral("%1:%2").arg(ssh.host, subject);
        f.ok = event.value("ok").toBool();
        f.text = on + event.value("text").toString();
        // Only a problem gets a fix, and it too is marked with the host.
        if (!f.ok)
            f.fix = on + event.value("fix").toString();
        findings.append(f);
    }
    return findings;
}

// An accepter of a ser2net configuration that sends without nodelay.
struct Accepter {
    int line = 0;  // 1 for the first
    QString text;  // as written, after "accepter:"
    QString fixed; // with nodelay
};

// Lines are counted from 1. A trimmed line counts when it starts with "accepter:", its rest
// contains "tcp" and it lacks "nodelay".
QList<Accepter> accepterWithoutNodelay(const QByteArray &config)
{
    QList<Accepter> slow;
    int number = 0;
    for (const QByteArray &raw : config.split('\n')) {
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (!line.startsWith(QLatin1String("accepter:")))
            continue;
        const QString accepter = line.mid(9).trimmed();
        if (!accepter.contains(QLatin1String("tcp")) || accepter.contains(QLatin1String("nodelay")))
            continue;
        QString fixed = accepter;
        // Replaces the word tcp wherever no "(" follows it: "telnet(rfc2217),tcp,3333" becomes
        // "telnet(rfc2217),tcp(nodelay),3333". A tcp that already has options in parentheses is
        // left as it is.
        fixed.replace(QRegularExpression(QStringLiteral("\\btcp\\b(?!\\()")), QStringLiteral("tcp(nodelay)"));
        slow.append({ number, accepter, fixed });
    }
    return slow;
}

// Whether ser2net's system service starts at boot: systemd's links, or SysV init's without it.
bool ser2netServiceEnabled()
{
    const QDir systemd(QStringLiteral("/etc/systemd/system"));
    // A ser2net.service link in any *.wants folder means systemd starts it at boot.
    for (const QString &wants : systemd.entryList({ QStringLiteral("*.wants") }, QDir::Dirs))
        if (QFileInfo::exists(systemd.filePath(wants + QStringLiteral("/ser2net.service"))))
            return true;
    // When systemd runs, its links alone decide; SysV start links in runlevels 2 to 5 are looked
    // at only without it.
    if (QFileInfo::exists(QStringLiteral("/run/systemd/system")))
        return false;
    for (const char *level : { "2", "3", "4", "5" })
        if (!QDir(QStringLiteral("/etc/rc%1.d").arg(QLatin1String(level)))
                 .entryList({ QStringLiteral("S*ser2net") }, QDir::AllEntries | QDir::System)
                 .isEmpty())
            return true;
    return false;
}

// The configuration the service starts ser2net with: Debian's CONFFILE.
QString ser2netServiceConfig()
{
    QFile defaults(QStringLiteral("/etc/default/ser2net"));
    if (defaults.open(QIODevice::ReadOnly))
        for (const QByteArray &raw : defaults.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            if (!line.startsWith("CONFFILE="))
                continue;
            QByteArray value = line.mid(9).trimmed();
            // One pair of quotes is stripped: CONFFILE="/etc/ser2net/x.yaml" gives
            // /etc/ser2net/x.yaml.
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')))
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return decodeOsName(value);
        }
    // With no defaults file, or no CONFFILE with a value, the service's configuration is taken to
    // be this path.
    return QStringLiteral("/etc/ser2net.yaml");
}

void printFindings(const QList<DoctorFinding> &findings, bool asJson, int code)
{
    for (const DoctorFinding &f : findings) {
        if (asJson) {
            emitJson(f.toJson());
            continue;
        }
        // "ok" is padded to the width of "PROBLEM" so that the check names line up.
        const QString head = QStringLiteral("%1 %2%3").arg(
            f.ok ? QStringLiteral("ok     ") : QStringLiteral("PROBLEM"), f.check,
            f.subject.isEmpty() ? QString() : QStringLiteral(" ") + f.subject);
        std::printf("%s: %s\n", head.toLocal8Bit().constData(), f.text.toLocal8Bit().constData());
        if (!f.fix.isEmpty())
            std::printf("        fix: %s\n", f.fix.toLocal8Bit().constData());
    }
    // JSON output ends with a result event carrying the code; text output only says on standard
    // error that the run was stopped.
    if (asJson)
        emitJson(resultJson({ code, {}, {}, {} }));
    else if (code == Interrupted)
        std::fprintf(stderr, "orvik-flash: --doctor stopped before every check was made\n");
}

} // namespace

QJsonObject DoctorFinding::toJson() const
{
    QJsonObject o { { "event", "finding" }, { "check", check }, { "ok", ok }, { "text", text } };
    // Subject and fix appear in the JSON only when they are not empty.
    if (!subject.isEmpty())
        o.insert("subject", subject);
    if (!fix.isEmpty())
        o.insert("fix", fix);
    return o;
}

QList<DoctorFinding> examinePort(const PortAddress &port, const StopToken &stop)
{
    // A scheme not diagnosed here is looked at through ssh and may yield several findings; one
    // that is no local device is a network server; the rest are device nodes.
    const PortScheme &can = port.scheme();
    if (!can.diagnosedHere())
        return examineRemotePort(port, stop);
    if (!can.localDevice())
        return { examineNetworkPort(port, stop) };
    return { examineLocalPort(port) };
}

QList<DoctorFinding> examineModemManager(const QStringList &ports)
{
    const QString c = QStringLiteral("modemmanager");
    const std::optional<PortHolder> mm = processNamed(QStringLiteral("ModemManager"));
    // When ModemManager is not found, one good finding stands for every port.
    if (!mm)
        return { good(c, {}, QStringLiteral("ModemManager does not run: nothing probes new serial ports")) };
    QList<DoctorFinding> findings;
    for (const QString &port : ports) {
        const QString usbId = usbIdOf(port);
        // Ports without a USB id are skipped, so a machine with only such ports ends up with the
        // one problem below.
        if (usbId.isEmpty())
            continue;
        const QStringList properties = udevProperties(port);
        // Either udev property, set to 1, keeps ModemManager off the adapter.
        const bool ignored = properties.contains(QStringLiteral("ID_MM_DEVICE_IGNORE=1")) ||
                             properties.contains(QStringLiteral("ID_MM_PORT_IGNORE=1"));
        if (ignored)
            findings.append(good(c, port,
                                 QStringLiteral("ModemManager (pid %1) runs; udev tells it to leave this "
                                                "adapter (%2) alone")
                                     .arg(mm->pid)
                                     .arg(usbId)));
        else
            findings.append(
                bad(c, port,
                    QStringLiteral("ModemManager (pid %1) runs and probes this adapter (%2) with "
                                   "AT commands for several seconds after it is plugged in")
                        .arg(mm->pid)
                        .arg(usbId),
                    QStringLiteral("install the udev rule that orvik-flash --udev-rule %1 prints, "
                                   "or sudo systemctl disable --now ModemManager")
                        .arg(usbId)));
    }
    if (findings.isEmpty())
        findings.append(bad(c, {},
                            QStringLiteral("ModemManager (pid %1) runs and probes every new serial port; no "
                                           "USB adapter is plugged in to see whether udev keeps it away")
                                .arg(mm->pid),
                            QStringLiteral("install the udev rule that orvik-flash --udev-rule VID:PID "
                                           "prints for the radio's adapter")));
    return findings;
}

QList<DoctorFinding> examineBrltty()
{
    const QString c = QStringLiteral("brltty");
    if (!brlttyInstalled())
        return { good(c, {}, QStringLiteral("brltty is not installed")) };
    return { bad(c, {},
                 QStringLiteral("brltty is installed: its udev rules take common USB serial adapters "
                                "(CH340, CP210x and others) away as they appear, for braille displays"),
                 QStringLiteral("without a braille display: sudo apt remove brltty")) };
}

QList<DoctorFinding> examineGroups()
{
    const QString c = QStringLiteral("groups");
    // Root needs no group membership, so nothing further is checked.
    if (::geteuid() == 0)
        return { good(c, {}, QStringLiteral("running as root: every device opens")) };
    const std::optional<UserEntry> pw = userWithId(::geteuid());
    const QString user = pw ? QString::fromLocal8Bit(pw->name) : QString::number(::geteuid());
    const std::optional<gid_t> dialout = groupNamed("dialout");
    // Without a dialout group there is no membership to check.
    if (!dialout)
        return { good(c, {},
                      QStringLiteral("this machine has no dialout group; the ports' own groups apply")) };
    const gid_t gid = *dialout;
    // getgroups(0, nullptr) returns the count; the second call fills the list, and a negative
    // result in either call leaves it empty.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> mine(std::max(count, 0));
    if (count > 0)
        mine.resize(std::max(::getgroups(count, mine.data()), 0));
    // POSIX leaves it open whether getgroups includes the effective group, so it is added here.
    mine.push_back(::getegid());
    QStringList names;
    // Group names are listed once each, in the order first met.
    for (gid_t g : mine)
        if (!names.contains(groupName(g)))
            names.append(groupName(g));
    // loginHas looks at this process's groups; listed looks at the group database for the user, up
    // to 256 entries, and stays false if getgrouplist fails. In the process's groups: good; only
    // in the database: log in again; in neither: add the user.
    const bool loginHas = std::find(mine.begin(), mine.end(), gid) != mine.end();
    bool listed = false;
    if (pw) {
        int n = 256;
        std::vector<gid_t> all(n);
        if (::getgrouplist(pw->name.constData(), pw->group, all.data(), &n) >= 0) {
            all.resize(n);
            listed = std::find(all.begin(), all.end(), gid) != all.end();
        }
    }
    const QString groups = QStringLiteral("this login's groups: %1").arg(names.join(QStringLiteral(", ")));
    if (loginHas)
        return { good(c, {}, groups) };
    if (listed)
        return { bad(c, {},
                     QStringLiteral("%1; %2 is in dialout, but this login is not yet").arg(groups, user),
                     QStringLiteral("log out and in again")) };
    return { bad(c, {},
                 QStringLiteral("%1; %2 is not in dialout, the group of serial adapters").arg(groups, user),
                 QStringLiteral("sudo usermod -aG dialout %1, then log out and in again").arg(user)) };
}

QStringList ser2netConfigsInUse()
{
    QStringList inUse;
    // Paths are compared in canonical form, so two names for one file count once; a path that does
    // not resolve, such as a missing file, is kept as given.
    auto add = [&inUse](const QString &path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        const QString name = canonical.isEmpty() ? path : canonical;
        if (!inUse.contains(name))
            inUse.append(name);
    };
    // Every process whose name is ser2net counts; its arguments are read NUL-separated from /proc.
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "ser2net")
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        QString config = QStringLiteral("/etc/ser2net/ser2net.yaml"); // its own default
        // Both "-c PATH" and "-cPATH" are taken, and the last one wins; long options starting "--"
        // are skipped.
        for (int i = 1; i < args.size(); ++i) {
            if (args[i] == "-c" && i + 1 < args.size())
                config = decodeOsName(args[++i]);
            else if (args[i].startsWith("-c") && !args[i].startsWith("--"))
                config = decodeOsName(args[i].mid(2));
        }
        // A relative path is resolved against the process's working folder, and left as it is when
        // that cannot be read.
        if (QFileInfo(config).isRelative())
            if (const QString cwd = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget();
                !cwd.isEmpty())
                config = QDir(cwd).absoluteFilePath(config);
        add(config);
    }
    // An enabled service adds the configuration it would start with, even when no ser2net runs
    // now.
    if (ser2netServiceEnabled())
        add(ser2netServiceConfig());
    return inUse;
}

QList<DoctorFinding> examineSer2net(const QStringList &configs, const QStringList &inUse)
{
    const QString c = QStringLiteral("ser2net");
    QList<DoctorFinding> findings;
    // The configurations named in the options come first, then the ones in use that are not among
    // them.
    QStringList paths = configs;
    for (const QString &path : inUse)
        if (!paths.contains(path))
            paths.append(path);
    auto used = [&inUse](const QString &path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return inUse.contains(path) || (!canonical.isEmpty() && inUse.contains(canonical));
    };
    for (const QString &path : qAsConst(paths)) {
        QFile file(path);
        // A file that cannot be read gives no finding at all.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<Accepter> slow = accepterWithoutNodelay(file.readAll());
        if (!used(path)) {
            // Sample configurations stay behind where ser2net is installed and never started.
            QString text =
                QStringLiteral("no ser2net runs with this configuration, and ser2net's service is not "
                               "enabled: it is not in use");
            QStringList lines;
            for (const Accepter &a : slow)
                lines.append(QString::number(a.line));
            if (!lines.isEmpty())
                text += QStringLiteral("; if it were, the accepters on lines %1 would send without nodelay, "
                                       "which holds every reply back")
                            .arg(lines.join(QStringLiteral(", ")));
            findings.append(good(c, path, text));
            continue;
        }
        // A configuration in use gets one problem for each accepter without nodelay, its subject
        // path:line, or a single good finding when it has none.
        for (const Accepter &a : slow)
            findings.append(bad(c, QStringLiteral("%1:%2").arg(path).arg(a.line),
                                QStringLiteral("the accepter %1 sends without nodelay: each reply waits for "
                                               "the acknowledgement of the one before")
                                    .arg(a.text),
                                QStringLiteral("accepter: %1, then restart ser2net").arg(a.fixed)));
        if (slow.isEmpty())
            findings.append(good(c, path, QStringLiteral("in use; every TCP accepter has nodelay")));
    }
    // With no readable configuration, one good finding says so.
    if (findings.isEmpty())
        findings.append(good(c, {}, QStringLiteral("no local ser2net configuration")));
    return findings;
}

QList<DoctorFinding> examineMachine(const DoctorOptions &options, const StopToken &stop)
{
    QList<PortAddress> ports = options.ports;
    // As --list shows them: the running simulators too.
    if (ports.isEmpty())
        for (const PortDescription &p : scanAllPorts(EchoNames::No))
            ports.append(parsePortAddress(p.name));
    QList<DoctorFinding> findings;
    QStringList local;
    // Without dialout a user may still reach the ports (a udev rule's uaccess): then nothing is
    // wrong with the groups.
    bool allOpened = true;
    for (const PortAddress &port : qAsConst(ports)) {
        const QList<DoctorFinding> found = examinePort(port, stop);
        if (stop.requested()) // cut short: what it found says nothing
            return findings;
        findings += found;
        if (!port.scheme().localDevice())
            continue;
        local.append(port.name);
        // examineLocalPort returns a single finding, and its text starts with "cannot be opened"
        // exactly when the open failed; that wording and this test must change together.
        allOpened = allOpened && !found.first().text.startsWith(QLatin1String("cannot be opened"));
    }
    // An empty port list still gives a port finding, so the check always shows.
    if (ports.isEmpty())
        findings.append(good(QStringLiteral("port"), {}, QStringLiteral("no serial port is plugged in")));
    findings += examineModemManager(local);
    findings += examineBrltty();
    for (DoctorFinding f : examineGroups()) {
        // When there was at least one local port and every one opened, a group problem is turned
        // into a good finding with no fix.
        if (!f.ok && allOpened && !local.isEmpty()) {
            f.ok = true;
            f.text += QStringLiteral(", yet every port looked at opens");
            f.fix.clear();
        }
        findings.append(f);
    }
    findings += examineSer2net(options.ser2netConfigs,
                               options.ser2netInUse ? *options.ser2netInUse : ser2netConfigsInUse());
    return findings;
}

int runDoctor(const DoctorOptions &options, bool asJson, SignalWatcher &signals)
{
    StopToken stop;
    const QMetaObject::Connection watching =
        QObject::connect(&signals, &SignalWatcher::caught, [&stop, asJson](int, int count) {
            if (count == 1) {
                stop.request();
                return;
            }
            if (asJson)
                emitJson(resultJson({ Interrupted, {}, {}, {} }));
            std::fflush(stdout);
            std::_Exit(Interrupted);
        });
    // On a thread of their own, so that a signal is heard while a server or ssh is waited for.
    QList<DoctorFinding> findings;
    std::exception_ptr failure;
    Mailbox mailbox; // the end of the checks, handed back as the sanitizer can see it
    // Any exception is caught on the thread and rethrown on this one after the join; in every case
    // the thread posts the loop's exit, so exec returns.
    std::thread checks([&] {
        try {
            findings = examineMachine(options, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        mailbox.post([] { QCoreApplication::exit(0); });
    });
    QCoreApplication::exec();
    // findings and failure are read only after the join.
    checks.join();
    // Disconnected before the function returns, since the handler refers to the local stop token.
    QObject::disconnect(watching);
    if (failure)
        std::rethrow_exception(failure);
    const bool allGood =
        std::all_of(findings.begin(), findings.end(), [](const DoctorFinding &f) { return f.ok; });
    // A stop requested at any time gives Interrupted, even when every check was made; otherwise 0
    // when every finding is ok, else 1.
    const int code = stop.requested() ? Interrupted : allGood ? 0 : 1;
    printFindings(findings, asJson, code);
    std::fflush(stdout);
    return code;
}
