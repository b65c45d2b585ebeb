/*
 * Checks that a final receipt is accepted in one exact byte form, and that an Ack is built only
 * from a receipt that agrees with its signed Decision. The fixture builds a commit transcript
 * afresh for each test; the cases alter the receipt's text or fields and compare the exact error
 * text, with "ok" standing for success. The decoding tests work on file bytes, while the builder
 * test changes the decoded struct directly and so reaches rules that lie behind decoding.
 */
#include "internal/sixfour/receipt.hpp"

#include <gtest/gtest.h>

#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::sixfour {
namespace {

using testing::Err;
using testing::H;
using testing::kT0;

class SixFourReceipt : public ::testing::Test {
 protected:
  // Must stay declared before `commit`: members are initialised in declaration order, and the
  // transcript is built from this pair.
  testing::Pair pair;
  testing::Transcript commit = testing::BuildTranscript(pair, "commit", true);
};

TEST_F(SixFourReceipt, GoldenLineAndHash) {
  // The line is spelled out member by member instead of coming from the writer, so a change of
  // name, order or spacing fails here. The members stand in alphabetical order with no blanks.
  const std::string line = R"({"coord_txid":")" + commit.Prepare.TXID + R"(","decision_token_sha256":")" +
                           commit.DecisionToken.Hash + R"(","outcome":"commit_active","pair_binding_sha256":")" +
                           commit.Prepare.PairBindingSHA256 + R"(","plan_sha256":")" + H("foreign plan") +
                           R"(","prepared_yes_token_sha256":")" + commit.YesToken.Hash +
                           R"(","schema_version":1,"tunnel_spec_sha256":")" + commit.Prepare.TunnelSpecSHA256 + R"("})";
  EXPECT_EQ(commit.ReceiptFile, line + "\n");
  auto decoded = DecodeFinalReceipt(commit.ReceiptFile);
  ASSERT_EQ(Err(decoded), "ok");
  EXPECT_EQ(decoded->Receipt, commit.Receipt);
  // The hash covers the final line feed.
  EXPECT_EQ(decoded->Hash, base::Sha256Hex(line + "\n"));
  EXPECT_NE(decoded->Hash, base::Sha256Hex(line));
}

TEST_F(SixFourReceipt, DecodeRefusals) {
  // The receipt without its line feed, the base from which the variants below are made.
  const std::string line = commit.ReceiptFile.substr(0, commit.ReceiptFile.size() - 1);
  const std::string oneLine = "6to4 final receipt is not one bounded canonical JSON line";
  // A missing line feed, two lines and an empty line all break the one-line rule and share one
  // message.
  EXPECT_EQ(Err(DecodeFinalReceipt(line)), oneLine);
  EXPECT_EQ(Err(DecodeFinalReceipt(commit.ReceiptFile + commit.ReceiptFile)), oneLine);
  EXPECT_EQ(Err(DecodeFinalReceipt("\n")), oneLine);
  // A carriage return is JSON white space, so it does not count as trailing data; the line is
  // refused because its bytes differ from the canonical form.
  EXPECT_EQ(Err(DecodeFinalReceipt(line + "\r\n")), "6to4 final receipt is not canonical");
  std::string spaced = line;
  spaced.insert(spaced.find(':') + 1, " ");
  EXPECT_EQ(Err(DecodeFinalReceipt(spaced + "\n")), "6to4 final receipt is not canonical");
  // Members in another order.
  std::string reordered = line;
  // Moves the first member to the end: {"a":1,"b":2} has its first comma at 6 and size 13, so the
  // pieces are "b":2 and "a":1, giving {"b":2,"a":1}. This works only while the first member's
  // value holds no comma.
  auto comma = reordered.find(',');
  reordered = "{" + reordered.substr(comma + 1, reordered.size() - comma - 2) + "," + reordered.substr(1, comma - 1) + "}";
  EXPECT_EQ(Err(DecodeFinalReceipt(reordered + "\n")), "6to4 final receipt is not canonical");
  // Anything but white space after the object, be it a stray letter or a second object, counts as
  // trailing data.
  EXPECT_EQ(Err(DecodeFinalReceipt(line + "x\n")), "6to4 final receipt has trailing data");
  EXPECT_EQ(Err(DecodeFinalReceipt(line + "{}\n")), "6to4 final receipt has trailing data");
  // The line feed needs a plain literal of its own, since a raw string would keep the backslash
  // and the n as two characters.
  EXPECT_EQ(Err(DecodeFinalReceipt(R"({"x":1})" "\n")), "decode 6to4 final receipt: json: unknown field \"x\"");
  // Encoded again after the change, so the bytes are canonical and only the check of the field
  // values can refuse them.
  FinalReceipt bad = commit.Receipt;
  bad.Outcome = "done";
  EXPECT_EQ(Err(DecodeFinalReceipt(*Canonical(bad) + "\n")), "6to4 final receipt fields are invalid");
}

