// One monotonic clock for every part: time spans, deadlines and trace stamps, never the time of day.
#pragma once

#include <chrono>

inline long long NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline long long NowMs()
{
    return NowUs() / 1000;
}
