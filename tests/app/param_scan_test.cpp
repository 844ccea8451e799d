#include "app/param_scan.h"
#include "app/params.h"
#include "common/text.h"
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace quillor;

namespace {

// Reads text in pieces ending at the given cuts, as a body arrives, then whole.
TParamScan ScanInPieces(const std::string& text, std::vector<std::size_t> cuts, bool digest)
{
    std::sort(cuts.begin(), cuts.end());
    TParamScan scan(digest ? "STRING" : "");
    for (const std::size_t cut : cuts) {
        scan.Read(std::string_view(text).substr(0, std::min(cut, text.size())), false);
    }
    scan.Read(text, true);
    return scan;
}

// What the scan found must be what reading the whole text afterwards finds.
void ExpectSameAsWholeRead(
    const TParamScan& scan, const std::string& text, bool digest, const std::string& how)
{
    SCOPED_TRACE(how + " of \"" + text.substr(0, 40) + "\"");
    ASSERT_TRUE(scan.Covers(text));
    EXPECT_EQ(scan.Ascii(), IsAscii(text));
    std::vector<std::string_view> all;
    SplitParams(text, all);
    EXPECT_EQ(scan.LineCount(), all.size());
    std::vector<std::string_view> expected; // only a line with a name can give a value
    std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
        [](std::string_view line) { return line.find('=') != std::string_view::npos; });
    std::vector<std::string_view> lines;
    scan.Lines(text, lines);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].data(), expected[i].data()) << i; // views into the same text
        EXPECT_EQ(lines[i], expected[i]) << i;
    }
    const auto value = FindParamValue(expected, "STRING");
    if (!digest || !value) {
        EXPECT_FALSE(scan.ValueDigest());
        return;
    }
    ASSERT_TRUE(scan.ValueDigest());
    EXPECT_EQ(scan.ValueDigest()->Offset, static_cast<std::size_t>(value->data() - text.data()));
    EXPECT_EQ(scan.ValueDigest()->Size, value->size());
    EXPECT_EQ(scan.ValueDigest()->Sha256, platform::TSha256::Of(*value));
    EXPECT_EQ(scan.ValueDigest()->Ascii, IsAscii(*value));
}

} // namespace

TEST(ParamScan, FindsWhatAWholeReadFindsWhereverThePiecesEnd)
{
    const std::string large(300000, 'q');
    const std::vector<std::string> texts = {
        "",
        "IDCERT=1~a7d@PASSWORD=p~a7d@STRING=" + large + "~a7d@TIMESTAMP=45000,5",
        "IDCERT=1~a7d@STRING=" + large, // last line, no separator after it
        "STRING=abc~a7d@", // trailing separator: no empty last line
        "STRING=~a7d@~a7d@B=2", // empty value, empty line
        "noequals~a7d@x~a7d~a7d@string=a=b~a7d@STRING=second", // a broken separator, "=" in value
        "~a7d@STRING~a7d@ STRING=spaced~a7d@String=z~a7d~a7d@", // a name without "=" is no name
        "A=1~a7d@~a7d@STRING=x~a7~", // a separator cut short at the very end
        "Пароль=да~a7d@STRING=текст~a7d@", // not ASCII
        "Пароль=да~a7d@STRING=text~a7d@", // ASCII value in a text that is not
        "\xc5\xbftring=long-s~a7d@STRING=plain", // U+017F upper-cases to S, as ParamValue sees it
        "STRING=abc\xff~a7d@", // not UTF-8 either
        "NO=STRING~a7d@OTHER=1",
    };
    std::mt19937 random(7);
    for (const auto& text : texts) {
        std::vector<std::size_t> everyByte(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            everyByte[i] = i;
        }
        std::vector<std::size_t> randomCuts;
        for (std::size_t at = 0; at < text.size();) {
            at += 1 + random() % 9000;
            randomCuts.push_back(at);
        }
        // Every cut inside and around each separator.
        std::vector<std::size_t> aroundSeparators;
        for (auto pos = text.find('~'); pos != std::string::npos; pos = text.find('~', pos + 1)) {
            for (std::size_t i = 0; i <= kParamSeparator.size() + 1; ++i) {
                aroundSeparators.push_back(pos + i);
            }
        }
        for (const bool digest : {true, false}) {
            ExpectSameAsWholeRead(ScanInPieces(text, {}, digest), text, digest, "at once");
            if (text.size() < 1000) {
                ExpectSameAsWholeRead(
                    ScanInPieces(text, everyByte, digest), text, digest, "byte by byte");
            }
            ExpectSameAsWholeRead(
                ScanInPieces(text, randomCuts, digest), text, digest, "random pieces");
            ExpectSameAsWholeRead(
                ScanInPieces(text, aroundSeparators, digest), text, digest, "cut at separators");
        }
    }
}

TEST(ParamScan, TextGrownAfterTheBodyIsCoveredOnlyOnceReadWhole)
{
    // The listener appends the query to the body before the last read.
    std::string text = "IDCERT=1~a7d@STRING=value";
    TParamScan scan("STRING");
    scan.Read(text, false);
    EXPECT_FALSE(scan.Covers(text));
    text += "&x=1";
    scan.Read(text, true);
    ExpectSameAsWholeRead(scan, text, true, "body, then query");
    EXPECT_EQ(scan.ValueDigest()->Size, std::string_view("value&x=1").size());
    EXPECT_FALSE(scan.Covers(text + "more"));
    EXPECT_THROW(scan.Read(text + "more", true), std::logic_error);
}

// A body of nothing but separators used to cost a line entry (16 bytes) per 5-byte separator, and
// as many views again: 400 MB of them took 2.9 GiB. Only lines with a name take room now.
TEST(ParamScan, TableGrowsWithNamesNotWithSeparators)
{
    std::string text;
    for (int i = 0; i < 200000; ++i) {
        text += kParamSeparator;
    }
    text += "STRING=x";
    for (int i = 0; i < 200000; ++i) {
        text += "~a7d@noname";
    }
    TParamScan scan;
    for (std::size_t cut = 64 * 1024; cut < text.size(); cut += 64 * 1024) {
        scan.Read(std::string_view(text).substr(0, cut), false);
    }
    scan.Read(text, true);
    EXPECT_EQ(scan.LineCount(), 400001u);
    EXPECT_LE(scan.TableCapacity(), 1u);
    std::vector<std::string_view> lines;
    scan.Lines(text, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "STRING=x");
}
