#pragma once

#include "AudioRingBuffer.h"
#include "UsbTransport.h"

#include <memory>

namespace reruduz
{

/** Stops a stream and frees its transport and ring, on the host's thread,
    within the transport's stop bound.

    A transport thread can be stuck in one pass for longer than that (a
    region file on a stalled network home folder, say). It is never killed:
    killing it would unwind through code that must not throw, or leave it
    using freed memory. Instead the transport and its ring are handed to a
    background thread that frees both once the transport's thread has ended,
    and the host goes on at once. Both pointers are null afterwards. */
void stopAndRelease (std::unique_ptr<UsbTransport>& transport, std::unique_ptr<AudioRingBuffer>& ring);

} // namespace reruduz
