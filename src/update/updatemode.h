#pragma once

#include "platform/stoptoken.h"
#include "serial/serialport.h"

#include <chrono>
#include <functional>
#include <optional>

#include <QString>

// What an update does with the radio's flash.
enum class UpdateMode {
    Update,        // erase, write, read back and compare
    VerifyOnly,    // read back and compare only: never an erase or a write
    SkipIdentical, // read back and compare first; erase and write only when they differ
    Read,          // read the flash into a file: no image, no erase, no write
};

// The mode's stable name, as the records and the ssh:// link carry it: "update", "verify-only",
// "skip-identical" or "read".
QString modeName(UpdateMode mode);
std::optional<UpdateMode> modeFromName(const QString &name);

// How an update waits `time` (the bootloader's start, the pause between attempts): on the port,
// so that a stop or an unplug ends the wait at once. Tests put a virtual clock here.
using PauseFunction =
    std::function<void(std::chrono::milliseconds time, SerialPort &port, const StopToken &stop)>;
