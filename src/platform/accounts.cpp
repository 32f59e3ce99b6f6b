#include "platform/accounts.h"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>

namespace {

// Runs one reentrant lookup (getpwuid_r and its kin: entry, buffer, size, result) with a buffer
// that grows while the entry does not fit, and hands the entry found to take while the buffer
// that its strings point into still exists.
template <typename Entry, typename Lookup, typename Take> void lookUp(Lookup lookup, Take take)
{
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry {};
        Entry *found = nullptr;
        const int status = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (status == 0 && found)
            take(*found);
        return;
    }
}

} // namespace

std::optional<UserEntry> userWithId(uid_t uid)
{
    std::optional<UserEntry> user;
    lookUp<passwd>(
        [uid](passwd *e, char *b, size_t n, passwd **found) { return ::getpwuid_r(uid, e, b, n, found); },
        [&](const passwd &entry) {
            user = UserEntry { QByteArray(entry.pw_name), entry.pw_gid };
        });
    return user;
}

std::optional<QByteArray> groupNameOf(gid_t gid)
{
    std::optional<QByteArray> name;
    lookUp<group>(
        [gid](group *e, char *b, size_t n, group **found) { return ::getgrgid_r(gid, e, b, n, found); },
        [&](const group &entry) { name = QByteArray(entry.gr_name); });
    return name;
}

std::optional<gid_t> groupNamed(const char *name)
{
    std::optional<gid_t> gid;
    lookUp<group>(
        [name](group *e, char *b, size_t n, group **found) { return ::getgrnam_r(name, e, b, n, found); },
        [&](const group &entry) { gid = entry.gr_gid; });
    return gid;
}
