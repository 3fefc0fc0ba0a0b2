// What browsers say and what the relay makes of it: names, the relay's own
// listener name, and the text messages.

#include "BrowserMessages.h"
#include "BrowserNames.h"
#include "Protocol.h"

#include <gtest/gtest.h>

using namespace reruduz;
using namespace reruduz::web;

namespace
{
// The bytes a hello datagram leaves for the listener name once its prefix is written;
// describeBrowsers gets this as its budget, as the relay's own hello must fit.
const int nameBytes = maxControlDatagramSize - helloPrefixLength;

// Reads the literal's bytes as UTF-8, so the multi-byte cases below compare as the characters they
// encode.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
} // namespace

// Line breaks, tabs, NEL and the line separator each become one space; the escape character is
// dropped but what follows it is kept; the result is trimmed. Invisible format characters (bidi
// overrides and isolates, zero width, byte-order mark, soft hyphen, tag characters) are removed.
// The limit counts characters, not bytes: 50 two-byte "é" are cut to maxBrowserNameLength of them.
TEST (BrowserName, IsCleanedTrimmedAndLimited)
{
    struct Case
    {
        // typed is what the browser sent, kept is what cleanBrowserName must return.
        juce::String typed, kept;
    } cases[] = {
        { "Anna", "Anna" },
        { "  Anna  ", "Anna" },
        { "An\nna\t", "An na" },
        { "\x1b[31mred", "[31mred" },
        { utf8 ("Z\xc3\xbcrich \xe2\x80\xa8 iPad"), utf8 ("Z\xc3\xbcrich   iPad") },
        { juce::String::repeatedString ("x", 100), juce::String::repeatedString ("x", maxBrowserNameLength) },
        { juce::String::repeatedString (utf8 ("\xc3\xa9"), 50), juce::String::repeatedString (utf8 ("\xc3\xa9"), maxBrowserNameLength) },
        { "   ", "" },
        { utf8 ("a\u202Eevil"), "aevil" },
        { utf8 ("zero\u200Bwidth"), "zerowidth" },
        { utf8 ("\uFEFF\u2066Anna\u2069\u00AD"), "Anna" },
        { utf8 ("flag\U000E0067\U000E007F"), "flag" },
        { utf8 ("An\u0085na"), "An na" },
        // Surrogate halves, as JSON's \u escapes give them: a pair is one character.
        { juce::String::charToString (0xd83c) + juce::String::charToString (0xdfa7) + " Kim", utf8 ("\U0001F3A7 Kim") },
        { "a" + juce::String::charToString (0xdfa7) + juce::String::charToString (0xd83c), utf8 ("a\uFFFD\uFFFD") },
    };
    // The typed text is printed on failure, so a failing case can be told from the others.
    for (const auto& c : cases)
        EXPECT_EQ (cleanBrowserName (c.typed), c.kept) << c.typed;
}

// No browsers gives its own wording; unnamed browsers alone are counted with singular or plural;
// named ones are listed in order, and unnamed ones after them go into "(+n)". E.g. Anna, "",
// Studio iPad, "", "" lists two names and counts three.
TEST (RelayListenerName, ListsNamesAndCountsTheRest)
{
    struct Case
    {
        std::vector<juce::String> names;
        juce::String described;
    } cases[] = {
        { {}, "Web (no browsers)" },
        { { "" }, "Web: 1 browser" },
        { { "", "" }, "Web: 2 browsers" },
        { { "Anna" }, "Web: Anna" },
        { { "Anna", "Studio iPad" }, "Web: Anna, Studio iPad" },
        { { "Anna", "", "Studio iPad", "", "" }, "Web: Anna, Studio iPad (+3)" },
        { { "", "Anna" }, "Web: Anna (+1)" },
    };
    // These lists are short enough that nothing is cut for the byte budget.
    for (const auto& c : cases)
        EXPECT_EQ (describeBrowsers (c.names, nameBytes), c.described);
}

// Each name is 38 characters plus a two-digit index, 40 in all; odd ones use a three-byte
// character, so 38 × 3 + 2 = 116 bytes. The index keeps the names distinct and of equal length, so
// contains() below matches each name at most once.
TEST (RelayListenerName, AlwaysFitsInAHelloDatagram)
{
    // 32 browsers with the longest names, some of them in multi-byte characters.
    std::vector<juce::String> names;
    for (int i = 0; i < 32; ++i)
        names.push_back ((i % 2 ? juce::String::repeatedString (utf8 ("\xe6\x97\xa5"), 38) : juce::String::repeatedString ("n", 38))
                         + juce::String (i).paddedLeft ('0', 2));

    // Every list length from 1 to 32, so the point where names stop fitting is crossed.
    for (size_t count = 1; count <= names.size(); ++count)
    {
        const std::vector<juce::String> some (names.begin(), names.begin() + (long) count);
        const auto described = describeBrowsers (some, nameBytes);
        EXPECT_LE ((int) described.getNumBytesAsUTF8(), nameBytes);
        // The first name is always shown in full, whatever the length of the list.
        EXPECT_TRUE (described.startsWith ("Web: " + some[0]));

        // Every browser is either named or counted.
        int listed = 0;
        for (const auto& name : some)
            listed += described.contains (name) ? 1 : 0;
        // getIntValue stops at the closing parenthesis, so "(+5)" gives 5; with no count the text
        // ends with names only.
        const int counted = described.contains (" (+") ? described.fromLastOccurrenceOf ("(+", false, false).getIntValue() : 0;
        // A name dropped from the list must show up in the count: listed plus counted always
        // equals the number of browsers.
        EXPECT_EQ (listed + counted, (int) count) << described;
    }
}

