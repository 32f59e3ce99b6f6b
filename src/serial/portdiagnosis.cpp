/*
 * Works out, from /proc, the kernel's lock table and the user and group databases, why a local
 * port failed to open, and turns the result into JSON. Both diagnose functions start from
 * problemOf, which resolves the device and its USB identity. They then add what the failure kind
 * calls for: holders and ModemManager for Busy, ownership, mode and group membership for Denied,
 * brltty for Missing. Holders come first from flocks in /proc/locks, and from open descriptors
 * only when there are none; addHolder keeps each pid once.
 */
#include "portdiagnosis.h"

#include "deviceholders.h"

#include "platform/accounts.h"
#include "platform/osname.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSerialPortInfo>

#include <algorithm>
#include <optional>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel keeps this many bytes of a command's name ("orvik-programme").
constexpr int kCommandNameKept = 15;

// Returns empty when /proc/PID/comm cannot be opened, e.g. for a process that has exited; a name
// shorter than kCommandNameKept bytes is whole and returned at once, without reading the command
// line.
QString commandName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    const QByteArray kept = comm.readAll().trimmed();
    QString name = QString::fromLocal8Bit(kept);
    if (kept.size() < kCommandNameKept)
        return name;
    // Cut short: the program's own name from its command line, when it begins the same.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return name;
    const QByteArray first = cmdline.read(4096).split('\0').first();
    const QString program = QFileInfo(decodeOsName(first)).fileName();
    return program.startsWith(name) ? program : name;
}

bool isPid(const QString &name)
{
    bool ok = false;
    return name.toLongLong(&ok) > 0 && ok;
}

QStringList pids()
{
    QStringList all = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    all.erase(std::remove_if(all.begin(), all.end(), [](const QString &n) { return !isPid(n); }), all.end());
    return all;
}

void addHolder(QList<PortHolder> &holders, qint64 pid)
{
    // A pid already listed is skipped, so commandName runs once per process even when several
    // locks name it.
    for (const PortHolder &h : qAsConst(holders))
        if (h.pid == pid)
            return;
    holders.append({ pid, commandName(pid) });
}

