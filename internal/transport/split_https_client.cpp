// The edge's "split_https" client carrier: one HTTP/2 connection through
// nghttp2, a download whose body is the carrier's input and a numbered
// upload per chunk of its output, one at a time.
#include "internal/transport/split_https.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine
// frame (operator new and delete are the frame's own matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <charconv>
#include <cstring>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/transport/beast_stream.hpp"
#include "internal/transport/carrier_deadlines.hpp"
#include "internal/transport/h2_conn.hpp"
#include "internal/transport/split_https_carrier.hpp"
#include "internal/transport/http_host.hpp"
#include "internal/transport/http_wire.hpp"
#include "internal/transport/tcp_dial.hpp"
#include "internal/transport/tls_engine.hpp"

namespace korvane::transport {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kClientStreams = 16;
// At most this much of an upload's answer is read; the rest is dropped.
constexpr std::size_t kAnswerBytes = 1024;
// What the hub may send of the download ahead of the carrier's reader: as
// much as the largest window a multiplexer stream grows to, so that one
// carrier fills a long path as the TLS carrier does (16 MiB in flight is
// 1.3 Gbit/s across a 100 ms round trip). The multiplexer reads the carrier
// as it arrives and its own credit bounds what each stream holds, so this is
// the most that can wait here, not what normally does.
constexpr std::int32_t kDownloadWindow = 16 << 20;

const base::Error errSplitRedirect("transport: split HTTPS redirects are not allowed");

// One response as it arrives.
struct response {
  int status = 0;
  std::string version, contentType, location;
  bool headers = false;  // the response's headers are in
  bool closed = false;   // the stream is done
  std::uint32_t errorCode = 0;
};

class splitClient final : public h2Conn {
 public:
  splitClient(Strand strand, std::shared_ptr<base::ByteStream> lower, SplitHTTPSOptions o, std::string base,
              std::string sessionID, std::string remote)
      : h2Conn(strand, std::move(lower)),
        options_(std::move(o)),
        base_(std::move(base)),
        sessionID_(std::move(sessionID)),
        remote_(std::move(remote)),
        headersIn_(strand),
        readReady_(strand),
        uploadDone_(strand) {}

  base::Result<void> Init();
  // Sends the download request and waits for its answer's headers.
  asio::awaitable<base::Result<void>> OpenDownload(base::Context ctx);

  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf);
  asio::awaitable<base::Result<void>> write(std::span<const asio::const_buffer> bufs);
  void close() {
    closed_ = true;
    if (uploads_) uploads_->close();
    if (deadlines) deadlines->Stop();
    if (!Ended() && downloadStream_ > 0) {
      nghttp2_submit_rst_stream(Session(), NGHTTP2_FLAG_NONE, downloadStream_, NGHTTP2_CANCEL);
      nghttp2_session_terminate_session(Session(), NGHTTP2_NO_ERROR);
      Flush();
    }
    End(std::nullopt);
  }

  // Takes `secured` (a TLS connection to the hub) as the uploads' own
  // connection; should it end, uploads go on the download's. On the strand,
  // once the download is open.
  void AdoptUploads(std::unique_ptr<Carrier> secured);

  std::shared_ptr<carrierDeadlines> deadlines;
  // What this connection's socket has had acknowledged (see
  // tlsCarrierDelivered); set before first use.
  std::function<std::uint64_t()> delivered;
  // The same of the connection the pending upload goes on: the carrier's
  // write moves while these bytes do. On the strand.
  std::uint64_t Delivered() const {
    const splitClient* c = uploadingOn_ != nullptr ? uploadingOn_ : this;
    return c->delivered && !c->Ended() ? c->delivered() : 0;
  }
  const std::string& Remote() const { return remote_; }
  const response& Download() const { return download_; }
  std::atomic<bool> closed_{false};

 protected:
  void onEnd(const std::optional<base::Error>& why) override {
    endError_ = why;
    headersIn_.Notify();
    readReady_.Notify();
    uploadDone_.Notify();
  }

