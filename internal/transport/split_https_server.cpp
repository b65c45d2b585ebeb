// The hub's "split_https" server: TLS with ALPN "h2", then HTTP/2 through
// nghttp2. A download GET registers a session whose carrier the hub accepts;
// numbered upload POSTs pass their bodies to that carrier's reader, one at a
// time, and are answered only once the reader has taken them.
#include "internal/transport/split_https.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <charconv>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/carrier_deadlines.hpp"
#include "internal/transport/h2_conn.hpp"
#include "internal/transport/split_https_carrier.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/http_listener.hpp"
#include "internal/transport/tls_engine.hpp"
#include "internal/transport/ws_upgrade.hpp"

namespace korvane::transport {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Download bytes go out in pieces of at most this much, each at once.
constexpr std::size_t kDownloadPiece = 32768;
constexpr std::uint32_t kMaxStreams = 16;
constexpr std::size_t kMaxHeaderList = 16384;
constexpr std::chrono::seconds kIdleTimeout{90};
// How long a carrier read waits for an upload whose body is coming before
// it returns to say the edge was heard: well within the shortest silence a
// session allows (two seconds).
constexpr std::chrono::milliseconds kHeardAfter{500};

using Digest = std::array<std::uint8_t, 32>;

// What the socket may hold of a connection's output before it has sent it.
// An answer to an upload goes out behind whatever the socket already holds,
// and the edge sends its next upload (all the hub hears from it) only once
// that answer has come. The edge's carrier keeps its uploads on a connection
// of their own, but an edge of the release before sends them on the
// download's: there, megabytes of download waiting in the socket of a slow
// path would keep the edge silent for seconds. Beyond this much the download
// waits here, where an answer goes ahead of it.
constexpr int kUnsentBytes = 128 * 1024;

void holdLittleUnsent(tcp::socket& sock) {
  const int v = kUnsentBytes;
  (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
}

}  // namespace

class serverConn;

// One carrier: the download's connection owns it; everything but the
// upload token runs on that connection's strand.
struct splitSession : std::enable_shared_from_this<splitSession> {
  splitSession(Strand s) : strand(s), readReady(s), delivered(s), taken(s) {}

  const Strand& GetStrand() const { return strand; }

  std::string id;
  Strand strand;
  Digest owner{};
  NetAddr local, remote;
  std::weak_ptr<serverConn> conn;
  std::int32_t downloadStream = -1;
  std::weak_ptr<SplitHTTPSListener::Impl> listener;
  std::shared_ptr<carrierDeadlines> deadlines;

  // Held by the one upload in progress; it alone reads and moves the
  // sequence.
  std::atomic<bool> uploadActive{false};
  std::uint64_t nextSequence = 0;

  std::atomic<bool> closed{false};
  // Closed by its own carrier's Close: its reads and writes then fail as
  // closed, where an end that came from the edge or the listener reads as
  // the end of the stream.
  std::atomic<bool> closedHere{false};
  bool slotReleased = false;  // on the strand

  // Uploads to the carrier's reader (on the strand).
  std::vector<std::uint8_t> inbound;
  std::size_t inboundOff = 0;
  strandSignal readReady, delivered;
  // A piece of an upload's body came that the reader has not been told of.
  // Its bytes are handed on only once the upload is whole and accepted, but
  // the edge has been heard: a read that has waited kHeardAfter returns
  // with no byte, as a TCP carrier's reader hears each piece of a record as
  // it comes. Across a fast path the body is whole long before: such a read
  // brings the upload's bytes. Set from any connection's strand.
  std::atomic<bool> heard{false};
  void bodyMoved();  // from any strand
  // The carrier's writes to the download (on the strand).
  std::span<const asio::const_buffer> outbound;
  std::size_t outIndex = 0, outOff = 0;
  bool writing = false;
  strandSignal taken;

