#pragma once

#include "IcecastSource.h"
#include "StreamFormat.h"

#include <optional>
#include <string>
#include <string_view>

namespace reruduz::broadcast
{

/** Where to publish, as the user names it: "icecast://host:8000/mix.opus",
    with an optional "user@" before the host (default "source") and the port
    8000 when none is given. The format is the mount's extension unless
    `formatName` ("opus", "mp3", "flac") names one. A password in the address
    is refused: the command line is visible to every user of the computer. */
struct IcecastTarget
{
    IcecastSource::Settings settings; // without the password
    StreamFormat format = StreamFormat::opus;
};

std::optional<IcecastTarget> parseIcecastTarget (std::string_view url, std::string_view formatName, std::string& error);

/** The source password: the first line of `file` when one is named, else the
    environment variable's value. False with a message when there is none, or
    the file cannot be read. `warning` is set when the file may be read by
    other users of the computer. */
bool readSourcePassword (const std::string& file, const char* environmentVariable, std::string& password,
                         std::string& error, std::string& warning);

} // namespace reruduz::broadcast
