#include "IcecastTarget.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace reruduz::broadcast
{

namespace
{
constexpr std::string_view scheme = "icecast://";

bool isPort (std::string_view text, int& port)
{
    // At most five digits, so stoi cannot overflow; "0" and "70000" pass this check and then fail
    // the range below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of ("0123456789") != std::string_view::npos)
        return false;
    port = std::stoi (std::string (text));
    return port >= 1 && port <= 65535;
}
} // namespace

std::optional<IcecastTarget> parseIcecastTarget (std::string_view url, std::string_view formatName, std::string& error)
{
    const auto fail = [&error, url] (const std::string& why) {
        error = "\"" + std::string (url) + "\" " + why + " (for example icecast://host:8000/mix.opus)";
        return std::nullopt;
    };
    if (url.substr (0, scheme.size()) != scheme)
        return fail ("is not an icecast:// address");
    auto rest = url.substr (scheme.size());
    const auto slash = rest.find ('/');
    if (slash == std::string_view::npos)
        return fail ("names no mount");
    auto authority = rest.substr (0, slash);
    const auto mount = rest.substr (slash);

    IcecastTarget target;
    if (const auto at = authority.rfind ('@'); at != std::string_view::npos)
    {
        const auto user = authority.substr (0, at);
        if (user.find (':') != std::string_view::npos)
        {
            // Not repeated: the message may end up in a log.
            error = "the Icecast address holds a password: give it in a file or an environment variable, "
                    "never on the command line";
            return std::nullopt;
        }
        if (user.empty())
            return fail ("names an empty user");
        target.settings.user = std::string (user);
        authority = authority.substr (at + 1);
    }
    // Without a colon the port stays at the Settings default of 8000.
    if (const auto colon = authority.rfind (':'); colon != std::string_view::npos)
    {
        if (! isPort (authority.substr (colon + 1), target.settings.port))
            return fail ("has no valid port");
        authority = authority.substr (0, colon);
    }
    if (authority.empty())
        return fail ("names no host");
    // A bare "/" is refused, as are mounts holding a space, a quote, '?' or '#'.
    if (mount.size() < 2 || mount.find_first_of (" ?#\"") != std::string_view::npos)
        return fail ("names no usable mount");
    target.settings.host = std::string (authority);
    target.settings.mount = std::string (mount);

    // An explicit format wins over the mount; otherwise the last path segment as it stands, e.g.
    // "mix.opus" from "/radio/mix.opus", must hold a dot and be accepted by formatNamed.
    if (! formatName.empty())
    {
        const auto named = formatNamed (formatName);
        // A bare name only: "mix.opus" given as the format is refused here even when formatNamed
        // would accept it.
        if (! named || formatName.find ('.') != std::string_view::npos)
        {
            error = "unknown format \"" + std::string (formatName) + "\" (opus, mp3 or flac)";
            return std::nullopt;
        }
        target.format = *named;
    }
    else if (const auto name = mount.substr (mount.rfind ('/') + 1); name.find ('.') != std::string_view::npos && formatNamed (name))
        target.format = *formatNamed (name);
    else
        return fail ("has no .opus, .mp3 or .flac mount: name the format with --icecast-format");
    return target;
}

bool readSourcePassword (const std::string& file, const char* environmentVariable, std::string& password,
                         std::string& error, std::string& warning)
{
    if (file.empty())
    {
        // Used only when no file is named; an unset variable and an empty one give the same error.
        const char* value = std::getenv (environmentVariable);
        password = value != nullptr ? value : "";
        if (password.empty())
            error = std::string ("no source password: give it in a file (--icecast-password-file) or in ") + environmentVariable;
        return ! password.empty();
    }

    std::ifstream in (file);
    if (! in || ! std::getline (in, password))
    {
        error = "cannot read the source password from " + file;
        return false;
    }
    // A file saved with Windows line ends would otherwise leave a trailing '\r' in the password.
    if (! password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
    {
        error = file + " holds no password on its first line";
        return false;
    }
    struct stat status {};
    // Checked only after the read succeeded; a failing stat just means no warning, and the
    // password is still returned.
    if (::stat (file.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warning = file + " can be read by other users of this computer (chmod 600 " + file + ")";
    return true;
}

} // namespace reruduz::broadcast