  void close();  // on the strand
  // The hub let go of the carrier: the connections that brought it (the
  // download's and any other that carried its uploads) end too, as a TLS
  // carrier's socket does, unless one carries another live session. An edge
  // that went silent would otherwise keep them until the idle timeout. On
  // the strand.
  void dropConnections();
  // Connections other than the download's that carried this session's
  // uploads (the edge's client gives its uploads a connection of their
  // own), the latest few; on the strand.
  std::vector<std::weak_ptr<serverConn>> uploadConns;
  bool connectionsDropped = false;
  void noteUploadConnection(std::weak_ptr<serverConn> c);
  // The download's data source: up to `length` bytes of the pending write.
  ssize_t takeOutbound(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
  void resumeDownload();

  asio::awaitable<base::Result<void>> deliver(std::vector<std::uint8_t> body, std::chrono::nanoseconds timeout) {
    auto self = shared_from_this();
    if (closed) co_return base::Fail(ErrClosed);
    inbound = std::move(body);
    inboundOff = 0;
    readReady.Notify();
    const auto until = Clock::now() + timeout;
    while (!closed && inboundOff < inbound.size()) {
      if (!co_await delivered.Wait(until)) break;
    }
    const bool done = inboundOff >= inbound.size() && !closed;
    // Nothing of it stays behind: the memory held is at most this one body.
    base::Wipe(inbound);
    inbound.clear();
    inboundOff = 0;
    if (!done) co_return base::Fail(base::Error("transport: split HTTPS session unavailable"));
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) {
    auto self = shared_from_this();
    if (buf.empty()) co_return std::size_t{0};
    if (closedHere) co_return base::Fail(ErrClosed);
    if (!deadlines->BeginRead()) co_return base::Fail(ErrDeadlineExceeded);
    const auto hearAt = Clock::now() + kHeardAfter;
    while (!closed && inboundOff >= inbound.size() && !(heard && Clock::now() >= hearAt)) {
      co_await readReady.Wait(heard ? hearAt : Clock::time_point::max());
    }
    deadlines->EndRead();
    if (deadlines->ReadTimedOut()) co_return base::Fail(ErrDeadlineExceeded);
    const bool wasHeard = heard.exchange(false);
    if (inboundOff >= inbound.size()) {
      if (!closed && wasHeard) co_return std::size_t{0};
      co_return base::Fail(closedHere ? ErrClosed : base::ErrEOF);
    }
    const std::size_t n = std::min(buf.size(), inbound.size() - inboundOff);
    std::memcpy(buf.data(), inbound.data() + inboundOff, n);
    inboundOff += n;
    if (inboundOff >= inbound.size()) delivered.Notify();
    co_return n;
  }

  asio::awaitable<base::Result<void>> write(std::span<const asio::const_buffer> bufs) {
    auto self = shared_from_this();
    if (closed) co_return base::Fail(ErrClosed);
    if (!deadlines->BeginWrite()) co_return base::Fail(ErrDeadlineExceeded);
    outbound = bufs;
    outIndex = 0;
    outOff = 0;
    writing = true;
    resumeDownload();
    while (!closed && outIndex < outbound.size()) co_await taken.Wait();
    const bool done = outIndex >= outbound.size();
    writing = false;
    outbound = {};
    deadlines->EndWrite();
    if (done) co_return base::Result<void>{};
    if (deadlines->WriteTimedOut()) co_return base::Fail(ErrDeadlineExceeded);
    co_return base::Fail(ErrClosed);
  }
};

namespace {

// The carrier the hub accepts: the session's ends of the two hand-overs.
class splitHTTPSServerCarrier final : public splitCarrier<splitSession> {
 public:
  using splitCarrier::splitCarrier;
  ~splitHTTPSServerCarrier() override { Close(); }

  void Close() override {
    end_->closedHere = true;
    asio::post(end_->strand, [s = end_] {
      s->close();
      s->dropConnections();
    });
  }
  NetAddr LocalAddr() const override { return end_->local; }
  NetAddr RemoteAddr() const override { return end_->remote; }
};

// A count held below a cap, taken without waiting.
class tokenCount {
 public:
  explicit tokenCount(int cap) : cap_(cap) {}
  bool TryTake() {
    int n = held_.load();
    while (n < cap_) {
      if (held_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void Give() { held_.fetch_sub(1); }
  int Held() const { return held_.load(); }

 private:
  const int cap_;
  std::atomic<int> held_{0};
};

}  // namespace

struct SplitHTTPSListener::Impl : std::enable_shared_from_this<SplitHTTPSListener::Impl> {
  Impl(SplitHTTPSOptions o) : options(std::move(o)), slots(options.MaxSessions), uploads(2 * options.MaxSessions) {}

  std::shared_ptr<httpListenerCore> core;
  SplitHTTPSOptions options;
  std::shared_ptr<TLSContext> tls;
  tokenCount slots, uploads;

  std::mutex mu;  // guards sessions; no session is closed under it
  std::map<std::string, std::shared_ptr<splitSession>> sessions;

  asio::awaitable<void> serve(Strand strand, tcp::socket sock, connSlot slot, std::shared_ptr<UnprovenPlace> place);

  std::shared_ptr<splitSession> find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  // Registers `s` unless its ID is taken.
  bool add(const std::shared_ptr<splitSession>& s) {
    std::lock_guard lock(mu);
    return sessions.emplace(s->id, s).second;
  }
  void remove(const splitSession* s) {
    std::lock_guard lock(mu);
    auto it = sessions.find(s->id);
    if (it != sessions.end() && it->second.get() == s) sessions.erase(it);
  }
  void closeAll() {
    std::vector<std::shared_ptr<splitSession>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, s] : sessions) all.push_back(s);
    }
    for (auto& s : all) asio::post(s->strand, [s] { s->close(); });
  }
};

// One TLS connection speaking HTTP/2.
class serverConn final : public h2Conn {
 public:
  struct stream {
    std::int32_t id = 0;
    std::string method, path, authority, host, contentType, version;
    std::optional<std::uint64_t> contentLength;
    bool badContentLength = false;
    std::size_t headerBytes = 0;
    bool requestEnded = false;  // END_STREAM arrived
    enum class Role { Pending, Answered, Download, Upload } role = Role::Pending;
    // A plain answer's body.
    std::string answer;
    std::size_t answerOff = 0;
    // An upload.
    std::shared_ptr<splitSession> session;
    std::vector<std::uint8_t> body;
    std::uint64_t declared = 0;
    bool holdsUploadToken = false, holdsSessionToken = false;
    bool passing = false;
    std::unique_ptr<asio::steady_timer> bodyTimer;
    Clock::time_point bodyMoved;  // when the last piece of the body came
  };

