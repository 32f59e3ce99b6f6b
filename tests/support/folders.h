#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstdio>
#include <ftw.h>

// A temporary folder removed with everything in it, also the names that are not valid in the
// locale's encoding: QTemporaryDir's own removal cannot name those, and leaves the folder behind.
class ScratchDir : public QTemporaryDir {
public:
    ScratchDir() = default;
    ~ScratchDir()
    {
        if (!isValid())
            return;
        // Depth first and without following links: a link to a device or a folder goes, not what
        // it leads to.
        ::nftw(
            QFile::encodeName(path()).constData(),
            [](const char *name, const struct stat *, int, struct FTW *) {
                std::remove(name);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};

// The process's own XDG_RUNTIME_DIR while it lives, removed at the end. The simulators a test
// starts register there and its port scans read only that, so that a test never sees or touches
// the user's simulators, nor those of a test running at the same time. Declare it in the test
// object before anything that starts a simulator. Main thread, before any other thread starts.
class OwnRuntimeDir {
public:
    OwnRuntimeDir() : had_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")), saved_(qgetenv("XDG_RUNTIME_DIR"))
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
    }
    ~OwnRuntimeDir()
    {
        if (had_)
            qputenv("XDG_RUNTIME_DIR", saved_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    OwnRuntimeDir(const OwnRuntimeDir &) = delete;
    OwnRuntimeDir &operator=(const OwnRuntimeDir &) = delete;

    bool isValid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }

private:
    bool had_;
    QByteArray saved_;
    ScratchDir dir_;
};
