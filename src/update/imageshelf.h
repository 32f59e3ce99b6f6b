#pragma once

#include "firmwareimage.h"

#include <QByteArray>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Radios flashed at once from one image read and parse it once and share its bytes: a front end
// that starts several updates gives them one shelf, on which a reading is found by the file's
// digest and format for as long as an update holds it, and is forgotten with the last one. A file
// of other bytes has another digest, whatever its name or times. Safe from any thread.
class ImageShelf {
public:
    struct Key {
        QByteArray sha256; // of the file's bytes
        ImageFormat format = ImageFormat::Auto;

        bool operator==(const Key &o) const { return sha256 == o.sha256 && format == o.format; }
    };

    // The reading with this key that another update holds, or the one `read` makes, which is then
    // shared; nullptr when `read` gives nothing (not kept, so that the next update tries again).
    // While one update reads, the others with the same key wait for it; the rest never wait.
    std::shared_ptr<const ImageReading> obtain(const Key &key,
                                               const std::function<std::optional<ImageReading>()> &read);

private:
    struct Slot {
        Key key;
        std::weak_ptr<const ImageReading> reading;
        bool loading = false;
    };
    std::vector<Slot>::iterator find(const Key &key);

    std::mutex mutex_;
    std::condition_variable loaded_;
    std::vector<Slot> slots_; // as many as images in use at once: a handful
};