  serverConn(Strand strand, std::shared_ptr<base::ByteStream> lower, std::shared_ptr<SplitHTTPSListener::Impl> l,
             tlsSessionInfo info, NetAddr local, NetAddr remote)
      : h2Conn(strand, std::move(lower)),
        listener_(std::move(l)),
        info_(std::move(info)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        idle_(strand),
        headerDeadline_(strand),
        stall_(strand) {}
  ~serverConn() override { releaseAll(); }

  base::Result<void> Init();
  void SetTracked(std::uint64_t id) { tracked_ = id; }
  // What the connection's socket has had acknowledged (see tlsCarrierDelivered).
  void SetDelivered(std::function<std::uint64_t()> delivered) { delivered_ = std::move(delivered); }
  // Whether a stream of this connection belongs to a live session other
  // than `s`.
  bool ServesOtherThan(const splitSession* s) const {
    for (const auto& [id, st] : streams_) {
      if (st->session && st->session.get() != s && !st->session->closed) return true;
    }
    return false;
  }

 protected:
  void onEnd(const std::optional<base::Error>&) override {
    idle_.cancel();
    headerDeadline_.cancel();
    stall_.cancel();
    // Every session this connection downloads ends with it.
    for (auto& [id, st] : streams_) {
      if (st->role == stream::Role::Download && st->session) st->session->close();
      if (st->role == stream::Role::Upload && st->passing && st->session) {
        asio::post(st->session->strand, [s = st->session] { s->close(); });
      }
    }
    releaseAll();
    if (tracked_) listener_->core->Untrack(*tracked_);
    tracked_.reset();
  }

 private:
  friend struct splitSession;
  static serverConn* self(void* user) { return static_cast<serverConn*>(user); }
  stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                         void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user);
  static ssize_t readDownload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user);

  void headersDone(stream& st);
  void answer(stream& st, int status, std::string_view body, const h2Headers& extra = {});
  void download(stream& st, const splitHTTPSTarget& target);
  void uploadHeaders(stream& st, const splitHTTPSTarget& target);
  void uploadsAnnounced(stream& st, const splitHTTPSTarget& target);
  // The body must keep coming: the request timeout counts from its last
  // piece, so that a body crossing a slow path is not cut while it moves.
  void armBodyTimer(stream& st, Clock::duration after);
  void uploadBodyDone(stream& st);
  static asio::awaitable<void> passOn(std::shared_ptr<serverConn> conn, std::int32_t streamID,
                                      std::shared_ptr<splitSession> session, std::vector<std::uint8_t> body);
  void releaseTokens(stream& st);
  void releaseAll() {
    for (auto& [id, st] : streams_) releaseTokens(*st);
  }
  void armIdle();
  void armHeaderDeadline();
  // Whether an answer has bytes to send that the peer's windows hold back.
  bool answersStalled() const;
  void onSendIdle() override;

