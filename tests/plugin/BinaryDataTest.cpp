// The embedded resource table, against the logo file it was generated from.

#include <BinaryData.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
// Reads the whole logo file named by RERUDUZ_LOGO_PNG in binary mode; a missing or unreadable file
// gives an empty vector, which the first test rejects before comparing anything.
std::vector<char> logoFile()
{
    std::ifstream in (RERUDUZ_LOGO_PNG, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}
} // namespace

TEST (BinaryData, LogoByNameIsTheFileItself)
{
    const auto file = logoFile();
    ASSERT_FALSE (file.empty());

    int size = -1;
    // Size is preset to -1, so the size assertions below also prove that the lookup wrote it.
    const char* data = BinaryData::getNamedResource ("logo_png", size);
    ASSERT_NE (data, nullptr);
    EXPECT_EQ (data, BinaryData::logo_png);
    ASSERT_EQ (size, (int) file.size());
    EXPECT_EQ (size, BinaryData::logo_pngSize);
    // The first eight bytes must be the standard PNG file signature, so the table holds the image
    // as stored and not decoded.
    EXPECT_EQ (std::memcmp (data, "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ (std::memcmp (data, file.data(), file.size()), 0);
    EXPECT_EQ (data[size], 0) << "two zero bytes follow the data";
    EXPECT_EQ (data[size + 1], 0);
}

TEST (BinaryData, UnknownNamesGiveNullAndZero)
{
    // Near misses by case, separator and length, plus the empty string and a null pointer, must
    // all miss.
    for (const char* name : { "logo.png", "LOGO_PNG", "Logo_png", "logo_pn", "", (const char*) nullptr })
    {
        int size = 12345;
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr) << (name != nullptr ? name : "(null)");
        EXPECT_EQ (size, 0) << "the count is overwritten";
    }
}

TEST (BinaryData, TheHashAloneDecides)
{
    // One character one higher and the next 31 lower keeps the 32-bit hash.
    int size = 0;
    // Here 'l' to 'm' raises one character by 1 and 'o' to 'P' lowers the next by 31, so the
    // lookup takes this wrong name for logo_png; OriginalFileNames shows the filename lookup does
    // not.
    EXPECT_EQ (BinaryData::getNamedResource ("mPgo_png", size), BinaryData::logo_png);
    EXPECT_EQ (size, BinaryData::logo_pngSize);
}

TEST (BinaryData, OriginalFileNames)
{
    ASSERT_EQ (BinaryData::namedResourceListSize, 1);
    EXPECT_STREQ (BinaryData::namedResourceList[0], "logo_png");
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("logo_png"), "logo.png");
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("logo.png"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("LOGO_PNG"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("mPgo_png"), nullptr) << "names compare whole, not by hash";
}
