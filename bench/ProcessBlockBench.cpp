// Cost of the audio-thread tap next to a bare interleave-and-copy of the same
// block, and of a block while nobody listens.
//
// Run: bash scripts/bench.sh

#include "AudioTap.h"
#include "PluginProcessor.h"
#include "UdpPeer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace
{
juce::AudioBuffer<float> makeStereoBlock (int frames)
{
    juce::AudioBuffer<float> block (2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            block.setSample (ch, i, (float) ((i * 7 + ch) % 1000) * 0.001f);
    return block;
}

template <typename Fn>
double timeSeconds (Fn&& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

// The tap exactly as processBlock runs it, into a ring that is emptied
// between iterations (untimed), so every block really is stored.
void BM_TapIntoRing (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    auto block = makeStereoBlock (frames);
    std::vector<float> scratch ((size_t) (2 * frames));
    std::vector<float> drain (reruduz::AudioRingBuffer::capacity);
    reruduz::AudioRingBuffer ring;

    for (auto _ : state)
    {
        state.SetIterationTime (timeSeconds ([&] {
            reruduz::tapBlock (block.getArrayOfReadPointers(), 2, frames, 2, scratch, ring);
        }));
        ring.read (drain.data(), ring.getNumReady());
    }
    state.SetItemsProcessed (state.iterations() * frames);
}

// The floor: interleave the same block into scratch and copy it to a plain array.
void BM_BareInterleaveCopy (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    auto block = makeStereoBlock (frames);
    std::vector<float> scratch ((size_t) (2 * frames));
    std::vector<float> plain ((size_t) (2 * frames));

    for (auto _ : state)
    {
        state.SetIterationTime (timeSeconds ([&] {
            const float* left = block.getReadPointer (0);
            const float* right = block.getReadPointer (1);
            for (int i = 0; i < frames; ++i)
            {
                scratch[(size_t) (2 * i)] = left[i];
                scratch[(size_t) (2 * i + 1)] = right[i];
            }
            std::copy (scratch.begin(), scratch.end(), plain.begin());
            benchmark::DoNotOptimize (plain.data());
        }));
    }
    state.SetItemsProcessed (state.iterations() * frames);
}

// The whole processBlock with a real listener registered on loopback. The
// transport drains the ring at network speed; whatever does not fit is dropped.
void BM_ProcessBlockConnected (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    ReruduzProcessor processor;
    processor.prepareToPlay (48000, frames);

    testing_support::UdpPeer listener;
    listener.send ("hello:bench");
    for (int i = 0; i < 200 && ! processor.isConnected(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    if (! processor.isConnected())
    {
        state.SkipWithError ("listener did not register");
        return;
    }

    auto block = makeStereoBlock (frames);
    juce::MidiBuffer midi;
    juce::AudioProcessor* asHostSeesIt = &processor;
    benchmark::DoNotOptimize (asHostSeesIt);
    for (auto _ : state)
        asHostSeesIt->processBlock (block, midi);

    state.SetItemsProcessed (state.iterations() * frames);
    processor.releaseResources();
}

// Nobody listens: one atomic load per block.
void BM_ProcessBlockIdle (benchmark::State& state)
{
    ReruduzProcessor processor;
    processor.prepareToPlay (48000, 512);
    auto block = makeStereoBlock (512);
    juce::MidiBuffer midi;

    // Through the base class, as a host calls it.
    juce::AudioProcessor* asHostSeesIt = &processor;
    benchmark::DoNotOptimize (asHostSeesIt);

    for (auto _ : state)
    {
        asHostSeesIt->processBlock (block, midi);
        benchmark::ClobberMemory();
    }
    processor.releaseResources();
}
} // namespace

BENCHMARK (BM_TapIntoRing)->Arg (64)->Arg (512)->Arg (2048)->UseManualTime();
BENCHMARK (BM_BareInterleaveCopy)->Arg (64)->Arg (512)->Arg (2048)->UseManualTime();
BENCHMARK (BM_ProcessBlockConnected)->Arg (64)->Arg (512)->Arg (2048);
BENCHMARK (BM_ProcessBlockIdle);

BENCHMARK_MAIN();