  std::shared_ptr<SplitHTTPSListener::Impl> listener_;
  tlsSessionInfo info_;
  Digest owner_{};
  NetAddr local_, remote_;
  std::map<std::int32_t, std::unique_ptr<stream>> streams_;
  std::optional<std::uint64_t> tracked_;
  asio::steady_timer idle_;
  // A header block must be whole within the handshake timeout: nothing
  // else can move on the connection until it is.
  asio::steady_timer headerDeadline_;
  bool headerPending_ = false;
  // Runs while answers wait for a window the peer keeps shut.
  asio::steady_timer stall_;
  bool stallArmed_ = false;
  bool sentData_ = false;  // DATA went out since the stall timer was armed
  // The session this connection last carried uploads for, its download
  // being elsewhere.
  std::weak_ptr<splitSession> lastNoted_;
  int requests_ = 0;  // begun on this connection
  std::function<std::uint64_t()> delivered_;
};

void splitSession::close() {
  closed = true;
  readReady.Notify();
  delivered.Notify();
  taken.Notify();
  if (deadlines) deadlines->Stop();
  resumeDownload();  // its data source now reports the end
  if (!slotReleased) {
    slotReleased = true;
    if (auto l = listener.lock()) {
      l->remove(this);
      l->slots.Give();
    }
  }
}

void splitSession::dropConnections() {
  connectionsDropped = true;
  if (auto c = conn.lock(); c && !c->Ended() && !c->ServesOtherThan(this)) c->End(std::nullopt);
  for (const auto& w : uploadConns) {
    auto c = w.lock();
    if (!c) continue;
    // Each connection's state lives on its own strand.
    asio::post(c->GetStrand(), [c, self = shared_from_this()] {
      if (!c->Ended() && !c->ServesOtherThan(self.get())) c->End(std::nullopt);
    });
  }
  uploadConns.clear();
}

void splitSession::noteUploadConnection(std::weak_ptr<serverConn> c) {
  constexpr std::size_t kKept = 4;
  if (connectionsDropped) {
    // Noted only after the session let its connections go: this one goes
    // now.
    if (auto conn = c.lock()) {
      asio::post(conn->GetStrand(), [conn, self = shared_from_this()] {
        if (!conn->Ended() && !conn->ServesOtherThan(self.get())) conn->End(std::nullopt);
      });
    }
    return;
  }
  std::erase_if(uploadConns, [](const auto& w) { return w.expired(); });
  for (const auto& w : uploadConns) {
    if (!w.owner_before(c) && !c.owner_before(w)) return;
  }
  if (uploadConns.size() >= kKept) uploadConns.erase(uploadConns.begin());
  uploadConns.push_back(std::move(c));
}

void splitSession::bodyMoved() {
  if (heard.exchange(true)) return;  // the reader has yet to hear of the last one
  asio::post(strand, [self = shared_from_this()] { self->readReady.Notify(); });
}

void splitSession::resumeDownload() {
  auto c = conn.lock();
  if (!c || c->Ended() || downloadStream < 0) return;
  nghttp2_session_resume_data(c->Session(), downloadStream);
  c->Flush();
}

ssize_t splitSession::takeOutbound(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  std::size_t n = 0;
  length = std::min(length, kDownloadPiece);
  while (writing && n < length && outIndex < outbound.size()) {
    const auto& b = outbound[outIndex];
    const std::size_t take = std::min(length - n, b.size() - outOff);
    std::memcpy(buf + n, static_cast<const std::uint8_t*>(b.data()) + outOff, take);
    n += take;
    outOff += take;
    if (outOff == b.size()) {
      ++outIndex;
      outOff = 0;
    }
  }
  if (writing && outIndex >= outbound.size()) taken.Notify();
  if (n > 0) {
    // Taken as the connection's writes move and the edge's window opens.
    deadlines->Progress();
    return static_cast<ssize_t>(n);
  }
  if (closed) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

base::Result<void> serverConn::Init() {
  if (auto pin = PinOfCertificate(base::AsBytes(info_.peerLeafDER))) {
    owner_ = pin->digest;
  }
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &serverConn::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &serverConn::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &serverConn::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &serverConn::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &serverConn::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &serverConn::onFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows are opened by hand, once bytes have been handed on.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_settings(opt, 32);
  // A client that resets streams faster than this loses its connection.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  // Closed streams are kept only for the priority tree, which this server
  // does not use: a reset stream leaves nothing behind.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_session* s = nullptr;
  const int rv = nghttp2_session_server_new2(&s, cb, this, opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (rv != 0) return base::Fail(base::Errorf("http2: {}", h2Error(rv)));
  adopt(s);
  const auto window = static_cast<std::uint32_t>(std::max<std::int64_t>(listener_->options.MaxChunkBytes, 65535));
  if (submitSplitSettings(s, window, kMaxStreams) != 0 ||
      nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(window * kMaxStreams)) !=
          0) {
    return base::Fail(base::Error("http2: cannot send settings"));
  }
  armIdle();
  return {};
}

void serverConn::armIdle() {
  if (!streams_.empty() || Ended()) return;
  idle_.expires_after(kIdleTimeout);
  idle_.async_wait([weak = std::weak_ptr<h2Conn>(shared_from_this())](const boost::system::error_code& ec) {
    auto c = std::static_pointer_cast<serverConn>(weak.lock());
    if (ec || !c || !c->streams_.empty()) return;
    nghttp2_session_terminate_session(c->Session(), NGHTTP2_NO_ERROR);
    c->Flush();
  });
}

void serverConn::armHeaderDeadline() {
  if (headerPending_) return;
  headerPending_ = true;
  headerDeadline_.expires_after(listener_->options.HandshakeTimeout);
  headerDeadline_.async_wait([weak = std::weak_ptr<h2Conn>(shared_from_this())](const boost::system::error_code& ec) {
    auto c = std::static_pointer_cast<serverConn>(weak.lock());
    if (ec || !c || c->Ended() || !c->headerPending_) return;
    c->End(base::Error("http2: request header not complete in time"));
  });
}

bool serverConn::answersStalled() const {
  nghttp2_session* s = Session();
  const bool connectionShut = nghttp2_session_get_remote_window_size(s) <= 0;
  for (const auto& [id, st] : streams_) {
    bool pending = false;
    if (st->role == stream::Role::Answered) {
      pending = st->answerOff < st->answer.size();
    } else if (st->role == stream::Role::Download && st->session) {
      pending = st->session->writing && st->session->outIndex < st->session->outbound.size();
    }
    if (pending && (connectionShut || nghttp2_session_get_stream_remote_window_size(s, id) <= 0)) return true;
  }
  return false;
}

// A peer that asks and then keeps its window shut would hold the
// connection, its streams and their answers for ever: it gets the request
// timeout to open it, counted again whenever some bytes got through.
void serverConn::onSendIdle() {
  if (!answersStalled()) {
    if (stallArmed_) stall_.cancel();
    stallArmed_ = false;
    return;
  }
  if (stallArmed_ && !sentData_) return;
  stallArmed_ = true;
  sentData_ = false;
  stall_.expires_after(listener_->options.RequestTimeout);
  stall_.async_wait([weak = std::weak_ptr<h2Conn>(shared_from_this())](const boost::system::error_code& ec) {
    auto c = std::static_pointer_cast<serverConn>(weak.lock());
    if (ec || !c || c->Ended()) return;
    c->stallArmed_ = false;
    if (c->answersStalled()) c->End(base::Error("http2: peer kept its flow-control window shut"));
  });
}

int serverConn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* c = self(user);
  c->armHeaderDeadline();
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_unique<stream>();
  st->id = frame->hd.stream_id;
  c->streams_[st->id] = std::move(st);
  ++c->requests_;
  c->idle_.cancel();
  return 0;
}

int serverConn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = self(user)->find(frame->hd.stream_id);
  if (st == nullptr) return 0;
  // The header list limit this side announced, enforced as well.
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st->method = std::move(v);
  } else if (n == ":path") {
    st->path = std::move(v);
  } else if (n == ":authority") {
    st->authority = std::move(v);
  } else if (n == "host") {
    st->host = std::move(v);
  } else if (n == "content-type") {
    st->contentType = std::move(v);
  } else if (n == kSplitVersionHeader) {
    st->version = std::move(v);
  } else if (n == "content-length") {
    std::uint64_t len = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (ec != std::errc() || end != v.data() + v.size()) {
      st->badContentLength = true;
    } else {
      st->contentLength = len;
    }
  }
  return 0;
}

