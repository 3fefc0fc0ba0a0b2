/*
 * Serves the page's files from resources built into the program, looked up by exact request path.
 * A fixed table pairs each path with a resource name and content type. On first use, every
 * resource is loaded once into an array whose index matches the table's. findPageFile then scans
 * the table for the path and returns nullptr for unknown paths or resources that were not found.
 */
#include "PageFiles.h"

#include "WebPage.h"

#include <array>

namespace reruduz::web
{
namespace
{
struct Entry
{
    std::string_view path;
    const char* resource;
    const char* contentType;
};

// Matching is exact, so "/" and "/index.html" both need their own rows; a trailing slash or
// another letter case finds nothing.
constexpr std::array<Entry, 16> entries { {
    { "/", "index_html", "text/html; charset=utf-8" },
    { "/index.html", "index_html", "text/html; charset=utf-8" },
    { "/app.js", "app_js", "text/javascript; charset=utf-8" },
    { "/player-worklet.js", "playerworklet_js", "text/javascript; charset=utf-8" },
    { "/latency-tuner.js", "latencytuner_js", "text/javascript; charset=utf-8" },
    { "/phone-session.js", "phonesession_js", "text/javascript; charset=utf-8" },
    { "/live-player.js", "liveplayer_js", "text/javascript; charset=utf-8" },
    { "/constants.js", "constants_js", "text/javascript; charset=utf-8" },
    { "/packet.js", "packet_js", "text/javascript; charset=utf-8" },
    { "/connection.js", "connection_js", "text/javascript; charset=utf-8" },
    { "/worklet-player.js", "workletplayer_js", "text/javascript; charset=utf-8" },
    { "/buffer-player.js", "bufferplayer_js", "text/javascript; charset=utf-8" },
    { "/capture-store.js", "capturestore_js", "text/javascript; charset=utf-8" },
    { "/meters.js", "meters_js", "text/javascript; charset=utf-8" },
    { "/style.css", "style_css", "text/css; charset=utf-8" },
    { "/logo.png", "logo_png", "image/png" },
} };

std::array<PageFile, entries.size()> loadFiles()
{
    std::array<PageFile, entries.size()> files;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        // Size is filled through the reference; a null data pointer marks the resource as absent,
        // which findPageFile treats as not found.
        files[i].data = WebPage::getNamedResource (entries[i].resource, files[i].size);
        files[i].contentType = entries[i].contentType;
    }
    return files;
}
} // namespace

const PageFile* findPageFile (std::string_view path)
{
    // A function-local static, so the resources load once on the first call, and C++ makes that
    // first initialisation thread-safe.
    static const auto files = loadFiles();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].path == path && files[i].data != nullptr)
            return &files[i];
    return nullptr;
}

} // namespace reruduz::web
