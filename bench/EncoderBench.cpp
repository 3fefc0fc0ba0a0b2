// What each encoded stream's encoder costs: one second of 48 kHz stereo
// music-like signal (a chord per channel with a little noise) per iteration.
// The CPU time per iteration, as a share of the second it encodes, is the
// share of one core the relay's encoder thread takes for that format: its
// "CPU" column in ms, divided by 10, is a percentage of one core.

#include "Encoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace reruduz::broadcast;

namespace
{
constexpr double rate = 48000.0;
constexpr int channels = 2;
constexpr int framesPerPacket = 128; // as the plug-in sends them

std::vector<float> oneSecond()
{
    std::vector<float> out ((size_t) rate * channels);
    std::mt19937 noise (7);
    std::normal_distribution<float> hiss (0.0f, 0.02f);
    for (size_t i = 0; i < (size_t) rate; ++i)
    {
        const auto t = (double) i / rate;
        for (int c = 0; c < channels; ++c)
        {
            const auto base = c == 0 ? 220.0 : 277.2;
            out[i * channels + (size_t) c] = (float) (0.4 * std::sin (2 * M_PI * base * t) + 0.2 * std::sin (2 * M_PI * base * 1.5 * t)
                                                      + 0.1 * std::sin (2 * M_PI * base * 4.01 * t))
                                             + hiss (noise);
        }
    }
    return out;
}

void encodeOneSecond (benchmark::State& state, StreamFormat format)
{
    const auto signal = oneSecond();
    size_t bytes = 0;
    auto encoder = makeEncoder (format, {}, [&bytes] (std::string&& piece, bool) { bytes += piece.size(); });
    std::string error;
    if (! encoder->start (rate, channels, error))
    {
        state.SkipWithError (error.c_str());
        return;
    }
    for (auto _ : state)
        for (int frame = 0; frame < (int) rate; frame += framesPerPacket)
            encoder->encode (signal.data() + (size_t) frame * channels, framesPerPacket);
    encoder->finish();
    state.counters["kbit/s"] = benchmark::Counter ((double) bytes * 8.0 / 1000.0 / (double) state.iterations());
}
} // namespace

BENCHMARK_CAPTURE (encodeOneSecond, opus, StreamFormat::opus)->Unit (benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE (encodeOneSecond, mp3, StreamFormat::mp3)->Unit (benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE (encodeOneSecond, flac, StreamFormat::flac)->Unit (benchmark::kMillisecond)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