int serverConn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = self(user);
  // Frames arrive whole and never inside a header block: any frame here
  // means the block in progress, if any, is complete.
  if (c->headerPending_) {
    c->headerPending_ = false;
    c->headerDeadline_.cancel();
  }
  auto* st = c->find(frame->hd.stream_id);
  if (st == nullptr) return 0;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    st->requestEnded = ends;
    c->headersDone(*st);
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ends) {
    st->requestEnded = true;
    if (st->role == stream::Role::Upload && !st->passing) c->uploadBodyDone(*st);
  }
  return 0;
}

int serverConn::onDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                            std::size_t len, void* user) {
  auto* c = self(user);
  auto* st = c->find(id);
  if (st != nullptr && st->role == stream::Role::Upload && !st->passing) {
    if (st->body.size() + len > st->declared) {
      // More than declared: nghttp2 resets such a stream itself; the
      // bytes never pile up here.
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    st->body.insert(st->body.end(), data, data + len);
    st->bodyMoved = Clock::now();
    if (len > 0) st->session->bodyMoved();
    return 0;  // consumed once handed on
  }
  // Bytes nobody will read: the window opens again at once.
  nghttp2_session_consume(s, id, len);
  return 0;
}

int serverConn::onStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t, void* user) {
  auto* c = self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto& st = *it->second;
  // A body held back (an upload cut off) gives its window back too.
  if (!st.body.empty()) nghttp2_session_consume_connection(s, st.body.size());
  if (st.role == stream::Role::Download && st.session) st.session->close();
  if (st.role == stream::Role::Upload && st.passing && st.session) {
    // The request ended during the pass-on: the session goes with it.
    asio::post(st.session->strand, [sess = st.session] { sess->close(); });
  }
  c->releaseTokens(st);
  c->streams_.erase(it);
  c->armIdle();
  return 0;
}

