#pragma once

// Independent decoding of what the encoders make (ffmpeg, from Debian), and
// the measures that compare it with what went in.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace reruduz::broadcast::testing
{

/** Interleaved samples at the decoder's rate and channel count. */
struct DecodedAudio
{
    std::vector<float> samples;
    std::vector<int32_t> integers; // with asInteger: 24-bit values
    int channels = 0;
    std::string errors;

    size_t frames() const { return channels > 0 ? (integers.empty() ? samples.size() : integers.size()) / (size_t) channels : 0; }
    float at (size_t frame, int channel) const { return samples[frame * (size_t) channels + (size_t) channel]; }
};

/** Decodes bytes (a file's worth of one stream) with ffmpeg. asInteger: as
    24-bit integers, for a lossless comparison. */
inline DecodedAudio decodeWithFfmpeg (const std::string& bytes, const std::string& extension, int channels,
                                      bool asInteger = false)
{
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / ("reruduz-decode-" + std::to_string (getpid()));
    fs::create_directories (dir);
    const auto input = dir / ("stream." + extension);
    const auto errorsFile = dir / "errors.txt";
    std::ofstream (input, std::ios::binary).write (bytes.data(), (std::streamsize) bytes.size());

    const auto command = "ffmpeg -nostdin -v error -i '" + input.string() + "' -f " + (asInteger ? "s32le" : "f32le")
                         + " -ac " + std::to_string (channels) + " - 2>'" + errorsFile.string() + "'";
    DecodedAudio out;
    out.channels = channels;
    if (auto* pipe = popen (command.c_str(), "r"))
    {
        char buffer[65536];
        std::string raw;
        for (size_t n; (n = fread (buffer, 1, sizeof buffer, pipe)) > 0;)
            raw.append (buffer, n);
        pclose (pipe);
        if (asInteger)
        {
            out.integers.resize (raw.size() / 4);
            std::memcpy (out.integers.data(), raw.data(), out.integers.size() * 4);
            for (auto& value : out.integers)
                value >>= 8; // s32le carries 24 bits at the top
        }
        else
        {
            out.samples.resize (raw.size() / 4);
            std::memcpy (out.samples.data(), raw.data(), out.samples.size() * 4);
        }
    }
    std::ifstream errors (errorsFile);
    out.errors.assign (std::istreambuf_iterator<char> (errors), {});
    fs::remove_all (dir);
    return out;
}

/** Correlation of reference channel a with decoded channel b, the decoded
    audio shifted back by lag frames, over frames [from, to). */
inline double correlation (const std::vector<float>& reference, int referenceChannels, int a,
                           const DecodedAudio& decoded, int b, size_t lag, size_t from, size_t to)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to && i + lag < decoded.frames(); ++i)
    {
        const double x = reference[i * (size_t) referenceChannels + (size_t) a];
        const double y = decoded.at (i + lag, b);
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt (xx * yy) : 0.0;
}

/** The decoder's delay against the reference, in frames: the lag in
    [0, maxLag] where channel 0 correlates best. */
inline size_t bestLag (const std::vector<float>& reference, int referenceChannels, const DecodedAudio& decoded,
                       size_t maxLag)
{
    size_t best = 0;
    double bestCorrelation = -2;
    for (size_t lag = 0; lag <= maxLag; ++lag)
    {
        const auto c = correlation (reference, referenceChannels, 0, decoded, 0, lag, 4800, 14400);
        if (c > bestCorrelation)
        {
            bestCorrelation = c;
            best = lag;
        }
    }
    return best;
}

/** Decoded level against the reference's, in dB, over the same frames. */
inline double levelDifferenceDb (const std::vector<float>& reference, int referenceChannels, int channel,
                                 const DecodedAudio& decoded, size_t lag, size_t from, size_t to)
{
    double xx = 0, yy = 0;
    for (size_t i = from; i < to && i + lag < decoded.frames(); ++i)
    {
        const double x = reference[i * (size_t) referenceChannels + (size_t) channel];
        const double y = decoded.at (i + lag, channel);
        xx += x * x;
        yy += y * y;
    }
    return 10.0 * std::log10 (yy / xx);
}

} // namespace reruduz::broadcast::testing
