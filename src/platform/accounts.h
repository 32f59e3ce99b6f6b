#pragma once

#include <QByteArray>

#include <optional>

#include <sys/types.h>

// The user and group database, read with the reentrant calls: a port's diagnosis runs on its
// update's thread, beside others, and getpwuid's and getgrgid's shared buffers would race.
struct UserEntry {
    QByteArray name; // as the system spells it, for getgrouplist
    gid_t group = 0; // the login group
};
std::optional<UserEntry> userWithId(uid_t uid);
std::optional<QByteArray> groupNameOf(gid_t gid);
std::optional<gid_t> groupNamed(const char *name);