int serverConn::onFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_DATA) self(user)->sentData_ = true;
  // An answer given while the client is still sending: stop the rest.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    auto* st = self(user)->find(frame->hd.stream_id);
    if (st != nullptr && !st->requestEnded) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t serverConn::readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* st = self(user)->find(id);
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, st->answer.size() - st->answerOff);
  std::memcpy(buf, st->answer.data() + st->answerOff, n);
  st->answerOff += n;
  if (st->answerOff >= st->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t serverConn::readDownload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* st = self(user)->find(id);
  if (st == nullptr || !st->session) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return st->session->takeOutbound(buf, length, flags);
}

void serverConn::answer(stream& st, int status, std::string_view body, const h2Headers& extra) {
  st.role = stream::Role::Answered;
  h2Headers h;
  h.Add(":status", std::to_string(status));
  std::vector<nghttp2_nv> nv;
  if (body.empty()) {
    nv = extra.NV();
    auto head = h.NV();
    nv.insert(nv.begin(), head.begin(), head.end());
    nghttp2_submit_response(Session(), st.id, nv.data(), nv.size(), nullptr);
  } else {
    st.answer = std::string(body) + "\n";
    h.Add("content-type", "text/plain; charset=utf-8").Add("x-content-type-options", "nosniff");
    h.Add("content-length", std::to_string(st.answer.size()));
    nv = h.NV();
    auto more = extra.NV();
    nv.insert(nv.end(), more.begin(), more.end());
    nghttp2_data_provider provider{};
    provider.read_callback = &serverConn::readAnswer;
    nghttp2_submit_response(Session(), st.id, nv.data(), nv.size(), &provider);
  }
  releaseTokens(st);
  Flush();
}

void serverConn::headersDone(stream& st) {
  const auto& o = listener_->options;
  const std::string_view notFound = "404 page not found";
  const std::string& host = st.authority.empty() ? st.host : st.authority;
  // Validation: a verified client over TLS 1.3 and HTTP/2 is what this
  // connection is; then the request's own form.
  const bool plainPath = st.path.find_first_of("?#%") == std::string::npos;
  if (!plainPath || st.version != "1" || info_.peerLeafDER.empty()) return answer(st, 404, notFound);
  if (!hostMatches(host, o.Host)) return answer(st, 404, notFound);
  std::string h = splitHostPortLoose(o.Host).first;
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::string sni = info_.serverName;
  if (!sni.empty() && sni.back() == '.') sni.pop_back();
  if (!(isIPLiteral(h) && sni.empty()) && !base::EqualFoldASCII(sni, h)) return answer(st, 404, notFound);
  auto target = parseSplitHTTPSPath(o.Path, st.path);
  if (!target) return answer(st, 404, notFound);
  if (st.method == "GET" && !target->hasSequence) return download(st, *target);
  if (st.method == "POST" && target->hasSequence) return uploadHeaders(st, *target);
  if (st.method == "GET" && target->hasSequence) return uploadsAnnounced(st, *target);
  answer(st, 404, notFound);
}

// The edge's client opens a connection of its own for a session's uploads
// and says so first, with a GET of an upload's path: the hub then closes
// that connection with the session even before it has carried an upload.
// The answer is the one any such GET gets (and that an edge of the release
// before, which sends its uploads on the download's connection, never
// asks for).
void serverConn::uploadsAnnounced(stream& st, const splitHTTPSTarget& target) {
  const std::string_view notFound = "404 page not found";
  // Only a fresh connection's first request says what the connection is for.
  if (requests_ != 1) return answer(st, 404, notFound);
  auto s = listener_->find(target.id);
  // Every 32 bytes compared, whatever they hold.
  const bool owned = s && base::ConstantTimeEqual(base::ByteView(s->owner), base::ByteView(owner_));
  if (!owned) {
    // Its session has gone (the hub dropped it while this connection came
    // up): nothing will come on it.
    answer(st, 404, notFound);
    nghttp2_session_terminate_session(Session(), NGHTTP2_NO_ERROR);
    Flush();
    return;
  }
  if (s->conn.lock().get() != this) {
    lastNoted_ = s;
    asio::post(s->strand, [s, c = std::weak_ptr<serverConn>(std::static_pointer_cast<serverConn>(shared_from_this()))] {
      s->noteUploadConnection(c);
    });
  }
  answer(st, 404, notFound);
}