 private:
  static splitClient* self(void* user) { return static_cast<splitClient*>(user); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                         void* user);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static ssize_t readUpload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user);
  response* responseOf(std::int32_t id) {
    if (id == downloadStream_) return &download_;
    if (id == uploadStream_) return &upload_;
    return nullptr;
  }
  h2Headers common(std::string_view method, std::string path) const {
    h2Headers h;
    h.Add(":method", std::string(method))
        .Add(":scheme", "https")
        .Add(":authority", options_.Host)
        .Add(":path", std::move(path))
        .Add(kSplitVersionHeader, "1")
        .Add("accept-encoding", "identity")
        .Add("cache-control", "no-store");
    return h;
  }
  // Tells the hub, as this connection's first request, that the connection
  // carries the session's uploads: the hub then closes it with the session
  // even if it has carried none yet. A GET of an upload's path, which every
  // hub answers 404 (one of the release before, which expects uploads on
  // the download's connection, only that); the answer is not waited for.
  void announceUploads() {
    auto h = common("GET", base_ + "/" + sessionID_ + "/0");
    auto nv = h.NV();
    (void)nghttp2_submit_request(Session(), nullptr, nv.data(), nv.size(), nullptr, nullptr);
  }
  // One upload, numbered `sequence`, on this connection.
  asio::awaitable<base::Result<void>> writeChunk(std::span<const std::uint8_t> chunk, std::uint64_t sequence);

  SplitHTTPSOptions options_;
  std::string base_, sessionID_, remote_;
  std::optional<base::Error> endError_;

  std::int32_t downloadStream_ = -1;
  response download_;
  strandSignal headersIn_;
  // Arrived and not yet read, as it came: at most one window, and each
  // piece is freed as soon as it has been read.
  std::deque<std::vector<std::uint8_t>> downBuf_;
  std::size_t downOff_ = 0;  // read of the first piece
  strandSignal readReady_;

  std::int32_t uploadStream_ = -1;
  response upload_;
  std::span<const std::uint8_t> uploadBody_;
  std::size_t uploadOff_ = 0, answerBytes_ = 0;
  strandSignal uploadDone_;
  // The session's next upload number (on the download's connection).
  std::uint64_t sequence_ = 0;
  // A second connection of the same session that carries only uploads. An
  // upload is answered once the hub has taken it, and the next waits for
  // that answer: on the download's connection the answer would go out
  // behind whatever of the download the connection has queued or, when it
  // has as much in flight as the path takes, behind the acknowledgements
  // of that, up to a round trip more, and all the hub hears from the edge
  // would wait with it. The hub takes a session's uploads on any connection
  // of the session's owner.
  std::shared_ptr<splitClient> uploads_;
  // During a write: this connection or uploads_ (which lives as long).
  const splitClient* uploadingOn_ = nullptr;
};

base::Result<void> splitClient::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, &splitClient::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &splitClient::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &splitClient::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &splitClient::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The download's window opens only as the carrier reads: what the hub
  // sends ahead is at most one window.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_session* s = nullptr;
  const int rv = nghttp2_session_client_new2(&s, cb, this, opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (rv != 0) return base::Fail(base::Errorf("http2: {}", h2Error(rv)));
  adopt(s);
  // The connection's window is twice the download's: window updates for the
  // connection then never hold the download back before its own window does.
  if (submitSplitSettings(s, kDownloadWindow, kClientStreams) != 0 ||
      nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 2 * kDownloadWindow) != 0) {
    return base::Fail(base::Error("http2: cannot send settings"));
  }
  return {};
}

int splitClient::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* r = self(user)->responseOf(frame->hd.stream_id);
  if (r == nullptr || r->headers) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    r->status = status;
  } else if (n == kSplitVersionHeader) {
    r->version = v;
  } else if (n == "content-type") {
    r->contentType = v;
  } else if (n == "location") {
    r->location = v;
  }
  return 0;
}

int splitClient::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = self(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
  auto* r = c->responseOf(frame->hd.stream_id);
  if (r == nullptr) return 0;
  // An interim answer (1xx) is not the answer.
  if (r->status >= 100 && r->status < 200) {
    r->status = 0;
    return 0;
  }
  r->headers = true;
  if (r == &c->download_) c->headersIn_.Notify();
  return 0;
}

int splitClient::onDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
  auto* c = self(user);
  if (id == c->downloadStream_) {
    if (len > 0) c->downBuf_.emplace_back(data, data + len);
    c->readReady_.Notify();
    return 0;  // consumed once read
  }
  if (id == c->uploadStream_ && c->answerBytes_ + len > kAnswerBytes) {
    // Nobody reads more of an upload's answer than this.
    nghttp2_session_consume(s, id, len);
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return 0;
  }
  if (id == c->uploadStream_) c->answerBytes_ += len;
  nghttp2_session_consume(s, id, len);
  return 0;
}

