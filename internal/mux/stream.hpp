// One stream inside a multiplexer session: a byte stream ("tcp") or a stream
// of whole datagrams ("udp", "l3").
//
// Thread safety: every operation may be called from any thread and from any
// coroutine, concurrently with the others; each one runs on its session's
// strand and resumes the caller on the caller's own executor. The awaitables
// honour Asio cancellation (for instance the loser of an awaitable_operators
// `||`): a cancelled Read takes nothing from the stream; a cancelled Write or
// SendDatagram whose frame has not reached the writer yet is never sent.
//
// Flow control: a byte stream never sends more than the credit its peer has
// granted. Write waits for credit, so a slow reader at the far end slows the
// writer down instead of ending the stream. Datagram streams carry no credit:
// a datagram that does not fit into the receiver's buffer is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/protocol/metadata.hpp"

namespace korvane::mux {

namespace asio = boost::asio;

class Session;
struct StreamState;

class Stream {
 public:
  std::uint32_t ID() const;
  // A copy of the open metadata (with its own copy of the metadata map).
  protocol::OpenMetadata Metadata() const;
  // True for "udp" and "l3".
  bool IsDatagram() const;
  // The session's strand. Operations awaited by a coroutine spawned on it run
  // in place instead of handing over to the strand and back: the cheapest
  // way to drive a busy stream.
  asio::any_io_executor Executor() const;
  // Ends when the stream's session ends (Session::Done), which ends the
  // stream too: a task blocked on something else than the stream (a socket
  // write, say) hooks it to learn that its stream is gone.
  base::Context SessionDone() const;

  // Byte streams. Reads at least one byte; an empty buffer returns 0 at once.
  // The peer's clean close or half-close gives base::ErrEOF after the queued
  // bytes; other ends give the terminal error (a RemoteError, the session's
  // error, ...). Waits without a time limit (cancel it to stop waiting).
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  // Writes all of data (in frames of at most MaxDataPayload, within the
  // credit the peer grants) and returns its length once every byte is in the
  // session's hands: pieces of 16 KiB and more are read in place from `data`
  // and have reached the carrier when Write returns; smaller pieces are
  // copied and may still be queued for the writer. A queued piece that the
  // session's end keeps from the wire fails the stream's later calls. On
  // failure, *written (if given) holds the bytes handed over before it.
  asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::uint8_t> data,
                                                   std::size_t* written = nullptr);
  // Half-close: the peer reads EOF after the bytes already sent. Later Writes
  // fail with base::ErrClosedPipe; Read goes on. A second call sends nothing.
  asio::awaitable<base::Result<void>> CloseWrite();

  // Datagram streams. An empty datagram is allowed; one longer than
  // MaxDatagramPayload fails with protocol::ErrPayloadTooLarge.
  asio::awaitable<base::Result<void>> SendDatagram(const base::Context& ctx, std::span<const std::uint8_t> payload);
  // Receives one datagram; a buffer too small for it fails with
  // base::ErrShortBuffer and the datagram stays queued.
  asio::awaitable<base::Result<std::size_t>> RecvDatagramInto(const base::Context& ctx, std::span<std::uint8_t> buf);

  // Both directions, any network. Code 0 sends a close frame, any other code
  // an error frame; only the first close sends anything. Unread data is
  // discarded and its budget released.
  asio::awaitable<base::Result<void>> Close();
  asio::awaitable<base::Result<void>> CloseWithError(std::uint16_t code, std::string_view message);

  // Used by the session only.
  explicit Stream(std::shared_ptr<StreamState> st);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 private:
  std::shared_ptr<StreamState> st_;
};

}  // namespace korvane::mux
