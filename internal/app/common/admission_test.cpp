/*
 * Checks the proof layout byte for byte, then runs the admission exchange over real TLS carriers
 * on the loopback interface. The fixture stores one pair record, opens a listener and hands out
 * connected carriers; a test usually runs the real code at one end and a scripted peer at the
 * other. The peers return a log of what reached them, which shows how far the exchange got before
 * it was refused. They read until their carrier ends, so a test has to make sure that one side
 * closes before it waits for the log.
 */
#include "internal/app/common/admission.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <mutex>

#include <gtest/gtest.h>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/carrier_material_for_test.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/base/big_endian.hpp"
#include "internal/base/crypto.hpp"
#include "internal/transport/test_util_test.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CarrierMaterial;
using transport::Carrier;
using CarrierPtr = std::unique_ptr<Carrier>;

constexpr std::string_view kPairID = CarrierMaterial::kPairID;

// ---- proof bytes ----

TEST(AdmissionProofTest, LayoutAndLength) {
  // Uses pair IDs of 8 and 256 characters; 7 and 257 are refused in the hub test below. The hub
  // proofs come to 227 and 475 bytes, and the edge proofs are one byte longer because "edge" has
  // one letter more than "hub".
  const base::Bytes challenge(32, 0xab);
  const std::string hubHash(64, 'a'), edgeHash(64, 'b');
  for (std::string pairID : {std::string("abcdefgh"), std::string(256, 'z')}) {
    auto hub = admissionProofFor(3, "hub", challenge, pairID, hubHash, edgeHash);
    auto edge = admissionProofFor(3, "edge", challenge, pairID, hubHash, edgeHash);
    EXPECT_EQ(hub.size(), 219 + pairID.size());
    EXPECT_EQ(edge.size(), 220 + pairID.size());
    std::string want;
    want += kAdmissionProofTag;
    // Appended as a char: the string literal "\0" would count as empty and add nothing.
    want += '\0';
    want += '\x03';
    want += '\0';
    want += "hub";
    want += '\0';
    want += std::string(32, '\xab');
    want += '\0';
    want += pairID + '\0' + hubHash + '\0' + edgeHash + '\0';
    want += kAdmissionRoleBinding;
    EXPECT_EQ(base::AsText(hub), want);
  }
  // Only the version's lowest byte counts.
  EXPECT_EQ(admissionProofFor(0x103, "hub", challenge, "abcdefgh", hubHash, edgeHash),
            admissionProofFor(3, "hub", challenge, "abcdefgh", hubHash, edgeHash));
}

// ---- over a real TLS carrier pair ----