// The lock table names the holder of every lock, whoever it belongs to: the way to find a holder
// whose descriptors this user may not read. Its flocks are the holders; a record lock beside one
// is what the holder announced it does with the port (PosixSerialPort::announceJob).
void addLockHolders(QList<PortHolder> &holders, const struct stat &node)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return;
    // The device is matched as major:minor, two hex digits each, then the inode in decimal: major
    // 4, minor 64, inode 1234 gives "04:40:1234".
    const QString wanted = QStringLiteral("%1:%2:%3")
                               .arg(major(node.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(minor(node.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(node.st_ino);
    QList<QPair<qint64, PortJob>> jobs;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", "2: POSIX  ADVISORY  READ 1234 00:05:87 0 0";
    // a waiter's line has "->" after the number.
    for (const QByteArray &raw : locks.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(raw).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Field 0 is the lock's number; a waiter's "->" shifts the rest one field right, so from
        // `at` on the layout is the same: at is the type, at+2 READ or WRITE, at+3 the pid, at+4
        // the device.
        int at = 1;
        const bool waiting = fields.size() > at && fields[at] == QLatin1String("->");
        if (waiting)
            ++at;
        if (fields.size() < at + 5 || fields[at + 4].compare(wanted, Qt::CaseInsensitive) != 0 ||
            !isPid(fields[at + 3]))
            continue;
        const qint64 pid = fields[at + 3].toLongLong();
        // A FLOCK line adds its pid even when it is a waiter's; a POSIX lock counts only when
        // granted, READ meaning Reading and anything else Changing.
        if (fields[at] == QLatin1String("FLOCK"))
            addHolder(holders, pid);
        else if (fields[at] == QLatin1String("POSIX") && !waiting)
            jobs.append(
                { pid, fields[at + 2] == QLatin1String("READ") ? PortJob::Reading : PortJob::Changing });
    }
    // Jobs are attached after the whole table is read, so line order does not matter; only pids
    // already among the holders get one, and a later job for a pid replaces an earlier one.
    for (PortHolder &h : holders)
        for (const auto &job : qAsConst(jobs))
            if (job.first == h.pid)
                h.job = job.second;
}

QJsonValue jobName(PortJob job)
{
    switch (job) {
    case PortJob::Changing:
        return QStringLiteral("updating");
    case PortJob::Reading:
        return QStringLiteral("reading");
    case PortJob::None:
        break;
    }
    return QJsonValue::Null;
}

const char *kindName(SerialError::Kind kind)
{
    switch (kind) {
    case SerialError::Kind::Busy:
        return "busy";
    case SerialError::Kind::Denied:
        return "denied";
    case SerialError::Kind::Missing:
        return "missing";
    default:
        return "other";
    }
}

} // namespace

QString usbIdOf(const QString &device)
{
    // Either identifier missing gives an empty string; each is padded to four hex digits, so
    // vendor 0x403 writes as "0403".
    const QSerialPortInfo info(device);
    if (!info.hasVendorIdentifier() || !info.hasProductIdentifier())
        return {};
    return QStringLiteral("%1:%2")
        .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
        .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
}

QList<PortHolder> portHolders(const QString &device, bool *hidden)
{
    QList<PortHolder> holders;
    if (hidden)
        *hidden = false;
    // The device number and inode from stat are what the lock table is keyed by; a device that
    // cannot be stat'ed has no holders and leaves hidden false.
    const QByteArray path = encodeOsName(device);
    struct stat node {};
    if (::stat(path.constData(), &node) != 0)
        return holders;
    // The lock's holder is the one in the way; others may merely keep it open.
    addLockHolders(holders, node);
    // Returning here skips the descriptor scan, so hidden stays false whenever a lock holder is
    // found.
    if (!holders.isEmpty())
        return holders;
    const DeviceOpeners openers = otherOpeners(node);
    if (hidden)
        *hidden = openers.hidden;
    for (qint64 pid : openers.pids)
        addHolder(holders, pid);
    return holders;
}

std::optional<PortHolder> processNamed(const QString &name)
{
    // Processes are tried in /proc's listing order and the first exact match wins; since
    // commandName restores a cut name from the command line, a long name can still match whole.
    for (const QString &pid : pids())
        if (commandName(pid.toLongLong()) == name)
            return PortHolder { pid.toLongLong(), name };
    return std::nullopt;
}

bool brlttyInstalled()
{
    for (const char *path : { "/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty", "/sbin/brltty" })
        if (::access(path, X_OK) == 0)
            return true;
    return false;
}

namespace {

// What every diagnosis starts from: the device behind the name and its adapter.
PortProblem problemOf(const QString &name, SerialError::Kind kind)
{
    PortProblem p;
    p.kind = kind;
    const QFileInfo info(name);
    // Links are resolved, so a /dev/serial/by-id/ name becomes the node it points at; a name that
    // does not exist leaves device empty and usbId unlooked-for.
    p.device = info.exists() ? info.canonicalFilePath() : QString();
    const QString base = QFileInfo(p.device.isEmpty() ? name : p.device).fileName();
    if (!p.device.isEmpty() && (kind == SerialError::Kind::Busy || kind == SerialError::Kind::Denied))
        p.usbId = usbIdOf(p.device);
    // Judged from the resolved node's file name, or the name as given when it is missing, so a
    // missing by-id USB link still counts through its path.
    p.usbName = base.startsWith(QLatin1String("ttyUSB")) || base.startsWith(QLatin1String("ttyACM")) ||
                name.contains(QLatin1String("/dev/serial/by-id/usb-"));
    return p;
}

} // namespace

PortProblem diagnoseOpenedElsewhere(const QString &name, const QList<qint64> &openers, bool hidden)
{
    PortProblem p = problemOf(name, SerialError::Kind::Busy);
    for (qint64 pid : openers)
        addHolder(p.holders, pid);
    p.holdersHidden = hidden;
    p.modemManager = processNamed(QStringLiteral("ModemManager"));
    return p;
}

PortProblem diagnosePort(const QString &name, SerialError::Kind kind)
{
    PortProblem p = problemOf(name, kind);
    switch (kind) {
    case SerialError::Kind::Busy:
        p.holders = portHolders(name, &p.holdersHidden);
        p.modemManager = processNamed(QStringLiteral("ModemManager"));
        break;
    case SerialError::Kind::Denied: {
        const std::optional<UserEntry> user = userWithId(::geteuid());
        if (user)
            p.user = QString::fromLocal8Bit(user->name);
        struct stat node {};
        if (p.device.isEmpty() || ::stat(encodeOsName(p.device).constData(), &node) != 0)
            break;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type:
        // crw-rw---- gives 0660.
        p.mode = node.st_mode & 07777;
        p.ownedByUser = node.st_uid == ::geteuid();
        p.groupMayUse = (node.st_mode & S_IRGRP) && (node.st_mode & S_IWGRP);
        if (const std::optional<QByteArray> group = groupNameOf(node.st_gid))
            p.group = QString::fromLocal8Bit(*group);
        else
            p.group = QString::number(node.st_gid);
        // What this process holds now: its effective gid or a supplementary group; the first
        // getgroups call only counts, and the list is used only when the second returns that same
        // count.
        p.loginHasGroup = ::getegid() == node.st_gid;
        const int count = ::getgroups(0, nullptr);
        std::vector<gid_t> mine(std::max(count, 0));
        if (count > 0 && ::getgroups(count, mine.data()) == count)
            p.loginHasGroup =
                p.loginHasGroup || std::find(mine.begin(), mine.end(), node.st_gid) != mine.end();
        // The group database may list a group this process does not yet hold; when 64 entries are
        // too few getgrouplist returns -1 and sets n to the size needed, so the buffer grows and
        // is asked again.
        if (user) {
            int n = 64;
            std::vector<gid_t> listed(n);
            if (::getgrouplist(user->name.constData(), user->group, listed.data(), &n) < 0) {
                listed.resize(n);
                ::getgrouplist(user->name.constData(), user->group, listed.data(), &n);
            }
            listed.resize(std::max(n, 0));
            p.userInGroup = std::find(listed.begin(), listed.end(), node.st_gid) != listed.end();
        }
        break;
    }
    case SerialError::Kind::Missing:
        p.brlttyInstalled = p.usbName && brlttyInstalled();
        break;
    default:
        break;
    }
    return p;
}

QJsonObject portProblemJson(const PortProblem &p)
{
    QJsonObject o { { "kind", kindName(p.kind) }, { "device", p.device }, { "usbId", p.usbId } };
    switch (p.kind) {
    case SerialError::Kind::Busy: {
        QJsonArray holders;
        for (const PortHolder &h : p.holders)
            holders.append(QJsonObject { { "pid", h.pid }, { "name", h.name }, { "job", jobName(h.job) } });
        o.insert("holders", holders);
        o.insert("holdersHidden", p.holdersHidden);
        o.insert("modemManagerPid", p.modemManager ? QJsonValue(p.modemManager->pid) : QJsonValue());
        break;
    }
    case SerialError::Kind::Denied:
        o.insert("user", p.user);
        o.insert("group", p.group);
        // Four octal digits, zero-padded: 0660 writes "0660".
        o.insert("mode", QStringLiteral("%1").arg(p.mode, 4, 8, QLatin1Char('0')));
        o.insert("ownedByUser", p.ownedByUser);
        o.insert("groupMayUse", p.groupMayUse);
        o.insert("userInGroup", p.userInGroup);
        o.insert("loginHasGroup", p.loginHasGroup);
        break;
    case SerialError::Kind::Missing:
        o.insert("usb", p.usbName);
        o.insert("brltty", p.brlttyInstalled);
        break;
    default:
        break;
    }
    return o;
}
