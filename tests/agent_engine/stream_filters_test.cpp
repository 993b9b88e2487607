// The think-tag splitter and the repetition detector.
#include <gtest/gtest.h>

#include "agent/engine/repetition.hpp"
#include "agent/engine/think_tags.hpp"

namespace orvik::agent::engine {
namespace {

struct Split {
  std::string reasoning;
  std::string visible;
  bool operator==(const Split&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Split& s) {
  return os << "{reasoning=\"" << s.reasoning << "\", visible=\"" << s.visible << "\"}";
}

std::vector<Split> feed(const std::vector<std::string>& chunks, ThinkTagSplitter& st) {
  std::vector<Split> out;
  for (const auto& c : chunks) {
    auto r = split_think_tags(st, c);
    out.push_back({r.reasoning, r.visible});
  }
  return out;
}

TEST(ThinkTags, SplitsALeadingBlockWhateverTheChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Split> want;
    std::string pending;
    bool in_think;
  };
  const std::vector<Case> cases = {
      {"one chunk", {"  <think>plan</think>Answer"}, {{"plan", "Answer"}}, "", false},
      {"split inside both tags",
       {"<th", "ink>plan</thi", "nk>Answer"},
       {{"", ""}, {"plan", ""}, {"", "Answer"}},
       "",
       false},
      {"leading line feeds wait for a word",
       {"\n\n", "word"},
       {{"", ""}, {"", "\n\nword"}},
       "",
       false},
      {"tag after text is text", {"hi <think>x</think>"}, {{"", "hi <think>x</think>"}}, "", false},
      {"tag with more letters is text", {"<thinking>x"}, {{"", "<thinking>x"}}, "", false},
      {"closing tag alone is text", {"</think>a"}, {{"", "</think>a"}}, "", false},
      {"second block is text",
       {"<think>a</think>b<think>c</think>"},
       {{"a", "b<think>c</think>"}},
       "",
       false},
      {"white space after the block stays", {"<think>a</think>\n\nb"}, {{"a", "\n\nb"}}, "", false},
      {"stream ends inside the block", {"<think>still thin"}, {{"still thin", ""}}, "", true},
      {"partial close held back", {"<think>ab</th"}, {{"ab", ""}}, "</th", true},
      {"emoji after a tag prefix", {"<th\U0001F600"}, {{"", "<th\U0001F600"}}, "", false},
  };
  for (const auto& c : cases) {
    ThinkTagSplitter st;
    EXPECT_EQ(feed(c.chunks, st), c.want) << c.name;
    EXPECT_EQ(st.pending, c.pending) << c.name;
    EXPECT_EQ(st.in_think, c.in_think) << c.name;
  }
}

std::string words(const std::string& block, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += block;
  return out;
}

TEST(Repetition, ReportsLoopsAtTheTailOnly) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<RepetitionMatch> want;
  };
  const std::vector<Case> cases = {
      {"twelve equal words", "start " + words("go ", 12), RepetitionMatch{"go", 1, 12}},
      {"eleven are not enough", "start " + words("go ", 11), std::nullopt},
      {"punctuation never counts", words("!? ", 60), std::nullopt},
      {"case and width fold together",
       "x " + words("Loop ", 4) + words("loop ", 4) + words("\uff2c\uff4f\uff4f\uff50 ", 4),
       RepetitionMatch{"loop", 1, 12}},
      {"period two", "a " + words("ping pong ", 10), RepetitionMatch{"ping pong", 2, 10}},
      {"loop not at the end", words("go ", 20) + "and then something else entirely", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_repetition(c.text), c.want) << c.name;
  }
}

TEST(Repetition, SampleIsCutToTwentyFourTokensAnd180Units) {
  std::string block;
  for (int i = 0; i < 40; ++i) block += "w" + std::to_string(i) + " ";
  auto m = find_repetition(words(block, 3));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->period, 40u);
  EXPECT_EQ(m->repeats, 3u);
  EXPECT_EQ(m->sample,
            "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 "
            "w21 w22 w23");
  std::string long_words;
  for (int i = 0; i < 12; ++i) long_words += std::string(20, static_cast<char>('a' + i)) + " ";
  auto cut = find_repetition(words(long_words, 3));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->sample.size(), 180u);
}

