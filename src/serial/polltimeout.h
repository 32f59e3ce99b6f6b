#pragma once

#include <chrono>

// Milliseconds for poll(), rounded up so that a wait never ends just short of its deadline.
inline int pollTimeout(std::chrono::steady_clock::time_point deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}
