// The one rule by which every listener that takes unauthenticated
// connections (the carrier listeners and the pairing listener) shares its
// slots: until a connection has proven what costs an attacker more than a
// socket (its handshake completed, with the client's certificate verified
// where there is one), it may lose its slot to a connection that is waiting
// for one.
//
// A connection gets a budget from the moment it takes its slot: a short
// grace while it has sent nothing that counts as a first step (a whole
// ClientHello, or for a kind that opens with plain HTTP, a fitting upgrade
// request). Each step of its handshake then gives it a step's budget
// (StepBudget) from the moment the step came, for the listener's answer to
// reach the peer and the peer's next step to come back: a second, and the
// connection's own round trip as the listener's kernel measures it (QUIC's
// listener measures its own, from its Retry to the Initial that answers
// it), counted up to kRoundTripCap. A connection that makes its steps on
// time for its own path is thus not past its budget, however long the
// path; and since a handshake has at most kMaxSteps such steps (one for TLS
// and QUIC, two for TLS inside a WebSocket) and the round trip counts only
// up to its cap, a crowd, however it spaces its steps or slows its own
// path, holds each slot for at most the grace and kMaxSteps budgets of
// kMaxStepBudget while others wait. When every slot is taken, a waiting
// connection takes the slot of the connection that has held its slot
// longest among those past their budget; newcomers wait only while every
// slot is proven or within its budget.
//
// What that gives against a crowd (C connections that hold, coming back as
// soon as they are cut, against N slots): an edge that waits behind the
// crowd's connections (at most C - N of them; those cut after it come back
// behind it) is let in after at most about (C - N) / N times what a crowd
// member holds a slot for, and once in, it keeps its slot while it makes
// its steps on time, however fast the crowd comes back. Evicting the oldest
// at once, without a budget, would let the edge keep its slot only until N
// newer connections have come: a crowd near the hub that comes back within
// a few milliseconds of each cut would then hold off a distant edge with
// barely more than N connections, and make the hub answer ClientHellos as
// fast as it can reconnect.
//
// What it cannot do: it tells connections apart by their address and by
// how far their handshakes have come, nothing else, so two crowds still
// keep an edge out while they last.
// - A crowd at the edge's own address (the same host, or behind the same
//   NAT) shares that address's cap with the edge: a slot its members give
//   up goes to whichever connection of the address comes next, and one that
//   comes back the moment it is cut comes first. Measured: one TCP
//   connection over the cap that reconnects at once (about 4,500 times a
//   second) takes every freed slot before the edge's dial; six half-done
//   QUIC handshakes renewed as they are cut keep a restarted edge at 0-2 of
//   its 4 carriers.
// - At pairing, a crowd that sees the path: a joiner is told apart only by
//   the server name of its ClientHello, which travels in the clear, and
//   connections that send a ClientHello with that name and then fall silent
//   look like joiners until their budgets run out. Measured: 48 of them
//   from the joiner's own address fail every join within 0.2 s; 48 of them
//   with 48 silent connections from 40 other addresses fail every join
//   after 7-8 s.
// A crowd from many addresses that has neither keeps no edge out.
//
// Each connection must also send its first complete TLS record within a
// short deadline (Await).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/tcp_acked.hpp"  // TCPRoundTrip, with which places take their steps

namespace korvane::base {

// A listener's connection must send its first complete TLS record within
// this (or the handshake's own timeout, when shorter).
inline constexpr std::chrono::seconds kClientHelloTimeout{3};
// The budget of a connection that has not yet taken its first step. A
// client sends its first bytes with its connection; the grace keeps a
// waiting connection (a sibling dial of the same edge, say) from taking the
// slot of one whose first bytes are still on their way.
inline constexpr std::chrono::milliseconds kFirstStepGrace{250};
// A step's budget past the round trip: the peer's and the listener's work
// for one step (key shares, signing, a loaded machine), short against the
// handshake timeout. Where the listener cannot see the peer's path (a relay
// or a proxy in front of it, whose own round trip is short), it is the whole
// of a step's budget, and the path's round trip must fit in it with that
// work: paths of up to well over half a second do.
inline constexpr std::chrono::seconds kStepBudget{1};
// The most of a connection's round trip a step's budget counts: a long path
// (a satellite link, a congested international route) gets its due, and a
// crowd that slows its own path buys no more.
inline constexpr std::chrono::milliseconds kRoundTripCap{600};
inline constexpr std::chrono::milliseconds kMaxStepBudget = kStepBudget + kRoundTripCap;
// The steps whose coming renews a connection's budget: the first step and,
// for TLS inside a WebSocket, the ClientHello after the upgrade.
inline constexpr int kMaxSteps = 2;

// A step's budget on a path whose round trip is `roundTrip` (zero when it is
// not known).
std::chrono::nanoseconds StepBudget(std::chrono::nanoseconds roundTrip);

enum class HelloOutcome {
  Complete,  // the first record is there: the handshake may read it
  Gone,      // the client left (or its socket failed) first
  TimedOut,  // the deadline passed; the socket is closed
  Evicted,   // a waiting connection took its slot; the socket is closed
  Refused,   // the first record is an empty handshake record; the socket is closed
};

// The slot table of one listener: the connections that hold a slot and have
// not yet proven themselves, in the order a waiting connection evicts them.
// Safe for use from any thread.
class ClientHelloGate {
  struct entry;
  struct shared;

