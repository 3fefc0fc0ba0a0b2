#pragma once

// Waiting for something another thread or process does, without a fixed sleep.

#include <chrono>
#include <thread>

namespace testing_support
{

/** True as soon as condition() holds, checked every pollMs; false if it still
    does not hold after timeoutMs. */
template <typename Condition>
bool eventually (Condition condition, int timeoutMs, int pollMs = 2)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    }
    return condition();
}

} // namespace testing_support
