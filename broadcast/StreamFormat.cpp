/*
 * Maps each stream format to its file extension and HTTP Content-Type, answers two questions about
 * it, and turns an extension or a path back into a format. Each switch covers all three
 * enumerators; the returns after them are reached only for a value outside the enum.
 */
#include "StreamFormat.h"

#include <algorithm>
#include <cctype>

namespace reruduz::broadcast
{

std::string_view extensionOf (StreamFormat format)
{
    switch (format)
    {
        case StreamFormat::opus: return "opus";
        case StreamFormat::mp3: return "mp3";
        case StreamFormat::flac: return "flac";
    }
    return "opus";
}

std::string_view contentTypeOf (StreamFormat format)
{
    // Browsers pick the demuxer by the container: Ogg for both Opus and FLAC.
    switch (format)
    {
        case StreamFormat::opus: return "audio/ogg; codecs=opus";
        case StreamFormat::mp3: return "audio/mpeg";
        case StreamFormat::flac: return "audio/ogg; codecs=flac";
    }
    return "application/octet-stream";
}

bool isOgg (StreamFormat format) { return format != StreamFormat::mp3; }

bool isInteger (StreamFormat format) { return format != StreamFormat::opus; }

std::optional<StreamFormat> formatNamed (std::string_view nameOrPath)
{
    const auto dot = nameOrPath.find_last_of ('.');
    // With no dot the whole string is the name, so "FLAC" gives flac; "mix.final.Opus" keeps only
    // "Opus", after the last dot. A path ending in a dot leaves an empty name and so gives
    // nothing.
    auto name = std::string (dot == std::string_view::npos ? nameOrPath : nameOrPath.substr (dot + 1));
    std::transform (name.begin(), name.end(), name.begin(), [] (unsigned char c) { return (char) std::tolower (c); });

    if (name == "opus" || name == "ogg" || name == "oga")
        return StreamFormat::opus;
    if (name == "mp3")
        return StreamFormat::mp3;
    if (name == "flac")
        return StreamFormat::flac;
    return std::nullopt;
}

} // namespace reruduz::broadcast