void serverConn::download(stream& st, const splitHTTPSTarget& target) {
  auto l = listener_;
  // A GET whose headers end the stream declares no body.
  const std::optional<std::uint64_t> declared = st.requestEnded ? std::optional<std::uint64_t>(0) : st.contentLength;
  if (st.badContentLength || declared != 0) return answer(st, 400, "request body not allowed");
  if (l->core->Lifetime().Done()) return answer(st, 503, "closed");
  if (!l->slots.TryTake()) return answer(st, 429, "busy");
  auto s = std::make_shared<splitSession>(GetStrand());
  s->id = target.id;
  s->owner = owner_;
  s->local = NetAddr::Text("split_https", l->core->Addr().String());
  s->remote = NetAddr::Text("split_https", remote_.String());
  s->conn = std::static_pointer_cast<serverConn>(shared_from_this());
  s->downloadStream = st.id;
  s->listener = l;
  s->deadlines = std::make_shared<carrierDeadlines>(GetStrand(), [weak = std::weak_ptr<splitSession>(s)] {
    if (auto sess = weak.lock()) sess->close();
  });
  // A write moves while the download's bytes do, also those nghttp2 took
  // long ago: across a slow link one write's pieces are taken far apart,
  // each after the socket had sent much of the last.
  if (delivered_) {
    s->deadlines->WatchDelivered([weak = std::weak_ptr<h2Conn>(shared_from_this())]() -> std::uint64_t {
      auto c = std::static_pointer_cast<serverConn>(weak.lock());
      return c && !c->Ended() ? c->delivered_() : 0;
    });
  }
  if (!l->add(s)) {
    l->slots.Give();
    return answer(st, 409, "conflict");
  }
  st.role = stream::Role::Download;
  st.session = s;
  h2Headers h;
  h.Add(":status", "200")
      .Add(kSplitVersionHeader, "1")
      .Add("content-type", std::string(kSplitContentType))
      .Add("cache-control", "no-store")
      .Add("x-content-type-options", "nosniff");
  auto nv = h.NV();
  nghttp2_data_provider provider{};
  provider.read_callback = &serverConn::readDownload;
  if (nghttp2_submit_response(Session(), st.id, nv.data(), nv.size(), &provider) != 0) {
    s->close();
    return;
  }
  Flush();
  std::unique_ptr<Carrier> carrier = std::make_unique<splitHTTPSServerCarrier>(s);
  // The queue holds as many as there are slots: it refuses only a listener
  // that has closed (and then the download ends at once).
  if (!l->core->Deliver(carrier)) s->close();
}

void serverConn::uploadHeaders(stream& st, const splitHTTPSTarget& target) {
  auto l = listener_;
  if (st.contentType != kSplitContentType) return answer(st, 415, "unsupported media type");
  if (!l->uploads.TryTake()) return answer(st, 429, "busy");
  st.holdsUploadToken = true;
  auto s = l->find(target.id);
  // Every 32 bytes compared, whatever they hold.
  if (!s || !base::ConstantTimeEqual(base::ByteView(s->owner), base::ByteView(owner_))) {
    return answer(st, 404, "404 page not found");
  }
  if (s->uploadActive.exchange(true)) return answer(st, 409, "upload already active");
  st.holdsSessionToken = true;
  st.session = s;
  // The session's connection is fixed since the session was made, so
  // readable from this strand; each upload connection is noted once.
  if (s->conn.lock().get() != this && lastNoted_.lock() != s) {
    lastNoted_ = s;
    asio::post(s->strand, [s, c = std::weak_ptr<serverConn>(std::static_pointer_cast<serverConn>(shared_from_this()))] {
      s->noteUploadConnection(c);
    });
  }
  if (target.sequence != s->nextSequence) {
    asio::post(s->strand, [s] { s->close(); });
    return answer(st, 409, "upload sequence mismatch");
  }
  const std::optional<std::uint64_t> declared = st.requestEnded ? std::optional<std::uint64_t>(0) : st.contentLength;
  if (st.badContentLength || !declared || *declared < 1 ||
      *declared > static_cast<std::uint64_t>(l->options.MaxChunkBytes)) {
    return answer(st, 413, "invalid upload size");
  }
  st.role = stream::Role::Upload;
  st.declared = *declared;
  st.body.reserve(st.declared);
  st.bodyTimer = std::make_unique<asio::steady_timer>(GetStrand());
  st.bodyMoved = Clock::now();
  armBodyTimer(st, l->options.RequestTimeout);
}

void serverConn::armBodyTimer(stream& st, Clock::duration after) {
  st.bodyTimer->expires_after(after);
  st.bodyTimer->async_wait([weak = std::weak_ptr<h2Conn>(shared_from_this()), id = st.id](
                               const boost::system::error_code& ec) {
    auto c = std::static_pointer_cast<serverConn>(weak.lock());
    if (ec || !c || c->Ended()) return;
    auto* st = c->find(id);
    if (st == nullptr || st->role != stream::Role::Upload || st->passing || !st->bodyTimer) return;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(c->listener_->options.RequestTimeout);
    if (const auto still = Clock::now() - st->bodyMoved; still < timeout) {
      c->armBodyTimer(*st, timeout - still);
      return;
    }
    // The body stopped coming before it was whole.
    nghttp2_session_consume(c->Session(), id, st->body.size());
    st->body.clear();
    c->answer(*st, 400, "invalid upload body");
  });
}