 public:
  ClientHelloGate();

  // A connection's place among those a waiting one may evict: from Enter
  // until it leaves (Leave, or the end of the place). The gate's state lives
  // as long as any place, so a place may outlast its gate.
  class Place {
   public:
    Place(std::shared_ptr<shared> state, std::shared_ptr<entry> e);
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // What an eviction runs from now on, on the place's executor; it must
    // end the connection wherever it stands. False when the place was
    // evicted already: the connection is to end, and `close` is not kept.
    bool OnEvict(std::function<void()> close);
    // The connection has taken its first step, on a path of `roundTrip`
    // (zero when not known): its budget is a step's from now. Repeatable;
    // only the first call counts. False when it was evicted first.
    bool TookFirstStep(std::chrono::nanoseconds roundTrip = {});
    // The connection has taken a later step of its handshake: its budget is
    // a step's from now, up to kMaxSteps steps in all. False when it was
    // evicted first.
    bool TookNextStep(std::chrono::nanoseconds roundTrip = {});
    // The connection has proven itself and may no longer be evicted. False
    // when it was evicted first. Repeatable.
    bool Leave();
    bool Evicted() const;
    // What the first successful Leave runs, on its caller's thread: the
    // listener's own accounting of a proven connection. The end of a place
    // that never left by Leave does not run it.
    void OnProven(std::function<void()> proven);

   private:
    // Counts a step of the handshake, up to the `upTo`th, and gives the
    // budget of a step from now.
    bool step(std::chrono::nanoseconds roundTrip, int upTo);

    std::shared_ptr<shared> state_;
    std::shared_ptr<entry> e_;
  };

  // Puts a connection that has just taken its slot in the eviction order.
  // `executor` is where the connection is used and where an eviction's
  // close runs. `source` names where it came from, for Evict.
  std::shared_ptr<Place> Enter(boost::asio::any_io_executor executor, std::string_view source = {});

  // Waits until the first TLS record on `sock` (of a connection in `place`,
  // entered on the socket's executor) has arrived in full, without taking
  // any bytes off the socket (the handshake reads them afterwards), for at
  // most `limit`; a whole ClientHello is the connection's first step. An
  // eviction during the wait closes the socket; afterwards it runs nothing
  // until the owner sets what it runs with OnEvict.
  boost::asio::awaitable<HelloOutcome> Await(Place& place, boost::asio::ip::tcp::socket& sock,
                                             std::chrono::nanoseconds limit);

  // Closes the connection that has held its slot longest among those past
  // their budget (see above), of `source` when that is not empty. False
  // when there is none: every slot of it is proven or within its budget.
  bool Evict(std::string_view source = {});

  // When Evict (of `source`, when not empty) can next succeed: now or
  // earlier when it can at once, nothing when no connection of it is in
  // the order.
  std::optional<std::chrono::steady_clock::time_point> NextEvictable(std::string_view source = {}) const;

 private:
  std::shared_ptr<shared> state_;
};

// The first TLS record of a connection, looked at without taking its bytes.
namespace clienthello {

// A TLS record header: content type 22 (handshake), a version, a length.
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::uint8_t kHandshakeRecord = 22;
// The record header and the header of the handshake message after it: its
// type (1, ClientHello) and a 24-bit length.
inline constexpr std::size_t kOpening = kRecordHeader + 4;
inline constexpr std::uint8_t kClientHelloMessage = 1;

enum class FirstRecord {
  Partial,  // not all there yet
  Whole,    // all there; also anything that is not a handshake record, which
            // the handshake refuses itself
  Empty,    // a handshake record of no bytes: no client sends one, and the
            // TLS library skips it and waits for more, so it would hold its
            // slot for the whole handshake timeout
  Gone,     // the client left, or its socket failed
};

// The first record of a connection by its opening bytes (`head`, at most
// kOpening of them) and the number of bytes that have come in all.
FirstRecord JudgeFirstRecord(std::span<const std::uint8_t> head, std::size_t arrived);
// Whether the first record, whose opening bytes are `head`, holds a whole
// ClientHello message (as every client we know sends it).
bool OpensClientHello(std::span<const std::uint8_t> head);
// The first record of `sock` so far, without taking any bytes off it.
FirstRecord PeekFirstRecord(boost::asio::ip::tcp::socket& sock);
// Whether `sock` already holds, unread, a first record with a whole
// ClientHello in it.
bool HoldsClientHello(boost::asio::ip::tcp::socket& sock);

}  // namespace clienthello

}  // namespace korvane::base