TEST_F(SixFourReceipt, SizeBound) {
  // Pad with white space before the line feed: the size rule passes at
  // exactly 65536 bytes and the canonical rule then refuses it.
  const std::string line = commit.ReceiptFile.substr(0, commit.ReceiptFile.size() - 1);
  // The line, the blanks and the line feed add up to the bound: a 600-byte line would get 64935
  // blanks, and 600 + 64935 + 1 = 65536.
  std::string exact = line + std::string(kMaxFinalReceiptBytes - line.size() - 1, ' ') + "\n";
  ASSERT_EQ(exact.size(), kMaxFinalReceiptBytes);
  EXPECT_EQ(Err(DecodeFinalReceipt(exact)), "6to4 final receipt is not canonical");
  // One more byte makes 65537, and the size rule now answers in place of the canonical rule.
  EXPECT_EQ(Err(DecodeFinalReceipt(" " + exact)), "6to4 final receipt is not one bounded canonical JSON line");
}

TEST_F(SixFourReceipt, AckBuilderRules) {
  // Works on a copy of the receipt, so the transcript stays intact for the next case. The receipt
  // hash passed along is that of the unaltered receipt; the builder takes it as given and does not
  // recompute it.
  auto build = [&](const testing::Transcript& t, auto change, std::int64_t at = kT0 + 40) {
    FinalReceipt r = t.Receipt;
    change(r);
    return Err(BuildAckFromFinalReceipt(r, t.ReceiptHash, t.Decision, t.DecisionToken.Hash, FromUnix(at), t.Yes,
                                        t.YesToken.Hash));
  };
  auto none = [](FinalReceipt&) {};
  EXPECT_EQ(build(commit, none), "ok");
  // An acknowledgment time of 0 is refused with the same message as a receipt whose own fields are
  // invalid.
  EXPECT_EQ(build(commit, none, 0), "6to4 final receipt cannot authorize an acknowledgment");
  EXPECT_EQ(build(commit, [](FinalReceipt& r) { r.SchemaVersion = 2; }),
            "6to4 final receipt cannot authorize an acknowledgment");
  EXPECT_EQ(build(commit, [](FinalReceipt& r) { r.Outcome = "abort_clean"; }),
            "6to4 final receipt outcome conflicts with COMMIT");
  // COMMIT goes with two outcomes, commit_active and this one; abort_clean was refused above.
  EXPECT_EQ(build(commit, [](FinalReceipt& r) { r.Outcome = "commit_recorded_inactive"; }), "ok");
  EXPECT_EQ(build(commit, [](FinalReceipt& r) { r.PlanSHA256 = H("other plan"); }),
            "6to4 final receipt plan does not match the committed foreign plan");
  // The receipt must name the very Decision token that was signed, and below also the vote's
  // token: the all-zero hash means no vote, which conflicts with the vote passed in.
  EXPECT_EQ(build(commit, [](FinalReceipt& r) { r.DecisionTokenSHA256 = H("other decision"); }),
            "6to4 final receipt does not match the signed Decision transcript");
  EXPECT_EQ(build(commit, [](FinalReceipt& r) { r.PreparedYesTokenSHA256 = std::string(kZeroHash); }),
            "6to4 final receipt does not match the signed Decision transcript");
  // Here the receipt is untouched and the hash given for the Decision token is all-zero, which
  // cannot name a predecessor.
  EXPECT_EQ(Err(BuildAckFromFinalReceipt(commit.Receipt, commit.ReceiptHash, commit.Decision, kZeroHash,
                                         FromUnix(kT0 + 40), commit.Yes, commit.YesToken.Hash)),
            "6to4 final receipt predecessor Decision is invalid");

  // An ABORT decided after the vote: the vote is present, so the receipt's plan is compared with
  // it.
  auto abort = testing::BuildTranscript(pair, "abort", true);
  EXPECT_EQ(build(abort, none), "ok");
  EXPECT_EQ(build(abort, [](FinalReceipt& r) { r.Outcome = "commit_active"; }),
            "6to4 final receipt outcome conflicts with ABORT");
  EXPECT_EQ(build(abort, [](FinalReceipt& r) { r.PlanSHA256 = H("other plan"); }),
            "6to4 ABORT receipt does not match the durable foreign prepared plan");

  // The early ABORT: without a vote any plan is accepted; with one held by
  // the edge, it must be the vote's plan.
  auto early = testing::BuildTranscript(pair, "abort", false);
  // `early` holds no vote, so the builder gets an empty optional and leaves the plan uncompared.
  EXPECT_EQ(build(early, [](FinalReceipt& r) { r.PlanSHA256 = H("any plan"); }), "ok");
  FinalReceipt r = early.Receipt;
  r.PlanSHA256 = H("any plan");
  // The Decision still comes from the transcript without a vote, but the vote and its hash come
  // from the other ABORT transcript. Passing the vote is what turns the plan comparison on.
  EXPECT_EQ(Err(BuildAckFromFinalReceipt(r, early.ReceiptHash, early.Decision, early.DecisionToken.Hash,
                                         FromUnix(kT0 + 40), abort.Yes, abort.YesToken.Hash)),
            "6to4 ABORT receipt does not match the durable foreign prepared plan");

  // Deterministic: the same inputs rebuild the same Ack.
  auto again = BuildAckFromFinalReceipt(commit.Receipt, commit.ReceiptHash, commit.Decision, commit.DecisionToken.Hash,
                                        FromUnix(kT0 + 40), commit.Yes, commit.YesToken.Hash);
  EXPECT_EQ(*again, commit.Ack);
}

}  // namespace
}  // namespace korvane::sixfour