void serverConn::uploadBodyDone(stream& st) {
  st.bodyTimer.reset();
  if (st.body.size() != st.declared) {
    nghttp2_session_consume(Session(), st.id, st.body.size());
    st.body.clear();
    return answer(st, 400, "invalid upload body");
  }
  st.passing = true;
  asio::co_spawn(GetStrand(),
                 passOn(std::static_pointer_cast<serverConn>(shared_from_this()), st.id, st.session, std::move(st.body)),
                 asio::detached);
  st.body.clear();
}

asio::awaitable<void> serverConn::passOn(std::shared_ptr<serverConn> conn, std::int32_t streamID,
                                         std::shared_ptr<splitSession> session, std::vector<std::uint8_t> body) {
  const std::size_t n = body.size();
  const auto timeout = conn->listener_->options.RequestTimeout;
  auto delivered = co_await asio::co_spawn(session->strand, session->deliver(std::move(body), timeout),
                                           asio::use_awaitable);
  // Back on this connection's strand.
  if (conn->Ended()) co_return;
  nghttp2_session_consume(conn->Session(), streamID, n);
  auto* st = conn->find(streamID);
  if (!delivered) {
    asio::post(session->strand, [session] { session->close(); });
    if (st != nullptr) conn->answer(*st, 410, "session unavailable");
    conn->Flush();
    co_return;
  }
  ++session->nextSequence;  // still under the session's upload token
  if (st == nullptr) {
    conn->Flush();
    co_return;
  }
  st->passing = false;
  h2Headers extra;
  extra.Add(kSplitVersionHeader, "1");
  conn->answer(*st, 204, "", extra);
}

void serverConn::releaseTokens(stream& st) {
  if (st.holdsSessionToken && st.session) st.session->uploadActive = false;
  if (st.holdsUploadToken) listener_->uploads.Give();
  st.holdsSessionToken = st.holdsUploadToken = false;
}

asio::awaitable<void> SplitHTTPSListener::Impl::serve(Strand strand, tcp::socket sock, connSlot slot,
                                                       std::shared_ptr<UnprovenPlace> place) {
  auto self = shared_from_this();
  auto [ctx, cancel] = withOptionalTimeout(core->Lifetime(), options.HandshakeTimeout);
  holdLittleUnsent(sock);
  tlsCarrierOptions to;
  to.onClose = connSlot::Releaser(std::move(slot));
  // Evictable until the client's certificate has been verified.
  auto secured = co_await tlsHandshakeUnproven(strand, std::move(sock), tls, ctx, std::move(to), *place);
  cancel();
  if (!secured) co_return;
  auto info = tlsInfoOf(**secured);
  auto delivered = tlsCarrierDelivered(**secured);
  const NetAddr local = (*secured)->LocalAddr(), remote = (*secured)->RemoteAddr();
  auto conn = std::make_shared<serverConn>(strand, std::shared_ptr<base::ByteStream>(std::move(*secured)), self,
                                           info.value_or(tlsSessionInfo{}), local, remote);
  conn->SetDelivered(std::move(delivered));
  if (!conn->Init()) co_return;
  auto id = core->Track([weak = std::weak_ptr<serverConn>(conn), strand] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->End(std::nullopt);
    });
  });
  if (!id) co_return;
  conn->SetTracked(*id);
  conn->Start();
}

SplitHTTPSListener::SplitHTTPSListener(std::shared_ptr<Impl> impl)
    : httpCoreListener(impl->core, [impl] { impl->closeAll(); }), impl_(impl) {}

int SplitHTTPSListener::Sessions() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

base::Result<std::unique_ptr<SplitHTTPSListener>> ListenSplitHTTPS(ExecutorSource executors,
                                                                   const base::Context& ctx, std::string_view address,
                                                                   const TLSConfig& tlsConfig,
                                                                   SplitHTTPSOptions options) {
  auto opts = options.normalized();
  if (!opts) return base::Fail(opts.error());
  auto opened = openHTTPListener(std::move(executors), ctx, address, tlsConfig, opts->PeerPins, kSplitHTTPSALPN,
                                 false, opts->AcceptQueue, opts->MaxConnectionsPerIP, "transport: split HTTPS listen");
  if (!opened) return base::Fail(opened.error());
  auto impl = std::make_shared<SplitHTTPSListener::Impl>(std::move(*opts));
  impl->core = std::move(opened->core);
  impl->tls = std::move(opened->tls);
  impl->core->Serve(
      [impl](Strand strand, tcp::socket sock, connSlot slot, std::shared_ptr<UnprovenPlace> place) {
        return impl->serve(strand, std::move(sock), std::move(slot), std::move(place));
      },
      impl->options.HandshakeTimeout);
  return std::make_unique<SplitHTTPSListener>(std::move(impl));
}

}  // namespace korvane::transport