// Key order and extra fields do not matter, and the name is cleaned as above. Rejected: a
// non-string or missing name, another type, an array, cut-off JSON, empty text, an embedded NUL
// (the length 28 keeps it in the string), bytes that are not UTF-8, numbers too large to hold, a
// name with a long run of digits, and a 2000-character name, which is refused rather than
// shortened.
TEST (BrowserMessage, OnlyAWellFormedNameMessageSetsAName)
{
    struct Case
    {
        std::string text;
        bool setsName;
        juce::String name;
    } cases[] = {
        { R"({"type":"name","name":"Anna"})", true, "Anna" },
        { R"({"type":"name","name":"  Anna \n"})", true, "Anna" },
        { R"({"type":"name","name":""})", true, "" },
        { R"({"name":"Anna","type":"name","extra":[1,2,3]})", true, "Anna" },
        { R"({"type":"name","name":42})", false, "" },
        { R"({"type":"name"})", false, "" },
        { R"({"type":"hello","name":"Anna"})", false, "" },
        { R"(["name","Anna"])", false, "" },
        { R"({"type":"name","name":"Anna")", false, "" },
        { "", false, "" },
        { std::string ("{\"type\":\"name\",\"name\":\"A\0B\"}", 28), false, "" },
        { "\xff\xfe{}", false, "" },
        { R"({"type":"name","name":"Anna","n":33333333333333333333333})", false, "" },
        { R"({"type":"name","name":"Anna","n":7E8888888888})", false, "" },
        { R"({"type":"name","name":"Anna 33333333333333333333333"})", false, "" },
        { R"({"type":"name","name":"Studio 2"})", true, "Studio 2" },
        { R"({"type":"name","name":")" + std::string (2000, 'x') + "\"}", false, "" },
    };
    for (const auto& c : cases)
    {
        const auto request = parseBrowserMessage (c.text);
        EXPECT_EQ (request.kind == BrowserRequest::Kind::setName, c.setsName) << c.text;
        // A rejected message carries no name worth checking.
        if (c.setsName)
        {
            EXPECT_EQ (request.name, c.name) << c.text;
        }
    }
}

// The news holds quotes, a non-ASCII character and a newline, so each message's escaping is
// exercised.
TEST (BrowserMessage, NewsIsOneJsonObjectPerMessage)
{
    RelayNews news;
    news.plugin = utf8 ("Studio \"Mac\" \xe2\x99\xab");
    news.state = "streaming";
    news.rate = 48000;
    news.channels = 2;
    news.region = "Verse\n1";

    const std::string messages[] = {
        welcomeMessage (news, 3, 32),
        pluginMessage (news.plugin),
        stateMessage ("waiting"),
        streamMessage (2, 48000),
        rateMessage (44100),
        regionMessage (news.region),
        listenersMessage ({ "Anna", "" }),
        fullMessage (32),
    };
    for (const auto& text : messages)
    {
        // A raw newline would split the message; the one in the region must come out escaped.
        EXPECT_EQ (text.find ('\n'), std::string::npos) << text;
        juce::var parsed;
        ASSERT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()), parsed).wasOk()) << text;
        EXPECT_TRUE (parsed.getProperty ("type", {}).isString()) << text;
    }

    // Fields survive the round trip unchanged, and the browser count is the one passed in.
    juce::var welcome;
    juce::JSON::parse (juce::String::fromUTF8 (messages[0].data()), welcome);
    EXPECT_EQ (welcome["plugin"].toString(), news.plugin);
    EXPECT_EQ (welcome["region"].toString(), news.region);
    EXPECT_EQ ((int) welcome["browsers"], 3);

    // Only the named browser appears in names, while count includes the unnamed one too.
    juce::var listeners;
    juce::JSON::parse (juce::String::fromUTF8 (messages[6].data()), listeners);
    EXPECT_EQ (listeners["names"].size(), 1);
    EXPECT_EQ ((int) listeners["count"], 2);
}