TEST(Repetition, ChecksOncePer32UnitsAndForgetsWhatSlidOut) {
  RepetitionDetector d;
  // A loop completes with this chunk, but fewer than 32 units have come in: no check yet.
  EXPECT_FALSE(detect_repetition(d, words("go ", 10)));
  EXPECT_FALSE(detect_repetition(d, ""));
  auto m = detect_repetition(d, "go go ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->period, 1u);

  RepetitionDetector slid;
  EXPECT_FALSE(detect_repetition(slid, words("go ", 11)));  // 33 units: checked, no loop
  // 24000 units of other text push the loop out of the window.
  std::string filler;
  for (int i = 0; filler.size() < 24100; ++i) filler += "t" + std::to_string(i) + " ";
  EXPECT_FALSE(detect_repetition(slid, filler));
  EXPECT_EQ(slid.window().size(), 24000u);
  EXPECT_EQ(slid.window_units(), 24000u);
  EXPECT_TRUE(slid.window().ends_with(filler.substr(filler.size() - 100)));
}

TEST(Repetition, LongWindowsAgreeWithTheWholeWindowCheck) {
  // The check reads only the end of a long window; loops of 3 x 512 tokens that end at the very
  // end, 40 tokens early (still within the offsets tried) or 600 tokens early (beyond them) must
  // be judged as on the whole text.
  std::string block;
  for (int i = 0; i < 512; ++i) block += "k" + std::to_string(i) + " ";
  std::string prefix;
  for (int i = 0; i < 3000; ++i) prefix += "p" + std::to_string(i) + " ";
  auto m = find_repetition(prefix + words(block, 3));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->period, 512u);
  std::string tail;
  for (int i = 0; i < 600; ++i) tail += "z" + std::to_string(i) + " ";
  auto early = find_repetition(prefix + words(block, 3) + tail.substr(0, tail.find("z40 ")));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->period, 512u);
  EXPECT_FALSE(find_repetition(prefix + words(block, 3) + tail));
}

// Checks reuse what earlier checks normalized and tokenized; at every check the result must be
// the one of a check of the whole window from scratch, whatever the chunks and the text.
TEST(Repetition, IncrementalChecksAgreeWithWholeWindowChecks) {
  const std::vector<std::string> pieces = {"alpha ",      "beta ",
                                           "Gamma, ",     "\u00e9t\u00e9 ",
                                           "x\u0301 ",    "\uff2c\uff4f\uff4f\uff50 ",
                                           "loop ",       "\u3000",
                                           "\u00a0",      "\u03a3\u03b1\u03c3 ",
                                           "k\u212a ",    "!! ",
                                           "\U0001F600 ", "_ ",
                                           "run_on",      "\n"};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  int checks = 0, reports = 0;
  for (int round = 0; round < 6; ++round) {
    RepetitionDetector d;
    for (int step = 0; step < 900; ++step) {
      std::string chunk;
      const int parts = 1 + static_cast<int>(next() % 12);
      // Now and then a stretch that repeats, so that loops are found too, or a long chunk whose
      // finished text is kept in several segments.
      if (next() % 150 == 0) {
        while (chunk.size() < 9000) chunk += pieces[next() % pieces.size()];
      } else if (next() % 40 == 0) {
        std::string block;
        for (int k = 0; k < 1 + static_cast<int>(next() % 6); ++k)
          block += pieces[next() % pieces.size()];
        for (int k = 0; k < 14; ++k) chunk += block;
      } else {
        for (int k = 0; k < parts; ++k) chunk += pieces[next() % pieces.size()];
      }
      // Cut anywhere on a character boundary, as streamed deltas are.
      size_t cut = next() % (chunk.size() + 1);
      while (cut < chunk.size() && (static_cast<unsigned char>(chunk[cut]) & 0xC0) == 0x80) ++cut;
      for (std::string_view piece :
           {std::string_view(chunk).substr(0, cut), std::string_view(chunk).substr(cut)}) {
        auto got = detect_repetition(d, piece);
        if (piece.empty() || d.units_since_check() != 0) continue;
        ++checks;
        auto want = find_repetition(d.window());
        ASSERT_EQ(got, want) << "round " << round << " step " << step;
        if (got) ++reports;
      }
    }
  }
  EXPECT_GT(checks, 1000);
  EXPECT_GT(reports, 10);
}

}  // namespace
}  // namespace orvik::agent::engine
