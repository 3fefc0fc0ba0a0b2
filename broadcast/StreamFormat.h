#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reruduz::broadcast
{

/** The encoded stream's formats. */
enum class StreamFormat
{
    opus, // Opus in Ogg: the default
    mp3,  // MP3: every player, older iPhones included
    flac  // FLAC in Ogg, 24-bit: lossless, for remote mix review
};

/** "opus", "mp3", "flac": the name in /live.<name> and in a mount's extension. */
std::string_view extensionOf (StreamFormat format);

/** The HTTP Content-Type of the stream. */
std::string_view contentTypeOf (StreamFormat format);

/** Ogg pages (Opus, FLAC) or MP3 frames. */
bool isOgg (StreamFormat format);

/** Integer formats clip samples beyond full scale. */
bool isInteger (StreamFormat format);

/** The format named by an extension or a path's ending ("mix.opus", "flac"),
    without regard to case; nothing when it names none. ".ogg" and ".oga"
    are Opus. */
std::optional<StreamFormat> formatNamed (std::string_view nameOrPath);

} // namespace reruduz::broadcast
