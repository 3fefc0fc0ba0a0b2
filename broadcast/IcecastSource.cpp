#include "IcecastSource.h"

#include "QuietBrokenPipe.h"

#include <shout/shout.h>

#include <algorithm>
#include <string>

namespace reruduz::broadcast
{

namespace
{
constexpr double firstRetrySeconds = 0.5, longestRetrySeconds = 2.0, refusedRetrySeconds = 30.0;

struct ShoutLibrary
{
    ShoutLibrary() { shout_init(); }
};

/** For a wrong password, a mount another source holds, or a certificate this
    computer does not trust: what the server said and what to check; "" for
    anything else. The server will say the same again until someone changes
    something, so these are tried again only slowly. */
std::string describeMisconfiguration (int error, const std::string& reason)
{
    if (error == SHOUTERR_NOLOGIN)
        return "refused the source (" + reason + "): check the password and that no other source uses the mount";
    if (error == SHOUTERR_TLSBADCERT)
        return "has a certificate this computer does not trust (" + reason
               + "): check the server's certificate and the CA file given";
    return {};
}
} // namespace

IcecastSource::IcecastSource (EncodedStream& s, const Settings& st) : stream (s), settings (st)
{
    static ShoutLibrary library;
}

IcecastSource::~IcecastSource()
{
    stop();
}

void IcecastSource::start()
{
    stream.setAlwaysOn (true);
    thread = std::thread ([this] { run(); });
}

void IcecastSource::stop()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    stream.setAlwaysOn (false);
}

void IcecastSource::setTitle (const std::string& newTitle)
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        title = newTitle;
    }
    wake.notify_all();
}

std::string IcecastSource::describe() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return state;
}

void IcecastSource::say (std::string text)
{
    std::lock_guard<std::mutex> lock (mutex);
    state = std::move (text);
}

bool IcecastSource::pause (double seconds)
{
    std::unique_lock<std::mutex> lock (mutex);
    return ! wake.wait_for (lock, std::chrono::duration<double> (seconds), [this] { return stopping; });
}

void IcecastSource::run()
{
    QuietBrokenPipe quietBrokenPipe; // a server gone mid-write is an error here, never the process's end
    const auto where = settings.host + ":" + std::to_string (settings.port) + settings.mount;
    say ("connecting to " + where + (settings.tls ? " over TLS" : ""));

    // One handle for every attempt, opened and closed again each time:
    // libshout 2.4's shout_free keeps a handle that has no connection, so a
    // new one per attempt would leak one each time the server is away.
    auto* shout = shout_new();
    if (shout == nullptr)
    {
        say ("cannot publish to " + where + ": out of memory");
        return;
    }
    configure (shout);

    auto retry = firstRetrySeconds;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (stopping)
                break;
        }

        const bool opened = shout_open (shout) == SHOUTERR_SUCCESS;
        if (opened)
        {
            ++connects;
            connected = true;
            retry = firstRetrySeconds;
            // Each connection says so in its own words: a restart of the
            // server may come and go between two looks at the state.
            const auto count = connects.load();
            say ("publishing to " + where + (settings.tls ? " over TLS" : "")
                 + (count > 1 ? " again (connection " + std::to_string (count) + ")" : ""));
            publish (shout);
            connected = false;
            shout_close (shout);
            quietBrokenPipe.discardPending();
            continue; // publish() returns on a stop or a broken connection, said in the state
        }

        const auto error = shout_get_errno (shout);
        const std::string reason = shout_get_error (shout);
        // A failed open may keep its connection (a refused login does): closed,
        // or its socket and TLS state would stay until the next attempt.
        shout_close (shout);
        quietBrokenPipe.discardPending();
        const auto misconfigured = describeMisconfiguration (error, reason);
        if (! misconfigured.empty())
        {
            say ("Icecast at " + where + " " + misconfigured + "; trying again in 30 s");
            if (! pause (refusedRetrySeconds))
                break;
            continue;
        }
        say ("cannot reach Icecast at " + where + " (" + reason + "); trying again");
        if (! pause (retry))
            break;
        retry = std::min (longestRetrySeconds, retry * 2);
    }
    shout_free (shout);
    say ("stopped");
}

void IcecastSource::configure (void* handle)
{
    auto* shout = static_cast<shout_t*> (handle);
    const auto format = stream.getFormat();
    shout_set_host (shout, settings.host.c_str());
    shout_set_port (shout, (unsigned short) settings.port);
    shout_set_mount (shout, settings.mount.c_str());
    shout_set_user (shout, settings.user.c_str());
    shout_set_password (shout, settings.password.c_str());
    shout_set_agent (shout, "reruduz-web");
    shout_set_protocol (shout, SHOUT_PROTOCOL_HTTP);
    shout_set_tls (shout, settings.tls ? SHOUT_TLS_RFC2818 : SHOUT_TLS_DISABLED);
    if (settings.tls && ! settings.caFile.empty())
        shout_set_ca_file (shout, settings.caFile.c_str());
    shout_set_content_format (shout, format == StreamFormat::mp3 ? SHOUT_FORMAT_MP3 : SHOUT_FORMAT_OGG,
                              SHOUT_USAGE_AUDIO, nullptr);
    shout_set_meta (shout, SHOUT_META_NAME, settings.streamName.c_str());
}

void IcecastSource::publish (void* handle)
{
    auto* shout = static_cast<shout_t*> (handle);
    // A new subscription for each connection: the header pages come first.
    auto subscription = stream.subscribe ([this] { wake.notify_all(); });
    titleSent.clear();

    for (;;)
    {
        std::string newTitle;
        {
            std::unique_lock<std::mutex> lock (mutex);
            wake.wait_for (lock, std::chrono::milliseconds (100));
            if (stopping)
                break;
            newTitle = title;
        }

        for (const auto& piece : subscription->take())
        {
            if (shout_send (shout, reinterpret_cast<const unsigned char*> (piece->data()), piece->size()) != SHOUTERR_SUCCESS)
            {
                say (std::string ("the connection to Icecast broke (") + shout_get_error (shout) + "); reconnecting");
                subscription->cancel();
                return;
            }
            bytesSent += (int64_t) piece->size();
        }

        if (subscription->hasEnded())
        {
            // A new rate or channel count, or too far behind: start again.
            subscription->cancel();
            return;
        }

        if (stream.getFormat() == StreamFormat::mp3 && newTitle != titleSent)
        {
            if (auto* metadata = shout_metadata_new())
            {
                if (shout_metadata_add (metadata, "song", newTitle.c_str()) == SHOUTERR_SUCCESS)
                    if (shout_set_metadata_utf8 (shout, metadata) != SHOUTERR_SUCCESS)
                        say ("Icecast did not take the title");
                shout_metadata_free (metadata);
            }
            titleSent = newTitle;
        }
    }
    subscription->cancel();
}

} // namespace reruduz::broadcast
