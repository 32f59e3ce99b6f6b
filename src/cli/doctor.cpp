#include "doctor.h"

#include "reporter.h"

#include "platform/accounts.h"
#include "platform/osname.h"
#include "serial/portScanner.h"
#include "serial/portdiagnosis.h"
#include "serial/portname.h"
#include "serial/posixserialport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

DoctorFinding good(const QString &check, const QString &subject, const QString &text)
{
    return { check, subject, true, text, {} };
}

DoctorFinding bad(const QString &check, const QString &subject, const QString &text, const QString &fix)
{
    return { check, subject, false, text, fix };
}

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
    return name ? QString::fromLocal8Bit(*name) : QString::number(gid);
}

} // namespace

QJsonObject DoctorFinding::toJson() const
{
    QJsonObject o { { "event", "finding" }, { "check", check }, { "ok", ok }, { "text", text } };
    if (!subject.isEmpty())
        o.insert("subject", subject);
    if (!fix.isEmpty())
        o.insert("fix", fix);
    return o;
}

QList<DoctorFinding> examinePort(const QString &port)
{
    const QString c = QStringLiteral("port");
    if (parsePortAddress(port).isNetwork())
        return { good(c, port, QStringLiteral("a network port: only local ports are looked at here")) };
    struct stat node {};
    if (::stat(encodeOsName(port).constData(), &node) != 0) {
        PortProblem missing = diagnosePort(port, SerialError::Kind::Missing);
        return { bad(c, port, QStringLiteral("does not exist"), portProblemAdvice(missing, port)) };
    }
    if (!S_ISCHR(node.st_mode))
        return { bad(c, port, QStringLiteral("is no device but a file or folder"),
                     QStringLiteral("name the radio's serial port (orvik-flash --list shows them)")) };
    try {
        PosixSerialPort::open(port)->close();
    } catch (const SerialError &e) {
        if (e.osError() == ENOTTY)
            return { bad(c, port, QStringLiteral("is a device but no serial port"),
                         QStringLiteral("name the radio's serial port (orvik-flash --list shows them)")) };
        return { bad(c, port, QStringLiteral("cannot be opened: %1").arg(e.reason()), openFailureAdvice(e)) };
    }
    bool hidden = false;
    QList<PortHolder> holders = portHolders(port, &hidden);
    // A simulated radio keeps its port's other side open by design.
    holders.erase(
        std::remove_if(holders.begin(), holders.end(),
                       [](const PortHolder &h) { return h.name == QLatin1String("orvik-radio-sim"); }),
        holders.end());
    QString text = QStringLiteral("a serial port that opens, held by no other program");
    if (!holders.isEmpty()) // held without a lock or exclusive mode: both would talk on the line
        return { bad(c, port, QStringLiteral("opens, but %1 has it open too").arg(holderList(holders)),
                     QStringLiteral("close it before an update: two programs on one line garble both")) };
    if (hidden)
        text = QStringLiteral("a serial port that opens; no program that this user may look into holds it");
    return { good(c, port, text) };
}

