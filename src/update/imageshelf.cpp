/*
 * Keeps one slot per key in a vector guarded by mutex_. obtain sweeps out idle slots no holder
 * keeps, returns a live reading, waits while another caller loads the key, or marks its own
 * loading slot and calls read with the lock released. settle then publishes the reading, or erases
 * the slot, and wakes every waiter.
 */
#include "imageshelf.h"

#include <algorithm>

std::vector<ImageShelf::Slot>::iterator ImageShelf::find(const Key &key)
{
    return std::find_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return s.key == key; });
}

std::shared_ptr<const ImageReading>
ImageShelf::obtain(const Key &key, const std::function<std::optional<ImageReading>()> &read)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        slots_.erase(std::remove_if(slots_.begin(), slots_.end(),
                                    [](const Slot &s) { return !s.loading && s.reading.expired(); }),
                     slots_.end());
        const auto slot = find(key);
        if (slot == slots_.end())
            break;
        if (!slot->loading) {
            if (auto reading = slot->reading.lock())
                return reading;
            slots_.erase(slot); // its last holder let go since the sweep
            break;
        }
        // wait releases the lock; on waking the loop sweeps and searches again, since the slot may
        // have been erased.
        loaded_.wait(lock);
    }
    slots_.push_back({ key, {}, true });
    lock.unlock();

    std::shared_ptr<const ImageReading> reading;
    // Publishes the reading, or gives the slot up so that a waiting update reads for itself.
    auto settle = [&] {
        // find cannot miss here: a slot with loading set is never swept or erased by another
        // caller.
        lock.lock();
        const auto slot = find(key);
        if (reading) {
            slot->reading = reading;
            slot->loading = false;
        } else {
            slots_.erase(slot);
        }
        loaded_.notify_all();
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