std::string frame(std::string_view body) {
  // Builds the prefix without the limits of writeFramed, so tests can send frames the real writer
  // refuses, such as 16385 bytes with the prefix 00 00 40 01.
  std::string out(4, '\0');
  base::StoreBE32(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// `extra` is pasted in unescaped right after the version, so it must bring its own trailing comma,
// as in "extra":1, and may hold members the real encoder would never write.
std::string helloJSON(std::string_view pairID, const identity::PublicKey& key, std::string_view extra = "",
                      std::int64_t version = 3) {
  return fmt::format(R"({{"version":{},{}"pair_id":"{}","edge_public_key":"{}"}})", version, extra, pairID,
                     base::EncodeBase64URL(key));
}

// What a stand-in peer saw: bytes received before its read failed, and how it ended.
struct PeerLog {
  std::string received;
  std::optional<base::Error> readError;
};

// Takes the bytes by value so that they live in the coroutine frame until the write is done.
// Nothing is framed here; callers pass complete frames or deliberately broken ones.
asio::awaitable<base::Result<void>> sendRaw(Carrier& c, std::string bytes) {
  co_return co_await writeAdmissionAll(c, bytes);
}

// Reads until the carrier fails or closes; everything that arrived is kept.
asio::awaitable<PeerLog> drain(Carrier& c) {
  // Ends only when a read fails, so whoever waits for the log must first see to it that the
  // carrier gets closed.
  PeerLog log;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) {
      log.readError = n.error();
      co_return log;
    }
    log.received.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Members are destroyed in reverse order, so the listener goes before the `io` it runs on. Tests
// adjust `admission` before starting an exchange, since the running coroutine reads it through a
// pointer.
class AdmissionTest : public ::testing::Test {
 protected:
  const CarrierMaterial& m = CarrierMaterial::Get();
  transport::testing::IO io;
  ProductionCarrierFactory factory;
  std::unique_ptr<transport::Listener> listener;
  std::string address;
  fs::path state;
  HubAdmission admission;

  void SetUp() override {
    // mkdtemp overwrites the X's in place and therefore needs a writable array.
    char tmpl[] = "/tmp/korvane-admission-XXXXXX";
    state = ::mkdtemp(tmpl);
    storePair(std::string(kPairID), m.edge->PublicHash());

    config::Config cfg;
    cfg.Transport.SessionPool = 4;
    cfg.Transport.TLS = m.Hub();
    // Port 0 lets the system choose a free port, which is read back from the listener below, so
    // parallel runs do not collide.
    auto l = factory.Listen(io.Executor(), base::Context::Background(), cfg, endpoint("127.0.0.1:0"), transport::KindTLS);
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
    address = "127.0.0.1:" + std::to_string(listener->Addr().port);

    // The same helper gives storePair its directory, so the hub looks exactly where the record was
    // written.
    admission.PairsRoot = HubPairsRoot(state.string());
    admission.HubIdentity = m.hub;
    admission.HubKeyHash = m.hub->PublicHash();
    admission.Timeout = 10s;
  }
  void TearDown() override {
    // The listener is null when SetUp stopped at its assertion, as TearDown runs even then. The
    // error_code overload keeps a failed cleanup from throwing.
    if (listener) listener->Close();
    std::error_code ec;
    fs::remove_all(state, ec);
  }

  static config::Endpoint endpoint(std::string address) {
    config::Endpoint e;
    e.Name = "main";
    e.Address = std::move(address);
    e.ServerName = CarrierMaterial::kServerName;
    return e;
  }

  // A pair record as the hub's store keeps it.
  void storePair(const std::string& pairID, const std::string& edgeKeyHash) {
    // AdmitPair itself compares only EdgeKeyHash with the peer's key; the other values are there
    // for readPair, which is also given the hub's key hash.
    storedPairMetadata r{.PairID = pairID,
                         .HubKeyHash = m.hub->PublicHash(),
                         .EdgeKeyHash = edgeKeyHash,
                         .Features = {"tcp_forward"},
                         .IranEndpoint = "127.0.0.1:443",
                         .CarrierServerName = std::string(CarrierMaterial::kServerName),
                         .HubCarrierCertificateHash = std::string(64, 'c'),
                         .ForwardingPolicyHash = std::string(64, 'd')};
    const fs::path dir = fs::path(HubPairsRoot(state.string())) / pairID;
    fs::create_directories(dir);
    // create_directories leaves the mode to the process umask, so owner-only access is set
    // explicitly on the pairs root and on the pair's own directory.
    fs::permissions(dir.parent_path(), fs::perms::owner_all);
    fs::permissions(dir, fs::perms::owner_all);
    auto w = WritePrivateBytesAtomic((dir / "pair.json").string(), r.Encode());
    ASSERT_TRUE(w) << w.error().Message();
  }

  // One carrier, as the hub accepted it and as the edge dialled it.
  std::pair<CarrierPtr, CarrierPtr> carrierPair() {
    // Started before the dial, which blocks this thread. The listener is a parameter rather than a
    // capture: the lambda object dies at the end of this statement while its coroutine is still
    // running, and captures would die with it.
    auto accepted = io.Start([](transport::Listener& l) -> asio::awaitable<base::Result<CarrierPtr>> {
      for (;;) {
        auto r = co_await l.Accept(base::Context::Background());
        // A recoverable error concerns one connection attempt, so the loop goes on accepting;
        // other errors end it.
        if (r || !transport::IsRecoverableAcceptError(r.error())) co_return r;
      }
    }(*listener));
    config::Config cfg;
    cfg.Transport.TLS = m.Edge();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto edge = io.Run(factory.Dial(ctx, cfg, endpoint(address), "tls"));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The streamed error text is evaluated only on failure.
    EXPECT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    EXPECT_TRUE(hub) << hub.error().Message();
    // Two null pointers on failure; callers stop at ASSERT_TRUE(hub && edge).
    if (!edge || !hub) return {};
    return {std::move(*hub), std::move(*edge)};
  }

  // Runs on the fixture's own `admission`, so the future should be collected before those settings
  // are changed again.
  std::future<base::Result<hubPair>> admit(Carrier* hub, base::Context ctx = base::Context::Background()) {
    return io.Start(admission.AdmitPair(ctx, hub));
  }
  // The real edge with valid settings, version 3 and no intent; a test varies just the pair ID,
  // the expected hub key and the timeout.
  std::future<base::Result<void>> prove(Carrier* edge, std::string pairID, base::Bytes hubKey,
                                        std::chrono::nanoseconds timeout = 10s) {
    return io.Start(proveEdgeCarrier(base::Context::Background(), edge, &*m.edge, std::move(pairID), timeout, 3,
                                     std::move(hubKey), ""));
  }
  base::Bytes hubKey() const {
    auto k = m.hub->Public();
    return {k.begin(), k.end()};
  }
};

// Both sides get 500 ms. The 600 ms wait starts after both have finished, so each deadline has
// certainly passed by the time bytes are sent. A deadline left on the carrier or a hook still
// registered would make those transfers fail.
TEST_F(AdmissionTest, AdmitsThePairBothWaysAndHandsOverAnOpenCarrierWithoutDeadline) {
  admission.Timeout = 500ms;
  auto [hub, edge] = carrierPair();
  ASSERT_TRUE(hub && edge);
  auto hubSide = admit(hub.get());
  auto edgeSide = prove(edge.get(), std::string(kPairID), hubKey(), 500ms);
  auto h = hubSide.get();
  auto e = edgeSide.get();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(h->Record.PairID, kPairID);  // the pair the edge proved itself for, as read for this admission

  // Past both exchanges' deadlines the carrier still carries bytes: the
  // deadline was cleared and the guard's hook can no longer close it.
  auto [after, cancel] = base::WithTimeout(base::Context::Background(), 600ms);
  // Used as a plain sleep: it blocks until the context's own 600 ms run out.
  after.Wait();
  ASSERT_TRUE(io.Run(transport::testing::writeText(*edge, "first frame")));
  EXPECT_EQ(io.Run(transport::testing::readN(*hub, 11)), "first frame");
  ASSERT_TRUE(io.Run(transport::testing::writeText(*hub, "reply")));
  EXPECT_EQ(io.Run(transport::testing::readN(*edge, 5)), "reply");
}

// A stand-in edge: writes `opening`, then answers a challenge (if it gets one)
// with `respond`, and keeps reading until the carrier ends.
using Responder = std::function<std::string(const admissionChallenge&)>;

// With no `respond`, the challenge is not parsed and anything the hub sends lands in the log as
// raw bytes. With one, a readable challenge is recorded as the word "challenge", and whatever
// follows it is appended, so an unexpected ack would show up.
asio::awaitable<PeerLog> standInEdge(Carrier& c, std::string opening, Responder respond) {
  PeerLog log;
  if (auto w = co_await sendRaw(c, opening); !w) {
    log.readError = w.error();
    co_return log;
  }
  if (respond) {
    admissionChallenge ch;
    if (auto r = co_await readAdmission(c, ch); !r) {
      log.readError = r.error();
      co_return log;
    }
    log.received = "challenge";
    auto reply = respond(ch);
    // An empty reply stands for an edge that falls silent after the challenge.
    if (!reply.empty()) (void)co_await sendRaw(c, reply);
  }
  auto rest = co_await drain(c);
  log.received += rest.received;
  log.readError = rest.readError;
  co_return log;
}

// The response a real edge would send, signed by `signer` for `role`.
Responder signedResponse(identity::NodeIdentity signer, std::string role, std::string pairID = "") {
  // Captures by copy, so the responder stays valid after this function returns. The proof covers
  // the pair ID from the challenge even when the response names another one; that case therefore
  // fails on the binding and not on the signature.
  return [=](const admissionChallenge& ch) {
    auto nonce = base::DecodeBase64URL(ch.Challenge);
    auto proof = admissionProofFor(3, role, *nonce, ch.PairID, ch.HubKeyHash, ch.EdgeKeyHash);
    admissionResponse r{.Version = 3, .Intent = "", .PairID = pairID.empty() ? ch.PairID : pairID,
                        .EdgeSignature = base::EncodeBase64URL(signer.Sign(proof))};
    return frame(fmt::format(R"({{"version":3,"pair_id":"{}","edge_signature":"{}"}})", r.PairID, r.EdgeSignature));
  };
}

TEST_F(AdmissionTest, HubRefusesWithItsExactErrorAndSaysNothingBeforeThePairCheck) {
  const auto edgeKey = m.edge->Public();
  const std::string id(kPairID);
  auto stranger = *identity::NodeIdentity::FromSeed(base::Bytes(32, 7));
  std::string shortKey = base::EncodeBase64URL(base::Bytes(31, 1));
  std::string padded = helloJSON("unknown_pair", edgeKey);
  // Spaces fill the JSON up to exactly 16384 bytes. Getting as far as the pair check shows that
  // the limit is inclusive and that white space after the value is accepted.
  padded.resize(kMaxAdmissionMessageBytes, ' ');

  // Each case should stop at one particular check. "../pairs" has 8 characters, so its length is
  // acceptable and the characters themselves are refused; the frame of 16385 is refused on its
  // length, before its body is read.
  struct Case {
    std::string name;
    std::string opening;
    Responder respond;  // set when the hub must send its challenge first
    std::string want;
  } cases[] = {
      {"unknown pair", frame(helloJSON("unknown_pair", edgeKey)), nullptr, "app: carrier pair is not admitted"},
      {"another edge key", frame(helloJSON(id, stranger.Public())), nullptr, "app: carrier pair is not admitted"},
      {"frame of exactly the limit is read", frame(padded), nullptr, "app: carrier pair is not admitted"},
      {"version 4", frame(helloJSON(id, edgeKey, "", 4)), nullptr, "app: carrier admission identity is invalid"},
      {"an intent", frame(helloJSON(id, edgeKey, R"("intent":"l3",)")), nullptr,
       "app: carrier admission identity is invalid"},
      {"pair ID of 7", frame(helloJSON("abcdefg", edgeKey)), nullptr, "app: carrier admission identity is invalid"},
      {"pair ID with a dot", frame(helloJSON("../pairs", edgeKey)), nullptr,
       "app: carrier admission identity is invalid"},
      {"pair ID of 257", frame(helloJSON(std::string(257, 'a'), edgeKey)), nullptr,
       "app: carrier admission identity is invalid"},
      {"key of 31 bytes",
       frame(fmt::format(R"({{"version":3,"pair_id":"{}","edge_public_key":"{}"}})", id, shortKey)), nullptr,
       "app: carrier admission Edge public key is invalid"},
      {"key not Base64", frame(fmt::format(R"({{"version":3,"pair_id":"{}","edge_public_key":"***"}})", id)), nullptr,
       "app: carrier admission Edge public key is invalid"},
      {"frame of 16385", frame(std::string(16385, ' ')), nullptr, "app: carrier admission message size is invalid"},
      {"frame of 0", std::string(4, '\0'), nullptr, "app: carrier admission message size is invalid"},
      {"a second JSON value", frame(helloJSON(id, edgeKey) + " {}"), nullptr,
       "app: carrier admission message has trailing data"},
      {"an unknown member", frame(helloJSON(id, edgeKey, R"("extra":1,)")), nullptr, "json: unknown field \"extra\""},
      {"an unknown member, then trailing bytes", frame(helloJSON(id, edgeKey, R"("extra":1,)") + "x"), nullptr,
       "json: unknown field \"extra\""},
      {"trailing bytes that are no JSON", frame(helloJSON(id, edgeKey) + "]"), nullptr,
       "app: carrier admission message has trailing data"},
      {"signed with another key", frame(helloJSON(id, edgeKey)), signedResponse(stranger, "edge"),
       "app: carrier admission Edge proof is invalid"},
      {"signed with role hub", frame(helloJSON(id, edgeKey)), signedResponse(*m.edge, "hub"),
       "app: carrier admission Edge proof is invalid"},
      {"response for another pair", frame(helloJSON(id, edgeKey)), signedResponse(*m.edge, "edge", "other_pair"),
       "app: carrier admission response binding is invalid"},
      {"response without a signature", frame(helloJSON(id, edgeKey)),
       [&](const admissionChallenge&) { return frame(fmt::format(R"({{"version":3,"pair_id":"{}"}})", id)); },
       "app: carrier admission Edge proof is invalid"},
  };
  // The hub's operator is told why a pair's carrier was refused; the edge is not.
  std::mutex mu;
  std::vector<std::string> told;
  // Called on the thread that runs the admission, hence the mutex. It refers to locals of this
  // test, which works because every admission is collected inside the loop, before they go away.
  admission.PairRefused = [&](const carrierRefusal& refusal) {
    std::lock_guard lock(mu);
    const std::string why = refusal.Record ? refusal.Record->Named.Message() : "another edge key";
    told.push_back(refusal.PairID + " from " + refusal.Remote + ": " + why);
  };
  for (const auto& c : cases) {
    // A new carrier for each case, since a refused exchange leaves its carrier partly used and
    // closed.
    auto [hub, edge] = carrierPair();
    ASSERT_TRUE(hub && edge) << c.name;
    {
      std::lock_guard lock(mu);
      told.clear();
    }
    auto hubSide = admit(hub.get());
    auto edgeSide = io.Start(standInEdge(*edge, c.opening, c.respond));
    // The callback runs before AdmitPair returns its error, so once the future is ready `told` is
    // complete.
    auto r = hubSide.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    {
      std::lock_guard lock(mu);
      const std::string from = id + " from " + hub->RemoteAddr().String() + ": ";
      // Three outcomes: a wrong key is reported without a reader's error, an unknown pair with the
      // failure to open its directory, and refusals for other reasons are not reported at all.
      if (c.name == "another edge key") {
        EXPECT_EQ(told, std::vector<std::string>{from + "another edge key"});
      } else if (c.want == "app: carrier pair is not admitted") {
        ASSERT_EQ(told.size(), 1u) << c.name;
        EXPECT_TRUE(told[0].starts_with("unknown_pair from ")) << told[0];
        EXPECT_NE(told[0].find(": app: open pair directory: open "), std::string::npos) << told[0];
      } else {
        EXPECT_TRUE(told.empty()) << c.name;
      }
    }
    // Also needed by the test itself: the scripted edge reads until its carrier ends, and the
    // get() below would otherwise hang.
    hub->Close();  // as the acceptor does with a refused carrier
    auto log = edgeSide.get();
    // Refused before the challenge: not one byte; after it: the challenge and no ack.
    EXPECT_EQ(log.received, c.respond ? "challenge" : "") << c.name;
    EXPECT_TRUE(log.readError.has_value()) << c.name;
  }
}

// Runs twice, with an edge that never says hello and with one that goes silent after the
// challenge, so that each of the hub's two reads is the one left waiting.
TEST_F(AdmissionTest, ASilentEdgeLosesItsCarrierAtTheDeadline) {
  admission.Timeout = 300ms;
  for (bool afterHello : {false, true}) {
    auto [hub, edge] = carrierPair();
    ASSERT_TRUE(hub && edge);
    // Taken before the hub starts, so a correct run cannot measure less than 300 ms.
    const auto start = std::chrono::steady_clock::now();
    auto hubSide = admit(hub.get());
    auto edgeSide = io.Start(standInEdge(*edge, afterHello ? frame(helloJSON(kPairID, m.edge->Public())) : "",
                                         afterHello ? Responder([](const admissionChallenge&) { return std::string(); })
                                                    : nullptr));
    auto r = hubSide.get();
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // The read that the closed carrier cut short, not an admission verdict.
    EXPECT_FALSE(r.error().Message().starts_with("app: ")) << r.error().Message();
    // The guard closed the carrier itself: the edge sees it end without the caller's close.
    auto log = edgeSide.get();
    EXPECT_TRUE(log.readError.has_value());
    EXPECT_EQ(log.received, afterHello ? "challenge" : "");
  }
}

// The cancel may arrive before the guard registers its hook or while the hub is waiting for the
// hello. Both ways must close the carrier; the timeout of 10 s is too long to be the cause.
TEST_F(AdmissionTest, CancellingTheServeContextEndsAnAdmission) {
  auto [hub, edge] = carrierPair();
  ASSERT_TRUE(hub && edge);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto hubSide = admit(hub.get(), ctx);
  auto edgeSide = io.Start(drain(*edge));  // never says hello
  cancel();
  auto r = hubSide.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Message().starts_with("app: ")) << r.error().Message();
  EXPECT_TRUE(edgeSide.get().readError.has_value());
}

TEST_F(AdmissionTest, IncompleteHubSettingsTouchNoCarrier) {
  auto [hub, edge] = carrierPair();
  ASSERT_TRUE(hub && edge);
  const std::string want = "app: Hub carrier admission configuration is incomplete";
  // The last change keeps the hash at its usual length but makes it differ from the identity's, so
  // it is caught by the comparison and not by the test for an empty value.
  std::vector<std::function<void(HubAdmission&)>> changes = {
      [](HubAdmission& a) { a.PairsRoot.clear(); },
      [](HubAdmission& a) { a.HubIdentity.reset(); },
      [](HubAdmission& a) { a.HubKeyHash.clear(); },
      [](HubAdmission& a) { a.HubKeyHash = std::string(64, '0'); },
  };
  for (const auto& change : changes) {
    // Works on a copy, so each round has exactly one setting wrong. Run() blocks until the
    // coroutine has finished, which keeps the copy alive long enough.
    HubAdmission a = admission;
    change(a);
    auto r = io.Run(a.AdmitPair(base::Context::Background(), hub.get()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
  // Complete settings with a null carrier give the same error as incomplete ones.
  auto r = io.Run(admission.AdmitPair(base::Context::Background(), nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), want);
  // The carrier is still usable: nothing was read, written or closed.
  ASSERT_TRUE(io.Run(transport::testing::writeText(*edge, "still here")));
  EXPECT_EQ(io.Run(transport::testing::readN(*hub, 10)), "still here");
}

// A stand-in hub: reads the hello, then sends whatever `answer` makes of it,
// then reads on until the carrier ends.
using Answer = std::function<std::string(const admissionHello&)>;

// A null `answer` makes a hub that takes the hello and then says nothing. The hello is parsed and
// not logged, so `received` holds only what came after it.
asio::awaitable<PeerLog> standInHub(Carrier& c, Answer answer) {
  PeerLog log;
  admissionHello hello;
  if (auto r = co_await readAdmission(c, hello); !r) {
    log.readError = r.error();
    co_return log;
  }
  if (answer) {
    auto out = answer(hello);
    if (!out.empty()) (void)co_await sendRaw(c, out);
  }
  auto rest = co_await drain(c);
  log.received = rest.received;
  log.readError = rest.readError;
  co_return log;
}

// Describes how a scripted hub departs from a correct one. `role` is the text signed into its
// proof, and `extraAckMember` is raw JSON pasted in as the last member, so unlike helloJSON's
// `extra` it carries no comma.
struct HubScript {
  identity::NodeIdentity signer;
  std::string role = "hub";
  std::function<void(admissionAck&)> changeAck;
  std::string extraAckMember;
};

// A hub that signs its challenge as `s` says, then waits for the response
// and sends an ack changed as `s` says.
asio::awaitable<PeerLog> scriptedHub(Carrier& c, HubScript s) {
  PeerLog log;
  admissionHello hello;
  if (auto r = co_await readAdmission(c, hello); !r) {
    log.readError = r.error();
    co_return log;
  }
  auto edgeKey = base::DecodeBase64URL(hello.EdgePublicKey);
  const auto hubPub = s.signer.Public();
  // Hashes the signer's own key, so a stranger's challenge is consistent in itself and correctly
  // signed. The edge can refuse it only by comparing it with the hub key it was given.
  const std::string hubHash = identity::PublicKeyHash(hubPub);
  const std::string edgeHash = identity::PublicKeyHash(*edgeKey);
  // A fixed nonce is enough here, as the edge checks its length and its signature and has no means
  // to judge its freshness.
  const base::Bytes nonce(32, 0x42);
  admissionChallenge ch{.Version = 3,
                        .Intent = "",
                        .Challenge = base::EncodeBase64URL(nonce),
                        .PairID = hello.PairID,
                        .HubPublicKey = base::EncodeBase64URL(hubPub),
                        .HubKeyHash = hubHash,
                        .EdgeKeyHash = edgeHash,
                        .HubSignature = base::EncodeBase64URL(
                            s.signer.Sign(admissionProofFor(3, s.role, nonce, hello.PairID, hubHash, edgeHash)))};
  (void)co_await writeAdmission(c, ch);
  admissionResponse response;
  // Fails when the edge has rejected the challenge and closed its carrier; `received` then stays
  // empty, which tells the test that no signature was given out.
  if (auto r = co_await readAdmission(c, response); !r) {
    log.readError = r.error();
    co_return log;
  }
  log.received = "response";
  admissionAck ack{.Version = 3, .Intent = "", .Admitted = true, .PairID = hello.PairID, .HubKeyHash = hubHash,
                   .EdgeKeyHash = edgeHash};
  if (s.changeAck) s.changeAck(ack);
  // writeAdmission can only send known members, so an extra one needs hand-made text. That text
  // always says admitted, whatever changeAck did to the flag.
  if (s.extraAckMember.empty()) {
    (void)co_await writeAdmission(c, ack);
  } else {
    (void)co_await sendRaw(c, frame(fmt::format(R"({{"version":3,"admitted":true,"pair_id":"{}","hub_key_hash":"{}",)"
                                                R"("edge_key_hash":"{}",{}}})",
                                                ack.PairID, ack.HubKeyHash, ack.EdgeKeyHash, s.extraAckMember)));
  }
  auto rest = co_await drain(c);
  log.readError = rest.readError;
  co_return log;
}

TEST_F(AdmissionTest, EdgeRefusesAHubThatIsNotThePairsHub) {
  auto stranger = *identity::NodeIdentity::FromSeed(base::Bytes(32, 5));
  struct Case {
    std::string name;
    HubScript script;
    std::string want;
    // False for the two challenge faults, which must stop the edge before it signs; true for the
    // ack faults, which come after its response.
    bool responded;  // whether the edge got as far as signing
  } cases[] = {
      {"another hub key", {stranger, "hub", nullptr, ""}, "app: Hub carrier admission challenge is invalid", false},
      {"hub signs the edge's proof", {*m.hub, "edge", nullptr, ""}, "app: Hub carrier admission challenge is invalid", false},
      {"ack not admitting", {*m.hub, "hub", [](admissionAck& a) { a.Admitted = false; }, ""},
       "app: Hub refused carrier admission", true},
      {"ack for another edge key", {*m.hub, "hub", [](admissionAck& a) { a.EdgeKeyHash = std::string(64, 'e'); }, ""},
       "app: Hub refused carrier admission", true},
      {"ack for another pair", {*m.hub, "hub", [](admissionAck& a) { a.PairID = "other_pair"; }, ""},
       "app: Hub refused carrier admission", true},
      {"ack with an unknown member", {*m.hub, "hub", nullptr, R"("reason":"x")"}, "json: unknown field \"reason\"",
       true},
  };
  for (auto& c : cases) {
    auto [hub, edge] = carrierPair();
    ASSERT_TRUE(hub && edge) << c.name;
    auto hubSide = io.Start(scriptedHub(*hub, c.script));
    // Both sides are in progress at once: the scripted hub was started first and serves the edge
    // while this thread waits.
    auto r = prove(edge.get(), std::string(kPairID), hubKey()).get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // The edge leaves a refused carrier open for its caller to close. Without this the scripted
    // hub would keep reading and its log would never arrive.
    edge->Close();
    auto log = hubSide.get();
    EXPECT_EQ(log.received, c.responded ? "response" : "") << c.name;
  }
}

// The mirror image of the silent-edge test: the hello is received and no challenge comes back, so
// it is the edge's read of the challenge that runs out of time.
TEST_F(AdmissionTest, EdgeGivesUpOnASilentHubAtTheDeadline) {
  auto [hub, edge] = carrierPair();
  ASSERT_TRUE(hub && edge);
  auto hubSide = io.Start(standInHub(*hub, nullptr));
  const auto start = std::chrono::steady_clock::now();
  auto r = prove(edge.get(), std::string(kPairID), hubKey(), 300ms).get();
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The error is that of the interrupted read, passed on unchanged. The text "canceled" would
  // appear only if the context ended after a complete exchange.
  EXPECT_FALSE(r.error().Message().starts_with("app: ")) << r.error().Message();
  EXPECT_TRUE(hubSide.get().readError.has_value());  // closed by the edge's guard
}

TEST_F(AdmissionTest, EdgeSettingsAreCheckedBeforeAnyByte) {
  auto [hub, edge] = carrierPair();
  ASSERT_TRUE(hub && edge);
  // Collects whatever might reach the hub during all five calls; the test ends by requiring that
  // this is nothing.
  auto hubSide = io.Start(drain(*hub));
  const std::string incomplete = "app: Edge carrier admission configuration is incomplete";
  const std::string mode = "app: Edge carrier admission mode is invalid";
  // The first three cases break the pair ID, the key length and the identity, the last two the
  // version and the intent, which have an error of their own.
  struct Case {
    std::string pairID;
    base::Bytes key;
    std::int64_t version;
    std::string intent;
    const identity::NodeIdentity* identity;
    std::string want;
  } cases[] = {
      {"abcdefg", hubKey(), 3, "", &*m.edge, incomplete},
      {std::string(kPairID), base::Bytes(31, 1), 3, "", &*m.edge, incomplete},
      {std::string(kPairID), hubKey(), 3, "", nullptr, incomplete},
      {std::string(kPairID), hubKey(), 4, "", &*m.edge, mode},
      {std::string(kPairID), hubKey(), 3, "l3", &*m.edge, mode},
  };
  // One carrier serves all cases, since the settings are checked before the guard is made and
  // before the hello is written.
  for (const auto& c : cases) {
    auto r = io.Run(proveEdgeCarrier(base::Context::Background(), edge.get(), c.identity, c.pairID, 10s, c.version,
                                     c.key, c.intent));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Ends the hub's drain, so that its log can be collected.
  edge->Close();
  EXPECT_EQ(hubSide.get().received, "");
}

}  // namespace
}  // namespace korvane::app::common
