// Where reruduz-web publishes, as the user names it, and where the source
// password comes from: never the command line.

#include "IcecastTarget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace reruduz::broadcast;

namespace
{
struct Case
{
    const char* url;
    const char* format;
    bool valid;
    const char* host;
    int port;
    const char* mount;
    const char* user;
    StreamFormat expected;
    const char* errorMentions;
};

const Case cases[] = {
    { "icecast://stream.example.org:8000/mix.opus", "", true, "stream.example.org", 8000, "/mix.opus", "source", StreamFormat::opus, "" },
    { "icecast://10.0.0.5/live/mix.MP3", "", true, "10.0.0.5", 8000, "/live/mix.MP3", "source", StreamFormat::mp3, "" },
    { "icecast://dj@host:8443/review.flac", "", true, "host", 8443, "/review.flac", "dj", StreamFormat::flac, "" },
    { "icecast://host:8000/mix", "mp3", true, "host", 8000, "/mix", "source", StreamFormat::mp3, "" },
    { "icecast://host:8000/mix.ogg", "", true, "host", 8000, "/mix.ogg", "source", StreamFormat::opus, "" },
    { "icecast://host:8000/mix.opus", "flac", true, "host", 8000, "/mix.opus", "source", StreamFormat::flac, "" },
    { "icecast://source:hackme@host:8000/mix.opus", "", false, "", 0, "", "", StreamFormat::opus, "password" },
    { "icecast://host:8000/mix", "", false, "", 0, "", "", StreamFormat::opus, "--icecast-format" },
    { "icecast://host:8000/opus", "", false, "", 0, "", "", StreamFormat::opus, "--icecast-format" },
    { "icecast://host:8000/mix.wav", "", false, "", 0, "", "", StreamFormat::opus, "--icecast-format" },
    { "icecast://host:8000/mix.opus", "aac", false, "", 0, "", "", StreamFormat::opus, "unknown format" },
    { "http://host:8000/mix.opus", "", false, "", 0, "", "", StreamFormat::opus, "not an icecast://" },
    { "icecast://host:8000", "", false, "", 0, "", "", StreamFormat::opus, "no mount" },
    { "icecast://host:99999/mix.opus", "", false, "", 0, "", "", StreamFormat::opus, "port" },
    { "icecast://host:/mix.opus", "", false, "", 0, "", "", StreamFormat::opus, "port" },
    { "icecast://:8000/mix.opus", "", false, "", 0, "", "", StreamFormat::opus, "no host" },
    { "icecast://host/", "", false, "", 0, "", "", StreamFormat::opus, "mount" },
    { "icecast://host/mix.opus?x=1", "", false, "", 0, "", "", StreamFormat::opus, "mount" },
};
} // namespace

TEST (IcecastTarget, AddressesAndFormats)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.url) + " format " + c.format);
        std::string error;
        const auto target = parseIcecastTarget (c.url, c.format, error);
        ASSERT_EQ (target.has_value(), c.valid) << error;
        if (! c.valid)
        {
            EXPECT_NE (error.find (c.errorMentions), std::string::npos) << error;
            EXPECT_EQ (error.find ("hackme"), std::string::npos) << "a password is never repeated: " << error;
            continue;
        }
        EXPECT_EQ (target->settings.host, c.host);
        EXPECT_EQ (target->settings.port, c.port);
        EXPECT_EQ (target->settings.mount, c.mount);
        EXPECT_EQ (target->settings.user, c.user);
        EXPECT_EQ (target->settings.password, "");
        EXPECT_EQ (target->format, c.expected);
    }
}

class SourcePassword : public ::testing::Test
{
protected:
    void TearDown() override
    {
        unsetenv (variable);
        std::filesystem::remove (file);
    }

    void write (const std::string& text, std::filesystem::perms perms)
    {
        std::ofstream (file) << text;
        std::filesystem::permissions (file, perms);
    }

    static constexpr const char* variable = "RERUDUZ_TEST_ICECAST_PASSWORD";
    const std::string file = (std::filesystem::temp_directory_path() / "reruduz-password-test").string();
    std::string password, error, warning;
};

TEST_F (SourcePassword, FromTheFilesFirstLineWithoutItsLineEnd)
{
    setenv (variable, "from-the-environment", 1);
    write ("s3cret\r\nsecond line\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE (readSourcePassword (file, variable, password, error, warning)) << error;
    EXPECT_EQ (password, "s3cret") << "the file wins over the environment";
    EXPECT_EQ (warning, "");
}

TEST_F (SourcePassword, AFileOthersCanReadIsUsedWithAWarning)
{
    write ("s3cret\n", std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    ASSERT_TRUE (readSourcePassword (file, variable, password, error, warning)) << error;
    EXPECT_NE (warning.find ("chmod 600"), std::string::npos) << warning;
}

TEST_F (SourcePassword, FromTheEnvironmentWhenNoFileIsNamed)
{
    setenv (variable, "from-the-environment", 1);
    ASSERT_TRUE (readSourcePassword ("", variable, password, error, warning)) << error;
    EXPECT_EQ (password, "from-the-environment");
}

TEST_F (SourcePassword, NoneIsAClearError)
{
    EXPECT_FALSE (readSourcePassword ("", variable, password, error, warning));
    EXPECT_NE (error.find (variable), std::string::npos) << error;

    EXPECT_FALSE (readSourcePassword (file + "-missing", variable, password, error, warning));
    EXPECT_NE (error.find ("cannot read"), std::string::npos) << error;

    write ("\nlater\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE (readSourcePassword (file, variable, password, error, warning));
    EXPECT_NE (error.find ("first line"), std::string::npos) << error;
}
