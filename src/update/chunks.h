#pragma once

#include "radio/bootloader.h"

#include <QtGlobal>

#include <algorithm>

// One run of consecutive image bytes that a program or read exchange carries.
struct Chunk {
    qint64 offset = 0;
    int size = 0;
};

// The chunks of `total` bytes from offset 0, as every pass takes them: all full
// (PROTO_PROG_MULTI_MAX) but the last, which holds the remainder; none for 0 bytes, and never an
// empty one after a full one.
class Chunks {
public:
    explicit Chunks(qint64 total) : total_(std::max<qint64>(0, total)) {}

    class iterator {
    public:
        iterator(qint64 total, qint64 offset) : total_(total), offset_(offset) {}
        Chunk operator*() const
        {
            return { offset_, int(std::min<qint64>(total_ - offset_, PROTO_PROG_MULTI_MAX)) };
        }
        iterator &operator++()
        {
            offset_ = std::min<qint64>(total_, offset_ + PROTO_PROG_MULTI_MAX);
            return *this;
        }
        bool operator!=(const iterator &other) const { return offset_ != other.offset_; }

    private:
        qint64 total_;
        qint64 offset_;
    };

    iterator begin() const { return { total_, 0 }; }
    iterator end() const { return { total_, total_ }; }
    qint64 total() const { return total_; }
    // The progress value once `chunk` is done: the bytes done times 100 over the total, the
    // fraction dropped; the last chunk gives 100.
    int percentAfter(const Chunk &chunk) const { return int((chunk.offset + chunk.size) * 100 / total_); }

private:
    qint64 total_;
};
