#pragma once

#include <QtGlobal>

#include <chrono>

// The radio bootloader's vocabulary. Every frame is a code, an optional payload and
// PROTO_EOC; every good reply is PROTO_INSYNC then PROTO_OK.
constexpr quint8 PROTO_OK = 0x10;
constexpr quint8 PROTO_FAILED = 0x11; // never told apart from any other stray byte
constexpr quint8 PROTO_INSYNC = 0x12;
constexpr quint8 PROTO_EOC = 0x20;
constexpr quint8 PROTO_GET_SYNC = 0x21;
constexpr quint8 PROTO_GET_DEVICE = 0x22;
constexpr quint8 PROTO_CHIP_ERASE = 0x23;
constexpr quint8 PROTO_LOAD_ADDRESS = 0x24;
constexpr quint8 PROTO_PROG_FLASH = 0x25;
constexpr quint8 PROTO_READ_FLASH = 0x26;
constexpr quint8 PROTO_PROG_MULTI = 0x27;
constexpr quint8 PROTO_READ_MULTI = 0x28;
constexpr quint8 PROTO_PARAM_ERASE = 0x29;
constexpr quint8 PROTO_REBOOT = 0x30; // 0x2A to 0x2F are unassigned
constexpr quint8 PROTO_DEBUG = 0x31;
constexpr int PROTO_PROG_MULTI_MAX = 248; // largest chunk programmed or read in one exchange
constexpr int PROTO_READ_MULTI_MAX = 255;

// Where the image starts in the radio's flash; the only address ever sent.
constexpr quint32 kFlashLoadAddress = 0x08007800;

// Reply budgets, in single reads of at most one read time-out (1 s) each.
constexpr int kCommandReplyReads = 2; // sync, reboot, and the pair after read-multi data
constexpr int kEraseReplyReads = 10;  // erasing takes the radio several seconds

// How long the radio's firmware takes to hand over to its bootloader after "AT&UPDATE".
constexpr std::chrono::seconds kBootloaderStartWait { 5 };