int splitClient::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto* c = self(user);
  auto* r = c->responseOf(id);
  if (r == nullptr) return 0;
  r->closed = true;
  r->errorCode = code;
  if (r == &c->download_) {
    c->headersIn_.Notify();
    c->readReady_.Notify();
  } else {
    c->uploadDone_.Notify();
  }
  return 0;
}

ssize_t splitClient::readUpload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* c = self(user);
  if (id != c->uploadStream_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, c->uploadBody_.size() - c->uploadOff_);
  std::memcpy(buf, c->uploadBody_.data() + c->uploadOff_, n);
  c->uploadOff_ += n;
  // Taken as the connection's writes move: the upload is on its way.
  if (n > 0) c->deadlines->Progress();
  if (c->uploadOff_ >= c->uploadBody_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

asio::awaitable<base::Result<void>> splitClient::OpenDownload(base::Context ctx) {
  auto self = shared_from_this();
  auto h = common("GET", base_ + "/" + sessionID_);
  auto nv = h.NV();
  downloadStream_ = nghttp2_submit_request(Session(), nullptr, nv.data(), nv.size(), nullptr, nullptr);
  if (downloadStream_ < 0) co_return base::Fail(base::Errorf("http2: {}", h2Error(downloadStream_)));
  Start();
  const auto until = Clock::now() + options_.HandshakeTimeout;
  std::optional<base::Error> fired;
  {
    abortOnDone guard(ctx, GetStrand(), [this] { headersIn_.Notify(); });
    while (!download_.headers && !download_.closed && !Ended() && !guard.Fired()) {
      if (!co_await headersIn_.Wait(until)) break;
    }
    fired = guard.Fired();
  }
  if (fired) co_return base::Fail(*fired);
  if (!download_.headers) {
    if (endError_) co_return base::Fail(*endError_);
    if (download_.closed) co_return base::Fail(base::Errorf("http2: stream closed with {}", download_.errorCode));
    if (Ended()) co_return base::Fail(base::Error("http2: connection closed"));
    co_return base::Fail(base::Error("http2: timeout awaiting response headers"));
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::size_t>> splitClient::read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return std::size_t{0};
  if (closed_) co_return base::Fail(ErrClosed);
  if (!deadlines->BeginRead()) co_return base::Fail(ErrDeadlineExceeded);
  while (downBuf_.empty() && !download_.closed && !Ended()) co_await readReady_.Wait();
  deadlines->EndRead();
  if (deadlines->ReadTimedOut()) co_return base::Fail(ErrDeadlineExceeded);
  if (downBuf_.empty()) {
    if (closed_) co_return base::Fail(ErrClosed);
    co_return base::Fail(base::ErrEOF);  // the hub finished the download
  }
  std::size_t n = 0;
  while (n < buf.size() && !downBuf_.empty()) {
    const auto& piece = downBuf_.front();
    const std::size_t take = std::min(buf.size() - n, piece.size() - downOff_);
    std::memcpy(buf.data() + n, piece.data() + downOff_, take);
    n += take;
    downOff_ += take;
    if (downOff_ == piece.size()) {
      downBuf_.pop_front();
      downOff_ = 0;
    }
  }
  // Handed on: the hub may send that much more.
  if (!Ended()) {
    nghttp2_session_consume(Session(), downloadStream_, n);
    Flush();
  }
  co_return n;
}

asio::awaitable<base::Result<void>> splitClient::writeChunk(std::span<const std::uint8_t> chunk,
                                                            std::uint64_t sequence) {
  auto self = shared_from_this();
  auto h = common("POST", base_ + "/" + sessionID_ + "/" + std::to_string(sequence));
  h.Add("content-type", std::string(kSplitContentType)).Add("content-length", std::to_string(chunk.size()));
  auto nv = h.NV();
  upload_ = response{};
  uploadBody_ = chunk;
  uploadOff_ = 0;
  answerBytes_ = 0;
  nghttp2_data_provider provider{};
  provider.read_callback = &splitClient::readUpload;
  uploadStream_ = nghttp2_submit_request(Session(), nullptr, nv.data(), nv.size(), &provider, nullptr);
  if (uploadStream_ < 0) {
    co_return base::Fail(base::WrapPrefix("transport: split HTTPS upload", base::Errorf("http2: {}", h2Error(uploadStream_))));
  }
  Flush();
  const std::int32_t id = uploadStream_;
  while (!upload_.closed && !Ended()) co_await uploadDone_.Wait();
  deadlines->Progress();  // answered: the hub has taken the chunk
  uploadStream_ = -1;
  uploadBody_ = {};
  if (deadlines->WriteTimedOut()) {
    co_return base::Fail(base::WrapPrefix("transport: split HTTPS upload", ErrDeadlineExceeded));
  }
  if (!upload_.headers) {
    if (Ended() && !upload_.closed) {
      nghttp2_submit_rst_stream(Session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    const base::Error cause = endError_ ? *endError_
                              : closed_ ? ErrClosed
                                        : base::Errorf("http2: stream closed with {}", upload_.errorCode);
    co_return base::Fail(base::WrapPrefix("transport: split HTTPS upload", cause));
  }
  if (upload_.status != 204 || upload_.version != "1") {
    co_return base::Fail(base::Errorf("transport: split HTTPS upload returned HTTP {} over HTTP/2.0", upload_.status));
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> splitClient::write(std::span<const asio::const_buffer> bufs) {
  auto self = shared_from_this();
  if (closed_ || Ended()) co_return base::Fail(ErrClosed);
  if (!deadlines->BeginWrite()) {
    co_return base::Fail(base::WrapPrefix("transport: split HTTPS upload", ErrDeadlineExceeded));
  }
  const auto limit = static_cast<std::size_t>(options_.MaxChunkBytes);
  std::vector<std::uint8_t> chunk;
  chunk.reserve(limit);
  base::Result<void> r;
  std::size_t i = 0, off = 0;
  while (r && i < bufs.size()) {
    chunk.clear();
    while (i < bufs.size() && chunk.size() < limit) {
      const auto* p = static_cast<const std::uint8_t*>(bufs[i].data()) + off;
      const std::size_t take = std::min(limit - chunk.size(), bufs[i].size() - off);
      chunk.insert(chunk.end(), p, p + take);
      off += take;
      if (off == bufs[i].size()) {
        ++i;
        off = 0;
      }
    }
    if (chunk.empty()) continue;
    // Uploads go one at a time, so they keep their order whichever
    // connection each takes.
    std::shared_ptr<splitClient> via = uploads_ && !uploads_->Ended()
                                           ? uploads_
                                           : std::static_pointer_cast<splitClient>(shared_from_this());
    uploadingOn_ = via.get();
    r = co_await via->writeChunk(chunk, sequence_);
    if (r) ++sequence_;
  }
  uploadingOn_ = nullptr;
  deadlines->EndWrite();
  co_return r;
}

void splitClient::AdoptUploads(std::unique_ptr<Carrier> secured) {
  auto delivered = tlsCarrierDelivered(*secured);
  auto conn = std::make_shared<splitClient>(GetStrand(), std::shared_ptr<base::ByteStream>(std::move(secured)),
                                            options_, base_, sessionID_, remote_);
  conn->deadlines = deadlines;
  conn->delivered = std::move(delivered);
  if (!conn->Init()) {
    conn->End(std::nullopt);
    return;
  }
  conn->announceUploads();
  conn->Start();
  uploads_ = std::move(conn);
}

// The TCP connection and TLS handshake of the uploads' own connection, made
// beside the download's: a carrier whose first uploads went on the
// download's connection would have their answers wait behind the download,
// for seconds across a slow link, and the hub would hear nothing from the
// edge meanwhile.
struct uploadsDial {
  explicit uploadsDial(const Strand& s) : done(s) {}
  strandSignal done;
  bool finished = false;
  std::unique_ptr<Carrier> secured;  // when it came up
};

// One TLS connection to the hub's split HTTPS endpoint: connecting and the
// handshake are each bounded by the handshake timeout.
asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialSecured(Strand strand, std::shared_ptr<TLSContext> tls,
                                                                    const SplitHTTPSOptions& options,
                                                                    const httpURL& url, base::Context ctx) {
  const std::string port = url.port.empty() ? std::string("443") : url.port;
  auto [cctx, cancelConnect] = withOptionalTimeout(ctx, options.HandshakeTimeout);
  auto sock = co_await dialTCP(strand, cctx, url.hostname, port);
  cancelConnect();
  if (!sock) co_return base::Fail(sock.error());
  setKeepAlive(*sock, std::chrono::seconds(30));
  std::string serverName = tls->Config().ServerName;
  if (serverName.empty()) serverName = url.hostname;
  auto [hctx, cancelHandshake] = withOptionalTimeout(ctx, options.HandshakeTimeout);
  auto secured = co_await tlsHandshake(strand, std::move(*sock), tls, hctx, serverName);
  cancelHandshake();
  co_return secured;
}

asio::awaitable<void> dialUploadsConnection(std::shared_ptr<uploadsDial> d, Strand strand,
                                            std::shared_ptr<TLSContext> tls, SplitHTTPSOptions options,
                                            httpURL url, base::Context ctx) {
  auto secured = co_await dialSecured(strand, tls, options, url, ctx);
  if (secured) {
    auto info = tlsInfoOf(**secured);
    if (info && info->alpn == kSplitHTTPSALPN && !ctx.Done()) {
      d->secured = std::move(*secured);
    } else {
      (*secured)->Close();
    }
  }
  d->finished = true;
  d->done.Notify();
}

// Runs a cancel function when the scope ends, however it ends.
struct cancelOnExit {
  base::CancelFunc cancel;
  ~cancelOnExit() { cancel(); }
};

class splitHTTPSClientCarrier final : public splitCarrier<splitClient> {
 public:
  using splitCarrier::splitCarrier;
  ~splitHTTPSClientCarrier() override { Close(); }

  void Close() override {
    if (end_->closed_.exchange(true)) return;
    asio::post(end_->GetStrand(), [c = end_] { c->close(); });
  }
  NetAddr LocalAddr() const override { return NetAddr::Text("split_https", "client"); }
  NetAddr RemoteAddr() const override { return NetAddr::Text("split_https", end_->Remote()); }
};

std::string newSessionID(base::Result<void>& failed) {
  std::array<std::uint8_t, 16> raw{};
  if (auto r = base::RandomBytes(raw); !r) {
    failed = base::Fail(r.error());
    return {};
  }
  return base::EncodeBase64URL(raw);
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> dialSplit(Strand strand, std::shared_ptr<TLSContext> tls,
                                                                 SplitHTTPSOptions options, base::Context ctx,
                                                                 httpURL url, bool ownUploadConnection) {
  const auto handshakeFailed = [](const base::Error& cause) {
    return base::Fail(base::WrapPrefix("transport: split HTTPS download handshake", cause));
  };
  base::Result<void> idFailed;
  const std::string sessionID = newSessionID(idFailed);
  if (!idFailed) co_return base::Fail(base::WrapPrefix("transport: generate split HTTPS session ID", idFailed.error()));

  auto secured = co_await dialSecured(strand, tls, options, url, ctx);
  if (!secured) co_return handshakeFailed(secured.error());
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  auto info = tlsInfoOf(**secured);
  if (!info || info->alpn != kSplitHTTPSALPN) {
    // No HTTP/2: ask once over HTTP/1.1 to tell the operator what answered.
    std::shared_ptr<base::ByteStream> conn(std::move(*secured));
    beastStream http(conn, strand);
    const std::string target = options.Path + "/" + sessionID;
    int status = 0;
    {
      // The probe gets its own bound: the handshake's context has already been
      // cancelled, and a guard on it would close the connection under the probe.
      auto [pctx, cancelProbe] = withOptionalTimeout(ctx, options.HandshakeTimeout);
      abortOnDone guard(pctx, strand, [conn] { conn->Close(); });
      std::vector<std::pair<std::string, std::string>> fields;
      fields.emplace_back(kSplitVersionHeader, "1");
      fields.emplace_back("Accept-Encoding", "identity");
      fields.emplace_back("Cache-Control", "no-store");
      auto answered = co_await requestStatus(http, options.Host, target, std::move(fields));
      if (answered) status = *answered;
      cancelProbe();
    }
    conn->Close();
    co_return base::Fail(base::Errorf("transport: split HTTPS download handshake returned HTTP {} over HTTP/1.1", status));
  }

  // The uploads' own connection comes up meanwhile; the dial's end ends it.
  auto [uctx, stopUploadsDial] = base::WithCancel(ctx);
  cancelOnExit stopUploads{stopUploadsDial};
  std::shared_ptr<uploadsDial> uploads;
  if (ownUploadConnection) {
    uploads = std::make_shared<uploadsDial>(strand);
    asio::co_spawn(strand, dialUploadsConnection(uploads, strand, tls, options, url, uctx), asio::detached);
  }
  auto delivered = tlsCarrierDelivered(**secured);
  auto client = std::make_shared<splitClient>(strand, std::shared_ptr<base::ByteStream>(std::move(*secured)), options,
                                              options.Path, sessionID, url.hostPort);
  client->delivered = std::move(delivered);
  client->deadlines = std::make_shared<carrierDeadlines>(strand, [weak = std::weak_ptr<h2Conn>(client)] {
    if (auto c = std::static_pointer_cast<splitClient>(weak.lock())) c->close();
  });
  // A write moves while its upload's bytes do, also those nghttp2 took long
  // ago: across a slow link one upload's pieces are taken far apart, each
  // after the socket had sent much of the last.
  client->deadlines->WatchDelivered([weak = std::weak_ptr<h2Conn>(client)]() -> std::uint64_t {
    auto c = std::static_pointer_cast<splitClient>(weak.lock());
    return c ? c->Delivered() : 0;
  });
  if (auto r = client->Init(); !r) {
    client->End(std::nullopt);
    co_return handshakeFailed(r.error());
  }
  auto opened = co_await client->OpenDownload(ctx);
  if (!opened) {
    client->close();
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return handshakeFailed(opened.error());
  }
  if (auto err = ctx.Err()) {
    client->close();
    co_return base::Fail(*err);
  }
  // The first answer is the answer: a redirect is not followed.
  const response& answer = client->Download();
  if (answer.status >= 300 && answer.status < 400) {
    client->close();
    co_return handshakeFailed(errSplitRedirect);
  }
  if (answer.status != 200 || answer.version != "1" || answer.contentType != kSplitContentType) {
    client->close();
    co_return base::Fail(
        base::Errorf("transport: split HTTPS download handshake returned HTTP {} over HTTP/2.0", answer.status));
  }
  if (uploads) {
    // Within the handshake timeout twice (connecting, then the handshake),
    // or at the dial's end; without it the uploads go on the download's.
    while (!uploads->finished) co_await uploads->done.Wait();
    if (auto err = ctx.Err()) {
      client->close();
      co_return base::Fail(*err);
    }
    if (uploads->secured) client->AdoptUploads(std::move(uploads->secured));
  }
  co_return std::unique_ptr<Carrier>(std::make_unique<splitHTTPSClientCarrier>(std::move(client)));
}

}  // namespace

base::Result<SplitHTTPSDialer> NewSplitHTTPSDialer(const TLSConfig& tlsConfig, SplitHTTPSOptions options) {
  auto opts = options.normalized();
  if (!opts) return base::Fail(opts.error());
  auto prepared = prepareClientTLS(&tlsConfig, opts->PeerPins, kSplitHTTPSALPN);
  if (!prepared) return base::Fail(prepared.error());
  if (!prepared->ServerName.empty() && !sameHTTPHost(prepared->ServerName, opts->Host)) {
    return base::Fail(base::Error("transport: split HTTPS Host must equal the authenticated TLS server name"));
  }
  auto tls = TLSContext::New(*prepared, false);
  if (!tls) return base::Fail(tls.error());
  return SplitHTTPSDialer(std::move(*tls), std::move(*opts));
}

asio::awaitable<base::Result<std::unique_ptr<Carrier>>> SplitHTTPSDialer::Dial(base::Context ctx,
                                                                              std::string url) const {
  auto parsed = parseURL(url);
  if (!parsed) co_return base::Fail(base::WrapPrefix("transport: parse split HTTPS endpoint", parsed.error()));
  if (parsed->scheme != "https" || parsed->hostname.empty() || parsed->hasUser || parsed->hasQuery ||
      parsed->hasFragment) {
    co_return base::Fail(base::Error(
        "transport: split HTTPS dialer requires one https:// endpoint without userinfo, query, or fragment"));
  }
  if (parsed->path.empty()) parsed->path = options_.Path;
  if (parsed->path != options_.Path || parsed->escapedPath) {
    co_return base::Fail(base::Errorf("transport: split HTTPS endpoint path {} does not match configured path",
                                      base::Quote(parsed->path)));
  }
  if (tls_->Config().ServerName.empty() && !sameHTTPHost(parsed->hostname, options_.Host)) {
    co_return base::Fail(base::Error("transport: split HTTPS Host must equal the TLS endpoint host"));
  }
  auto ex = co_await asio::this_coro::executor;
  Strand strand = makeStrand(ex);
  co_return co_await asio::co_spawn(
      strand, dialSplit(strand, tls_, options_, std::move(ctx), std::move(*parsed), ownUploadConnection_),
      asio::use_awaitable);
}

}  // namespace korvane::transport
