#pragma once

#include "radio/bootloader.h"
#include "support/images.h"

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

// Firmware files as a firmware engineer's toolchain makes them, for the readers' tests: a small
// program compiled by arm-none-eabi-gcc (Debian's, a build dependency) with a vector table, code,
// constants, initialised and zeroed data, linked
//   fw-default.elf  the default way for the load address (-Ttext): the linker maps the ELF and
//                   program headers into the first segment, below the load address;
//   fw-flash.elf    with a linker script of the usual kind (.data > RAM AT> FLASH);
//   fw-ram.elf      with one that forgets AT> FLASH, so that .data has no place in flash;
//   fw-below.elf    with one that puts the vector table below the load address;
// and what the toolchain makes of them: fw-default.bin and fw-flash.bin (objcopy -O binary, holes
// filled with 0xFF as erased flash holds them), fw-flash.hex and fw-ram.hex (objcopy -O ihex) and
// fw-flash.srec (srec_cat from the HEX file). False, with a warning, when a tool failed.
inline bool makeToolchainFiles(const QString &dir)
{
    auto run = [&](const QString &program, const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("%s failed: %s %s", qPrintable(program), qPrintable(p.errorString()),
                     p.readAll().constData());
            return false;
        }
        return true;
    };
    const QString load = QStringLiteral("0x%1").arg(kFlashLoadAddress, 0, 16);
    writeFile(QDir(dir).filePath("fw.c"),
              "int counter = 42;\n"
              "int zeroed;\n"
              "const char banner[] = \"orvik test firmware\";\n"
              "void Reset_Handler(void) { for (;;) counter += banner[zeroed++ & 15]; }\n"
              "__attribute__((section(\".isr_vector\"), used)) void (*const vectors[])(void) =\n"
              "    { (void (*)(void))0x20001000, Reset_Handler };\n");
    const QString script = QStringLiteral("MEMORY { FLASH (rx) : ORIGIN = %1, LENGTH = 226K\n"
                                          "         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 20K }\n"
                                          "SECTIONS {\n"
                                          "  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH\n"
                                          "  .text : { *(.text*) *(.rodata*) } > FLASH\n"
                                          "  .data : { *(.data*) } > RAM %2\n"
                                          "  .bss : { *(.bss*) *(COMMON) } > RAM\n"
                                          "}\n");
    writeFile(QDir(dir).filePath("flash.ld"), script.arg(load, "AT> FLASH").toUtf8());
    writeFile(QDir(dir).filePath("ram.ld"), script.arg(load, "").toUtf8());
    writeFile(QDir(dir).filePath("below.ld"), script.arg("0x08007000", "AT> FLASH").toUtf8());
    const QStringList cc { "-mcpu=cortex-m3", "-mthumb", "-O1", "-nostdlib", "-Wl,-e,Reset_Handler" };
    if (!run("arm-none-eabi-gcc", cc + QStringList { "-Wl,-Ttext=" + load, "fw.c", "-o", "fw-default.elf" }))
        return false;
    for (const char *name : { "flash", "ram", "below" })
        if (!run("arm-none-eabi-gcc", cc + QStringList { QStringLiteral("-Wl,-T,%1.ld").arg(name), "fw.c",
                                                         "-o", QStringLiteral("fw-%1.elf").arg(name) }))
            return false;
    for (const char *name : { "default", "flash" })
        if (!run("arm-none-eabi-objcopy",
                 { "-O", "binary", "--gap-fill", "0xFF", QStringLiteral("fw-%1.elf").arg(name),
                   QStringLiteral("fw-%1.bin").arg(name) }))
            return false;
    return run("arm-none-eabi-objcopy", { "-O", "ihex", "fw-flash.elf", "fw-flash.hex" }) &&
           run("arm-none-eabi-objcopy", { "-O", "ihex", "fw-ram.elf", "fw-ram.hex" }) &&
           run("srec_cat", { "fw-flash.hex", "-intel", "-o", "fw-flash.srec" });
}
