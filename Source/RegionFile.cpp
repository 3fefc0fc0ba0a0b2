#include "RegionFile.h"

#include "Protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace reruduz
{

juce::File getRegionFile()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (regionFileName);
}

namespace
{
/** Closes the descriptor on every way out. */
struct FileDescriptor
{
    explicit FileDescriptor (int d) : fd (d) {}
    ~FileDescriptor()
    {
        if (fd >= 0) ::close (fd);
    }
    const int fd;
};
} // namespace

RegionFileText readRegionFile (const juce::File& file)
{
    // Opened once and never blocking: a FIFO put in place of the file would
    // otherwise wait for a writer. Type and size come from this descriptor,
    // so nothing can be swapped in between a look and the read.
    const FileDescriptor descriptor (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));

    if (descriptor.fd < 0)
    {
        // It is there but may not be read: its text counts as empty.
        if (errno == EACCES || errno == EPERM)
            return { RegionFileText::Status::read, {} };

        return { RegionFileText::Status::missing, {} };
    }

    struct stat info
    {};

    if (::fstat (descriptor.fd, &info) != 0)
        return { RegionFileText::Status::read, {} };

    if (S_ISDIR (info.st_mode))
        return { RegionFileText::Status::missing, {} };

    if (! S_ISREG (info.st_mode))
        return { RegionFileText::Status::read, {} };

    if ((juce::int64) info.st_size > maxRegionFileBytes)
        return { RegionFileText::Status::tooLarge, {} };

    // The size is only a hint (procfs-like files say 0, and the file may grow
    // meanwhile): read at most one byte more than the limit.
    std::vector<char> bytes ((size_t) maxRegionFileBytes + 1);
    size_t total = 0;

    while (total < bytes.size())
    {
        const auto n = ::read (descriptor.fd, bytes.data() + total, bytes.size() - total);

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
            return { RegionFileText::Status::read, {} };

        if (n == 0)
            break;

        total += (size_t) n;
    }

    if ((juce::int64) total > maxRegionFileBytes)
        return { RegionFileText::Status::tooLarge, {} };

    // UTF-8, or UTF-16 with a byte-order mark.
    return { RegionFileText::Status::read, juce::String::createStringFromData (bytes.data(), (int) total).trim() };
}

} // namespace reruduz
