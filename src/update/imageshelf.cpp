#include "imageshelf.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace imageshelf {

namespace {

struct Slot {
    Key key;
    std::weak_ptr<const ImageReading> reading;
    bool loading = false;
};

std::mutex mutex;
std::condition_variable loaded;
std::vector<Slot> slots; // as many as images in use at once: a handful

std::vector<Slot>::iterator find(const Key &key)
{
    return std::find_if(slots.begin(), slots.end(), [&](const Slot &s) { return s.key == key; });
}

} // namespace

std::shared_ptr<const ImageReading> obtain(const Key &key,
                                           const std::function<std::optional<ImageReading>()> &read)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        slots.erase(std::remove_if(slots.begin(), slots.end(),
                                   [](const Slot &s) { return !s.loading && s.reading.expired(); }),
                    slots.end());
        const auto slot = find(key);
        if (slot == slots.end())
            break;
        if (!slot->loading) {
            if (auto reading = slot->reading.lock())
                return reading;
            slots.erase(slot); // its last holder let go since the sweep
            break;
        }
        loaded.wait(lock);
    }
    slots.push_back({ key, {}, true });
    lock.unlock();

    std::shared_ptr<const ImageReading> reading;
    // Publishes the reading, or gives the slot up so that a waiting update reads for itself.
    auto settle = [&] {
        lock.lock();
        const auto slot = find(key);
        if (reading) {
            slot->reading = reading;
            slot->loading = false;
        } else {
            slots.erase(slot);
        }
        loaded.notify_all();
    };
    try {
        if (std::optional<ImageReading> made = read())
            reading = std::make_shared<const ImageReading>(std::move(*made));
    } catch (...) {
        settle();
        throw;
    }
    settle();
    return reading;
}

} // namespace imageshelf
