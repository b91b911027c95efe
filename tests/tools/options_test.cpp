/*
 * Tests for lumbrix::parse_options: which forms of long options it accepts, and the exact
 * Usage_Error message for each malformed or conflicting command line. refusal turns a parse into
 * one string to compare, either the error text or a marker when nothing is thrown.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

lumbrix::Options parse(const std::vector<std::string>& arguments) {
  return lumbrix::parse_options(arguments);
}

std::string refusal(const std::vector<std::string>& arguments) {
  try {
    parse(arguments);
  } catch (const lumbrix::Usage_Error& e) {
    return e.what();
  }
  // No expected message equals this marker, so a command line that is wrongly accepted fails the
  // comparison with a readable value.
  return "(accepted)";
}

TEST(Options, LongOptionsTakeTheirValueAttachedOrApart) {
  // The spaces around the name and the value of "--set= depth factor = 7 " are trimmed, but the
  // inner space stays, giving the pair "depth factor" and "7".
  const lumbrix::Options attached =
      parse({"in.png", "--output=out.exr", "--threads=3", "--set= depth factor = 7 ",
             "--png-compression=smallest"});
  EXPECT_EQ(attached.input, "in.png");
  EXPECT_EQ(attached.output, "out.exr");
  EXPECT_EQ(attached.threads, 3);
  ASSERT_EQ(attached.settings.size(), 1u);
  EXPECT_EQ(attached.settings[0], (std::pair<std::string, std::string>{"depth factor", "7"}));
  EXPECT_EQ(attached.png_compression, lumbrix::Png_Compression::smallest);

  const lumbrix::Options apart = parse({"-o", "out.png", "--layer", "background = bg.png"});
  EXPECT_EQ(apart.output, "out.png");
  // With no --png-compression given, the parse yields fast.
  EXPECT_EQ(apart.png_compression, lumbrix::Png_Compression::fast);
  EXPECT_EQ(apart.layers[0], (std::pair<std::string, std::string>{"background", "bg.png"}));

  EXPECT_TRUE(parse({"--version"}).version);  // needs no output
}

TEST(Options, MalformedCommandLinesAreRefusedWithTheReason) {
  EXPECT_EQ(refusal({"--quiet=yes", "-o", "a.png"}), "--quiet takes no value");
  EXPECT_EQ(refusal({"-o", "a.png", "--layer", "background="}),
            "--layer 'background=' names no file");
  EXPECT_EQ(refusal({"-o", "a.png", "--set", " =3"}), "--set takes NAME=VALUE, not ' =3'");
  EXPECT_EQ(refusal({"-o", "a.png", "--png-compression", "best"}),
            "--png-compression takes fast or smallest, not 'best'");
  // An empty attached value counts as giving no output at all.
  EXPECT_EQ(refusal({"--output="}), "no output file: give -o OUTPUT");
  EXPECT_EQ(refusal({"-o", "a.png", "--threads"}), "--threads needs a value");
}

// Options that would otherwise be dropped without a word.
TEST(Options, WhatWouldBeIgnoredIsRefused) {
  EXPECT_EQ(refusal({"-o", "a.png", "in.png", "--output=b.png"}),
            "one output file at most: 'a.png' and 'b.png'");
  // Naming the same file twice is still refused rather than merged.
  EXPECT_EQ(refusal({"-o", "a.png", "-o", "a.png"}),
            "one output file at most: 'a.png' and 'a.png'");
  const std::string demo_size_refusal =
      "--demo-size sizes the demo scene only; the input file 'in.png' keeps its own size";
  EXPECT_EQ(refusal({"--demo-size", "64x48", "in.png", "-o", "a.png"}), demo_size_refusal);
  // The refusal is the same whether --demo-size comes before or after the input file.
  EXPECT_EQ(refusal({"in.png", "-o", "a.png", "--demo-size=64x48"}), demo_size_refusal);

  // Each alone is as before.
  EXPECT_EQ(parse({"--demo-size", "64x48", "-o", "a.png"}).demo_width, 64);
  EXPECT_EQ(parse({"in.png", "--output", "a.png"}).output, "a.png");
}

}  // namespace
