#pragma once

#include "Encoder.h"

namespace reruduz::broadcast
{

// One per format, each in its own file; makeEncoder() chooses.
std::unique_ptr<Encoder> makeOpusOggEncoder (const EncoderSettings& settings, Encoder::Output output);
std::unique_ptr<Encoder> makeMp3Encoder (const EncoderSettings& settings, Encoder::Output output);
std::unique_ptr<Encoder> makeFlacOggEncoder (const EncoderSettings& settings, Encoder::Output output);

} // namespace reruduz::broadcast