QList<DoctorFinding> examineModemManager(const QStringList &ports)
{
    const QString c = QStringLiteral("modemmanager");
    const std::optional<PortHolder> mm = processNamed(QStringLiteral("ModemManager"));
    if (!mm)
        return { good(c, {}, QStringLiteral("ModemManager does not run: nothing probes new serial ports")) };
    QList<DoctorFinding> findings;
    for (const QString &port : ports) {
        const QString usbId = usbIdOf(port);
        if (usbId.isEmpty())
            continue;
        const QStringList properties = udevProperties(port);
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
    if (::geteuid() == 0)
        return { good(c, {}, QStringLiteral("running as root: every device opens")) };
    const std::optional<UserEntry> pw = userWithId(::geteuid());
    const QString user = pw ? QString::fromLocal8Bit(pw->name) : QString::number(::geteuid());
    const std::optional<gid_t> dialout = groupNamed("dialout");
    if (!dialout)
        return { good(c, {},
                      QStringLiteral("this machine has no dialout group; the ports' own groups apply")) };
    const gid_t gid = *dialout;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> mine(std::max(count, 0));
    if (count > 0)
        mine.resize(std::max(::getgroups(count, mine.data()), 0));
    mine.push_back(::getegid());
    QStringList names;
    for (gid_t g : mine)
        if (!names.contains(groupName(g)))
            names.append(groupName(g));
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

QList<DoctorFinding> examineSer2net(const QStringList &configs)
{
    const QString c = QStringLiteral("ser2net");
    QList<DoctorFinding> findings;
    for (const QString &path : configs) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        int number = 0;
        bool any = false;
        for (const QByteArray &raw : file.readAll().split('\n')) {
            ++number;
            const QString line = QString::fromUtf8(raw).trimmed();
            if (!line.startsWith(QLatin1String("accepter:")))
                continue;
            any = true;
            const QString accepter = line.mid(9).trimmed();
            const QString where = QStringLiteral("%1:%2").arg(path).arg(number);
            if (!accepter.contains(QLatin1String("tcp")) || accepter.contains(QLatin1String("nodelay")))
                continue;
            QString fixed = accepter;
            fixed.replace(QRegularExpression(QStringLiteral("\\btcp\\b(?!\\()")),
                          QStringLiteral("tcp(nodelay)"));
            findings.append(bad(c, where,
                                QStringLiteral("the accepter %1 sends without nodelay: each reply waits for "
                                               "the acknowledgement of the one before")
                                    .arg(accepter),
                                QStringLiteral("accepter: %1, then restart ser2net").arg(fixed)));
        }
        if (findings.isEmpty())
            findings.append(
                good(c, path,
                     any ? QStringLiteral("every TCP accepter has nodelay") : QStringLiteral("no accepter")));
    }
    if (findings.isEmpty())
        findings.append(good(c, {}, QStringLiteral("no local ser2net configuration")));
    return findings;
}

QList<DoctorFinding> examineMachine(const DoctorOptions &options)
{
    QStringList ports = options.ports;
    if (ports.isEmpty())
        for (const PortDescription &p : scanAllPorts(EchoNames::No))
            if (!p.simulated)
                ports.append(p.name);
    QList<DoctorFinding> findings;
    for (const QString &port : qAsConst(ports))
        findings += examinePort(port);
    if (ports.isEmpty())
        findings.append(good(QStringLiteral("port"), {}, QStringLiteral("no serial port is plugged in")));
    findings += examineModemManager(ports);
    findings += examineBrltty();
    // Without dialout a user may still reach the ports (a udev rule's uaccess): then nothing is
    // wrong with the groups.
    const bool allOpened =
        !ports.isEmpty() && std::all_of(findings.begin(), findings.end(), [](const DoctorFinding &f) {
            return f.check != QLatin1String("port") || !f.text.startsWith(QLatin1String("cannot be opened"));
        });
    for (DoctorFinding f : examineGroups()) {
        if (!f.ok && allOpened) {
            f.ok = true;
            f.text += QStringLiteral(", yet every port looked at opens");
            f.fix.clear();
        }
        findings.append(f);
    }
    findings += examineSer2net(options.ser2netConfigs);
    return findings;
}

int runDoctor(const DoctorOptions &options, bool asJson)
{
    const QList<DoctorFinding> findings = examineMachine(options);
    const bool allGood =
        std::all_of(findings.begin(), findings.end(), [](const DoctorFinding &f) { return f.ok; });
    for (const DoctorFinding &f : findings) {
        if (asJson) {
            emitJson(f.toJson());
            continue;
        }
        const QString head = QStringLiteral("%1 %2%3").arg(
            f.ok ? QStringLiteral("ok     ") : QStringLiteral("PROBLEM"), f.check,
            f.subject.isEmpty() ? QString() : QStringLiteral(" ") + f.subject);
        std::printf("%s: %s\n", head.toLocal8Bit().constData(), f.text.toLocal8Bit().constData());
        if (!f.fix.isEmpty())
            std::printf("        fix: %s\n", f.fix.toLocal8Bit().constData());
    }
    if (asJson)
        emitJson({ { "event", "result" }, { "ok", allGood }, { "exit", allGood ? 0 : 1 } });
    std::fflush(stdout);
    return allGood ? 0 : 1;
}
